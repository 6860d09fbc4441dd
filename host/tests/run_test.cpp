// Whole blocks through Instance::run: the first edition processed up to
// each event's sample and given the event there, the event-queue edition
// given every event queued with its time and one process call; what the
// module reports goes to the caller's sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "fixture_host.h"
#include "host/host.h"

namespace {

using host::Edition;
using host::EventKind;
using host::PinEvent;
using host_test::FixtureInstance;
using host_test::readState;

// Keeps only how many reports came of each kind.
struct CountingSink final : host::ReportSink {
  int statuses = 0;
  int messages = 0;
  std::vector<int32_t> requests;
  void status(const host::StatusReport&) override { ++statuses; }
  void midi(const host::MidiReport&) override { ++messages; }
  void request(const host::HostRequest& request) override {
    requests.push_back(request.opcode);
  }
};

class RunTest : public testing::TestWithParam<Edition> {
 protected:
  RunTest() : fixture_(GetParam(), options()) {
    instance().open();
    instance().setBufferClock(1000);
  }
  static host::InstanceOptions options() {
    host::InstanceOptions options;
    options.bufferLength = 32;
    return options;
  }
  host::Instance& instance() { return fixture_.instance; }

 private:
  FixtureInstance fixture_;
};

TEST_P(RunTest, EventsArriveAtTheirTimesAndTheBlockIsProcessedWhole) {
  const int32_t noteOn = MIDI_PACK(0x90, 60, 100);
  // One before the block (due at once), two inside, one past its end.
  const std::vector<PinEvent> events = {
      {990, FIXTURE_SIGNAL, EventKind::Status, PIN_RUNNING},
      {1010, FIXTURE_MIDI_IN, EventKind::Midi, noteOn},
      {1020, FIXTURE_SIGNAL, EventKind::Status, PIN_STATIC},
      {1040, FIXTURE_SIGNAL, EventKind::Status, PIN_RUNNING}};
  CountingSink sink;
  instance().run(32, events, sink);

  const FixtureState state = readState(instance());
  ASSERT_EQ(state.eventCount, 4);
  EXPECT_EQ(state.events[1].type, EVENT_MIDI);
  EXPECT_EQ(state.events[1].value, noteOn);
  EXPECT_EQ(state.events[2].value, PIN_STATIC);
  if (GetParam() == Edition::Module) {
    // Clamped into the block and delivered between the spans.
    EXPECT_EQ(state.events[0].time, 1000u);
    EXPECT_EQ(state.events[1].time, 1010u);
    EXPECT_EQ(state.events[2].time, 1020u);
    EXPECT_EQ(state.events[3].time, 1032u);
    EXPECT_EQ(state.processCalls, 3);  // 0+10, 10+10, 20+12
    EXPECT_EQ(state.lastStart, 20);
    EXPECT_EQ(state.lastCount, 12);
  } else {
    // Queued as they are; the frame splits the block itself.
    EXPECT_EQ(state.events[0].time, 990u);
    EXPECT_EQ(state.events[3].time, 1040u);
    EXPECT_EQ(state.processCalls, 1);
    EXPECT_EQ(state.lastStart, 0);
    EXPECT_EQ(state.lastCount, 32);
  }
  EXPECT_EQ(instance().bufferClock(), 1032u);
  EXPECT_EQ(instance().sampleClock(), 1032u);
}

TEST_P(RunTest, ReportsGoToTheCallersSinkOnlyDuringTheRun) {
  host_test::askHostOnProcess(instance(), HOST_SET_PIN_STATUS, FIXTURE_OUTPUT);
  instance().clearRecord();
  CountingSink sink;
  instance().run(32, {}, sink);
  instance().run(32, {}, sink);
  EXPECT_EQ(sink.statuses, 2);
  EXPECT_THAT(sink.requests, testing::Each(HOST_SET_PIN_STATUS));
  EXPECT_TRUE(instance().statusReports().empty());

  // Outside run the instance's own recorder, or the sink given for that.
  instance().process(0, 8);
  EXPECT_EQ(instance().statusReports().size(), 1u);
  instance().reportTo(&sink);
  instance().process(8, 8);
  EXPECT_EQ(sink.statuses, 3);
  instance().reportTo(nullptr);
  instance().process(16, 8);
  EXPECT_EQ(instance().statusReports().size(), 2u);
}

TEST_P(RunTest, AnEventForAPinTheInstanceLacksStopsTheBlockBeforeItBegins) {
  const std::vector<PinEvent> events = {
      {1000, FIXTURE_SIGNAL, EventKind::Status, PIN_RUNNING},
      {1001, FIXTURE_PIN_COUNT, EventKind::Status, PIN_RUNNING}};
  CountingSink sink;
  EXPECT_THROW(instance().run(32, events, sink), host::UsageError);
  EXPECT_THROW(instance().run(33, {}, sink), host::UsageError);
  const FixtureState state = readState(instance());
  EXPECT_EQ(state.eventCount, 0);
  EXPECT_EQ(state.processCalls, 0);
  EXPECT_EQ(instance().bufferClock(), 1000u);
}

TEST_P(RunTest, ASleepingInstanceHoldsItsOutputUntilAnEventWakesIt) {
  float* output = instance().buffer(FIXTURE_OUTPUT);
  CountingSink sink;
  instance().run(32, {}, sink);
  host_test::askHost(instance(), HOST_SLEEP);
  ASSERT_TRUE(instance().sleeping());
  output[5] = -3.0f;
  instance().run(32, {}, sink);
  EXPECT_EQ(readState(instance()).processCalls, 1);
  EXPECT_EQ(output[5], output[31]) << "held at the last sample";

  const std::vector<PinEvent> wake = {
      {1070, FIXTURE_SIGNAL, EventKind::Status, PIN_RUNNING}};
  instance().run(32, wake, sink);
  EXPECT_FALSE(instance().sleeping());
  EXPECT_GE(readState(instance()).processCalls, 2);
}

INSTANTIATE_TEST_SUITE_P(Editions, RunTest,
                         testing::Values(Edition::Module, Edition::EventModule),
                         [](const testing::TestParamInfo<Edition>& info) {
                           return host_test::editionName(info.param);
                         });

}  // namespace
