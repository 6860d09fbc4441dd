// The process callback's work without a server: LiveSession::process on
// a patch with MIDI and audio from outside, setting changes, controllers
// mapped to pins, every module
// kind of the demo and a recording, cycle after cycle. Once the first
// block has run it allocates nothing; and what it hands to the ports and
// the recorder is the patch's output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_testing/allocation_counter.h"
#include "host_testing/plugin_paths.h"
#include "live_session.h"

namespace {

namespace fs = std::filesystem;

// The demo's modules behind a live voice: keys into the arpeggiator, a
// line input mixed in before the crusher and the filter.
constexpr const char* kLivePatch = R"(
name = "live"
[modules.keys]
builtin = "midi-in"
[modules.line]
builtin = "audio-in"
[modules.clock]
builtin = "clock"
tempo = 480
division = 4
[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
[modules.voice]
builtin = "midi-to-pitch"
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Saw"
[modules.mix]
builtin = "mixer"
[modules.crusher]
plugin = "Dorn-Granor.sep"
Bits = 6
[modules.filter]
plugin = "Ketra Rennet.sem"
Resonance = 5
[modules.env]
builtin = "adsr"
[modules.amp]
builtin = "vca"
[cables]
"keys.MIDI Out" = "arp.MIDI In"
"clock.Gate" = "arp.Gate"
"arp.MIDI Out" = "voice.MIDI In"
"voice.Pitch" = "osc.Pitch"
"voice.Gate" = "env.Gate"
"osc.Output" = "mix.Input 1"
"line.Output" = "mix.Input 2"
"mix.Output" = "crusher.Signal"
"crusher.Output" = "filter.Signal"
"filter.Output" = "amp.Signal"
"env.Output" = "amp.Control"
[midi_map]
"cc 74" = "filter.Pitch"
"cc 1" = "osc.Wave"
[output]
wav = ["amp.Output", "filter.Output"]
midi = "arp.MIDI Out"
gain = 0.5
)";

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(host_testing::pluginPath(host_testing::kOscillatorFile))) {
      GTEST_SKIP() << "plug-ins not built";
    }
    folder_ = fs::temp_directory_path() /
              ("live-session-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    patchPath_ = (folder_ / "live.toml").string();
    std::ofstream(patchPath_) << kLivePatch;
    options_.pluginFolders = {host_testing::pluginDir()};
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
  std::string patchPath_;
  engine::PatchOptions options_;
};

constexpr uint32_t kBlock = 64;

struct Buffers {
  std::vector<float> line = std::vector<float>(kBlock);
  std::vector<float> left = std::vector<float>(kBlock);
  std::vector<float> right = std::vector<float>(kBlock);
  const float* inputs[1] = {line.data()};
  float* outputs[2] = {left.data(), right.data()};
};

// Cycle `n`'s input: a chord pressed and released every so often, the
// controllers mapped to the filter's cutoff and the wave turned, a sine on
// the line input.
void feed(patchbay::LiveSession& session, Buffers& buffers, int n) {
  if (n % 200 == 0) {
    for (uint8_t note : {57, 60, 64}) {
      const uint8_t on[3] = {0x90, note, 100};
      session.pushMidi(0, static_cast<uint32_t>(n % 64), on, 3);
    }
  }
  if (n % 200 == 150) {
    for (uint8_t note : {57, 60, 64}) {
      const uint8_t off[3] = {0x80, note, 0};
      session.pushMidi(0, 10, off, 3);
    }
    const uint8_t clock[1] = {0xf8};  // not a channel message: left out
    session.pushMidi(0, 0, clock, 1);
  }
  if (n % 7 == 0) {
    const uint8_t cutoff[3] = {0xb0, 74, static_cast<uint8_t>(n % 128)};
    session.pushMidi(0, 5, cutoff, 3);
  }
  if (n % 500 == 0) {
    const uint8_t wave[3] = {0xb0, 1, static_cast<uint8_t>(n / 500 * 20 % 128)};
    session.pushMidi(0, 0, wave, 3);
  }
  for (uint32_t k = 0; k < kBlock; ++k) {
    buffers.line[k] = 0.1f * std::sin(0.05f * static_cast<float>(n * 64 + k));
  }
}

TEST_F(LiveSessionTest, CyclesAllocateNothingAfterTheFirst) {
  patchbay::LiveSession session(patchPath_, 48000.0, kBlock, options_);
  ASSERT_EQ(session.midiInputNames(), std::vector<std::string>{"keys"});
  ASSERT_EQ(session.audioInputNames(), std::vector<std::string>{"line"});
  patchbay::LiveLink link(2, 48000);
  Buffers buffers;
  engine::Engine& patch = *session.patch().engine;
  const engine::PinRef resonance{
      patch.findModule("filter"),
      engine::findPin(patch.node(patch.findModule("filter")), "Resonance")};
  const engine::PinRef mix{
      patch.findModule("mix"),
      engine::findPin(patch.node(patch.findModule("mix")), "Input 3")};
  // The changes are made ahead, as the command reader makes them: of a
  // plug-in on the module frame and of a built-in. (The crusher's frame
  // makes room for each event queued to it, so a change of its pins
  // allocates inside the plug-in.)
  std::vector<engine::SettingChange> changes;
  for (int k = 0; k < 20; ++k) {
    changes.push_back(patch.settingChange(resonance, 0.1f * (k % 9)));
    changes.push_back(patch.settingChange(mix, 0.01f * (k % 6)));
  }
  feed(session, buffers, 0);
  session.process(kBlock, buffers.inputs, buffers.outputs, link);
  std::vector<float> drained(kBlock * 2 * 8);
  link.recording.read(drained.data(), 8);

  host_testing::AllocationCounter counter;
  float peak = 0.0f;
  for (int n = 1; n < 3000; ++n) {
    if (n % 150 == 0) {
      ASSERT_TRUE(link.changes.push(changes[n / 150 % 40]));
    }
    feed(session, buffers, n);
    session.process(kBlock, buffers.inputs, buffers.outputs, link);
    link.recording.read(drained.data(), kBlock);
    patchbay::LiveNote note{};
    while (link.notes.pop(note)) ADD_FAILURE() << "note " << note.kind;
    for (float sample : buffers.left) peak = std::max(peak, std::fabs(sample));
  }
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.releases(), 0u);
  EXPECT_GT(peak, 0.01f) << "the patch stayed silent";
}

// What reaches the ports is the patch's output times its gain; the
// recorder gets the same frames, interleaved; a cycle of another size is
// silent, said, and recorded as silence, and the patch does not move on.
TEST_F(LiveSessionTest, PortsAndRecordingHoldThePatchOutput) {
  patchbay::LiveSession session(patchPath_, 48000.0, kBlock, options_);
  patchbay::LiveLink link(2, 4096);
  Buffers buffers;
  engine::Patch& patch = session.patch();
  std::vector<float> recorded(kBlock * 2);
  for (int n = 0; n < 400; ++n) {
    feed(session, buffers, n);
    session.process(kBlock, buffers.inputs, buffers.outputs, link);
    ASSERT_EQ(link.recording.read(recorded.data(), kBlock), kBlock);
    for (size_t c = 0; c < 2; ++c) {
      const float* block = patch.engine->outputBuffer(patch.audioOutputs[c]);
      for (uint32_t k = 0; k < kBlock; ++k) {
        ASSERT_EQ(buffers.outputs[c][k], block[k] * 0.5f) << n << " " << k;
        ASSERT_EQ(recorded[k * 2 + c], buffers.outputs[c][k]);
      }
    }
  }
  const uint64_t rendered = patch.engine->samplesRendered();

  std::fill(buffers.left.begin(), buffers.left.end(), 1.0f);
  session.process(kBlock / 2, buffers.inputs, buffers.outputs, link);
  EXPECT_EQ(patch.engine->samplesRendered(), rendered);
  EXPECT_EQ(buffers.left[0], 0.0f);
  EXPECT_EQ(buffers.left[kBlock / 2 - 1], 0.0f);
  EXPECT_EQ(buffers.left[kBlock / 2], 1.0f);  // past the cycle: untouched
  patchbay::LiveNote note{};
  ASSERT_TRUE(link.notes.pop(note));
  EXPECT_EQ(note.kind, patchbay::LiveNote::kWrongBlockSize);
  EXPECT_EQ(note.count, kBlock / 2);
  EXPECT_EQ(link.recording.read(recorded.data(), kBlock), kBlock / 2);
  EXPECT_EQ(recorded[0], 0.0f);
}

// A recorder that falls behind loses the frames that find no room, and the
// callback says how many.
TEST_F(LiveSessionTest, AFullRecordingRingIsSaid) {
  patchbay::LiveSession session(patchPath_, 48000.0, kBlock, options_);
  patchbay::LiveLink link(2, kBlock * 2);
  Buffers buffers;
  for (int n = 0; n < 3; ++n) {
    session.process(kBlock, buffers.inputs, buffers.outputs, link);
  }
  patchbay::LiveNote note{};
  ASSERT_TRUE(link.notes.pop(note));
  EXPECT_EQ(note.kind, patchbay::LiveNote::kRecordingLost);
  EXPECT_EQ(note.count, kBlock);
  EXPECT_EQ(link.recording.readable(), kBlock * 2);
}

// A message handed in for a cycle takes effect at its own frame: the gate
// of the note rises at frame 40, and falls at frame 10 of a later cycle.
TEST_F(LiveSessionTest, MidiTakesEffectAtItsFrame) {
  const std::string gatePatch = (folder_ / "gate.toml").string();
  std::ofstream(gatePatch) << R"(
[modules.keys]
builtin = "midi-in"
[modules.voice]
builtin = "midi-to-pitch"
[cables]
"keys.MIDI Out" = "voice.MIDI In"
[output]
wav = "voice.Gate"
)";
  patchbay::LiveSession session(gatePatch, 48000.0, kBlock, options_);
  patchbay::LiveLink link(0, 0);
  std::vector<float> gate(kBlock);
  float* outputs[1] = {gate.data()};
  const uint8_t on[3] = {0x90, 60, 100};
  session.pushMidi(0, 40, on, 3);
  session.process(kBlock, nullptr, outputs, link);
  EXPECT_EQ(gate[39], 0.0f);
  EXPECT_EQ(gate[40], 1.0f);
  EXPECT_EQ(gate[kBlock - 1], 1.0f);
  session.process(kBlock, nullptr, outputs, link);
  EXPECT_EQ(gate[0], 1.0f);
  const uint8_t off[3] = {0x80, 60, 0};
  session.pushMidi(0, 10, off, 3);
  session.process(kBlock, nullptr, outputs, link);
  EXPECT_EQ(gate[9], 1.0f);
  EXPECT_EQ(gate[10], 0.0f);
}

}  // namespace
