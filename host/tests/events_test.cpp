// Event delivery as each edition expects it: the first edition's event
// entry at once, with control values written into the pin variables
// beforehand; the event-queue edition's MOD_QUEUE_EVENT with the time and
// the value in extra.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_host.h"
#include "host/host.h"

namespace {

using host::Edition;
using host::Instance;
using host::UsageError;
using host_test::FixtureInstance;
using host_test::readState;
using testing::HasSubstr;

// The buffer clock is set to 1000 after open, so a time counted from the block's start can't be
// mistaken for one on the absolute clock.
class EventsTest : public testing::TestWithParam<Edition> {
 protected:
  EventsTest() : fixture_(GetParam()) {
    fixture_.instance.open();
    fixture_.instance.setBufferClock(1000);
  }
  Instance& instance() { return fixture_.instance; }
  // The count is checked with EXPECT, so a mismatch is reported but the first slot is still
  // returned and the caller's own checks run too.
  FixtureEvent onlyEvent() {
    FixtureState state = readState(instance());
    EXPECT_EQ(state.eventCount, 1);
    return state.events[0];
  }

 private:
  FixtureInstance fixture_;
};

TEST_P(EventsTest, StatusEventCarriesPinStatusAndTime) {
  instance().sendStatus(FIXTURE_SIGNAL, PIN_RUNNING, 1017);
  FixtureEvent event = onlyEvent();
  EXPECT_EQ(event.type, EVENT_PIN_STATUS);
  EXPECT_EQ(event.value, PIN_RUNNING);
  EXPECT_EQ(event.target, static_cast<uintptr_t>(FIXTURE_SIGNAL));
  EXPECT_EQ(event.time, 1017u);
}

// With no time given, an event is stamped with the clock of now: the buffer clock 1000 plus the 32
// samples already processed gives 1032.
TEST_P(EventsTest, EventTimeDefaultsToNow) {
  instance().process(0, 32);
  instance().sendStatus(FIXTURE_SIGNAL, PIN_STATIC);
  EXPECT_EQ(onlyEvent().time, 1032u);
}

TEST_P(EventsTest, MidiEventCarriesMessageAndExtra) {
  // The status byte is packed lowest, then the two data bytes: 0x90, 60 and 100 become 0x643c90.
  int32_t noteOn = MIDI_PACK(0x90, 60, 100);
  instance().sendMidi(FIXTURE_MIDI_IN, noteOn, 1005, 0x2345);
  FixtureEvent event = onlyEvent();
  EXPECT_EQ(event.type, EVENT_MIDI);
  EXPECT_EQ(event.value, noteOn);
  EXPECT_EQ(event.extra, 0x2345u);
  EXPECT_EQ(event.time, 1005u);
  EXPECT_EQ(event.target, static_cast<uintptr_t>(FIXTURE_MIDI_IN));
}

// Unlike sendStatus and sendMidi, deliver checks nothing against the instance: time 3 lies before
// the buffer clock of 1000, and target 4096 is no pin of the fixture.
TEST_P(EventsTest, RawEventIsDeliveredAsItIs) {
  HostEvent raw{};
  raw.time = 3;
  raw.type = 1;
  raw.value = -9;
  raw.extra = 0xabcdef;
  raw.target = 4096;
  instance().deliver(raw);
  FixtureEvent event = onlyEvent();
  EXPECT_EQ(event.time, 3u);
  EXPECT_EQ(event.type, 1);
  EXPECT_EQ(event.value, -9);
  EXPECT_EQ(event.extra, 0xabcdefu);
  EXPECT_EQ(event.target, 4096u);
}

// FIXTURE_PIN_COUNT is one past the last index, so both ends of the range are tried. The count of
// 0 shows that each refusal comes before anything reaches the module.
TEST_P(EventsTest, EventsForPinsTheInstanceLacksAreRefused) {
  EXPECT_THROW(instance().sendStatus(FIXTURE_PIN_COUNT, PIN_RUNNING),
               UsageError);
  EXPECT_THROW(instance().sendStatus(-1, PIN_RUNNING), UsageError);
  EXPECT_THROW(instance().sendMidi(FIXTURE_PIN_COUNT, 0x90), UsageError);
  EXPECT_EQ(readState(instance()).eventCount, 0);
}

// The first call is caught by hand because its message matters: it must name the pin by index and
// name, and both datatypes. A missing pin raises the same exception type as a wrong datatype.
TEST_P(EventsTest, ControlSetterRefusesAPinOfAnotherDatatype) {
  try {
    instance().setEnum(FIXTURE_STEPS, 1);
    FAIL();
  } catch (const UsageError& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("pin 2 (Steps) is an integer pin, not a list pin"));
  }
  EXPECT_THROW(instance().setInt(FIXTURE_SIGNAL, 1), UsageError);
  EXPECT_THROW(instance().setBool(FIXTURE_MODE, true), UsageError);
  EXPECT_THROW(instance().setInt(FIXTURE_PIN_COUNT, 1), UsageError);
}

// A caller can therefore loop over all pins with setControl without sorting them first, but an
// index outside the instance is still an error. No event is sent for the pins it passes over.
TEST_P(EventsTest, SetControlLeavesOtherDatatypesAndRefusesMissingPins) {
  // The setters would refuse these pins; setControl leaves them alone.
  for (int32_t pin : {FIXTURE_SIGNAL, FIXTURE_OUTPUT, FIXTURE_MIDI_IN,
                      FIXTURE_MIDI_OUT, FIXTURE_SPARE}) {
    EXPECT_NO_THROW(instance().setControl(pin, 3)) << "pin " << pin;
  }
  EXPECT_EQ(readState(instance()).eventCount, 0);
  EXPECT_THAT([&] { instance().setControl(FIXTURE_PIN_COUNT, 1); },
              testing::ThrowsMessage<UsageError>(HasSubstr(
                  "setControl(): pin 8 is not a pin of the instance")));
  EXPECT_THROW(instance().setControl(-1, 1), UsageError);
}

INSTANTIATE_TEST_SUITE_P(Editions, EventsTest,
                         testing::Values(Edition::Module, Edition::EventModule),
                         [](const auto& info) {
                           return host_test::editionName(info.param);
                         });

// A control value set before its status event, and how it reaches the
// module in each edition.
struct ControlCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* label;
  int32_t pin;
  void (*set)(Instance&);
  // Negative values arrive as their 32-bit two's complement, so -2 is expected as 0xfffffffe.
  uint32_t extra;             // event-queue edition: carried in the event
  // Controls that a case does not touch keep their defaults, which are 7, 5 and 1 in this order.
  int32_t steps, mode, hold;  // first edition: the variables at the event
};

// ControlEnumAsInt16 shows the narrowing for list pins: 0x1fffe keeps its low 16 bits, 0xfffe,
// which read as a signed number are -2 and are then widened again to 0xfffffffe for the event.
const ControlCase kControlCases[] = {
    {"Int", FIXTURE_STEPS,
     [](Instance& i) { i.setInt(FIXTURE_STEPS, 0x12345); }, 0x12345u, 0x12345,
     5, 1},
    {"NegativeEnum", FIXTURE_MODE,
     [](Instance& i) { i.setEnum(FIXTURE_MODE, -2); }, 0xfffffffeu, 7, -2, 1},
    {"BoolOff", FIXTURE_HOLD,
     [](Instance& i) { i.setBool(FIXTURE_HOLD, false); }, 0u, 7, 5, 0},
    {"DefaultOnly", FIXTURE_MODE, [](Instance&) {}, 5u, 7, 5, 1},
    // setControl picks the setter by the pin's datatype.
    {"ControlInt", FIXTURE_STEPS,
     [](Instance& i) { i.setControl(FIXTURE_STEPS, 0x12345); }, 0x12345u,
     0x12345, 5, 1},
    {"ControlEnumAsInt16", FIXTURE_MODE,
     [](Instance& i) { i.setControl(FIXTURE_MODE, 0x1fffe); }, 0xfffffffeu, 7,
     -2, 1},
    {"ControlBoolOff", FIXTURE_HOLD,
     [](Instance& i) { i.setControl(FIXTURE_HOLD, 0); }, 0u, 7, 5, 0},
    {"ControlBoolOnFromAnyNonZero", FIXTURE_HOLD,
     [](Instance& i) {
       // Hold defaults to on, so it is switched off first; otherwise the case would pass even if
       // setControl did nothing. The -4 must then arrive as 1, not as itself.
       i.setBool(FIXTURE_HOLD, false);
       i.setControl(FIXTURE_HOLD, -4);
     },
     1u, 7, 5, 1},
};

class ControlValueTest
    : public testing::TestWithParam<std::tuple<Edition, ControlCase>> {};

// The value is set after open and before the status event, since that event is what tells the
// module to look at it. Each edition must find it in its own place and nowhere else.
TEST_P(ControlValueTest, ReachesTheModuleBeforeTheStatusEvent) {
  auto [edition, control] = GetParam();
  FixtureInstance fixture(edition);
  fixture.instance.open();
  control.set(fixture.instance);
  fixture.instance.sendStatus(control.pin, PIN_STATIC, 10);
  FixtureState state = readState(fixture.instance);
  ASSERT_EQ(state.eventCount, 1);
  const FixtureEvent& event = state.events[0];
  EXPECT_EQ(event.value, PIN_STATIC);
  // The fixture stores a copy of its pin variables with each event, so these checks see what the
  // variables held while the event was handled, not what they hold afterwards.
  if (edition == Edition::Module) {
    EXPECT_EQ(event.extra, 0u);
    EXPECT_EQ(event.steps, control.steps);
    EXPECT_EQ(event.mode, control.mode);
    EXPECT_EQ(event.hold, control.hold);
  } else {
    EXPECT_EQ(event.extra, control.extra);
    EXPECT_EQ(event.steps, 0) << "the host leaves the variable to the frame";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ControlValueTest,
    testing::Combine(testing::Values(Edition::Module, Edition::EventModule),
                     testing::ValuesIn(kControlCases)),
    [](const auto& info) {
      // Two editions times eight cases give sixteen tests, with names such as ModuleInt and
      // EventModuleBoolOff.
      return std::string(host_test::editionName(std::get<0>(info.param))) +
             std::get<1>(info.param).label;
    });

// No process call is made here, so the reports can only have come from inside the two send calls.
// The fixture answers with the times it was given, 40 and 41.
TEST(FirstEditionEventsTest, ModuleAnswersThroughTheCallbackWhileHandling) {
  FixtureInstance fixture(Edition::Module);
  fixture.instance.open();
  fixture.instance.sendStatus(FIXTURE_SIGNAL, PIN_RUNNING, 40);
  fixture.instance.sendMidi(FIXTURE_MIDI_IN, 0x3c90, 41);
  ASSERT_EQ(fixture.instance.statusReports().size(), 1u);
  EXPECT_EQ(fixture.instance.statusReports()[0].pin, FIXTURE_OUTPUT);
  EXPECT_EQ(fixture.instance.statusReports()[0].time, 40u);
  EXPECT_EQ(fixture.instance.outputStatus(FIXTURE_OUTPUT), PIN_RUNNING);
  ASSERT_EQ(fixture.instance.midiReports().size(), 1u);
  EXPECT_EQ(fixture.instance.midiReports()[0].pin, FIXTURE_MIDI_OUT);
  EXPECT_EQ(fixture.instance.midiReports()[0].message, 0x3c90);
  EXPECT_EQ(fixture.instance.midiReports()[0].time, 41u);
}

// Setting a control in this edition changes the module's variable without any event, both before
// and after open, as the final count of 0 confirms.
TEST(FirstEditionEventsTest, ControlValueIsWrittenAtOnce) {
  FixtureInstance fixture(Edition::Module);
  fixture.instance.setInt(FIXTURE_STEPS, 3);  // before open: kept over default
  fixture.instance.open();
  EXPECT_EQ(readState(fixture.instance).steps, 3);
  fixture.instance.setBool(FIXTURE_HOLD, false);
  EXPECT_EQ(readState(fixture.instance).hold, 0);
  EXPECT_EQ(readState(fixture.instance).eventCount, 0);
}

// After a whole block and before advance(), the clock of now stands one past
// the block's last sample; a module that reads its input's sample of now
// while handling an event there finds the value the signal last held.
TEST(FirstEditionEventsTest, SampleOfNowAtTheBlocksEndHoldsTheLastSample) {
  FixtureInstance fixture(Edition::Module);
  fixture.instance.setBlockSize(16);
  fixture.instance.open();
  float* signal = fixture.instance.buffer(FIXTURE_SIGNAL);
  for (int i = 0; i < 16; ++i) {
    signal[i] = 0.25f * static_cast<float>(i);
  }
  fixture.instance.process(0, 16);
  // The buffer holds one sample more than the block, and by the time this call returns it must
  // repeat the last one. Without it a module handling the event would read a stale value at index
  // 16.
  fixture.instance.sendStatus(FIXTURE_SIGNAL, PIN_STATIC);
  const intptr_t now =
      host_test::askHost(fixture.instance, HOST_GET_SAMPLE_CLOCK);
  const intptr_t bufferClock = host_test::askHost(
      fixture.instance, HOST_GET_BUFFER_CLOCK, FIXTURE_SIGNAL);
  // The difference of the two clocks is the index a module uses for its sample of now. Here it is
  // 16, one past the block, where 0.25 * 15 = 3.75 must be found again.
  ASSERT_EQ(now - bufferClock, 16);
  EXPECT_EQ(signal[now - bufferClock], signal[15]);
}

}  // namespace
