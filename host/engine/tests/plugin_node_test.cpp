// Plug-ins in a patch: the engine hands each edition its events so that they
// take effect at their exact sample, whatever the block size. A plug-in that
// is not built makes its tests skip.
#include "engine/plugin_node.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "host_testing/plugin_paths.h"
#include "probe_node.h"

namespace engine_test {
namespace {

using engine::Engine;
using engine::PinRef;

std::unique_ptr<engine::PluginNode> loadPlugin(const std::string& file) {
  const std::string path = host_testing::pluginPath(file);
  if (!std::filesystem::exists(path)) return nullptr;
  return std::make_unique<engine::PluginNode>(
      std::make_shared<host::PluginFile>(path));
}

int32_t pinOf(Engine& engine, int32_t module, const char* name) {
  const int32_t pin = engine::findPin(engine.node(module), name);
  EXPECT_GE(pin, 0) << name;
  return pin;
}

constexpr uint32_t kNoteTime = 1234;

class BlockSplitTest : public ::testing::TestWithParam<int32_t> {};

// First edition: the arpeggiator, its gate held high, plays a note pressed
// at the first sample it renders after the press, so its note-on shows
// where the engine split the block.
TEST_P(BlockSplitTest, FirstEditionGetsTheEventAtItsSample) {
  auto arpeggiator = loadPlugin("Ketra Marrow Arpeggiator.sem");
  if (!arpeggiator) GTEST_SKIP() << "arpeggiator plug-in not built";
  Engine engine(44100.0f, GetParam());
  engine::SequenceSettings notes;
  notes.tempo = 60.0;  // a beat is a second
  notes.steps = {{{60}, kNoteTime / 44100.0, 1.0, 100}};
  engine.addModule("notes", std::make_unique<engine::SequenceNode>(notes));
  const int32_t arp = engine.addModule("arp", std::move(arpeggiator));
  engine.connect({0, 0}, {arp, pinOf(engine, arp, "MIDI In")});
  engine.setAudioValue({arp, pinOf(engine, arp, "Gate")}, 1.0f);
  engine.setControlValue({arp, pinOf(engine, arp, "On/Off")}, 1);
  engine.recordMidi({arp, pinOf(engine, arp, "MIDI Out")});
  engine.start();
  while (engine.samplesRendered() < 4096) engine.renderBlock();

  ASSERT_FALSE(engine.recordedMidi().empty());
  EXPECT_EQ(engine.recordedMidi()[0].time, kNoteTime);
  EXPECT_EQ(engine.recordedMidi()[0].message, MIDI_PACK(0x90, 60, 100));
}

// Event-queue edition: the bit crusher reads its Downsample input at the
// first sample of each span its frame renders. The hold length steps from 5
// to 4 samples at the note; the samples at which the crusher takes a new
// value show the span began exactly there.
TEST_P(BlockSplitTest, EventQueueEditionGetsTheEventAtItsSample) {
  auto crusher = loadPlugin("Dorn-Granor.sep");
  if (!crusher) GTEST_SKIP() << "bit crusher plug-in not built";
  Engine engine(44100.0f, GetParam());
  engine::LfoSettings ramp;  // every sample a new value
  ramp.shape = engine::LfoShape::Saw;
  ramp.rate = 1.0;
  ramp.level = 1.0f;
  engine.addModule("ramp", std::make_unique<engine::LfoNode>(ramp));
  engine::SequenceSettings notes;
  notes.tempo = 60.0;
  notes.steps = {{{57}, kNoteTime / 44100.0, 1.0, 100}};
  engine.addModule("notes", std::make_unique<engine::SequenceNode>(notes));
  engine.addModule("hold", std::make_unique<engine::MidiToPitchNode>());
  const int32_t bits = engine.addModule("crusher", std::move(crusher));
  engine.connect({0, 0}, {bits, pinOf(engine, bits, "Signal")});
  engine.connect({1, 0}, {2, 0});
  engine.connect({2, 1}, {bits, pinOf(engine, bits, "Downsample")});
  engine.setAudioValue({bits, pinOf(engine, bits, "Bits")}, 1.6f);
  engine.start();
  const PinRef output{bits, pinOf(engine, bits, "Output")};
  std::vector<float> rendered;
  while (rendered.size() < 4096) {
    engine.renderBlock();
    const float* block = engine.outputBuffer(output);
    rendered.insert(rendered.end(), block, block + GetParam());
  }

  std::vector<size_t> expected;
  float holdCounter = 0.0f;
  for (size_t i = 0; i < 4096; ++i) {
    const float hold = i < kNoteTime ? 5.0f : 4.0f;
    if (holdCounter >= hold) {
      expected.push_back(i);
      holdCounter -= hold;
    }
    holdCounter += 1.0f;
  }
  std::vector<size_t> taken;
  for (size_t i = 1; i < 4096; ++i) {
    if (rendered[i] != rendered[i - 1]) taken.push_back(i);
  }
  EXPECT_EQ(taken, expected);
}

// The bit crusher's frame keeps its own clock, which stands still while the
// instance sleeps. Woken by an event long after it fell asleep, it must
// still handle the event at its sample: its Output status, reported while it
// handles the Signal change, arrives downstream at the note's time.
TEST_P(BlockSplitTest, AnEventQueueInstanceWokenFromSleepKeepsTime) {
  auto crusher = loadPlugin("Dorn-Granor.sep");
  if (!crusher) GTEST_SKIP() << "bit crusher plug-in not built";
  constexpr uint32_t kWakeTime = 30000;  // many blocks after it slept
  Engine engine(44100.0f, GetParam());
  engine::SequenceSettings notes;
  notes.tempo = 60.0;
  notes.steps = {{{81}, kWakeTime / 44100.0, 1.0, 100}};
  engine.addModule("notes", std::make_unique<engine::SequenceNode>(notes));
  engine.addModule("level", std::make_unique<engine::MidiToPitchNode>());
  const int32_t bits = engine.addModule("crusher", std::move(crusher));
  auto probe = std::make_unique<ProbeNode>();
  ProbeNode* listener = probe.get();
  const int32_t end = engine.addModule("probe", std::move(probe));
  engine.connect({0, 0}, {1, 0});
  engine.connect({1, 1}, {bits, pinOf(engine, bits, "Signal")});
  engine.connect({bits, pinOf(engine, bits, "Output")}, {end, PROBE_IN});
  engine.start();
  bool slept = false;
  while (engine.samplesRendered() < kWakeTime + 4096) {
    engine.renderBlock();
    slept = slept || engine.node(bits).sleeping();
  }
  EXPECT_TRUE(slept);
  std::vector<uint32_t> statusTimes;
  for (const auto& got : listener->received) {
    if (got.event.pin == PROBE_IN) statusTimes.push_back(got.event.time);
  }
  // Static at open and at the first Signal status, then at the note.
  ASSERT_FALSE(statusTimes.empty());
  EXPECT_EQ(statusTimes.back(), kWakeTime);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlockSplitTest,
                         ::testing::Values(1, 64, 1000, 1234, 1235, 4096));

}  // namespace
}  // namespace engine_test
