// The host's answers to every request a plug-in makes, the record of
// requests, the pin buffers and clocks, process calls and sleep, for both
// editions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture_host.h"
#include "host/host.h"

namespace {

using host::Edition;
using host::HostRequest;
using host::Instance;
using host::InstanceOptions;
using host_test::askHost;
using host_test::askHostOnProcess;
using host_test::FixtureInstance;
using host_test::readState;
using testing::ElementsAre;

// Tests of this suite run once for each edition and branch on edition() only where the two are
// meant to differ.
class HostServicesTest : public testing::TestWithParam<Edition> {
 protected:
  Edition edition() const { return GetParam(); }
};

std::string editionLabel(const testing::TestParamInfo<Edition>& info) {
  return host_test::editionName(info.param);
}

TEST_P(HostServicesTest, RequestDuringCreationIsAnsweredAndRecorded) {
  FixtureInstance fixture(edition());
  // Made inside makeModule/main, before the host knew the descriptor.
  ASSERT_FALSE(fixture.instance.requests().empty());
  EXPECT_EQ(fixture.instance.requests().front(),
            (HostRequest{HOST_GET_SAMPLE_CLOCK, 0, 0, 0, 0}));
  // The creation-time request must get a usable answer too: the clock reads 0 before anyone has
  // set it.
  EXPECT_EQ(readState(fixture.instance).clockAtCreation, 0);
}

// A missing text is reported as nullopt rather than as an empty string, so a tool can tell the two
// apart. Looking up an unknown name gives -1 and does not throw.
TEST_P(HostServicesTest, PinsAreDescribedWithTheirTexts) {
  FixtureInstance fixture(edition());
  const auto& pins = fixture.instance.pins();
  ASSERT_EQ(pins.size(), static_cast<size_t>(FIXTURE_PIN_COUNT));
  EXPECT_EQ(pins[FIXTURE_MODE].name, "Mode");
  EXPECT_EQ(pins[FIXTURE_MODE].defaultText, "Wide");
  EXPECT_EQ(pins[FIXTURE_MODE].extraText, "Narrow=2,Wide=5");
  EXPECT_EQ(pins[FIXTURE_OUTPUT].defaultText, std::nullopt);
  EXPECT_FALSE(pins[FIXTURE_OUTPUT].isInput());
  EXPECT_EQ(pins[FIXTURE_SPARE].info.flags, PIN_FLAG_REPEAT);
  EXPECT_EQ(fixture.instance.pinIndex("MIDI Out"), FIXTURE_MIDI_OUT);
  EXPECT_EQ(fixture.instance.pinIndex("Nothing"), -1);
}

TEST_P(HostServicesTest, OpenWritesBufferAddressesIntoPinVariables) {
  FixtureInstance fixture(edition());
  // The block size has to be set before open, which takes the buffer length from it when no length
  // option is given.
  fixture.instance.setBlockSize(32);
  fixture.instance.open();
  FixtureState state = readState(fixture.instance);
  EXPECT_EQ(state.opened, 1);
  // The module reads and writes through these variables directly, so they must hold the very
  // addresses that buffer() returns.
  EXPECT_EQ(state.signalIn, fixture.instance.buffer(FIXTURE_SIGNAL));
  EXPECT_EQ(state.output, fixture.instance.buffer(FIXTURE_OUTPUT));
  EXPECT_EQ(fixture.instance.bufferLength(), 32);
  EXPECT_EQ(state.pinCountAtOpen, FIXTURE_PIN_COUNT);
}

// No event is sent in this test, so whatever the variables hold was put there by open alone.
TEST_P(HostServicesTest, ControlDefaultsReachTheModuleAsEachEditionReadsThem) {
  FixtureInstance fixture(edition());
  fixture.instance.open();
  FixtureState state = readState(fixture.instance);
  if (edition() == Edition::Module) {
    // Written into the variables: "7", the choice "Wide" (5), "1".
    EXPECT_EQ(state.steps, 7);
    EXPECT_EQ(state.mode, 5);
    EXPECT_EQ(state.hold, 1);
  } else {
    // The event-queue edition gets values only in status events.
    EXPECT_EQ(state.steps, 0);
    EXPECT_EQ(state.mode, 0);
    EXPECT_EQ(state.hold, 0);
  }
}

// One request made through the fixture, and what the host must answer once
// the instance is open with its buffer clock at 1000.
struct ServiceCase {
  const char* label;
  int32_t opcode;
  // Only the first argument varies between cases. The test passes 5 and 6 as the next two, to show
  // that they are recorded as given even when the answer does not depend on them.
  intptr_t a;
  // Pin queries answer 1 or 0, and a buffer request for a pin out of range answers a null address.
  // An unknown opcode is answered 0 as well, yet still recorded.
  intptr_t expected;
};

class ServiceAnswerTest
    : public testing::TestWithParam<std::tuple<Edition, ServiceCase>> {};

TEST_P(ServiceAnswerTest, AnswersAndRecordsTheRequest) {
  auto [edition, service] = GetParam();
  FixtureInstance fixture(edition);
  fixture.instance.open();
  fixture.instance.setBufferClock(1000);
  // Creation and open make requests of their own, so the record is emptied last; the check below
  // accepts exactly one entry.
  fixture.instance.clearRecord();
  EXPECT_EQ(askHost(fixture.instance, service.opcode, service.a, 5, 6),
            service.expected);
  EXPECT_THAT(fixture.instance.requests(),
              ElementsAre(HostRequest{service.opcode, service.a, 5, 6, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceAnswerTest,
    testing::Combine(
        testing::Values(Edition::Module, Edition::EventModule),
        testing::Values(
            ServiceCase{"TotalPinCount", HOST_GET_TOTAL_PIN_COUNT, 0,
                        FIXTURE_PIN_COUNT},
            ServiceCase{"SampleClock", HOST_GET_SAMPLE_CLOCK, 0, 1000},
            ServiceCase{"BufferClock", HOST_GET_BUFFER_CLOCK, FIXTURE_SIGNAL,
                        1000},
            ServiceCase{"QueryFirstPin", HOST_QUERY_PIN, 0, 1},
            ServiceCase{"QueryLastPin", HOST_QUERY_PIN, FIXTURE_PIN_COUNT - 1,
                        1},
            ServiceCase{"QueryPinBeyond", HOST_QUERY_PIN, FIXTURE_PIN_COUNT, 0},
            ServiceCase{"QueryNegativePin", HOST_QUERY_PIN, -1, 0},
            ServiceCase{"BufferOfPinBeyond", HOST_GET_PIN_BUFFER,
                        FIXTURE_PIN_COUNT, 0},
            ServiceCase{"BufferOfNegativePin", HOST_GET_PIN_BUFFER, -1, 0},
            ServiceCase{"Sleep", HOST_SLEEP, 0, 0},
            ServiceCase{"UnknownOpcode", 99, 0, 0})),
    [](const auto& info) {
      return std::string(host_test::editionName(std::get<0>(info.param))) +
             std::get<1>(info.param).label;
    });

// The loop covers control and MIDI pins as well as audio, and each must get the same address from
// the callback as from buffer().
TEST_P(HostServicesTest, PinBufferRequestAnswersTheHostsBuffer) {
  FixtureInstance fixture(edition());
  fixture.instance.open();
  for (int32_t pin = 0; pin < FIXTURE_PIN_COUNT; ++pin) {
    EXPECT_EQ(askHost(fixture.instance, HOST_GET_PIN_BUFFER, pin),
              reinterpret_cast<intptr_t>(fixture.instance.buffer(pin)))
        << "pin " << pin;
  }
}

TEST_P(HostServicesTest, ReportsAreRecordedWithTheirArguments) {
  FixtureInstance fixture(edition());
  fixture.instance.open();
  // Before any report an output counts as stopped, so the later PIN_RUNNING must come from the
  // module's request.
  EXPECT_EQ(fixture.instance.outputStatus(FIXTURE_OUTPUT), PIN_STOPPED);
  askHost(fixture.instance, HOST_SET_PIN_STATUS, FIXTURE_OUTPUT, PIN_RUNNING,
          1234);
  // The fixture has no pin 50. The host must take such a report without failing or writing to a
  // pin's status out of range.
  askHost(fixture.instance, HOST_SET_PIN_STATUS, 50, PIN_STATIC, 7);
  askHost(fixture.instance, HOST_SEND_MIDI, FIXTURE_MIDI_OUT,
          MIDI_PACK(0x90, 60, 100), 99);
  askHost(fixture.instance, HOST_FORWARD_PIN_VALUE, 3, -17);

  const auto& status = fixture.instance.statusReports();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].pin, FIXTURE_OUTPUT);
  EXPECT_EQ(status[0].status, PIN_RUNNING);
  EXPECT_EQ(status[0].time, 1234u);
  // A report for a pin the instance lacks is recorded, and changes nothing.
  EXPECT_EQ(status[1].pin, 50);
  EXPECT_EQ(fixture.instance.outputStatus(FIXTURE_OUTPUT), PIN_RUNNING);

  ASSERT_EQ(fixture.instance.midiReports().size(), 1u);
  EXPECT_EQ(fixture.instance.midiReports()[0].pin, FIXTURE_MIDI_OUT);
  EXPECT_EQ(fixture.instance.midiReports()[0].message, 0x643c90);
  EXPECT_EQ(fixture.instance.midiReports()[0].time, 99u);

  ASSERT_EQ(fixture.instance.forwardedValues().size(), 1u);
  EXPECT_EQ(fixture.instance.forwardedValues()[0].pin, 3);
  EXPECT_EQ(fixture.instance.forwardedValues()[0].value, -17);

  // One call empties all four lists, the raw requests as well as the three kinds of report sorted
  // out of them.
  fixture.instance.clearRecord();
  EXPECT_TRUE(fixture.instance.requests().empty());
  EXPECT_TRUE(fixture.instance.statusReports().empty());
  EXPECT_TRUE(fixture.instance.midiReports().empty());
  EXPECT_TRUE(fixture.instance.forwardedValues().empty());
}

// The option silences only the raw list of requests. Status reports are kept regardless, so a long
// run can drop the bulk and still follow the outputs.
TEST_P(HostServicesTest, RequestRecordCanBeSwitchedOff) {
  InstanceOptions options;
  options.recordRequests = false;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  askHost(fixture.instance, HOST_SET_PIN_STATUS, FIXTURE_OUTPUT, PIN_RUNNING);
  EXPECT_TRUE(fixture.instance.requests().empty());
  EXPECT_EQ(fixture.instance.statusReports().size(), 1u);
}

// The option overrides the number the module hears, 10 instead of the 8 pins it describes, and the
// host allocates a buffer for each of the extra ones.
TEST_P(HostServicesTest, TotalPinCountOptionSizesTheBuffers) {
  InstanceOptions options;
  options.totalPinCount = 10;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  EXPECT_EQ(readState(fixture.instance).pinCountAtOpen, 10);
  EXPECT_EQ(fixture.instance.pinBufferCount(), 10);
  // Pins 8 and 9 repeat the last described pin, Spare.
  EXPECT_EQ(askHost(fixture.instance, HOST_GET_PIN_BUFFER, 9),
            reinterpret_cast<intptr_t>(fixture.instance.buffer(9)));
  EXPECT_EQ(askHost(fixture.instance, HOST_QUERY_PIN, 9), 1);
}

// The module learns the count during open and the buffers are laid out for it, so a change after
// that point is refused.
TEST_P(HostServicesTest, TotalPinCountCanChangeUntilOpen) {
  FixtureInstance fixture(edition());
  fixture.instance.setTotalPinCount(11);
  fixture.instance.open();
  EXPECT_EQ(readState(fixture.instance).pinCountAtOpen, 11);
  EXPECT_EQ(fixture.instance.pinBufferCount(), 11);
  // A repeated pin of the new count takes events like any other.
  fixture.instance.sendStatus(10, PIN_RUNNING);
  EXPECT_EQ(readState(fixture.instance).events[0].target, 10u);
  EXPECT_THROW(fixture.instance.setTotalPinCount(3), host::UsageError);
}

// What the validator and other tools ask of the core: guard zones around
// the buffers, a host with nothing wired, fewer pins asked for.
TEST_P(HostServicesTest, ToolOptionsGuardTheBuffersAndAnswerAsAsked) {
  InstanceOptions options;
  // The pointer from buffer() skips the leading guard zone, so the module sees an ordinary buffer
  // and its variable holds the shifted address.
  options.bufferLength = 8;
  options.guardSamples = 16;
  options.pinsWired = false;
  // Only the first three of the described pins are asked for, so later pin indexes are unknown to
  // this instance.
  options.pinLimit = 3;
  FixtureInstance fixture(edition(), options);
  EXPECT_EQ(fixture.instance.pins().size(), 3u);
  fixture.instance.open();
  float* signal = fixture.instance.buffer(FIXTURE_SIGNAL);
  EXPECT_EQ(askHost(fixture.instance, HOST_GET_PIN_BUFFER, FIXTURE_SIGNAL),
            reinterpret_cast<intptr_t>(signal));
  EXPECT_EQ(readState(fixture.instance).signalIn, signal);
  // The guard zones are the host's: writable, and left alone by a span.
  signal[-16] = 5.0f;
  // Behind the 8 samples lies the one extra sample and then the guard zone of 16, so its last
  // element has index 8 + 1 + 15 = 24. The leading zone begins at -16.
  signal[8 + 1 + 15] = 6.0f;
  fixture.instance.process(0, 8);
  EXPECT_EQ(signal[-16], 5.0f);
  EXPECT_EQ(signal[8 + 1 + 15], 6.0f);
  // The pin exists and has a buffer, but with pinsWired off the query answers 0 as for an
  // unconnected pin.
  EXPECT_EQ(askHost(fixture.instance, HOST_QUERY_PIN, FIXTURE_SIGNAL), 0);
}

// The answer and the allocation are separate: the module hears -3 unchanged, while the number of
// buffers never falls below the number of described pins.
TEST_P(HostServicesTest, NegativeTotalPinCountIsAnsweredAsGiven) {
  InstanceOptions options;
  options.totalPinCount = -3;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  EXPECT_EQ(readState(fixture.instance).pinCountAtOpen, -3);
  // The host still keeps a buffer for every pin the module describes.
  EXPECT_EQ(fixture.instance.pinBufferCount(), FIXTURE_PIN_COUNT);
}

// The module hears the full count, but buffers stop at 4096. Pin 4096 is the first without one, so
// it gets a null buffer and a query answer of 0 although the announced count would include it. The
// short buffer length keeps the 4096 buffers small.
TEST_P(HostServicesTest, HugeTotalPinCountIsAnsweredWithBoundedBuffers) {
  InstanceOptions options;
  options.totalPinCount = std::numeric_limits<int32_t>::max();
  options.bufferLength = 4;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  EXPECT_EQ(readState(fixture.instance).pinCountAtOpen,
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(fixture.instance.pinBufferCount(), 4096);
  EXPECT_EQ(askHost(fixture.instance, HOST_GET_PIN_BUFFER, 4096), 0);
  EXPECT_EQ(askHost(fixture.instance, HOST_QUERY_PIN, 4096), 0);
}

// Both settings reach the module before open, and the host's getters return its own copies of
// them.
TEST_P(HostServicesTest, SampleRateAndBlockSizeReachTheModule) {
  FixtureInstance fixture(edition());
  EXPECT_EQ(fixture.instance.sampleRate(), 44100.0f);
  EXPECT_EQ(fixture.instance.blockSize(), 1024);
  fixture.instance.setSampleRate(48000.0f);
  fixture.instance.setBlockSize(256);
  FixtureState state = readState(fixture.instance);
  EXPECT_EQ(state.sampleRate, 48000.0f);
  EXPECT_EQ(state.blockSize, 256);
  EXPECT_EQ(fixture.instance.sampleRate(), 48000.0f);
  EXPECT_EQ(fixture.instance.blockSize(), 256);
  // Raw dispatches are remembered too.
  fixture.instance.dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, 96000.0f);
  EXPECT_EQ(fixture.instance.sampleRate(), 96000.0f);
  EXPECT_EQ(readState(fixture.instance).sampleRate, 96000.0f);
}

TEST_P(HostServicesTest, ProcessRendersExactlyTheSpan) {
  InstanceOptions options;
  options.bufferLength = 16;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  float* signal = fixture.instance.buffer(FIXTURE_SIGNAL);
  float* output = fixture.instance.buffer(FIXTURE_OUTPUT);
  // NaN cannot result from the fixture's input plus one, so any sample still NaN was not written.
  // It is unequal to itself, hence the isnan check below instead of a comparison.
  const float marker = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 16; ++i) {
    signal[i] = static_cast<float>(i);
    output[i] = marker;
  }
  // A start of 4 and a count of 8 cover samples 4 to 11. The output is the input plus one, so
  // output[4] is 5, output[11] is 12, and 12 to 15 stay marked.
  fixture.instance.process(4, 8);
  for (int i = 0; i < 16; ++i) {
    if (i >= 4 && i < 12) {
      EXPECT_EQ(output[i], static_cast<float>(i) + 1.0f) << i;
    } else {
      EXPECT_TRUE(std::isnan(output[i])) << i;
    }
  }
  FixtureState state = readState(fixture.instance);
  EXPECT_EQ(state.lastStart, 4);
  EXPECT_EQ(state.lastCount, 8);
}

// The two process entries take different first arguments: the first edition gets the module's
// object from the descriptor, the event-queue edition gets the descriptor itself. Mixing them up
// would make the module read the wrong structure.
TEST_P(HostServicesTest, ProcessEntryGetsWhatItsEditionExpects) {
  FixtureInstance fixture(edition());
  fixture.instance.open();
  fixture.instance.process(0, 1);
  void* argument = readState(fixture.instance).processArgument;
  if (edition() == Edition::Module) {
    auto* descriptor =
        static_cast<ModuleDescriptor*>(fixture.instance.descriptor());
    EXPECT_EQ(argument, descriptor->object);
  } else {
    EXPECT_EQ(argument, fixture.instance.descriptor());
  }
}

// Clock arithmetic: the buffer clock, a span's start, and what the module
// hears as the clock of now inside the process call.
struct ClockCase {
  // The clock is unsigned and wraps: a buffer clock of 0xfffffff0 with start 32 is heard as 0x10,
  // and as 0x18 after 8 more samples. Values from 0x80000000 up must not be taken as negative.
  uint32_t bufferClock;
  int32_t start;
  int32_t count;
  uint32_t clockInProcess;
  uint32_t clockAfter;
};

class ClockTest
    : public testing::TestWithParam<std::tuple<Edition, ClockCase>> {};

TEST_P(ClockTest, SampleClockIsBufferClockPlusSpanStart) {
  auto [edition, clock] = GetParam();
  InstanceOptions options;
  options.bufferLength = 64;
  FixtureInstance fixture(edition, options);
  fixture.instance.open();
  fixture.instance.setBufferClock(clock.bufferClock);
  // The fixture asks at the end of its process call and must still hear the span's start. With
  // buffer clock 1000, start 40 and count 24 it hears 1040, and only after the call does now
  // become 1064.
  askHostOnProcess(fixture.instance, HOST_GET_SAMPLE_CLOCK);
  fixture.instance.process(clock.start, clock.count);
  // The answer travels as a signed, pointer-sized integer, so it is cut to 32 bits before it is
  // compared with a clock.
  EXPECT_EQ(static_cast<uint32_t>(readState(fixture.instance).processAnswer),
            clock.clockInProcess);
  EXPECT_EQ(fixture.instance.sampleClock(), clock.clockAfter);
  EXPECT_EQ(fixture.instance.bufferClock(), clock.bufferClock);

  // The same span is processed again without an advance. The buffer clock is unaffected by
  // process, so the module hears it unchanged whatever the start.
  askHostOnProcess(fixture.instance, HOST_GET_BUFFER_CLOCK, FIXTURE_SIGNAL);
  fixture.instance.process(clock.start, clock.count);
  EXPECT_EQ(static_cast<uint32_t>(readState(fixture.instance).processAnswer),
            clock.bufferClock);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockTest,
    testing::Combine(
        testing::Values(Edition::Module, Edition::EventModule),
        testing::Values(ClockCase{0, 0, 64, 0, 64},
                        ClockCase{1000, 0, 64, 1000, 1064},
                        ClockCase{1000, 40, 24, 1040, 1064},
                        ClockCase{744, 0, 0, 744, 744},
                        ClockCase{0x80000000u, 8, 8, 0x80000008u, 0x80000010u},
                        ClockCase{0xfffffff0u, 32, 8, 0x10u, 0x18u})));

// advance moves the buffer clock by its argument, not by what was rendered: only 32 samples were
// processed, yet now jumps from 1032 to 1064. After a full block the two already agree at 1128, so
// now does not move again.
TEST_P(HostServicesTest, AdvanceStartsTheNextBlock) {
  InstanceOptions options;
  options.bufferLength = 64;
  FixtureInstance fixture(edition(), options);
  fixture.instance.open();
  fixture.instance.setBufferClock(1000);
  fixture.instance.process(0, 32);
  EXPECT_EQ(fixture.instance.sampleClock(), 1032u);
  fixture.instance.advance(64);
  EXPECT_EQ(fixture.instance.bufferClock(), 1064u);
  EXPECT_EQ(fixture.instance.sampleClock(), 1064u)
      << "now never lies before the block's start";
  fixture.instance.process(0, 64);
  EXPECT_EQ(fixture.instance.sampleClock(), 1128u);
  fixture.instance.advance(64);
  EXPECT_EQ(fixture.instance.sampleClock(), 1128u);
  EXPECT_EQ(askHost(fixture.instance, HOST_GET_BUFFER_CLOCK, 0), 1128);
}

TEST_P(HostServicesTest, SleepingInstanceIsSkippedAndHoldsItsOutput) {
  InstanceOptions options;
  options.bufferLength = 32;
  FixtureInstance fixture(edition(), options);
  Instance& instance = fixture.instance;
  instance.open();
  float* signal = instance.buffer(FIXTURE_SIGNAL);
  float* output = instance.buffer(FIXTURE_OUTPUT);
  for (int i = 0; i < 32; ++i) {
    signal[i] = static_cast<float>(i);
  }
  // Sleep is requested from within the process call, so this first span is still rendered in full
  // and ends with 15 + 1 = 16. Skipping starts with the next call.
  askHostOnProcess(instance, HOST_SLEEP);
  instance.process(0, 16);
  EXPECT_TRUE(instance.sleeping());
  EXPECT_EQ(output[15], 16.0f);

  // The module is not called here. The host fills the span with the last output sample, and the
  // clock below runs on to 32 as if the module had rendered it.
  instance.process(16, 16);
  EXPECT_EQ(readState(instance).processCalls, 1);
  for (int i = 16; i < 32; ++i) {
    EXPECT_EQ(output[i], 16.0f) << "the last sample is held at " << i;
  }
  EXPECT_EQ(instance.sampleClock(), 32u);

  // The next block: still asleep, still the held sample.
  instance.advance(32);
  instance.process(0, 32);
  EXPECT_EQ(output[0], 16.0f);
  EXPECT_EQ(readState(instance).processCalls, 1);

  // An event wakes it.
  instance.sendStatus(FIXTURE_SIGNAL, PIN_RUNNING);
  EXPECT_FALSE(instance.sleeping());
  // Replaces the stored HOST_SLEEP request, which would otherwise be repeated at the end of the
  // coming process call.
  askHostOnProcess(instance, -1);
  instance.process(0, 32);
  EXPECT_EQ(readState(instance).processCalls, 2);
  EXPECT_EQ(output[0], 1.0f);
}

// The event goes through raw dispatch instead of sendStatus or sendMidi, so the host has to
// recognise the opcode itself. Otherwise a hand-queued event would wait in an instance that is
// never processed.
TEST(EventQueueSleepTest, EventQueuedByHandWakesTheInstance) {
  FixtureInstance fixture(Edition::EventModule);
  fixture.instance.open();
  askHost(fixture.instance, HOST_SLEEP);
  ASSERT_TRUE(fixture.instance.sleeping());
  eventframe::HostEvent event{};
  event.type = eventframe::EVENT_MIDI;
  fixture.instance.dispatch(eventframe::MOD_QUEUE_EVENT, 0, 0, &event);
  EXPECT_FALSE(fixture.instance.sleeping());
  EXPECT_EQ(readState(fixture.instance).eventCount, 1);
}

// processAlways runs the module but does not wake it, so a later plain process call would skip it
// again. It also shows that a sleep request made outside a process call takes effect.
TEST_P(HostServicesTest, ProcessAlwaysRunsASleepingInstance) {
  FixtureInstance fixture(edition());
  fixture.instance.open();
  askHost(fixture.instance, HOST_SLEEP);
  ASSERT_TRUE(fixture.instance.sleeping());
  fixture.instance.processAlways(0, 8);
  EXPECT_EQ(readState(fixture.instance).processCalls, 1);
  EXPECT_TRUE(fixture.instance.sleeping());
}

INSTANTIATE_TEST_SUITE_P(Editions, HostServicesTest,
                         testing::Values(Edition::Module, Edition::EventModule),
                         editionLabel);

// ---- First edition only -------------------------------------------------

TEST(ProcessFunctionTest, HostCallsTheEntryTheModuleAnnounced) {
  FixtureInstance fixture(Edition::Module);
  Instance& instance = fixture.instance;
  // processEntry() is the module's current entry and announcedProcessEntry() the one the host will
  // call. They are equal after creation and can part when the module changes its entry without
  // telling the host.
  ProcessEntry initial = instance.processEntry();
  EXPECT_EQ(instance.announcedProcessEntry(), initial);
  instance.open();
  // MOD_OPEN selected the module's process function and announced it.
  EXPECT_NE(instance.processEntry(), initial);
  EXPECT_EQ(instance.announcedProcessEntry(), instance.processEntry());

  float* output = instance.buffer(FIXTURE_OUTPUT);
  // Index 0 switches the entry silently, while index 1 below switches and announces. The process
  // call in between must still give the old result, silence plus one.
  host_test::fixtureCommand(instance, FIXTURE_SWITCH_PROCESS, 0, nullptr);
  EXPECT_NE(instance.announcedProcessEntry(), instance.processEntry());
  instance.process(0, 4);
  EXPECT_EQ(output[0], 1.0f) << "an unannounced change is not followed";

  host_test::fixtureCommand(instance, FIXTURE_SWITCH_PROCESS, 1, nullptr);
  EXPECT_EQ(instance.announcedProcessEntry(), instance.processEntry());
  instance.process(0, 4);
  EXPECT_EQ(output[0], FIXTURE_OTHER_OUTPUT);
}

// Announcing the null entry raises nothing by itself, which is why that command stands outside the
// try block. The error comes when process would have to call it.
TEST(ProcessFunctionTest, NullAnnouncedEntryIsALoadErrorAtProcess) {
  FixtureInstance fixture(Edition::Module);
  fixture.instance.open();
  host_test::fixtureCommand(fixture.instance, FIXTURE_SWITCH_PROCESS, 2,
                            nullptr);
  try {
    fixture.instance.process(0, 4);
    FAIL();
  } catch (const host::LoadError& error) {
    EXPECT_THAT(error.what(),
                testing::HasSubstr("announced a null process entry"));
  }
}

TEST(ProcessFunctionTest, ModuleOpenedAreaIsAcceptedUnread) {
  FixtureInstance fixture(Edition::Module);
  // Drops the requests made during creation, so that the indexes below count from the start of
  // open.
  fixture.instance.clearRecord();
  fixture.instance.open();
  const auto& requests = fixture.instance.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], (HostRequest{HOST_GET_SAMPLE_CLOCK, 0, 0, 0, 0}));
  EXPECT_EQ(requests[1], (HostRequest{HOST_GET_TOTAL_PIN_COUNT, 0, 0, 0, 0}));
  EXPECT_EQ(requests[2].opcode, HOST_MODULE_OPENED);
  // This argument is an address inside the module and differs between runs, so the test can only
  // demand that it is not null.
  EXPECT_NE(requests[2].c, 0);
  // The announcement comes last and carries nothing in its four arguments, so the host cannot take
  // the new entry from them.
  EXPECT_EQ(requests[3], (HostRequest{HOST_SET_PROCESS_FUNCTION, 0, 0, 0, 0}));
}

TEST(CreationTest, NullFromMakeModuleIsALoadError) {
  host::PluginFile file(host_test::fixtureFile(Edition::Module));
  auto refuseNext =
      reinterpret_cast<void (*)()>(file.symbol("fixtureRefuseNextMakeModule"));
  ASSERT_NE(refuseNext, nullptr);
  // Has to run before the instance is constructed, because makeModule is called from the
  // constructor.
  refuseNext();
  try {
    Instance instance(file);
    FAIL();
  } catch (const host::LoadError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("makeModule(0, 1)"));
    EXPECT_THAT(error.what(), testing::HasSubstr(file.path()));
  }
  // A constructor that throws must not leave its instance counted as live on the file, since no
  // destructor will run to take it back.
  EXPECT_EQ(file.liveInstances(), 0);
}

TEST(CreationTest, HostDataReachesTheDescriptor) {
  host::PluginFile file(host_test::fixtureFile(Edition::Module));
  Instance instance(file);
  auto* descriptor = static_cast<ModuleDescriptor*>(instance.descriptor());
  // The value must not be zero, so a descriptor whose field was never filled in can't pass the
  // comparison below.
  EXPECT_NE(instance.hostData(), 0u);
  EXPECT_EQ(descriptor->hostData, instance.hostData());
  EXPECT_EQ(descriptor->moduleTag, FIXTURE_MODULE_TAG);
}

}  // namespace
