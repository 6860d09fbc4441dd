// The engine's wiring rules, run order, start-up statuses and the routing of
// reported events to the inputs wired to them, on probe modules.
#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/builtins.h"
#include "probe_node.h"

namespace engine_test {
namespace {

using engine::Engine;
using engine::PinRef;
using ::testing::HasSubstr;

// Builds small patches on a real engine at 1000 Hz, so that a sample position reads as
// milliseconds, and checks what comes out of them. A pin is addressed by its module's index, given
// in the order of adding, and its pin number. The tests that render first add modules, then wire
// or set inputs, then call start() and render block by block; the wiring tests stop before
// start(). This fixture gives many of them two unconnected probes, "a" at index 0 and "b" at index
// 1, owned by the engine and watched through raw pointers that last as long as it does.
struct TwoProbes {
  explicit TwoProbes(int32_t blockSize = 64) : engine(1000.0f, blockSize) {
    auto first = std::make_unique<ProbeNode>();
    auto second = std::make_unique<ProbeNode>();
    // The pointers are taken before the moves below, which leave both unique_ptrs null.
    a = first.get();
    b = second.get();
    // The order matters: the tests write {0, pin} for a and {1, pin} for b.
    engine.addModule("a", std::move(first));
    engine.addModule("b", std::move(second));
  }
  Engine engine;
  ProbeNode* a;
  ProbeNode* b;
};

// One refused cable and a part of the reason expected for it.
struct BadCable {
  // Becomes the test's name suffix, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  PinRef from;
  PinRef to;
  const char* message;
};

class BadCableTest : public ::testing::TestWithParam<BadCable> {};

// Each case tries one cable on a patch where a.Out already feeds b.In. Just SecondSource touches
// that input; the others end elsewhere, so that their own fault is what gets reported.
TEST_P(BadCableTest, IsRefusedWithTheReason) {
  TwoProbes patch;
  patch.engine.connect({0, PROBE_OUT}, {1, PROBE_IN});  // b.In now taken
  try {
    patch.engine.connect(GetParam().from, GetParam().to);
    // FAIL() returns from the test without throwing, so an accepted cable can't end up in the
    // catch below. An exception of another type passes the catch and fails the test too.
    FAIL() << "accepted";
  } catch (const engine::WiringError& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// The messages name pins as module.pin. SecondSource also wires b to itself, yet the reason
// expected is the second source, with the source already wired named first: loops are looked for
// in runOrder(), not in connect().
INSTANTIATE_TEST_SUITE_P(
    Cables, BadCableTest,
    ::testing::Values(
        BadCable{"IntoAnOutput",
                 {0, PROBE_OUT},
                 {1, PROBE_OUT},
                 "must end at an input, but b.Out is an output"},
        BadCable{"FromAnInput",
                 {0, PROBE_IN},
                 {1, PROBE_MIDI_IN},
                 "must start at an output, but a.In is an input"},
        BadCable{"AudioIntoMidi",
                 {0, PROBE_OUT},
                 {1, PROBE_MIDI_IN},
                 "cannot wire the audio output a.Out to the MIDI input "
                 "b.MIDI In"},
        BadCable{"SecondSource",
                 {1, PROBE_OUT},
                 {1, PROBE_IN},
                 "input b.In has two sources: a.Out and b.Out"}),
    [](const auto& info) { return info.param.name; });

TEST(EngineWiring, ASettingAndACableOnOneInputAreRefusedEitherWay) {
  TwoProbes patch;
  patch.engine.setAudioValue({1, PROBE_IN}, 0.5f);
  EXPECT_THROW(patch.engine.connect({0, PROBE_OUT}, {1, PROBE_IN}),
               engine::WiringError);
  // The other order, on the still untouched a.In: here the cable comes first and the settings are
  // refused.
  patch.engine.connect({1, PROBE_OUT}, {0, PROBE_IN});
  EXPECT_THROW(patch.engine.setAudioValue({0, PROBE_IN}, 0.5f),
               engine::WiringError);
  EXPECT_THROW(patch.engine.setControlValue({0, PROBE_IN}, 1),
               engine::WiringError);
}

// "x" takes index 0 and stays unwired, which shows that a module outside the loop is not named and
// that the indices reported are the engine's own.
TEST(EngineWiring, ALoopNamesItsModulesInCableOrder) {
  Engine engine(1000.0f, 16);
  for (const char* name : {"x", "a", "b", "c"}) {
    engine.addModule(name, std::make_unique<ProbeNode>());
  }
  engine.connect({1, PROBE_OUT}, {2, PROBE_IN});
  engine.connect({2, PROBE_OUT}, {3, PROBE_IN});
  // Closes the loop with a MIDI cable after two audio ones, so both kinds count for the order.
  // connect() accepts it; the error comes from runOrder().
  engine.connect({3, PROBE_MIDI_OUT}, {1, PROBE_MIDI_IN});
  try {
    engine.runOrder();
    FAIL() << "no loop found";
  } catch (const engine::CycleError& error) {
    EXPECT_THAT(error.what(), HasSubstr("a -> b -> c -> a"));
    // The text repeats the first module to close the circle, the list holds each once.
    EXPECT_EQ(error.modules, (std::vector<int32_t>{1, 2, 3}));
  }
}

// The modules are added against the flow of the signal, 2 to 1 to 0, so running them in the order
// of adding would fail. The cables leave the place of "free" open, but the exact order expected
// puts it last.
TEST(EngineWiring, ModulesRunAfterTheirSources) {
  Engine engine(1000.0f, 16);
  for (const char* name : {"last", "middle", "first", "free"}) {
    engine.addModule(name, std::make_unique<ProbeNode>());
  }
  engine.connect({2, PROBE_OUT}, {1, PROBE_IN});
  engine.connect({1, PROBE_MIDI_OUT}, {0, PROBE_MIDI_IN});
  EXPECT_EQ(engine.runOrder(), (std::vector<int32_t>{2, 1, 0, 3}));
}

TEST(EngineStart, UnwiredInputsHoldTheirValueAndAreAnnouncedStatic) {
  TwoProbes patch;
  patch.engine.connect({0, PROBE_OUT}, {1, PROBE_IN});
  patch.engine.setAudioValue({0, PROBE_IN}, 0.25f);
  patch.engine.setControlValue({0, PROBE_LIST}, 3);
  patch.engine.start();
  patch.engine.renderBlock();

  // a: its In and List are static from clock 0; MIDI In gets no status.
  ASSERT_EQ(patch.a->received.size(), 2u);
  EXPECT_EQ(patch.a->received[0].event.pin, PROBE_IN);
  EXPECT_EQ(patch.a->received[1].event.pin, PROBE_LIST);
  for (const auto& got : patch.a->received) {
    EXPECT_EQ(got.event.time, 0u);
    EXPECT_EQ(got.event.kind, EventKind::Status);
    EXPECT_EQ(got.event.value, PIN_STATIC);
  }
  // A control value arrives as a pair of pin and value; the audio value set on In is not among
  // them.
  EXPECT_EQ(patch.a->controls,
            (std::vector<std::pair<int32_t, int32_t>>{{PROBE_LIST, 3}}));
  EXPECT_EQ(patch.a->firstInputSample[0], 0.25f);
  // b: In is wired, so only List is announced, and it keeps its default.
  ASSERT_EQ(patch.b->received.size(), 1u);
  EXPECT_EQ(patch.b->received[0].event.pin, PROBE_LIST);
  EXPECT_TRUE(patch.b->controls.empty());
  // The wired input reads what a wrote in the same block.
  EXPECT_EQ(patch.b->firstInputSample[0], 0.25f);
}

TEST(EngineStart, AnUnsetAudioInputTakesATenthOfItsDefaultText) {
  TwoProbes patch;
  patch.engine.start();
  patch.engine.renderBlock();
  // 3 / 10 = 0.3, which binary floats can't hold exactly, hence the tolerant comparison; the 0.25
  // of the test above is exact.
  EXPECT_FLOAT_EQ(patch.a->firstInputSample[0], 0.3f);
}

// The parameter is the block size in samples.
class EngineRoutingTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(EngineRoutingTest, AReportReachesTheWiredInputAtItsOwnSample) {
  const int32_t blockSize = GetParam();
  TwoProbes patch(blockSize);
  patch.engine.connect({0, PROBE_OUT}, {1, PROBE_IN});
  patch.engine.connect({0, PROBE_MIDI_OUT}, {1, PROBE_MIDI_IN});
  patch.a->openReports = {{37, PROBE_OUT, EventKind::Status, PIN_RUNNING}};
  // Two reports share sample 301 on different pins, and must arrive in the order they were made.
  patch.a->scripted = {{301, PROBE_OUT, EventKind::Status, PIN_STATIC},
                       {301, PROBE_MIDI_OUT, EventKind::Midi, 0x643c90},
                       {302, PROBE_IN, EventKind::Status, PIN_RUNNING}};
  patch.engine.start();
  // Enough blocks to pass sample 400 at each size: 401 blocks of 1, 58 of 7, and still one of
  // 1024, where the division alone gives 0.
  for (int i = 0; i < 400 / blockSize + 1; ++i) patch.engine.renderBlock();

  std::vector<ReceivedEvent> routed;
  for (const auto& got : patch.b->received) {
    // b.List is unwired and gets its start-up status, which is not a routed report.
    if (got.event.pin != PROBE_LIST) routed.push_back(got);
  }
  // The report for a's input pin goes nowhere.
  ASSERT_EQ(routed.size(), 3u);
  const uint32_t times[] = {37, 301, 301};
  for (size_t i = 0; i < routed.size(); ++i) {
    EXPECT_EQ(routed[i].event.time, times[i]);
    // An event has to be delivered with the block that contains it: with blocks of 7, time 37
    // belongs to the one starting at 35, as 35 <= 37 < 42.
    EXPECT_LE(routed[i].blockStart, times[i]);
    EXPECT_LT(times[i], routed[i].blockStart + blockSize);
  }
  EXPECT_EQ(routed[0].event.pin, PROBE_IN);
  EXPECT_EQ(routed[1].event.pin, PROBE_IN);
  EXPECT_EQ(routed[1].event.value, PIN_STATIC);
  EXPECT_EQ(routed[2].event.pin, PROBE_MIDI_IN);
  EXPECT_EQ(routed[2].event.value, 0x643c90);
  // The later status of Out, from sample 301, has replaced the one from 37.
  EXPECT_EQ(patch.engine.outputStatus({0, PROBE_OUT}), PIN_STATIC);
}

// The sizes move sample 301 around within its block: first of a block at 1, 7 (43 * 7 = 301) and
// 301, last of the first block at 302, in the middle at 64 and 1024.
INSTANTIATE_TEST_SUITE_P(BlockSizes, EngineRoutingTest,
                         ::testing::Values(1, 7, 64, 301, 302, 1024));

// An LFO writes every sample of every block, so with one input to feed it
// renders straight into that input; with two, it is copied into each. Either
// way each input and the LFO's own output hold the LFO's samples, block
// after block, as an LFO alone renders them.
TEST(EngineAudio, AWiredOutputReachesItsInputsWhetherCopiedOrRenderedThere) {
  constexpr int32_t kBlock = 48;
  constexpr int kBlocks = 5;
  engine::LfoSettings settings;
  settings.rate = 7.0;
  settings.level = 0.3f;
  settings.offset = 0.1f;
  std::vector<float> alone;
  {
    Engine engine(1000.0f, kBlock);
    engine.addModule("lfo", std::make_unique<engine::LfoNode>(settings));
    engine.start();
    for (int k = 0; k < kBlocks; ++k) {
      engine.renderBlock();
      const float* block = engine.outputBuffer({0, 0});
      // The buffer holds the latest block alone, so it is copied out before the next
      // renderBlock().
      alone.insert(alone.end(), block, block + kBlock);
    }
  }
  // One input takes the path rendered in place, two the copied one.
  for (int32_t inputs : {1, 2}) {
    Engine engine(1000.0f, kBlock);
    engine.addModule("lfo", std::make_unique<engine::LfoNode>(settings));
    std::vector<ProbeNode*> probes;
    for (int32_t i = 0; i < inputs; ++i) {
      auto probe = std::make_unique<ProbeNode>();
      probes.push_back(probe.get());
      const int32_t at =
          engine.addModule("probe" + std::to_string(i), std::move(probe));
      engine.connect({0, 0}, {at, PROBE_IN});
    }
    engine.start();
    for (int k = 0; k < kBlocks; ++k) {
      engine.renderBlock();
      // Block k of the reference: for k = 2, samples 96 up to but not including 144.
      const std::vector<float> expected(alone.begin() + k * kBlock,
                                        alone.begin() + (k + 1) * kBlock);
      const float* own = engine.outputBuffer({0, 0});
      EXPECT_EQ(std::vector<float>(own, own + kBlock), expected)
          << inputs << " inputs, block " << k;
      for (int32_t i = 0; i < inputs; ++i) {
        // outputBuffer() is asked for an input pin here, which gives the samples that input holds.
        const float* in = engine.outputBuffer({1 + i, PROBE_IN});
        const float* out = engine.outputBuffer({1 + i, PROBE_OUT});
        EXPECT_EQ(std::vector<float>(in, in + kBlock), expected)
            << inputs << " inputs, block " << k << ", input " << i;
        // The probe copies In to Out while it runs, so this shows that the samples were there in
        // time, not just after the block.
        EXPECT_EQ(std::vector<float>(out, out + kBlock), expected)
            << inputs << " inputs, block " << k << ", probe " << i;
      }
    }
  }
}

// A module that does not write every sample of its output at every block
// (the clock leaves a buffer that already holds the gate as it is) keeps
// its own buffer, copied into the input it is wired to; the probe writing
// over its input in between changes nothing of the next block's.
TEST(EngineAudio, AnOutputKeptBetweenBlocksIsCopiedAtEveryBlock) {
  class Scribbler : public ProbeNode {
   public:
    void render(uint32_t blockStart, int32_t count,
                const std::vector<engine::PinEvent>& events,
                std::vector<engine::PinEvent>& reports) override {
      // Has to come first: it copies In to Out before In is overwritten, so Out keeps what the
      // engine delivered.
      ProbeNode::render(blockStart, count, events, reports);
      // Were this the clock's own buffer, the -5 would stay in it, since the clock does not write
      // an unchanged gate again.
      std::fill_n(buffer(PROBE_IN), count, -5.0f);
    }
  };
  Engine engine(1000.0f, 16);
  engine::ClockSettings clock;
  clock.tempo = 60.0;  // a second's period: whole blocks of one value
  engine.addModule("clock", std::make_unique<engine::ClockNode>(clock));
  auto scribbler = std::make_unique<Scribbler>();
  engine.addModule("probe", std::move(scribbler));
  engine.connect({0, 0}, {1, PROBE_IN});
  engine.start();
  // Block 0 is rendered before the first scribble; the blocks after it show whether the gate is
  // copied afresh.
  for (int k = 0; k < 4; ++k) {
    engine.renderBlock();
    const float* out = engine.outputBuffer({1, PROBE_OUT});
    EXPECT_EQ(std::vector<float>(out, out + 16), std::vector<float>(16, 1.0f))
        << "block " << k;
  }
}

TEST(EngineRouting, RecordedMidiKeepsItsSamplePosition) {
  Engine engine(1000.0f, 64);
  engine::SequenceSettings settings;
  settings.tempo = 60.0;  // a beat is 1000 samples
  // Note 60 starts at beat 0.25 and lasts 0.5 beats at velocity 90: samples 250 to 750.
  settings.steps = {{{60}, 0.25, 0.5, 90}};
  engine.addModule("notes", std::make_unique<engine::SequenceNode>(settings));
  auto probe = std::make_unique<ProbeNode>();
  engine.addModule("probe", std::move(probe));
  engine.connect({0, 0}, {1, PROBE_MIDI_IN});
  // Records behind the probe, so the position has to survive both the cable and the probe passing
  // the message on.
  engine.recordMidi({1, PROBE_MIDI_OUT});
  engine.start();
  // 20 * 64 = 1280 samples, past the note's end. Neither 250 nor 750 is a multiple of 64, so times
  // rounded to a block's start would show.
  for (int i = 0; i < 20; ++i) engine.renderBlock();
  ASSERT_EQ(engine.recordedMidi().size(), 2u);
  EXPECT_EQ(engine.recordedMidi()[0].time, 250u);
  EXPECT_EQ(engine.recordedMidi()[0].message, MIDI_PACK(0x90, 60, 90));
  EXPECT_EQ(engine.recordedMidi()[1].time, 750u);
  // The note ends as a note-on with velocity 0, which MIDI treats as a note-off.
  EXPECT_EQ(engine.recordedMidi()[1].message, MIDI_PACK(0x90, 60, 0));
}

// The first pin is an output but carries audio, the second carries MIDI but is an input.
TEST(EngineRouting, OnlyMidiOutputsCanBeRecorded) {
  TwoProbes patch;
  EXPECT_THROW(patch.engine.recordMidi({0, PROBE_OUT}), engine::WiringError);
  EXPECT_THROW(patch.engine.recordMidi({0, PROBE_MIDI_IN}),
               engine::WiringError);
}

}  // namespace
}  // namespace engine_test
