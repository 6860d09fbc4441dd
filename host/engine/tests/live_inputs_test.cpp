// What reaches a patch from outside the engine while it runs: MIDI and
// samples handed to the midi-in and audio-in modules before a block, and
// settings changed between blocks, by hand or by a mapped controller.
#include "engine/live_inputs.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "engine/builtin_registry.h"
#include "engine/engine.h"
#include "probe_node.h"

namespace engine_test {
namespace {

using engine::AudioInNode;
using engine::Engine;
using engine::MidiInNode;

// The MIDI a midi-in sends in one block, as (frame, message).
std::vector<std::pair<int32_t, int32_t>> sent(MidiInNode& node,
                                              uint32_t blockStart,
                                              int32_t count) {
  // Renders one block with no incoming events and unpacks what the node reported. The kind and pin
  // checks sit here so that each caller gets them for free; a wrong one fails the test but the
  // message is still listed.
  std::vector<PinEvent> reports;
  node.render(blockStart, count, {}, reports);
  std::vector<std::pair<int32_t, int32_t>> messages;
  for (const PinEvent& report : reports) {
    EXPECT_EQ(report.kind, EventKind::Midi);
    EXPECT_EQ(report.pin, 0);
    // Reports carry absolute sample times, while push takes frames within a block. Taking off
    // blockStart brings both to the same scale: time 1010 in a block starting at 1000 becomes
    // frame 10.
    messages.emplace_back(static_cast<int32_t>(report.time - blockStart),
                          report.value);
  }
  return messages;
}

MidiInNode openedMidiIn(int32_t blockSize) {
  // The reports made while opening go into a local vector and are dropped, so a test sees just
  // what rendering sends.
  MidiInNode node;
  std::vector<PinEvent> reports;
  node.open(48000.0f, blockSize, reports);
  return node;
}

// Pushes arrive out of order on purpose: frame 40 before the two at 10. The two at frame 10 must
// come out in the order they were pushed, so any sorting has to be stable.
TEST(MidiIn, SendsWhatIsPushedAtItsFrameInTimeOrder) {
  MidiInNode node = openedMidiIn(64);
  const std::array<uint8_t, 3> late = {0x90, 60, 100};
  const std::array<uint8_t, 3> early = {0x91, 62, 90};
  const std::array<uint8_t, 3> alsoEarly = {0xb0, 74, 5};
  // A program change has a single data byte. It is still sent as a full packed message, with zero
  // in the place of the second one.
  const std::array<uint8_t, 2> program = {0xc3, 7};
  EXPECT_TRUE(node.push(40, late.data(), late.size()));
  EXPECT_TRUE(node.push(10, early.data(), early.size()));
  EXPECT_TRUE(node.push(10, alsoEarly.data(), alsoEarly.size()));
  // In a block of 64 the last frame is 63, so frame 200 is moved there and still accepted, not
  // refused or kept for a later block.
  EXPECT_TRUE(node.push(200, program.data(), program.size()));  // clamped
  // Frame -5 becomes 0. The note-off goes in as 0x80 but is expected out as 0x90 with velocity 0,
  // so receivers see one form of release.
  EXPECT_TRUE(node.push(-5, MIDI_PACK(0x80, 60, 0)));  // clamped, a release
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {0, MIDI_PACK(0x90, 60, 0)},  {10, MIDI_PACK(0x91, 62, 90)},
      {10, MIDI_PACK(0xb0, 74, 5)}, {40, MIDI_PACK(0x90, 60, 100)},
      {63, MIDI_PACK(0xc3, 7, 0)},
  };
  // The block starts at 1000, not 0, to show that pushed frames count from the start of whichever
  // block is rendered next.
  EXPECT_EQ(sent(node, 1000, 64), expected);
  EXPECT_TRUE(sent(node, 1064, 64).empty()) << "sent once only";
}

TEST(MidiIn, RefusesWhatIsNoWholeChannelMessage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The length must fit the status byte exactly: three bytes for a note-on, two for a program
  // change. An empty vector's data() may be null, so the first case also passes a possibly null
  // pointer with size 0.
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"running status (a data byte first)", {60, 100}},
      {"a system message", {0xf8}},
      {"system exclusive", {0xf0, 1, 2, 0xf7}},
      {"a note-on without its velocity", {0x90, 60}},
      {"a program change with a byte too many", {0xc0, 1, 2}},
      {"a data byte of 0x80 or more", {0x90, 0x80, 1}},
  };
  MidiInNode node = openedMidiIn(32);
  for (const Case& c : cases) {
    EXPECT_FALSE(node.push(0, c.bytes.data(), c.bytes.size())) << c.what;
  }
  // A refused message must leave nothing behind, so the next block is empty.
  EXPECT_TRUE(sent(node, 0, 32).empty());
  EXPECT_EQ(node.dropped(), 0u) << "refused, not dropped for want of room";
}

TEST(MidiIn, DropsAndCountsWhatExceedsABlocksRoom) {
  MidiInNode node = openedMidiIn(256);
  // Fills the node exactly to its capacity. The remainders keep each frame inside the block of 256
  // and each data byte below 0x80, so no push can fail for another reason.
  for (int32_t i = 0; i < MidiInNode::kCapacity; ++i) {
    ASSERT_TRUE(node.push(i % 256, MIDI_PACK(0xb0, 1, i % 128)));
  }
  // One message past capacity is turned away and counted, and the ones already waiting stay: the
  // render below still sends kCapacity of them.
  EXPECT_FALSE(node.push(0, MIDI_PACK(0x90, 60, 1)));
  EXPECT_EQ(node.dropped(), 1u);
  EXPECT_EQ(sent(node, 0, 256).size(),
            static_cast<size_t>(MidiInNode::kCapacity));
  EXPECT_TRUE(node.push(0, MIDI_PACK(0x90, 60, 1))) << "room again";
}

TEST(MidiIn, PlaysScheduledMessagesAtTheirSampleAcrossBlocks) {
  MidiInNode node;
  // Scheduled positions are absolute samples, handed over before opening and in no order. With
  // blocks of 64, position 130 falls in the block starting at 128, at frame 2.
  node.play({{130, MIDI_PACK(0x90, 64, 80)},
             {5, MIDI_PACK(0x90, 60, 80)},
             {64, MIDI_PACK(0x80, 60, 0)}});
  std::vector<PinEvent> reports;
  node.open(48000.0f, 64, reports);
  // Shares frame 5 with a scheduled message; the live one must be sent first.
  node.push(5, MIDI_PACK(0x90, 67, 70));  // before the scheduled one
  using Sent = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(sent(node, 0, 64),
            (Sent{{5, MIDI_PACK(0x90, 67, 70)}, {5, MIDI_PACK(0x90, 60, 80)}}));
  // Position 64 is the first frame of the second block, so block ends are exclusive. The scheduled
  // note-off also comes out as a note-on of velocity 0.
  EXPECT_EQ(sent(node, 64, 64), (Sent{{0, MIDI_PACK(0x90, 60, 0)}}));
  EXPECT_EQ(sent(node, 128, 64), (Sent{{2, MIDI_PACK(0x90, 64, 80)}}));
}

TEST(AudioIn, PlaysWhatIsWrittenForOneBlockThenSilence) {
  AudioInNode node;
  std::vector<PinEvent> reports;
  node.open(48000.0f, 4, reports);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value, PIN_RUNNING);
  const std::array<float, 3> written = {0.5f, -0.25f, 1.0f};
  // Three samples for a block of four: the frame left over must play as 0, not as whatever the
  // buffer held.
  node.write(written.data(), 3);
  node.render(0, 4, {}, reports);
  const float* out = node.buffer(0);
  EXPECT_EQ(std::vector<float>(out, out + 4),
            (std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}));
  // The other way in: fill hands out the place to write to, so the caller needs no buffer of its
  // own. All four frames are written here before the render that plays them.
  float* next = node.fill();
  std::fill_n(next, 4, 0.75f);
  node.render(4, 4, {}, reports);
  // The pointer taken after the first render is read again here, so the output buffer must stay at
  // one address from block to block.
  EXPECT_EQ(out[3], 0.75f);
  node.render(8, 4, {}, reports);  // nobody filled it
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(4, 0.0f));
}

TEST(AudioIn, PlaysItsSamplesThenSilence) {
  AudioInNode node;
  // Five samples over blocks of four: the second block takes the fifth and pads with three zeros,
  // so playing neither repeats nor reads past the end.
  node.play({1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  std::vector<PinEvent> reports;
  node.open(48000.0f, 4, reports);
  const float* out = node.buffer(0);
  node.render(0, 4, {}, reports);
  EXPECT_EQ(std::vector<float>(out, out + 4),
            (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  node.render(4, 4, {}, reports);
  EXPECT_EQ(std::vector<float>(out, out + 4),
            (std::vector<float>{5.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(LiveInputs, AreFoundByNameAndKind) {
  Engine engine(48000.0f, 16);
  engine.addModule("keys", std::make_unique<MidiInNode>());
  engine.addModule("mic", std::make_unique<AudioInNode>());
  engine.addModule("probe", std::make_unique<ProbeNode>());
  engine.start();
  EXPECT_NE(engine::findMidiIn(engine, "keys"), nullptr);
  EXPECT_NE(engine::findAudioIn(engine, "mic"), nullptr);
  // A module of the wrong kind gives null just as an unknown name does, so callers have one result
  // to check.
  EXPECT_EQ(engine::findMidiIn(engine, "mic"), nullptr);
  EXPECT_EQ(engine::findAudioIn(engine, "probe"), nullptr);
  EXPECT_EQ(engine::findMidiIn(engine, "nobody"), nullptr);
  EXPECT_NE(engine::findBuiltin("midi-in"), nullptr);
  EXPECT_NE(engine::findBuiltin("audio-in"), nullptr);
}

// ---- changes between blocks ---------------------------------------------

struct ProbePatch {
  ProbePatch() : engine(48000.0f, 8) {
    auto made = std::make_unique<ProbeNode>();
    // The raw pointer has to be taken before the move, which leaves `made` empty. The engine owns
    // the node from then on, so `probe` is good only as long as the engine lives.
    probe = made.get();
    module = engine.addModule("probe", std::move(made));
  }
  // The status events the probe received on a pin, by the block's start.
  std::vector<uint32_t> statusTimes(int32_t pin) const {
    std::vector<uint32_t> times;
    for (const ReceivedEvent& received : probe->received) {
      if (received.event.pin == pin &&
          received.event.kind == EventKind::Status) {
        // Checked for each status counted, so the times returned are also block starts. With
        // blocks of 8, a change before the second block shows as 8.
        EXPECT_EQ(received.event.time, received.blockStart);
        times.push_back(received.event.time);
      }
    }
    return times;
  }
  Engine engine;
  ProbeNode* probe = nullptr;
  int32_t module = -1;
};

TEST(LiveChange, AnAudioInputTakesItsValueFromTheNextBlockWithAStatus) {
  ProbePatch patch;
  patch.engine.start();
  // Rendering one block first lets the input's starting value, 0.3, show before the change
  // replaces it.
  patch.engine.renderBlock();
  const engine::SettingChange change =
      patch.engine.settingChange({patch.module, PROBE_IN}, 0.8f);
  EXPECT_TRUE(patch.engine.applyChange(change));
  patch.engine.renderBlock();
  EXPECT_TRUE(patch.engine.applyChange(change));  // the same value again
  patch.engine.renderBlock();
  // One entry a block, taken at its first sample: the change must hold from the very start of the
  // second block and stay in the third.
  EXPECT_EQ(patch.probe->firstInputSample,
            (std::vector<float>{0.3f, 0.8f, 0.8f}));
  EXPECT_EQ(patch.statusTimes(PROBE_IN), (std::vector<uint32_t>{0, 8}))
      << "a status at start, one at the change, none for the same value";
}

TEST(LiveChange, AListInputIsSetAndAnnounced) {
  ProbePatch patch;
  patch.engine.start();
  patch.engine.renderBlock();
  // Drops the controls noted while starting, so what remains comes from the change alone. The
  // status list is kept apart, which is why it still has its entry at 0.
  patch.probe->controls.clear();
  // The braces make the value an int32_t; a plain float is refused for a list input, as the next
  // test shows.
  EXPECT_TRUE(patch.engine.applyChange(
      patch.engine.settingChange({patch.module, PROBE_LIST}, int32_t{3})));
  patch.engine.renderBlock();
  EXPECT_EQ(patch.probe->controls,
            (std::vector<std::pair<int32_t, int32_t>>{{PROBE_LIST, 3}}));
  EXPECT_EQ(patch.statusTimes(PROBE_LIST), (std::vector<uint32_t>{0, 8}));
}

TEST(LiveChange, IsRefusedForWhatNoSettingCanChange) {
  ProbePatch patch;
  // A second probe serves only as a source, so that PROBE_IN is fed by a cable and cannot take a
  // setting.
  const int32_t source =
      patch.engine.addModule("source", std::make_unique<ProbeNode>());
  patch.engine.connect({source, PROBE_OUT}, {patch.module, PROBE_IN});
  patch.engine.start();
  Engine& engine = patch.engine;
  // Building a change throws, while applying one returns false. The four cases are a wired input,
  // an output, a float for a list and a whole number for an audio input.
  EXPECT_THROW(engine.settingChange({patch.module, PROBE_IN}, 0.1f),
               engine::WiringError);  // wired
  EXPECT_THROW(engine.settingChange({patch.module, PROBE_OUT}, 0.1f),
               engine::WiringError);
  EXPECT_THROW(engine.settingChange({patch.module, PROBE_LIST}, 0.1f),
               engine::WiringError);
  EXPECT_THROW(engine.settingChange({patch.module, PROBE_IN}, int32_t{1}),
               engine::WiringError);
  // A record made up by hand is checked again, and ignored.
  const std::vector<engine::SettingChange> forged = {
      {{patch.module, PROBE_IN}, PIN_AUDIO, 0.1f, 0},
      {{patch.module, PROBE_LIST}, PIN_AUDIO, 0.1f, 0},
      {{patch.module, 99}, PIN_AUDIO, 0.1f, 0},
      {{-1, 0}, PIN_AUDIO, 0.1f, 0},
  };
  // In turn: a wired input, a list input marked as audio, a pin that does not exist and a module
  // index of -1. None may reach a module or index out of bounds.
  for (const engine::SettingChange& change : forged) {
    EXPECT_FALSE(engine.applyChange(change));
  }
}

TEST(ControllerMapping, SpreadsZeroTo127OverTheRange) {
  struct Case {
    engine::ControllerMapping mapping;
    int32_t cc;
    float sample;
    int32_t value;
  };
  engine::ControllerMapping audio;
  audio.datatype = PIN_AUDIO;
  audio.low = 0.2;
  audio.high = 0.8;
  engine::ControllerMapping list;
  list.datatype = PIN_ENUM;
  list.choices = {1, 2, 5};
  engine::ControllerMapping flag;
  flag.datatype = PIN_BOOL;
  engine::ControllerMapping whole;
  whole.datatype = PIN_INT;
  whole.low = 1;
  whole.high = 40;
  // Controller values past 127 count as 127. Three choices share 128 steps: 42 * 3 / 128 is still
  // below 1 and gives the first choice, 43 * 3 / 128 is just above and gives the second. A flag
  // turns on at 64. The field a datatype does not use stays 0.
  const std::vector<Case> cases = {
      {audio, 0, 0.2f, 0},  {audio, 127, 0.8f, 0},  {audio, 200, 0.8f, 0},
      {list, 0, 0.0f, 1},   {list, 42, 0.0f, 1},    {list, 43, 0.0f, 2},
      {list, 127, 0.0f, 5}, {flag, 63, 0.0f, 0},    {flag, 64, 0.0f, 1},
      {whole, 0, 0.0f, 1},  {whole, 127, 0.0f, 40},
  };
  for (const Case& c : cases) {
    const engine::SettingChange change = engine::mappedChange(c.mapping, c.cc);
    EXPECT_EQ(change.datatype, c.mapping.datatype);
    EXPECT_FLOAT_EQ(change.sample, c.sample) << "cc " << c.cc;
    EXPECT_EQ(change.value, c.value) << "cc " << c.cc;
  }
}

TEST(ControllerMapping, AControllerAtAMidiInSetsItsInputFromThatBlock) {
  ProbePatch patch;
  // The midi-in is added after the probe and no cable joins them, yet its controllers must act on
  // the probe within the same block.
  const int32_t keys =
      patch.engine.addModule("keys", std::make_unique<MidiInNode>());
  engine::ControllerMapping mapping;
  mapping.controller = 74;
  mapping.input = {patch.module, PROBE_IN};
  mapping.low = 0.0;
  mapping.high = 1.0;
  patch.engine.mapController(mapping);
  // Controller numbers end at 127. The same mapping is reused with only this field altered, so
  // nothing else can cause the refusal.
  mapping.controller = 128;
  EXPECT_THROW(patch.engine.mapController(mapping), engine::WiringError);
  patch.engine.start();
  MidiInNode& in = *engine::findMidiIn(patch.engine, "keys");
  // Value 0 is overtaken by 127 at frame 7 of the same block, so it must leave neither a sample
  // nor a status of its own.
  in.push(5, MIDI_PACK(0xb3, 74, 0));    // any channel
  in.push(6, MIDI_PACK(0xb0, 75, 0));    // not mapped
  in.push(7, MIDI_PACK(0xb0, 74, 127));  // the block's last value counts
  patch.engine.renderBlock();
  in.push(0, MIDI_PACK(0xb0, 74, 0));
  patch.engine.renderBlock();
  patch.engine.renderBlock();
  // The 127 arrived at frame 7 but counts from the block's first sample, giving 1.0. The third
  // block gets no message and keeps 0.
  EXPECT_EQ(patch.probe->firstInputSample,
            (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(patch.statusTimes(PROBE_IN), (std::vector<uint32_t>{0, 0, 8}))
      << "at start, then one change a block";
  (void)keys;
}

}  // namespace
}  // namespace engine_test
