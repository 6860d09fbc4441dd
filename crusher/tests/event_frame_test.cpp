// The event-queue frame driven through its descriptor, as a host drives it,
// with a recording module and a fake host callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "eventframe/event_module_base.h"
#include "probe_module.h"

namespace crusher_test {
namespace {

using eventframe::EVENT_DEFERRED_CALL;
using eventframe::EVENT_MIDI;
using eventframe::EVENT_PIN_STATUS;
using eventframe::EventModuleDescriptor;
using eventframe::PinInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Describes an audio pin. With variable left null the frame provides the pin's storage and asks
// the host for its buffer at open. Otherwise variable is the address of the module's own float
// pointer, and the frame keeps that instead.
PinInfo audioPin(void* variable = nullptr, uint32_t flags = 0) {
  PinInfo info{};
  info.variable = variable;
  info.datatype = eventframe::PIN_AUDIO;
  info.name = "Audio";
  info.flags = flags;
  return info;
}

PinInfo pinOf(int32_t datatype, uint32_t flags = 0) {
  PinInfo info{};
  info.datatype = datatype;
  info.name = "Pin";
  info.flags = flags;
  return info;
}

// Drives one ProbeModule through its descriptor. A typical test sets up host and pinTable, opens
// the module, queues events, processes a block, then compares what the module recorded in spans
// and seen with what the host recorded in requests. The module is a raw pointer because MOD_CLOSE
// through the dispatcher frees it, so a smart pointer or a delete here would free it twice.
class EventFrameTest : public ::testing::Test {
 protected:
  // The descriptor is a member of the module, so it is valid only as long as the module lives.
  // Members are initialized in declaration order, so module must stay declared before descriptor.
  EventFrameTest()
      : module(new ProbeModule(&FakeHost::callback)),
        descriptor(&module->descriptor) {}
  ~EventFrameTest() override { closeModule(); }

  // Nulling the pointer after the close lets a test close early without the destructor closing a
  // second time. The destructor runs this in its body, before the members are destroyed, so host
  // is still there while the module shuts down.
  void closeModule() {
    if (module != nullptr) {
      EXPECT_EQ(dispatch(descriptor, eventframe::MOD_CLOSE), 1);
      module = nullptr;
    }
  }

  // Opens with `count` INT pins described and announced, clock at `clock`.
  void openAt(uint32_t clock, int32_t count = 4) {
    // The clock, the pin count and the pin table must be in place before MOD_OPEN, because opening
    // reads all three.
    host.sampleClock = clock;
    host.totalPinCount = count;
    module->pinTable.assign(static_cast<size_t>(count),
                            pinOf(eventframe::PIN_INT));
    dispatch(descriptor, eventframe::MOD_OPEN);
    // Drops the requests made while opening, so that tests can compare host.requests with just
    // what they caused themselves.
    host.requests.clear();
  }

  FakeHost host;
  ProbeModule* module;
  EventModuleDescriptor* descriptor;
};

TEST_F(EventFrameTest, DescriptorHoldsOnlyItsFiveFields) {
  EventModuleDescriptor expected;
  // memcmp also compares padding and the fields not set below, so the expected record has to start
  // as all zero bytes. A further field that the frame left nonzero would then fail the comparison.
  std::memset(&expected, 0, sizeof expected);
  expected.moduleTag = kProbeTag;
  // The two entry points are copied from the descriptor under test, so the comparison says nothing
  // about them. The null checks further down cover them instead.
  expected.dispatcher = descriptor->dispatcher;
  expected.object = module;
  expected.version = 1;
  expected.processEntry = descriptor->processEntry;
  EXPECT_EQ(std::memcmp(&expected, descriptor, sizeof expected), 0);
  EXPECT_NE(descriptor->dispatcher, nullptr);
  EXPECT_NE(descriptor->processEntry, nullptr);
  EXPECT_EQ(module->getSampleRate(), 44100.0f);
  EXPECT_EQ(module->getBlockSize(), 1024);
  EXPECT_EQ(module->getSampleClock(), 0u);
}

TEST_F(EventFrameTest, AnswersBeforeOpen) {
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_GET_FRAME_VERSION), 1001);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);

  eventframe::ModuleInfo info{};
  // A marker value. It must still be 77 after the module has filled in its name, which shows that
  // neither the frame nor the module resets this field of the caller's record.
  info.frameVersion = 77;
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_GET_MODULE_INFO, 0, 0, &info),
            0);  // the base answers false
  module->describesItself = true;
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_GET_MODULE_INFO, 0, 0, &info),
            1);
  EXPECT_STREQ(info.name, "Probe");
  EXPECT_EQ(info.frameVersion, 77);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_GET_MODULE_INFO), 0)
      << "no record to fill";

  // The sample rate travels in the float argument, and the 5, the 6 and the record are noise that
  // must have no effect. The block size travels in the second integer argument, so 256 is taken
  // and the 0 before it is not.
  dispatch(descriptor, eventframe::MOD_SET_SAMPLE_RATE, 5, 6, &info, 48000.0f);
  dispatch(descriptor, eventframe::MOD_SET_BLOCK_SIZE, 0, 256);
  EXPECT_EQ(module->getSampleRate(), 48000.0f);
  EXPECT_EQ(module->getBlockSize(), 256);
  EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(EventFrameTest, OpcodesOutsideTheTableAnswerZero) {
  int dummy = 0;
  // The arguments are nonzero on purpose: an opcode wrongly routed to the sample rate operation
  // would leave 3.0 there, which the check after the loop would catch.
  for (int32_t opcode : {4, 5, 12, 13, 22, -1}) {
    EXPECT_EQ(dispatch(descriptor, opcode, 1, 2, &dummy, 3.0f), 0) << opcode;
  }
  EXPECT_EQ(module->getSampleRate(), 44100.0f);
  EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(EventFrameTest, PinPropertiesPassTheHostsRecord) {
  module->pinTable = {audioPin()};
  PinInfo info{};
  // The module's table entry has zero here, so finding zero afterwards shows that the record
  // passed in was itself written. The calls after it cover one index past the table, a negative
  // index and a null record, all answered with 0.
  info.reserved = 0xabcd;
  EXPECT_EQ(
      dispatch(descriptor, eventframe::MOD_GET_PIN_PROPERTIES, 0, 0, &info), 1);
  EXPECT_EQ(info.reserved, 0u) << "the module copied its whole record";
  EXPECT_EQ(
      dispatch(descriptor, eventframe::MOD_GET_PIN_PROPERTIES, 1, 0, &info), 0);
  EXPECT_EQ(
      dispatch(descriptor, eventframe::MOD_GET_PIN_PROPERTIES, -1, 0, &info),
      0);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_GET_PIN_PROPERTIES, 0), 0)
      << "no record to fill";
}

TEST_F(EventFrameTest, EqualTimesKeepTheOrderTheyWereQueuedIn) {
  // The arguments after the descriptor are time, type and value. The block is not processed here,
  // so type 99 just fills the slot, and the value serves as a tag that queued() returns beside the
  // time.
  queueEvent(descriptor, 100, 99, 1);
  queueEvent(descriptor, 50, 99, 2);
  queueEvent(descriptor, 100, 99, 3);
  EXPECT_THAT(
      module->queued(),
      ElementsAre(std::pair(50u, 2), std::pair(100u, 1), std::pair(100u, 3)));
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 0);
}

TEST_F(EventFrameTest, QueueOrderHoldsForAnyArrivalOrder) {
  const uint32_t times[] = {30, 10, 20, 10, 40, 0, 20, 40, 5, 30};
  int32_t tag = 0;
  for (uint32_t time : times) {
    queueEvent(descriptor, time, 99, tag++);
  }
  // Builds the stable order by hand: times ascending, and within one time the tags in arrival
  // order. Time 10 arrives with tags 1 and 3, so the list has (10, 1) before (10, 3). A time added
  // to the array above must also be added to the list in this loop.
  std::vector<std::pair<uint32_t, int32_t>> expected;
  for (uint32_t time : {0u, 5u, 10u, 20u, 30u, 40u}) {
    for (int32_t i = 0; i < 10; ++i) {
      if (times[i] == time) {
        expected.emplace_back(time, i);
      }
    }
  }
  EXPECT_EQ(module->queued(), expected);
}

TEST_F(EventFrameTest, BlockSplitsAtTwoEventsOfTheSameTime) {
  openAt(1000);
  queueEvent(descriptor, 1010, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0, 1);
  queueEvent(descriptor, 1010, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0, 2);
  processBlock(descriptor, 7, 64);
  // A Span is buffer offset, sample count and clock. The event at 1010 lies 10 samples into a
  // block that starts at 1000, so the 64 samples split into 10 at offset 7 and 54 at offset 17.
  // The second event at 1010 adds no empty span between them.
  EXPECT_THAT(module->spans,
              ElementsAre(Span{7, 10, 1000}, Span{17, 54, 1010}));
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"status", 1, eventframe::PIN_RUNNING, 1010},
                          Seen{"status", 2, eventframe::PIN_RUNNING, 1010}));
  EXPECT_EQ(module->getSampleClock(), 1064u);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST_F(EventFrameTest, EventAtTheBlocksStartComesBeforeAnySample) {
  openAt(1000);
  queueEvent(descriptor, 1000, EVENT_MIDI, 0x643c90, 0, 0);
  processBlock(descriptor, 0, 32);
  ASSERT_EQ(module->seen.size(), 1u);
  EXPECT_EQ(module->seen[0].clock, 1000u);
  // An event on the first sample must not produce a span of length zero before it, so the block is
  // rendered in one piece.
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 32, 1000}));
}

TEST_F(EventFrameTest, EventAtTheBlocksEndWaitsForTheNextBlock) {
  openAt(1000);
  queueEvent(descriptor, 1032, EVENT_MIDI, 0x643c90, 0, 0);
  processBlock(descriptor, 0, 32);
  // A block covers its start but not its end: 1000 + 32 = 1032 belongs to the next block. The
  // event therefore stays queued here and is handled before the first sample of the second call.
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 32, 1000}));
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 0);
  EXPECT_EQ(module->getSampleClock(), 1032u);

  processBlock(descriptor, 32, 32);
  ASSERT_EQ(module->seen.size(), 1u);
  EXPECT_EQ(module->seen[0].clock, 1032u);
  EXPECT_THAT(module->spans,
              ElementsAre(Span{0, 32, 1000}, Span{32, 32, 1032}));
}

TEST_F(EventFrameTest, OverdueEventIsHandledFirstAtTheClockReached) {
  openAt(1000);
  queueEvent(descriptor, 990, EVENT_MIDI, 0x90, 0, 0);
  processBlock(descriptor, 0, 16);
  // The event was due at 990, but the clock already stands at 1000. The module sees 1000, because
  // the clock does not go back for a late event.
  EXPECT_THAT(module->seen, ElementsAre(Seen{"midi", 0, 0x90, 1000}));
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 16, 1000}));
}

TEST_F(EventFrameTest, ResumeTakesTheHostsClockAndMovesOverdueEvents) {
  openAt(1000);
  queueEvent(descriptor, 1500, 99, 1);
  queueEvent(descriptor, 2500, 99, 2);
  host.sampleClock = 2000;
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_RESUME), 0);
  EXPECT_EQ(module->getSampleClock(), 2000u);
  // The event due at 1500 is behind the new clock and is moved up to 2000, while the one at 2500
  // keeps its time. The order of the queue is unchanged by the move.
  EXPECT_THAT(module->queued(),
              ElementsAre(std::pair(2000u, 1), std::pair(2500u, 2)));
  EXPECT_EQ(host.requestsOf(eventframe::HOST_GET_SAMPLE_CLOCK).size(), 1u);
}

TEST_F(EventFrameTest, CountZeroHandlesEveryEventAndRendersEmptySpan) {
  openAt(1000);
  queueEvent(descriptor, 5000, EVENT_MIDI, 1, 0, 0);
  queueEvent(descriptor, 1000, EVENT_MIDI, 2, 0, 0);
  // With a count of zero the due time no longer matters: even the event at 5000 is handled, at the
  // current clock of 1000. Time order still holds, so the MIDI value 2, due at 1000, comes before
  // the value 1 that was queued first.
  processBlock(descriptor, 12, 0);
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"midi", 0, 2, 1000}, Seen{"midi", 0, 1, 1000}));
  EXPECT_THAT(module->spans, ElementsAre(Span{12, 0, 1000}));
  EXPECT_EQ(module->getSampleClock(), 1000u);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST_F(EventFrameTest, NegativeCountChangesNothing) {
  openAt(1000);
  queueEvent(descriptor, 1000, EVENT_MIDI, 1, 0, 0);
  // Unlike a count of zero, a negative count must not drain the queue, although the event is
  // already due at the current clock.
  processBlock(descriptor, 0, -5);
  EXPECT_THAT(module->spans, IsEmpty());
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(module->getSampleClock(), 1000u);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 0);
}

TEST_F(EventFrameTest, EventsQueuedWhileHandlingOneFallInTheSameBlock) {
  openAt(0);
  module->whenStatusChanges = [this](eventframe::Pin* changed) {
    // Only pin 0 queues more events. Without this test the events for pins 1 and 2 would queue
    // further ones in turn.
    if (changed->index == 0) {
      // Later than the block's end, then inside it, then at this sample.
      queueEvent(descriptor, 200, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0,
                 3);
      queueEvent(descriptor, 30, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0,
                 2);
      queueEvent(descriptor, 10, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0,
                 1);
    }
  };
  queueEvent(descriptor, 10, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0, 0);
  processBlock(descriptor, 0, 64);
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"status", 0, eventframe::PIN_RUNNING, 10},
                          Seen{"status", 1, eventframe::PIN_RUNNING, 10},
                          Seen{"status", 2, eventframe::PIN_RUNNING, 30}));
  // The event added at the sample being handled runs before the next span and causes no split of
  // its own. The one at 30 splits the rest of the block, giving 10 + 20 + 34 = 64 samples.
  EXPECT_THAT(module->spans,
              ElementsAre(Span{0, 10, 0}, Span{10, 20, 10}, Span{30, 34, 30}));
  // The pair holds time and value, and the value of a status event is the status. The 2 is
  // therefore PIN_RUNNING, not the index of pin 3.
  EXPECT_THAT(module->queued(), ElementsAre(std::pair(200u, 2)));
}

TEST_F(EventFrameTest, ProcessFunctionSelectedByAnEventRendersTheNextSpans) {
  openAt(0);
  // The function is replaced in the middle of a block. The 20 samples already rendered stay with
  // the old one, and the remaining 44 must go to renderOther within the same processBlock call.
  module->whenStatusChanges = [this](eventframe::Pin*) {
    module->selectProcessFunction(&ProbeModule::renderOther);
  };
  queueEvent(descriptor, 20, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0, 0);
  processBlock(descriptor, 0, 64);
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 20, 0}));
  EXPECT_THAT(module->otherSpans, ElementsAre(Span{20, 44, 20}));
  EXPECT_THAT(host.requests, IsEmpty()) << "the host is not told";
}

TEST_F(EventFrameTest, MidiEventPassesTheLowSixteenBitsOfExtra) {
  openAt(0);
  queueEvent(descriptor, 0, EVENT_MIDI, 0x643c90, 0x12345, 0);
  processBlock(descriptor, 0, 1);
  EXPECT_THAT(module->seen, ElementsAre(Seen{"midi", 0x2345, 0x643c90, 0}));
}

TEST_F(EventFrameTest, UnlistedEventTypesAreReleasedWithoutEffect) {
  openAt(0);
  // These types reach the queue like others and are dropped when they fall due, so the queue must
  // end up empty without the module being told anything.
  for (int32_t type : {1, 21, -1, 1000}) {
    queueEvent(descriptor, 0, type, 1, 1, 1);
  }
  processBlock(descriptor, 0, 8);
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

// ---- Storing an event's value by the pin's datatype.

struct StoredValueCase {
  const char* name;
  int32_t datatype;
  uint32_t extra;
  int32_t expected;  // read back as the datatype's width
  // GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes
  // of the struct.
  friend void PrintTo(const StoredValueCase& c, std::ostream* out) {
    *out << c.name;
  }
};

class StoredValueTest : public EventFrameTest,
                        public ::testing::WithParamInterface<StoredValueCase> {
};

TEST_P(StoredValueTest, ValueIsStoredBeforeTheModuleIsTold) {
  const StoredValueCase& c = GetParam();
  host.totalPinCount = 1;
  module->pinTable = {pinOf(c.datatype)};
  dispatch(descriptor, eventframe::MOD_OPEN);
  eventframe::Pin& pin = module->pin(0);
  // Holds -1 until the handler has run. EnumNegative also expects -1, so the check of seen further
  // down is needed to show that the module was told.
  int32_t readInHandler = -1;
  // Reads the variable inside the handler, because a read after processBlock could not tell
  // whether the value was stored before or after the module was told. Each datatype is read at its
  // own width, and the default branch serves PIN_INT.
  module->whenStatusChanges = [&](eventframe::Pin* changed) {
    switch (changed->datatype) {
      case eventframe::PIN_ENUM:
        readInHandler = *static_cast<int16_t*>(changed->variable);
        break;
      case eventframe::PIN_BOOL:
        readInHandler = *static_cast<uint8_t*>(changed->variable);
        break;
      default:
        readInHandler = *static_cast<int32_t*>(changed->variable);
    }
  };
  queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_STATIC, c.extra,
             0);
  processBlock(descriptor, 0, 4);
  EXPECT_EQ(readInHandler, c.expected);
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"status", 0, eventframe::PIN_STATIC, 0}));
  // The module is told PIN_STATIC, and once it has returned the frame moves the pin on to
  // PIN_STOPPED.
  EXPECT_EQ(pin.status, eventframe::PIN_STOPPED);
}

// A bool is tested against zero over the whole word: 0x100 has a zero low byte and still gives 1.
// An enum keeps the low 16 bits as a signed number, so 0x12345 becomes 0x2345 and 0xffff becomes
// -1. An int keeps all 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Datatypes, StoredValueTest,
    ::testing::Values(
        StoredValueCase{"BoolFive", eventframe::PIN_BOOL, 5, 1},
        StoredValueCase{"BoolZero", eventframe::PIN_BOOL, 0, 0},
        StoredValueCase{"BoolHighBitsOnly", eventframe::PIN_BOOL, 0x100, 1},
        StoredValueCase{"EnumLowSixteenBits", eventframe::PIN_ENUM, 0x12345,
                        0x2345},
        StoredValueCase{"EnumNegative", eventframe::PIN_ENUM, 0xffff, -1},
        StoredValueCase{"IntWhole", eventframe::PIN_INT, 0x89abcdefu,
                        static_cast<int32_t>(0x89abcdefu)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventFrameTest, ForwardedPinSendsItsValueToTheHostAndStoresNothing) {
  host.totalPinCount = 2;
  module->pinTable = {pinOf(eventframe::PIN_FORWARDED),
                      pinOf(eventframe::PIN_AUDIO)};
  dispatch(descriptor, eventframe::MOD_OPEN);
  EXPECT_EQ(module->pin(0).variable, nullptr);
  host.requests.clear();
  queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 1234, 0);
  queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 99, 1);
  processBlock(descriptor, 0, 4);
  auto forwarded = host.requestsOf(eventframe::HOST_FORWARD_PIN_VALUE);
  // Two status events are processed but one request is expected: the 1234 for the forwarded pin.
  // The 99 sent to the audio pin is neither forwarded nor stored, though its status event is still
  // valid.
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].a, 0);
  EXPECT_EQ(forwarded[0].b, 1234);
  EXPECT_EQ(forwarded[0].c, 0);
  EXPECT_EQ(module->pin(0).status, eventframe::PIN_RUNNING);
  EXPECT_EQ(module->pin(1).storage.buffer, nullptr) << "audio stores nothing";
}

// The event's status decides whether the pin turns PIN_STATIC into
// PIN_STOPPED afterwards, not what the module's operation left in the field.
TEST_F(EventFrameTest, StaticEventEndsStoppedWhateverTheModuleWrote) {
  struct Case {
    int32_t delivered;
    int32_t writtenByModule;
    int32_t afterwards;
  };
  const Case cases[] = {
      {eventframe::PIN_STATIC, eventframe::PIN_RUNNING,
       eventframe::PIN_STOPPED},
      {eventframe::PIN_RUNNING, eventframe::PIN_STATIC, eventframe::PIN_STATIC},
  };
  openAt(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered);
    module->whenStatusChanges = [c](eventframe::Pin* changed) {
      changed->status = c.writtenByModule;
    };
    // Each pass advances the clock by one sample, so the event is queued at the current clock
    // rather than at a fixed time. Both passes use the same pin, and the second starts from the
    // status the first one left.
    queueEvent(descriptor, module->getSampleClock(), EVENT_PIN_STATUS,
               c.delivered, 0, 0);
    processBlock(descriptor, 0, 1);
    EXPECT_EQ(module->pin(0).status, c.afterwards);
  }
}

// ---- The pin array built at open.

struct PinWalkCase {
  const char* name;
  int32_t hostCount;
  std::vector<PinInfo> described;
  // The indices the module is asked to describe, in order, including the question that is refused
  // and the repeated one at the end.
  std::vector<int32_t> asked;
  std::vector<int32_t> boundDatatypes;  // -1 for an unbound pin
  friend void PrintTo(const PinWalkCase& c, std::ostream* out) {
    *out << c.name;
  }
};

class PinWalkTest : public EventFrameTest,
                    public ::testing::WithParamInterface<PinWalkCase> {};

// Opening asks for index 0, 1, 2 and so on, and stops at the first index the module refuses or the
// host does not count. It then asks once more for the index before that one, to learn whether that
// pin carries PIN_FLAG_REPEAT. If it does, the remaining pins are bound from the same description.
TEST_P(PinWalkTest, OpenAsksEachIndexAndRepeatsTheLastOnRequest) {
  const PinWalkCase& c = GetParam();
  host.totalPinCount = c.hostCount;
  module->pinTable = c.described;
  dispatch(descriptor, eventframe::MOD_OPEN);
  EXPECT_EQ(module->asked, c.asked);
  // A negative host count builds an empty array, just like zero. In those cases the loop below
  // still asks for pin 0 and must get an unbound pin.
  EXPECT_EQ(module->pinsBuilt(), c.hostCount > 0 ? c.hostCount : 0);
  for (size_t i = 0; i < c.boundDatatypes.size(); ++i) {
    eventframe::Pin& pin = module->pin(static_cast<int32_t>(i));
    if (c.boundDatatypes[i] < 0) {
      EXPECT_FALSE(pin.isBound()) << i;
    } else {
      ASSERT_TRUE(pin.isBound()) << i;
      EXPECT_EQ(pin.index, static_cast<int32_t>(i));
      EXPECT_EQ(pin.datatype, c.boundDatatypes[i]);
    }
  }
}

// In RepeatedSecondPin index 2 is refused, index 1 is asked again and has the repeat flag, so pins
// 2 and 3 become INT pins too. MoreDescribedThanCounted stops at 2 because of the host's count,
// though the module describes that pin. With no pin bound, the index before the stop is -1, so the
// module must be able to refuse a negative index.
INSTANTIATE_TEST_SUITE_P(
    Counts, PinWalkTest,
    ::testing::Values(
        PinWalkCase{"RepeatedSecondPin",
                    4,
                    {pinOf(eventframe::PIN_ENUM),
                     pinOf(eventframe::PIN_INT, eventframe::PIN_FLAG_REPEAT)},
                    {0, 1, 2, 1},
                    {eventframe::PIN_ENUM, eventframe::PIN_INT,
                     eventframe::PIN_INT, eventframe::PIN_INT}},
        PinWalkCase{"MoreDescribedThanCounted",
                    2,
                    {pinOf(eventframe::PIN_ENUM), pinOf(eventframe::PIN_BOOL),
                     pinOf(eventframe::PIN_INT)},
                    {0, 1, 2, 1},
                    {eventframe::PIN_ENUM, eventframe::PIN_BOOL}},
        PinWalkCase{"FewerDescribedWithoutRepeat",
                    3,
                    {pinOf(eventframe::PIN_INT)},
                    {0, 1, 0},
                    {eventframe::PIN_INT, -1, -1}},
        PinWalkCase{"NoPinDescribed", 2, {}, {0, -1}, {-1, -1}},
        PinWalkCase{
            "HostCountZero", 0, {pinOf(eventframe::PIN_INT)}, {0, -1}, {-1}},
        PinWalkCase{"HostCountNegative",
                    -3,
                    {pinOf(eventframe::PIN_INT)},
                    {0, -1},
                    {-1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventFrameTest, OpenTakesTheClockAndAsksForFrameStoredBuffersOnly) {
  float moduleBuffer = 0.0f;
  // An audio pin's variable points to a buffer pointer, not to samples, hence the extra level of
  // address.
  float* moduleBufferAddress = &moduleBuffer;
  host.sampleClock = 4242;
  host.totalPinCount = 3;
  host.buffers.assign(3, std::vector<float>(8));
  module->pinTable = {audioPin(&moduleBufferAddress), audioPin(),
                      pinOf(eventframe::PIN_ENUM)};
  dispatch(descriptor, eventframe::MOD_OPEN);
  EXPECT_EQ(module->getSampleClock(), 4242u);
  auto bufferRequests = host.requestsOf(eventframe::HOST_GET_PIN_BUFFER);
  // Of the three pins only pin 1 needs a buffer from the host: pin 0 brings its own variable and
  // pin 2 is not audio.
  ASSERT_EQ(bufferRequests.size(), 1u);
  EXPECT_EQ(bufferRequests[0].a, 1);
  EXPECT_EQ(module->pin(0).variable, &moduleBufferAddress);
  EXPECT_EQ(module->pin(1).storage.buffer, host.buffers[1].data());
  EXPECT_EQ(*static_cast<int16_t*>(module->pin(2).variable), 0);
  for (const Request& request : host.requests) {
    EXPECT_EQ(request.descriptor, descriptor);
  }
}

TEST_F(EventFrameTest, SecondOpenRebuildsThePins) {
  openAt(0, 2);
  // Both the count and the clock differ from the first open, so pins or time kept from the first
  // one would show up in the checks.
  openAt(500, 3);
  EXPECT_EQ(module->pinsBuilt(), 3);
  EXPECT_TRUE(module->pin(2).isBound());
  EXPECT_EQ(module->getSampleClock(), 500u);
}

// ---- Pin operations.

TEST_F(EventFrameTest, PinOperationsAskTheHost) {
  host.totalPinCount = 5;
  host.buffers.assign(5, std::vector<float>(512));
  // The one sample that is not zero, so valueNow further down can return 0.75 only if it reads
  // exactly this pin at this position.
  host.buffers[4][256] = 0.75f;
  module->pinTable.assign(5, audioPin());
  dispatch(descriptor, eventframe::MOD_OPEN);
  host.requests.clear();

  eventframe::Pin& pin = module->pin(4);
  pin.setStatus(1000, eventframe::PIN_RUNNING);
  pin.sendMidi(500, 0x3c90);
  // Any nonzero answer counts as true, which is why the host gives 7 rather than 1.
  host.queryAnswer = 7;
  EXPECT_TRUE(pin.query());
  host.queryAnswer = 0;
  EXPECT_FALSE(pin.query());
  ASSERT_EQ(host.requests.size(), 4u);
  // Lists a request as opcode and four arguments. For setStatus(1000, PIN_RUNNING) on pin 4 that
  // is opcode 0, pin 4, status 2 and clock 1000, so the time comes after the value although the
  // call takes it first.
  auto fields = [](const Request& r) {
    return std::vector<intptr_t>{r.opcode, r.a, r.b, r.c, r.d};
  };
  EXPECT_THAT(fields(host.requests[0]), ElementsAre(0, 4, 2, 1000, 0));
  EXPECT_THAT(fields(host.requests[1]), ElementsAre(4, 4, 0x3c90, 500, 0));
  EXPECT_THAT(fields(host.requests[2]), ElementsAre(1, 4, 0, 0, 0));

  // valueNow reads at the frame's own clock.
  module->setSampleClock(1000);
  // The clock of 1000 lies 256 samples past 744, which is the position filled with 0.75 above.
  host.bufferClock = 744;
  host.requests.clear();
  EXPECT_EQ(pin.valueNow(), 0.75f);
  EXPECT_THAT(fields(host.requests.at(0)), ElementsAre(8, 4, 0, 0, 0));
  EXPECT_THAT(host.requestsOf(eventframe::HOST_GET_SAMPLE_CLOCK), IsEmpty());
}

TEST_F(EventFrameTest, PinOfAnIndexTheInstanceLacksIsUnbound) {
  openAt(0, 2);
  // Covers the first index past the end, one far beyond it and a negative one. pin() returns a
  // reference, so callers get an unbound pin instead of null, and its operations do nothing and
  // answer false or 0.
  for (int32_t index : {2, 100, -1}) {
    eventframe::Pin& pin = module->pin(index);
    EXPECT_FALSE(pin.isBound());
    EXPECT_EQ(pin.status, eventframe::PIN_STOPPED);
    pin.setStatus(0, eventframe::PIN_RUNNING);
    pin.sendMidi(0, 0x90);
    EXPECT_FALSE(pin.query());
    EXPECT_EQ(pin.valueNow(), 0.0f);
  }
  EXPECT_THAT(host.requests, IsEmpty());
}

TEST_F(EventFrameTest, PinsBeforeOpenAreUnbound) {
  module->pin(0).setStatus(0, eventframe::PIN_RUNNING);
  EXPECT_FALSE(module->pin(0).isBound());
  EXPECT_THAT(host.requests, IsEmpty());
}

// ---- Events the frame refuses.

TEST_F(EventFrameTest, HostSentDeferredCallIsDroppedWhenQueued) {
  openAt(0);
  // A target no one may call or free.
  EXPECT_EQ(queueEvent(descriptor, 0, EVENT_DEFERRED_CALL, 0, 0,
                       static_cast<uintptr_t>(0xdeadbee0u)),
            0);
  // Checked before the block is processed, so it proves that the event was refused on arrival and
  // not dropped when it fell due.
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
  processBlock(descriptor, 0, 16);
  EXPECT_THAT(module->seen, IsEmpty());
}

TEST_F(EventFrameTest, StatusEventForAPinTheInstanceLacksIsIgnored) {
  openAt(0, 2);
  // The target is unsigned, so -1 arrives as the largest possible value and must fail the same
  // range check as 2 and 1000.
  for (uintptr_t target :
       {uintptr_t{2}, uintptr_t{1000}, static_cast<uintptr_t>(-1)}) {
    queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 1,
               target);
  }
  processBlock(descriptor, 0, 16);
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST_F(EventFrameTest, StatusEventForAnUnboundPinIsIgnored) {
  host.totalPinCount = 3;
  module->pinTable = {pinOf(eventframe::PIN_INT)};  // pins 1 and 2 unbound
  dispatch(descriptor, eventframe::MOD_OPEN);
  // Index 2 is within the array of three, so the range check alone would let this event through.
  // It is ignored because the pin is unbound.
  queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 1, 2);
  processBlock(descriptor, 0, 4);
  EXPECT_THAT(module->seen, IsEmpty());
}

TEST_F(EventFrameTest, EventsFallingDueBeforeOpenAreIgnored) {
  module->pinTable = {pinOf(eventframe::PIN_INT)};
  queueEvent(descriptor, 0, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 1, 0);
  queueEvent(descriptor, 0, EVENT_MIDI, 0x90, 0, 0);
  // A call scheduled by the module itself is subject to the same rule as the host's events: before
  // open it is dropped, not run.
  module->scheduleCall(0, &ProbeModule::firstCall);
  processBlock(descriptor, 0, 4);
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST_F(EventFrameTest, NullEventRecordQueuesNothing) {
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_QUEUE_EVENT), 0);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST(EventFrameEntries, NullDescriptorOrObjectIsRefused) {
  FakeHost host;
  auto* module = new ProbeModule(&FakeHost::callback);
  EventModuleDescriptor* descriptor = &module->descriptor;
  EXPECT_EQ(descriptor->dispatcher(nullptr, eventframe::MOD_CLOSE, 0, 0,
                                   nullptr, 0.0f),
            0);
  descriptor->processEntry(nullptr, 0, 16);
  // Clears the object in a copy, so the module's own descriptor stays intact for the close at the
  // end, which is what frees the module.
  EventModuleDescriptor copy = *descriptor;
  copy.object = nullptr;
  EXPECT_EQ(copy.dispatcher(&copy, eventframe::MOD_GET_FRAME_VERSION, 0, 0,
                            nullptr, 0.0f),
            0);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_CLOSE), 1);
}

// ---- Host misuse.

TEST_F(EventFrameTest, ProcessBeforeOpenRendersNothing) {
  queueEvent(descriptor, 8, EVENT_MIDI, 0x90, 0, 0);
  for (int32_t count : {0, 16, -1}) {
    processBlock(descriptor, 0, count);
  }
  EXPECT_THAT(module->spans, IsEmpty());
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1)
      << "the event fell due and was dropped";
  EXPECT_THAT(host.requests, IsEmpty());
}

// MOD_CLOSE through the dispatch operation itself: the instance is closed
// but, unlike through the dispatcher entry, not yet freed.
TEST_F(EventFrameTest, ClosedInstanceDropsEventsAndRendersNothing) {
  openAt(100, 2);
  // Returns 0 where the dispatcher entry returns 1. The fixture's destructor later sends MOD_CLOSE
  // through the entry to free the object, so closing an already closed instance has to work.
  EXPECT_EQ(module->dispatch(eventframe::MOD_CLOSE, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(module->pinsBuilt(), 0);
  EXPECT_FALSE(module->pin(0).isBound());

  queueEvent(descriptor, 104, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 1, 0);
  queueEvent(descriptor, 108, EVENT_MIDI, 0x90, 0, 0);
  module->scheduleCall(110, &ProbeModule::firstCall);
  processBlock(descriptor, 0, 32);
  EXPECT_THAT(module->spans, IsEmpty());
  EXPECT_THAT(module->seen, IsEmpty());
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
  EXPECT_THAT(host.requests, IsEmpty());
}

// ---- Deferred calls.

TEST_F(EventFrameTest, DeferredCallRunsAtItsSampleBetweenSpans) {
  openAt(100);
  // The later call is scheduled first, so running in the order 110, 120 shows that the queue sorts
  // by time and not by the order of scheduling.
  EXPECT_TRUE(module->scheduleCall(120, &ProbeModule::secondCall));
  EXPECT_TRUE(module->scheduleCall(110, &ProbeModule::firstCall));
  processBlock(descriptor, 0, 64);
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"call", 1, 0, 110}, Seen{"call", 2, 0, 120}));
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 10, 100}, Span{10, 10, 110},
                                         Span{20, 44, 120}));
}

TEST_F(EventFrameTest, DeferredCallCanScheduleItselfAgain) {
  openAt(0);
  module->period = 16;
  // Five repeats after the first call make six in all, 16 samples apart. The clock carries on from
  // 64 to the second block, so the spacing holds across the boundary between 56 and 72.
  module->repeats = 5;
  module->scheduleCall(8, &ProbeModule::repeatingCall);
  processBlock(descriptor, 0, 64);   // calls at 8, 24, 40, 56
  processBlock(descriptor, 64, 64);  // 72, 88
  std::vector<uint32_t> clocks;
  for (const Seen& seen : module->seen) {
    clocks.push_back(seen.clock);
  }
  EXPECT_THAT(clocks, ElementsAre(8, 24, 40, 56, 72, 88));
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_IS_QUEUE_EMPTY), 1);
}

TEST_F(EventFrameTest, DeferredCallKeepsItsPlaceAmongHostEvents) {
  openAt(0);
  queueEvent(descriptor, 10, EVENT_MIDI, 1, 0, 0);
  // Host events and the module's own calls share one queue, so at equal times the call stays
  // between the two MIDI events, where it was queued.
  module->scheduleCall(10, &ProbeModule::firstCall);
  queueEvent(descriptor, 10, EVENT_MIDI, 2, 0, 0);
  processBlock(descriptor, 0, 32);
  EXPECT_THAT(module->seen,
              ElementsAre(Seen{"midi", 0, 1, 10}, Seen{"call", 1, 0, 10},
                          Seen{"midi", 0, 2, 10}));
}

// ---- Destruction.

TEST(EventFrameLifetime, CloseDestroysTheObjectWithEverythingQueued) {
  FakeHost host;
  host.totalPinCount = 2;
  auto* module = new ProbeModule(&FakeHost::callback);
  module->pinTable.assign(2, pinOf(eventframe::PIN_INT));
  EventModuleDescriptor* descriptor = &module->descriptor;
  dispatch(descriptor, eventframe::MOD_OPEN);
  dispatch(descriptor, eventframe::MOD_OPEN);  // the first pin array goes
  queueEvent(descriptor, 10, EVENT_PIN_STATUS, eventframe::PIN_RUNNING, 0, 0);
  queueEvent(descriptor, 20, EVENT_MIDI, 0x90, 0, 0);
  module->scheduleCall(30, &ProbeModule::firstCall);
  module->scheduleCall(5, &ProbeModule::secondCall);
  // Exactly one instance may exist here, so this also relies on earlier tests in the same process
  // having closed theirs.
  EXPECT_EQ(ProbeModule::alive, 1);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_CLOSE), 1);
  EXPECT_EQ(ProbeModule::alive, 0);
  // The leak checker of the sanitizer build confirms that the events, the
  // deferred calls and both pin arrays were freed.
}

TEST(EventFrameLifetime, DestructionBeforeOpenFreesQueuedEvents) {
  FakeHost host;
  auto* module = new ProbeModule(&FakeHost::callback);
  // Nothing has been opened, so closing must free the queue even though no pin array was ever
  // built.
  module->scheduleCall(30, &ProbeModule::firstCall);
  queueEvent(&module->descriptor, 1, EVENT_MIDI, 0x90, 0, 0);
  EXPECT_EQ(dispatch(&module->descriptor, eventframe::MOD_CLOSE), 1);
}

}  // namespace
}  // namespace crusher_test
