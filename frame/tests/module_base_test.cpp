// ModuleBase through its descriptor: construction, the dispatcher, the event
// entry, process-function selection and the sleep countdown.
#include "frame/module_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "frame_fixture.h"

namespace frame_test {
namespace {

using SleepCountdownEdges = FrameTest;

using frame::processFunction;
using ::testing::ElementsAre;

// ---- Construction --------------------------------------------------------

using Construction = FrameTest;

// A new instance already has a callable process entry, so a host that processes too early reaches
// a function that does nothing instead of a null pointer.
TEST_F(Construction, DefaultsNoPinsAndTheEmptyProcessFunction) {
  EXPECT_EQ(module->getSampleRate(), 44100.0f);
  EXPECT_EQ(module->getBlockSize(), 1024);
  EXPECT_EQ(module->pins, nullptr);
  EXPECT_EQ(module->hostCallback, &FakeHost::callback);
  EXPECT_EQ(module->descriptor.processEntry, module->currentProcess);

  processThroughDescriptor(0, 64);
  EXPECT_TRUE(module->processed.empty());
  EXPECT_TRUE(host.requests.empty());
}

// With no callback, callHost answers 0, which open takes as a pin count of zero. It still asks the
// module about index 0, then about the last bound index, which is 0 - 1 = -1.
TEST(ConstructionWithoutCallback, EveryRequestAnswersZeroAndOpenMakesNoPins) {
  UnitModule module(nullptr, 0);
  module.descriptions = {describePin(PIN_AUDIO), describePin(PIN_INT)};
  EXPECT_EQ(module.callHost(HOST_GET_TOTAL_PIN_COUNT, 0, 0, 0, 0), 0);
  EXPECT_EQ(module.getSampleClock(), 0u);
  module.open();
  EXPECT_EQ(module.pins, nullptr);
  EXPECT_THAT(module.askedIndices(), ElementsAre(0, -1));
  // The selection takes effect in the descriptor even though there is no host to announce it to.
  module.selectProcessFunction(processFunction<&UnitModule::process>);
  EXPECT_EQ(module.descriptor.processEntry,
            processFunction<&UnitModule::process>);
}

// ---- Dispatcher ----------------------------------------------------------

using Dispatcher = FrameTest;

TEST_F(Dispatcher, SampleRateFromTheNumberArgumentOnly) {
  int junk = 0;
  // The unused arguments hold plausible values: reading the rate from the value argument would
  // give 96000 instead of 48000.
  EXPECT_EQ(dispatch(MOD_SET_SAMPLE_RATE, 7, 96000, &junk, 48000.0f), 0);
  EXPECT_EQ(module->getSampleRate(), 48000.0f);
  EXPECT_EQ(module->getBlockSize(), 1024);
}

TEST_F(Dispatcher, BlockSizeFromTheValueArgumentOnly) {
  // Index 7 and number 3.0 are decoys here; only the value 64 may become the block size.
  EXPECT_EQ(dispatch(MOD_SET_BLOCK_SIZE, 7, 64, nullptr, 3.0f), 0);
  EXPECT_EQ(module->getBlockSize(), 64);
  EXPECT_EQ(module->getSampleRate(), 44100.0f);
}

TEST_F(Dispatcher, PinPropertiesAnswerWhetherTheModuleDescribedThePin) {
  int field = 0;
  module->descriptions = {describePin(PIN_INT, &field),
                          describePin(PIN_AUDIO, nullptr, PIN_FLAG_REPEAT)};
  PinInfo info;
  std::memset(&info, 0, sizeof info);
  info.reserved = 0x5a5a5a5au;  // the host's own, kept
  // Pin 1 is asked before pin 0 to show that the answer depends on the index alone and needs no
  // earlier call.
  EXPECT_EQ(dispatch(MOD_GET_PIN_PROPERTIES, 1, 0, &info), 1);
  EXPECT_EQ(info.datatype, PIN_AUDIO);
  EXPECT_EQ(info.flags, PIN_FLAG_REPEAT);
  EXPECT_EQ(info.reserved, 0x5a5a5a5au);
  // The same record is used again, so the module's answer has to replace what the previous call
  // left in it.
  EXPECT_EQ(dispatch(MOD_GET_PIN_PROPERTIES, 0, 0, &info), 1);
  EXPECT_EQ(info.variable, &field);

  // Index 2 is the first past the two descriptions. The dispatcher does no range check of its own:
  // the list of asked indices shows that even INT_MIN is passed on, and the 0 comes from the
  // module.
  for (int32_t index : {2, 3, -1, INT_MIN}) {
    EXPECT_EQ(dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info), 0) << index;
  }
  EXPECT_THAT(module->askedIndices(), ElementsAre(1, 0, 2, 3, -1, INT_MIN));
  EXPECT_TRUE(host.requests.empty());
}

// A null record is refused before the module is asked, so a module's getPinProperties needs no
// null check for calls made through the dispatcher.
TEST_F(Dispatcher, PinPropertiesWithoutARecordAnswerZeroUnasked) {
  module->descriptions = {describePin(PIN_INT)};
  EXPECT_EQ(dispatch(MOD_GET_PIN_PROPERTIES, 0, 0, nullptr), 0);
  EXPECT_TRUE(module->pinAsks.empty());
}

TEST_F(Dispatcher, ResumeAndCustomReachTheModule) {
  EXPECT_EQ(dispatch(MOD_RESUME), 0);
  EXPECT_EQ(module->resumeCalls, 1);

  int area = 0;
  EXPECT_EQ(dispatch(MOD_CUSTOM, 5, 77, &area), 0);
  ASSERT_EQ(module->customSeen.size(), 1u);
  EXPECT_EQ(module->customSeen[0].value, 77);
  EXPECT_EQ(module->customSeen[0].index, 5);
  EXPECT_EQ(module->customSeen[0].ptr, &area);
}

TEST_F(Dispatcher, OpcodesOutsideTheTableAnswerZeroAndChangeNothing) {
  module->descriptions = {describePin(PIN_INT)};
  // A byte copy of the descriptor, compared after the loop, catches a change to any field,
  // including the entries and the reserved words.
  const ModuleDescriptor before = module->descriptor;
  PinInfo info;
  std::memset(&info, 0, sizeof info);
  for (int32_t opcode : {4, 5, 7, 9, 10, 11, 13, 14, 22, 100, -1, INT_MIN}) {
    SCOPED_TRACE(opcode);
    // The arguments would suit real opcodes: 48000 as a block size, 22050 as a sample rate and a
    // usable pin record. An opcode that reached the wrong case would therefore leave a trace in
    // one of the checks below.
    EXPECT_EQ(dispatch(opcode, 0, 48000, &info, 22050.0f), 0);
  }
  EXPECT_EQ(std::memcmp(&before, &module->descriptor, sizeof before), 0);
  EXPECT_EQ(module->getSampleRate(), 44100.0f);
  EXPECT_EQ(module->getBlockSize(), 1024);
  EXPECT_EQ(module->pins, nullptr);
  EXPECT_TRUE(module->pinAsks.empty());
  EXPECT_TRUE(module->customSeen.empty());
  EXPECT_EQ(module->resumeCalls, 0);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(Dispatcher, CloseCallsCloseThenDestroysAndAnswersOne) {
  // The list belongs to the test because the module is gone when closeModule returns. The fixture
  // also sets its pointer to null there, so its destructor does not close a second time.
  std::vector<std::string> lifecycle;
  module->lifecycle = &lifecycle;
  openWith(2);
  closeModule();
  EXPECT_THAT(lifecycle, ElementsAre("close", "destroyed"));
}

TEST(DispatcherEntry, NullDescriptorOrObjectAnswersZero) {
  FakeHost host;
  UnitModule module(&FakeHost::callback, host.hostData());
  // The entry is copied out so that it can be called with descriptors other than the module's own.
  // This module lives on the stack, so a MOD_CLOSE that reached it would delete memory that was
  // never allocated with new.
  DispatcherEntry entry = module.descriptor.dispatcher;
  EXPECT_EQ(entry(nullptr, MOD_CLOSE, 0, 0, nullptr, 0.0f), 0);
  ModuleDescriptor empty;
  std::memset(&empty, 0, sizeof empty);
  EXPECT_EQ(entry(&empty, MOD_CLOSE, 0, 0, nullptr, 0.0f), 0);
}

// ---- Events other than pin status ----------------------------------------

using Events = FrameTest;

TEST_F(Events, MidiPassesTimeMessageAndTheLow16BitsOfExtra) {
  openWith(0);
  // The message packs the status in its lowest byte: 0x643c90 is status 0x90, note 0x3c (60) and
  // velocity 0x64 (100). The extra word 0x12345 is cut to 0x2345.
  deliver(EVENT_MIDI, 0x643c90, 0, 0x12345u, 4321u);
  // All bits set in extra must arrive as 0xffff and not as -1, so the low half is not
  // sign-extended. The large time shows that all 32 bits are kept as unsigned.
  deliver(EVENT_MIDI, MIDI_PACK(0x80, 60, 0), 0, 0xffffffffu, 0xfffffff0u);
  ASSERT_EQ(module->midiSeen.size(), 2u);
  EXPECT_EQ(module->midiSeen[0].time, 4321u);
  EXPECT_EQ(module->midiSeen[0].message, 0x643c90);
  EXPECT_EQ(module->midiSeen[0].extra, 0x2345);
  EXPECT_EQ(module->midiSeen[1].time, 0xfffffff0u);
  EXPECT_EQ(module->midiSeen[1].message, 0x3c80);
  EXPECT_EQ(module->midiSeen[1].extra, 0xffff);
  EXPECT_TRUE(module->statusSeen.empty());
}

TEST_F(Events, UnknownTypesAreIgnored) {
  module->descriptions = {describePin(PIN_INT)};
  openWith(1);
  // Opening made requests of its own; they are dropped so that the final check sees only what the
  // events cause.
  host.requests.clear();
  for (int32_t type : {1, 3, 20, 22, -1, INT_MAX}) {
    // Value and target would be a valid status change for pin 0, so the pin staying at PIN_STOPPED
    // shows that the type alone decides.
    deliver(type, PIN_RUNNING, 0, 0x12345u, 10);
  }
  EXPECT_TRUE(module->statusSeen.empty());
  EXPECT_TRUE(module->midiSeen.empty());
  EXPECT_EQ(module->pin(0).status, PIN_STOPPED);
  EXPECT_TRUE(host.requests.empty());
}

// The event carries a plain function address in its target, which leaves no room for captured
// state, so the function reports through globals.
void* calledWith = nullptr;
int callCount = 0;
void recordCall(void* object) {
  calledWith = object;
  ++callCount;
}

TEST_F(Events, CallRunsThePlainFunctionWithTheModuleObject) {
  openWith(0);
  calledWith = nullptr;
  callCount = 0;
  deliver(EVENT_CALL, 0, reinterpret_cast<uintptr_t>(&recordCall));
  EXPECT_EQ(callCount, 1);
  EXPECT_EQ(calledWith, module->descriptor.object);
  // The object handed over is the ModuleBase address. A called function has to cast the void
  // pointer to that type before going on to a derived class.
  EXPECT_EQ(calledWith, static_cast<frame::ModuleBase*>(module));

  deliver(EVENT_CALL, 0, 0);  // no function: nothing to call
  EXPECT_EQ(callCount, 1);
}

TEST(EventEntry, NullObjectOrEventIsIgnored) {
  FakeHost host;
  UnitModule module(&FakeHost::callback, host.hostData());
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.type = EVENT_MIDI;
  module.descriptor.eventEntry(nullptr, &event);
  module.descriptor.eventEntry(&module, nullptr);
  EXPECT_TRUE(module.midiSeen.empty());
}

// ---- Process functions ---------------------------------------------------

using ProcessFunctionSelection = FrameTest;

// Selection tells whether anything changed by comparing these pointers, so one member must always
// give the same function and different members different ones.
TEST_F(ProcessFunctionSelection, EqualForTheSameMemberDistinctOtherwise) {
  EXPECT_EQ(processFunction<&UnitModule::process>,
            processFunction<&UnitModule::process>);
  EXPECT_NE(processFunction<&UnitModule::process>,
            processFunction<&UnitModule::processSleeping>);
  EXPECT_NE(processFunction<&UnitModule::process>,
            processFunction<&UnitModule::processQuietly>);
  EXPECT_NE(processFunction<&UnitModule::process>, module->currentProcess);
}

TEST_F(ProcessFunctionSelection, OneAnnouncementPerChange) {
  const auto process = processFunction<&UnitModule::process>;
  const auto sleeping = processFunction<&UnitModule::processSleeping>;
  const auto empty = module->currentProcess;

  // The empty function is already selected, so choosing it again is no change and the host hears
  // nothing.
  module->selectProcessFunction(empty);
  EXPECT_TRUE(host.requests.empty());

  module->selectProcessFunction(process);
  EXPECT_EQ(module->currentProcess, process);
  EXPECT_EQ(module->descriptor.processEntry, process);
  ASSERT_EQ(host.requests.size(), 1u);
  // The request's arguments are all zero: it says only that something changed, and the new
  // function is to be found in the descriptor's processEntry.
  EXPECT_EQ(host.requests[0], (Request{&module->descriptor,
                                       HOST_SET_PROCESS_FUNCTION, 0, 0, 0, 0}));

  module->selectProcessFunction(process);
  EXPECT_EQ(host.requests.size(), 1u);

  module->selectProcessFunction(sleeping);
  // Going back to an earlier function counts as a change. With the first selection and the two
  // here, that makes three announcements.
  module->selectProcessFunction(process);
  EXPECT_THAT(host.opcodes(),
              ElementsAre(HOST_SET_PROCESS_FUNCTION, HOST_SET_PROCESS_FUNCTION,
                          HOST_SET_PROCESS_FUNCTION));
}

TEST_F(ProcessFunctionSelection, TheDescriptorEntryCallsTheSelectedMember) {
  module->selectProcessFunction(processFunction<&UnitModule::process>);
  processThroughDescriptor(16, 48);
  module->selectProcessFunction(processFunction<&UnitModule::processQuietly>);
  processThroughDescriptor(3, 5);
  ASSERT_EQ(module->processed.size(), 2u);
  EXPECT_EQ(module->processed[0].start, 16);
  EXPECT_EQ(module->processed[0].count, 48);
  EXPECT_EQ(module->processed[1].start, 3);
  // processQuietly records its count negated, so -5 proves that the second member ran and not the
  // first one again.
  EXPECT_EQ(module->processed[1].count, -5);
}

// ---- Sleep countdown -----------------------------------------------------

struct SleepCase {
  const char* name;
  // The countdown starts from this value when the sleeping function is selected.
  int32_t blockSize;
  // Sample counts of the successive process calls.
  std::vector<int32_t> spans;
  // Must be as long as spans, because the test reads both with the same index.
  std::vector<bool> asksToSleep;  // per span
};

// The test library finds this by argument type, so it has to stay in the namespace of SleepCase;
// failures then show the name instead of raw bytes.
void PrintTo(const SleepCase& c, std::ostream* out) { *out << c.name; }

class SleepCountdown : public FrameTest,
                       public ::testing::WithParamInterface<SleepCase> {};

// Each call subtracts its span and asks to sleep once the countdown is at or below zero. For
// UnevenSpans, 1024 - 1000 leaves 24, then 23 leaves 1, then 1 leaves 0 and asks; the next call
// goes below zero and asks again.
TEST_P(SleepCountdown, AsksOnceTheBlockHasRunOutAndOnEveryCallAfter) {
  const SleepCase& c = GetParam();
  dispatch(MOD_SET_BLOCK_SIZE, 0, c.blockSize);
  module->selectSleeping(module->sleepCountdown,
                         processFunction<&UnitModule::processSleeping>);
  EXPECT_EQ(module->sleepCountdown, c.blockSize);
  int32_t start = 0;
  for (size_t i = 0; i < c.spans.size(); ++i) {
    SCOPED_TRACE(i);
    // On the first pass this also removes the announcement made by selectSleeping.
    host.requests.clear();
    processThroughDescriptor(start, c.spans[i]);
    // Comparing the whole list accepts exactly one sleep request and nothing beside it.
    const bool asked =
        host.requests ==
        std::vector<Request>{{&module->descriptor, HOST_SLEEP, 0, 0, 0, 0}};
    EXPECT_EQ(asked, c.asksToSleep[i]);
    if (!c.asksToSleep[i]) {
      EXPECT_TRUE(host.requests.empty());
    }
    start += c.spans[i];
  }
  // Every span is rendered, asleep or not.
  EXPECT_EQ(module->processed.size(), c.spans.size());
}

// An empty span leaves the countdown as it is, but the check still runs: after 64 - 63 - 1 = 0,
// the last empty span asks again. For the same reason a block size of zero or below asks on the
// first call, even with no samples.
INSTANTIATE_TEST_SUITE_P(
    Spans, SleepCountdown,
    ::testing::Values(SleepCase{"FourthAndFifthOf256",
                                1024,
                                {256, 256, 256, 256, 256},
                                {false, false, false, true, true}},
                      SleepCase{"OneSpanOfTwoBlocks", 1024, {2048}, {true}},
                      SleepCase{"UnevenSpans",
                                1024,
                                {1000, 23, 1, 1},
                                {false, false, true, true}},
                      SleepCase{"EmptySpansDoNotCount",
                                64,
                                {0, 63, 0, 1, 0},
                                {false, false, false, true, true}},
                      SleepCase{"BlockSizeZero", 0, {0, 1}, {true, true}},
                      SleepCase{"NegativeBlockSize", -5, {0}, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SleepCountdownEdges, SelectingSleepingAgainRestartsSilently) {
  const auto sleeping = processFunction<&UnitModule::processSleeping>;
  dispatch(MOD_SET_BLOCK_SIZE, 0, 256);
  module->selectSleeping(module->sleepCountdown, sleeping);
  processThroughDescriptor(0, 200);
  // 256 - 200 = 56. Without the restart below, the second span of 200 would take the countdown to
  // -144 and ask for sleep too early.
  EXPECT_EQ(module->sleepCountdown, 56);
  host.requests.clear();

  module->selectSleeping(module->sleepCountdown, sleeping);
  EXPECT_EQ(module->sleepCountdown, 256);
  EXPECT_TRUE(host.requests.empty()) << "already selected: no announcement";
  processThroughDescriptor(0, 200);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(SleepCountdownEdges, SaturatesInsteadOfWrapping) {
  int32_t countdown = INT_MIN + 10;
  // The true result lies below INT_MIN. Wrapped to 32 bits it would be 11, a positive countdown,
  // and a module that should sleep would stay awake.
  module->countDownToSleep(countdown, INT_MAX);
  EXPECT_EQ(countdown, INT_MIN);
  module->countDownToSleep(countdown, 1);
  EXPECT_EQ(countdown, INT_MIN);
  EXPECT_THAT(host.opcodes(), ElementsAre(HOST_SLEEP, HOST_SLEEP));

  // A negative count from a misbehaving host adds, up to the limit.
  countdown = INT_MAX - 1;
  host.requests.clear();
  // Here wrapping would turn the countdown negative and ask for sleep at once; held at INT_MAX it
  // stays positive and no request is made.
  module->countDownToSleep(countdown, -100);
  EXPECT_EQ(countdown, INT_MAX);
  EXPECT_TRUE(host.requests.empty());
}

}  // namespace
}  // namespace frame_test
