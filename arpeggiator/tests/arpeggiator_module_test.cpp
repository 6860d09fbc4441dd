// The held-note list, the MIDI input and open, on a fake host that records
// every request and answers the few the module needs.
#include "arpeggiator_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_testing/module_fake_host.h"

namespace arpeggiator {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Answers from the instance's hostData, which holds the fake host's address.
struct FakeHost : host_testing::ModuleFakeHost {
  // Opening the module asks the host for its pin total, so the fake has to know the count before
  // any test calls open.
  FakeHost() { totalPinCount = kPinCount; }
};
using Request = host_testing::ModuleRequest;

// Packs the bytes in the layout onMidi unpacks: status in bits 0 to 7, note in 8 to 15, velocity
// in 16 to 23. For example noteOn(60, 100, 3) gives 0x643c93. The channel must stay within 0 to
// 15, or it would alter the status nibble.
int32_t noteOn(int32_t note, int32_t velocity = 100, int32_t channel = 0) {
  return MIDI_PACK(0x90 | channel, note, velocity);
}
// A release is a note-on of velocity 0. The module tells presses from releases by the velocity
// byte and does not look at the status nibble for it.
int32_t noteOff(int32_t note, int32_t channel = 0) {
  return noteOn(note, 0, channel);
}

// Feeds messages straight into onMidi and inspects the public fields afterwards, so list behaviour
// is checked without any gate or rendering.
class HeldNoteList : public ::testing::Test {
 protected:
  HeldNoteList() : module(&FakeHost::callback, host.hostData()) {
    module.open();
    module.onOff = ON_OFF_ON;
    // Drops the requests made by open, so that a test can take an empty record to mean that the
    // module sent nothing.
    host.requests.clear();
  }

  void receive(const std::vector<int32_t>& messages, uint32_t time = 0) {
    for (int32_t message : messages) module.onMidi(time, message, 0);
  }

  // Positions 1 to heldCount.
  std::vector<int32_t> counted() const {
    // Position 0 is skipped because the list starts at position 1. With heldCount at 0 both
    // iterators are equal and the result is empty.
    return std::vector<int32_t>(module.notes + 1,
                                module.notes + 1 + module.heldCount);
  }

  // Must stay declared before the module: members are built in declaration order and the module's
  // constructor takes this host's address. Destruction runs the other way round, so the host also
  // outlives the module.
  FakeHost host;
  ArpeggiatorModule module;
};

struct ListCase {
  const char* name;
  std::vector<int32_t> messages;
  std::vector<int32_t> expectedCounted;
  // Expected lastAddedNote: the note of the last accepted press, or 0 once a release has brought
  // the count to zero.
  int32_t expectedLastAdded;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class HeldNoteListCases : public HeldNoteList,
                          public ::testing::WithParamInterface<ListCase> {};

TEST_P(HeldNoteListCases, KeepsSortedCountedNotes) {
  const ListCase& c = GetParam();
  receive(c.messages);
  EXPECT_EQ(counted(), c.expectedCounted);
  EXPECT_EQ(module.lastAddedNote, c.expectedLastAdded);
  EXPECT_EQ(module.notes[0], 0) << "position 0 is never written";
  EXPECT_TRUE(host.requests.empty()) << "nothing is forwarded while On";
}

// ReleaseMarksEveryCopy shows the release rule: 60, 60, 64 becomes 127, 127, 64, sorts to 64, 127,
// 127, and the count drops from 3 to 2, leaving one marker inside the counted range. The two
// presses of note 0 differ because lastAddedNote is -1 after construction but 0 after the list
// empties, and a press equal to lastAddedNote is ignored.
INSTANTIATE_TEST_SUITE_P(
    Messages, HeldNoteListCases,
    ::testing::Values(
        ListCase{"PressesAreSorted",
                 {noteOn(67), noteOn(60), noteOn(64)},
                 {60, 64, 67},
                 64},
        ListCase{"DescendingPressesAreSorted",
                 {noteOn(90), noteOn(80), noteOn(70), noteOn(60), noteOn(50),
                  noteOn(40)},
                 {40, 50, 60, 70, 80, 90},
                 40},
        ListCase{
            "RepeatedPressIsAddedOnce", {noteOn(60), noteOn(60)}, {60}, 60},
        ListCase{"PressIsComparedWithLastAddedOnly",
                 {noteOn(60), noteOn(64), noteOn(60)},
                 {60, 60, 64},
                 60},
        ListCase{"ReleaseMarksEveryCopy",
                 {noteOn(60), noteOn(64), noteOn(60), noteOff(60)},
                 {64, 127},
                 60},
        ListCase{"ReleaseOfNoteNotHeldDropsHighest",
                 {noteOn(60), noteOn(64), noteOn(67), noteOff(62)},
                 {60, 64},
                 67},
        ListCase{
            "ReleasingLastNoteEmptiesList", {noteOn(60), noteOff(60)}, {}, 0},
        ListCase{"FirstPressOfZeroAfterEmptyingIsNotAdded",
                 {noteOn(60), noteOff(60), noteOn(0)},
                 {},
                 0},
        ListCase{"PressAfterEmptyingIsAdded",
                 {noteOn(60), noteOff(60), noteOn(60)},
                 {60},
                 60},
        ListCase{
            "ReleaseOnEmptyListStaysAtZero", {noteOff(60), noteOff(61)}, {}, 0},
        ListCase{"FirstPressOfZeroAfterOpenIsAdded", {noteOn(0)}, {0}, 0},
        ListCase{"Status80WithVelocityIsAPress",
                 {MIDI_PACK(0x80, 60, 64)},
                 {60},
                 60},
        ListCase{"Status80WithVelocityZeroIsARelease",
                 {noteOn(60), noteOn(64), MIDI_PACK(0x80, 60, 0)},
                 {64},
                 64},
        ListCase{"ControlChangeIsReadAsNoteAndVelocity",
                 {MIDI_PACK(0xb0, 7, 100)},
                 {7},
                 7},
        ListCase{"HighByteIsNotRead",
                 {static_cast<int32_t>(0x7f000000u |
                                       static_cast<uint32_t>(noteOn(60)))},
                 {60},
                 60}),
    [](const ::testing::TestParamInfo<ListCase>& info) {
      return std::string(info.param.name);
    });

// After the first release the list is 64, 127 with a third position, also 127, just above the
// count. Positions above the count keep their contents until a later press overwrites them.
TEST_F(HeldNoteList, ReleaseLeavesMarkersAboveTheCount) {
  receive({noteOn(60), noteOn(64), noteOn(60), noteOff(60)});
  EXPECT_EQ(module.heldCount, 2);
  EXPECT_EQ(module.notes[3], RELEASED_NOTE);
  // Releasing 64 leaves two markers and a count of 1. Releasing 127 then matches a marker, writes
  // the same value back and takes the count to 0.
  receive({noteOff(64), noteOff(127)});
  EXPECT_EQ(module.heldCount, 0);
  EXPECT_THAT(std::vector<int32_t>(module.notes + 1, module.notes + 4),
              ElementsAre(127, 127, 127));
}

TEST_F(HeldNoteList, TwoHundredPressesStopAtNinetyNine) {
  // sleepCountdown is declared directly after the notes array, so a write one position past the
  // end would show up as a change here.
  const int32_t sleepCountdownBefore = module.sleepCountdown;
  for (int32_t press = 0; press < 200; ++press) {
    // Alternating notes, so that no press repeats the last added one.
    receive({noteOn(press % 2 == 0 ? 10 : 20)});
  }
  EXPECT_EQ(module.heldCount, MAX_HELD_NOTES);
  // Presses 0 to 98 were added; the last of them was note 10.
  EXPECT_EQ(module.lastAddedNote, 10);
  // Of the 99 accepted presses, 50 have an even index and carry note 10, and 49 have an odd index
  // and carry note 20.
  std::vector<int32_t> expected(50, 10);
  expected.insert(expected.end(), 49, 20);
  EXPECT_EQ(counted(), expected);
  EXPECT_EQ(module.sleepCountdown, sleepCountdownBefore)
      << "the field after the list was overwritten";

  // Releasing 20 marks all its copies but frees one position only; the
  // next press takes it and sorts below the markers.
  receive({noteOff(20)});
  // The markers fill positions 51 to 99, but the count goes down by one, to 98. The next press is
  // written at position 99, over a marker, and the sort carries it down to position 51.
  EXPECT_EQ(module.heldCount, 98);
  receive({noteOn(30)});
  EXPECT_EQ(module.heldCount, 99);
  EXPECT_EQ(module.notes[50], 10);
  EXPECT_EQ(module.notes[51], 30);
  EXPECT_EQ(module.notes[52], RELEASED_NOTE);
  EXPECT_EQ(module.notes[99], RELEASED_NOTE);
}

// Fills the list with 1 to 99 in ascending order, so each press differs from the last added one
// and is accepted. Note 0 would sort to position 1 if it were let in.
TEST_F(HeldNoteList, PressIntoFullListChangesNothing) {
  for (int32_t note = 1; note <= MAX_HELD_NOTES; ++note)
    receive({noteOn(note)});
  const std::vector<int32_t> before = counted();
  receive({noteOn(0)});
  EXPECT_EQ(counted(), before);
  EXPECT_EQ(module.lastAddedNote, MAX_HELD_NOTES);
  // The dropped press was not remembered: pressing 0 again is still new,
  // and is taken once a position is free.
  receive({noteOff(50), noteOn(0)});
  // Releasing 50 turns it into a marker that sorts to position 99, and the count falls to 98. Note
  // 0 then takes position 99 and sorts to the front, which fills the list again.
  EXPECT_EQ(module.heldCount, MAX_HELD_NOTES);
  EXPECT_EQ(module.notes[1], 0);
  EXPECT_EQ(module.lastAddedNote, 0);
}

// The channel is stored before the On/Off value is examined, so it follows messages that are held,
// passed through or read as something other than a note.
TEST_F(HeldNoteList, ChannelComesFromEveryChannelMessage) {
  receive({noteOn(60, 100, 3)});
  EXPECT_EQ(module.midiChannel, 3);
  receive({MIDI_PACK(0xe9, 0, 64)});  // pitch bend, read as a press
  EXPECT_EQ(module.midiChannel, 9);
  module.onOff = ON_OFF_OFF;
  receive({MIDI_PACK(0xcf, 5, 0)});
  EXPECT_EQ(module.midiChannel, 15);
}

class SystemMessages : public HeldNoteList,
                       public ::testing::WithParamInterface<int16_t> {};

TEST_P(SystemMessages, AreIgnored) {
  module.onOff = ON_OFF_ON;
  // Sets up state that a system message would disturb if it were processed: channel 5, and note 60
  // held.
  receive({noteOn(60, 100, 5)});
  module.onOff = GetParam();
  host.requests.clear();
  // The two messages per status would add 64 and release 60 while On. While Off they would be
  // forwarded and would empty the count.
  for (int32_t status = 0xf0; status <= 0xff; ++status) {
    receive({MIDI_PACK(status, 64, 100), MIDI_PACK(status, 60, 0)});
  }
  EXPECT_EQ(module.midiChannel, 5);
  EXPECT_EQ(counted(), std::vector<int32_t>{60});
  EXPECT_TRUE(host.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, SystemMessages,
                         ::testing::Values(ON_OFF_OFF, ON_OFF_ON));

TEST_F(HeldNoteList, OffPassesMessagesThroughAtTheirOwnTime) {
  receive({noteOn(60), noteOn(64)});
  // The step is set by hand, since no gate is rendered here, to show that passing a message
  // through leaves it alone.
  const int32_t stepBefore = module.step = 2;
  module.onOff = ON_OFF_OFF;
  const uint32_t top = 0x5a000000u;
  // The low three bytes are status 0x93, note 0x43 and velocity 0x7f. The top byte and the third
  // argument are noise that must not reach the output.
  module.onMidi(1234, static_cast<int32_t>(top | 0x7f4393u), 0x55);
  module.onMidi(1300, MIDI_PACK(0x83, 67, 0), 0);

  const std::vector<Request> sent = host.requestsOf(HOST_SEND_MIDI);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].a, kMidiOutPin);
  EXPECT_EQ(sent[0].b, 0x7f4393) << "same three bytes, bits 24-31 cleared";
  EXPECT_EQ(sent[0].c, 1234);
  // Status 0x83, note 67 (0x43) and velocity 0: a true note-off status is forwarded as it came,
  // not rewritten as a note-on of velocity 0.
  EXPECT_EQ(sent[1].b, 0x4383);
  EXPECT_EQ(sent[1].c, 1300);
  EXPECT_EQ(host.requests.size(), 2u);

  // Everything held is forgotten; the positions, the last added note and
  // the step stay.
  EXPECT_EQ(module.heldCount, 0);
  EXPECT_EQ(module.notes[1], 60);
  EXPECT_EQ(module.notes[2], 64);
  EXPECT_EQ(module.lastAddedNote, 64);
  EXPECT_EQ(module.step, stepBefore);
  EXPECT_EQ(module.midiChannel, 3);
}

class OtherOnOffValues : public HeldNoteList,
                         public ::testing::WithParamInterface<int16_t> {};

// Values other than 0 and 1 take the default branch of onMidi, after the channel has been stored:
// it moves to 7, then to 8, while the press and the release have no effect on the list.
TEST_P(OtherOnOffValues, UpdateChannelAndDropTheMessage) {
  receive({noteOn(60)});
  module.onOff = GetParam();
  receive({noteOn(70, 100, 7), noteOff(60, 8)});
  EXPECT_EQ(module.midiChannel, 8);
  EXPECT_EQ(counted(), std::vector<int32_t>{60});
  EXPECT_EQ(module.lastAddedNote, 60);
  EXPECT_TRUE(host.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(NeitherOffNorOn, OtherOnOffValues,
                         ::testing::Values(int16_t{2}, int16_t{-1},
                                           int16_t{32767}));

// ---- Step arithmetic at a falling gate, where the list is empty or the
// step lies above it.

struct StepCase {
  const char* name;
  int16_t mode;
  int32_t heldCount;
  int32_t step;
  int32_t randomCycle;
  float pulseBefore;
  int32_t expectedStep;  // -1: drawn at random
  int32_t expectedRandomCycle;
  float expectedPulse;
  // Whether advanceStep must call std::rand. The random modes skip the draw when nothing is held,
  // because the modulus would be zero.
  bool drawsRandom;
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class StepAdvance : public HeldNoteList,
                    public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepAdvance, MovesStepAndPulse) {
  const StepCase& c = GetParam();
  module.mode = c.mode;
  // The fields are set directly, so a case can start from a step that lies above the count, which
  // happens in use when notes are released between gates.
  module.heldCount = c.heldCount;
  module.step = c.step;
  module.randomCycle = c.randomCycle;
  module.pulse = c.pulseBefore;

  // The same seed gives the same sequence, so the first value is known in advance. After
  // reseeding, a later rand() returns that value again if advanceStep drew nothing, and the second
  // value of the sequence if it drew once.
  std::srand(11);
  const int first = std::rand();
  std::srand(11);
  module.advanceStep();
  const int next = std::rand();

  if (c.drawsRandom) {
    EXPECT_EQ(module.step, first % c.heldCount + 1);
    EXPECT_NE(next, first) << "no draw was made";
  } else {
    EXPECT_EQ(module.step, c.expectedStep);
    EXPECT_EQ(next, first) << "a draw was made";
  }
  EXPECT_EQ(module.randomCycle, c.expectedRandomCycle);
  EXPECT_EQ(module.pulse, c.expectedPulse);
}

// The wrap is tested after the step moves: Up with 2 held goes from 5 to 6, exceeds 2 and returns
// to 1 with a pulse. Down tests against zero alone, so from 6 with 2 held it goes to 5, still
// above the count. Random1 pulses by its own cycle counter: with 3 held, 2 becomes 3 without a
// pulse, while 3 becomes 4 and wraps to 1. Random2 decides the pulse from the old step plus one,
// before the draw replaces the step.
INSTANTIATE_TEST_SUITE_P(
    Orders, StepAdvance,
    ::testing::Values(StepCase{"UpEmptyWrapsToOne", MODE_UP, 0, 3, 0, 0.0f, 1,
                               0, 1.0f, false},
                      StepCase{"UpAboveCountWraps", MODE_UP, 2, 5, 0, 0.0f, 1,
                               0, 1.0f, false},
                      StepCase{"UpInsideClearsPulse", MODE_UP, 3, 1, 0, 1.0f, 2,
                               0, 0.0f, false},
                      StepCase{"DownEmptyGoesToZero", MODE_DOWN, 0, 1, 0, 0.0f,
                               0, 0, 1.0f, false},
                      StepCase{"DownFromZeroWrapsToCount", MODE_DOWN, 3, 0, 0,
                               0.0f, 3, 0, 1.0f, false},
                      StepCase{"DownAboveCountStepsDown", MODE_DOWN, 2, 6, 0,
                               1.0f, 5, 0, 0.0f, false},
                      StepCase{"Random1EmptyKeepsStep", MODE_RANDOM1, 0, 4, 0,
                               0.0f, 4, 1, 1.0f, false},
                      StepCase{"Random1CountsCycle", MODE_RANDOM1, 3, 2, 2,
                               1.0f, -1, 3, 0.0f, true},
                      StepCase{"Random1WrapsCycle", MODE_RANDOM1, 3, 2, 3, 0.0f,
                               -1, 1, 1.0f, true},
                      StepCase{"Random2EmptyGoesToOne", MODE_RANDOM2, 0, 4, 0,
                               0.0f, 1, 0, 1.0f, false},
                      StepCase{"Random2WrapsBeforeDraw", MODE_RANDOM2, 4, 4, 0,
                               0.0f, -1, 0, 1.0f, true},
                      StepCase{"Random2InsideNoPulse", MODE_RANDOM2, 4, 3, 0,
                               1.0f, -1, 0, 0.0f, true},
                      StepCase{"OtherModeChangesNothing", 7, 3, 2, 1, 1.0f, 2,
                               1, 1.0f, false}),
    [](const ::testing::TestParamInfo<StepCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(HeldNoteList, ProcessWithoutBuffersRendersNothing) {
  receive({noteOn(60)});
  module.gateIn = nullptr;
  module.pulseOut = nullptr;
  module.pulse = 1.0f;
  module.process(0, 64);
  // process clears the pulse outside its buffer check, so a call that could not render still
  // leaves Pulse Out low for the next one.
  EXPECT_EQ(module.pulse, 0.0f);
  EXPECT_TRUE(host.requests.empty());
}

// ---- Construction and open.

class ArpeggiatorOpen : public ::testing::Test {
 protected:
  // Leaves the module unopened, so that tests can look at the constructed state and choose when
  // open runs.
  ArpeggiatorOpen() : module(&FakeHost::callback, host.hostData()) {}
  FakeHost host;
  ArpeggiatorModule module;
};

TEST_F(ArpeggiatorOpen, ResetsTheStepAndTheListButNotTheNoteMemory) {
  EXPECT_EQ(module.descriptor.moduleTag, 0x281d39dbu);
  EXPECT_EQ(module.lastAddedNote, -1);
  EXPECT_EQ(module.midiChannel, 0);
  EXPECT_EQ(module.randomCycle, 0);

  // Each field gets a value that differs from its reset value, so the checks below can tell a
  // field that open clears from one it leaves alone.
  module.heldCount = 5;
  module.gateHigh = 1;
  module.step = 3;
  module.pulse = 1.0f;
  for (int32_t& note : module.notes) note = 127;
  module.midiChannel = 4;
  module.lastAddedNote = 61;
  module.playingNote = 62;
  module.randomCycle = 2;
  module.open();

  EXPECT_EQ(module.heldCount, 0);
  EXPECT_EQ(module.gateHigh, 0);
  EXPECT_EQ(module.step, 0);
  EXPECT_EQ(module.pulse, 0.0f);
  EXPECT_THAT(module.notes, ::testing::Each(0));
  EXPECT_EQ(module.midiChannel, 4);
  EXPECT_EQ(module.lastAddedNote, 61);
  EXPECT_EQ(module.playingNote, 62);
  EXPECT_EQ(module.randomCycle, 2);
}

TEST_F(ArpeggiatorOpen, BuildsPinsSelectsProcessAndAnnouncesItself) {
  module.open();
  // The pin count is requested by the base class, so it comes before the process function is
  // selected. The opened notice goes out last.
  ASSERT_EQ(host.requests.size(), 3u);
  EXPECT_EQ(host.requests[0].opcode, HOST_GET_TOTAL_PIN_COUNT);
  EXPECT_EQ(host.requests[1].opcode, HOST_SET_PROCESS_FUNCTION);
  EXPECT_EQ(host.requests[2].opcode, HOST_MODULE_OPENED);
  EXPECT_EQ(host.requests[2].a, 0);
  EXPECT_EQ(host.requests[2].b, 0);

  // The area is the module's own and holds 100 bytes.
  const auto objectStart = reinterpret_cast<uintptr_t>(&module);
  const auto area = static_cast<uintptr_t>(host.requests[2].c);
  EXPECT_GE(area, objectStart);
  EXPECT_LE(area + HOST_MODULE_OPENED_AREA_SIZE, objectStart + sizeof module);

  EXPECT_EQ(module.descriptor.processEntry,
            frame::processFunction<&ArpeggiatorModule::process>);
  for (int32_t index = 0; index < kPinCount; ++index) {
    EXPECT_TRUE(module.pin(index).isBound()) << index;
  }
  // These addresses are where the host stores buffers and control values. The MIDI pins have none,
  // because their data travels as messages.
  EXPECT_EQ(module.pin(kGatePin).variable, &module.gateIn);
  EXPECT_EQ(module.pin(kOnOffPin).variable, &module.onOff);
  EXPECT_EQ(module.pin(kModePin).variable, &module.mode);
  EXPECT_EQ(module.pin(kPulseOutPin).variable, &module.pulseOut);
  EXPECT_EQ(module.pin(kMidiInPin).variable, nullptr);
  EXPECT_EQ(module.pin(kMidiOutPin).variable, nullptr);
}

TEST_F(ArpeggiatorOpen, AnswersNoPinOutsideZeroToFive) {
  PinInfo info{};
  // The first value is the smallest int32_t. It is written as a subtraction because 2147483648
  // does not fit in an int, and the list needs elements of one type.
  for (int32_t index : {-2147483647 - 1, -1, 6, 7, 1000}) {
    EXPECT_FALSE(module.getPinProperties(index, &info)) << index;
  }
}

}  // namespace
}  // namespace arpeggiator
