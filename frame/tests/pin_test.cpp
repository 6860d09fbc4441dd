// Pins at work: status changes delivered by the host, the requests a module
// makes through a pin, and pins the instance does not have.
#include "frame/pin.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "frame/module_base.h"
#include "frame_fixture.h"

namespace frame_test {
namespace {

using StatusEventRefusals = FrameTest;

using ::testing::ElementsAre;

// Five pins: 0 Signal in (audio, module field), 1 Level in (audio, frame
// storage), 2 Mode (enum), 3 MIDI in, 4 MIDI out.
class PinFixture : public FrameTest {
 protected:
  // Descriptions and buffers are in place before openWith, because opening binds the pins from
  // them. The address of signalIn can be handed out here since the member is already initialised
  // when the body runs.
  PinFixture() {
    module->descriptions = {describePin(PIN_AUDIO, &signalIn),
                            describePin(PIN_AUDIO), describePin(PIN_ENUM),
                            describePin(PIN_MIDI), describePin(PIN_MIDI)};
    host.makeBuffers(5, 1024);
    // The test plays the host's part for pin 0: the field the pin describes has to hold the
    // buffer's address before a value can be read through it.
    signalIn = host.bufferOf(0);
    openWith(5);
    // Opening makes requests of its own; dropping them lets the tests count from zero.
    host.requests.clear();
  }

  float* signalIn = nullptr;
};

// ---- Status changes ------------------------------------------------------

using PinStatusChange = PinFixture;

TEST_F(PinStatusChange, StaticIsSeenDuringTheChangeAndStoppedAfter) {
  // A static status lasts only for the change itself: the module's record shows PIN_STATIC, while
  // the pin reads stopped once delivery has returned.
  deliverStatus(1, PIN_STATIC);
  ASSERT_EQ(module->statusSeen.size(), 1u);
  EXPECT_EQ(module->statusSeen[0].index, 1);
  EXPECT_EQ(module->statusSeen[0].status, PIN_STATIC);
  EXPECT_EQ(module->pin(1).status, PIN_STOPPED);
}

TEST_F(PinStatusChange, RunningAndStoppedStayAsDelivered) {
  deliverStatus(0, PIN_RUNNING);
  EXPECT_EQ(module->pin(0).status, PIN_RUNNING);
  deliverStatus(2, PIN_RUNNING);
  // The second change to pin 2 must not disturb pin 0, which still runs. Together that makes three
  // recorded changes.
  deliverStatus(2, PIN_STOPPED);
  EXPECT_EQ(module->pin(2).status, PIN_STOPPED);
  EXPECT_EQ(module->pin(0).status, PIN_RUNNING);
  EXPECT_EQ(module->statusSeen.size(), 3u);
  EXPECT_TRUE(host.requests.empty()) << "the frame asks nothing itself";
}

TEST_F(PinStatusChange, TheModuleReadsTheNewValueWhileHandlingIt) {
  // The host writes the value, then announces it; valueNow during the
  // change reads the sample at the host's clock.
  host.sampleClock = 2000;
  // The buffer began at 1990 and the clock stands at 2000, so the current sample is 2000 - 1990 =
  // 10.
  host.bufferClock = 1990;
  signalIn[10] = 0.625f;
  // No sample is set to -1, so this value would remain if the handler never ran.
  float seen = -1.0f;
  module->whenStatusChanged = [&seen](UnitModule&, frame::Pin& pin) {
    seen = pin.valueNow();
  };
  deliverStatus(0, PIN_STATIC);
  EXPECT_EQ(seen, 0.625f);
}

TEST_F(PinStatusChange, EventsForIndicesTheInstanceLacksAreIgnored) {
  // 5 is the first index past the end. With 64-bit targets, 0xffffffff and 0x80000000 are large
  // positive numbers that would turn into -1 and INT_MIN if cut to 32 bits before the range check.
  for (uintptr_t target :
       {uintptr_t{5}, uintptr_t{6}, static_cast<uintptr_t>(intptr_t{-1}),
        uintptr_t{0xffffffffu}, uintptr_t{0x80000000u},
        static_cast<uintptr_t>(intptr_t{INT_MIN})}) {
    SCOPED_TRACE(target);
    deliverStatus(target, PIN_RUNNING);
  }
  EXPECT_TRUE(module->statusSeen.empty());
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(module->pin(i).status, PIN_STOPPED);
}

TEST_F(StatusEventRefusals, BeforeOpen) {
  // The pin is described, but without an open nothing has bound it, so the event finds no pin.
  module->descriptions = {describePin(PIN_INT)};
  deliverStatus(0, PIN_RUNNING);
  EXPECT_TRUE(module->statusSeen.empty());
}

TEST_F(StatusEventRefusals, ForUnboundPins) {
  module->descriptions = {describePin(PIN_INT)};
  openWith(3);  // pins 1 and 2 are not described and stay unbound
  deliverStatus(1, PIN_RUNNING);
  deliverStatus(2, PIN_STATIC);
  EXPECT_TRUE(module->statusSeen.empty());
  EXPECT_EQ(module->pin(1).status, PIN_STOPPED);
  // The described pin does get its event, which shows that the silence before came from the pins
  // being unbound and not from the delivery.
  deliverStatus(0, PIN_RUNNING);
  EXPECT_EQ(module->statusSeen.size(), 1u);
}

// ---- Requests through a pin ----------------------------------------------

using PinRequests = PinFixture;

TEST_F(PinRequests, SetStatusReportsIndexStatusAndTime) {
  module->pin(4).setStatus(1000, PIN_RUNNING);
  ASSERT_EQ(host.requests.size(), 1u);
  // The call takes the time first, but the request carries index, status, time in that order; the
  // 2 is the value of PIN_RUNNING.
  EXPECT_EQ(host.requests[0],
            (Request{&module->descriptor, HOST_SET_PIN_STATUS, 4, 2, 1000, 0}));
}

TEST_F(PinRequests, SendMidiReportsIndexMessageAndTime) {
  module->pin(4).sendMidi(500, 0x3c90);
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0],
            (Request{&module->descriptor, HOST_SEND_MIDI, 4, 0x3c90, 500, 0}));
  // The status byte sits lowest and the data bytes follow upwards: 60 is 0x3c and 100 is 0x64,
  // giving 0x643c90.
  EXPECT_EQ(MIDI_PACK(0x90, 60, 100), 0x643c90);
}

TEST_F(PinRequests, TimesKeepAll32BitsOnTheWay) {
  module->pin(4).setStatus(0xfffffff0u, PIN_STATIC);
  module->pin(4).sendMidi(0x80000000u, 0x643c90);
  ASSERT_EQ(host.requests.size(), 2u);
  // Both times have the top bit set. Casting back to 32 bits compares just the bits that matter,
  // however the wider request field was extended.
  EXPECT_EQ(static_cast<uint32_t>(host.requests[0].c), 0xfffffff0u);
  EXPECT_EQ(static_cast<uint32_t>(host.requests[1].c), 0x80000000u);
}

TEST_F(PinRequests, ValueNowReadsTheSampleAtTheSampleClock) {
  host.sampleClock = 1000;
  // 1000 - 744 = 256 is the offset into both buffers. The fixture's buffers hold 1000 more per
  // pin, hence 256 for pin 0 and 1256 for pin 1.
  host.bufferClock = 744;
  // Pin 0 holds the buffer in a module field, pin 1 in frame storage.
  EXPECT_EQ(module->pin(0).valueNow(), 256.0f);
  EXPECT_EQ(module->pin(1).valueNow(), 1256.0f);
  EXPECT_THAT(host.opcodes(),
              ElementsAre(HOST_GET_BUFFER_CLOCK, HOST_GET_SAMPLE_CLOCK,
                          HOST_GET_BUFFER_CLOCK, HOST_GET_SAMPLE_CLOCK));
  // The buffer clock is asked for per pin, so its request carries the pin's index.
  EXPECT_EQ(host.requests[0].a, 0);
  EXPECT_EQ(host.requests[2].a, 1);
}

TEST_F(PinRequests, ValueNowAcrossTheClockWrap) {
  host.bufferClock = 0xffffff00u;
  host.sampleClock = 0x10u;  // 0x110 samples after the buffer's start
  // The offset is an unsigned 32-bit difference: 0x10 - 0xffffff00 wraps to 0x110, which is 272. A
  // signed or wider subtraction would land far outside the buffer.
  EXPECT_EQ(module->pin(0).valueNow(), 272.0f);
}

TEST_F(PinRequests, ValueNowOfAPinWithoutABufferIsZeroUnasked) {
  EXPECT_EQ(module->pin(2).valueNow(), 0.0f);  // enum: its value, no buffer
  EXPECT_EQ(module->pin(3).valueNow(), 0.0f);  // MIDI: no variable
  signalIn = nullptr;  // the host never wrote an address
  EXPECT_EQ(module->pin(0).valueNow(), 0.0f);
  // None of the three reads may ask for a clock: the missing buffer has to be noticed first.
  EXPECT_TRUE(host.requests.empty());
}

// ---- Unbound pins --------------------------------------------------------

struct UnboundCase {
  const char* name;
  int describedPins;
  // A negative count means that the instance is not opened at all.
  intptr_t hostCount;
  int32_t index;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const UnboundCase& c, std::ostream* out) { *out << c.name; }

class UnboundPin : public FrameTest,
                   public ::testing::WithParamInterface<UnboundCase> {};

TEST_P(UnboundPin, ReadsStoppedAndMakesNoRequest) {
  const UnboundCase& c = GetParam();
  for (int i = 0; i < c.describedPins; ++i) {
    module->descriptions.push_back(describePin(PIN_AUDIO));
  }
  host.makeBuffers(8, 16);
  if (c.hostCount >= 0) openWith(c.hostCount);
  host.requests.clear();

  // pin() returns a usable reference for any index, even INT_MIN, so a module may call through it
  // without checking first.
  frame::Pin& pin = module->pin(c.index);
  EXPECT_FALSE(pin.isBound());
  EXPECT_EQ(pin.status, PIN_STOPPED);
  pin.setStatus(10, PIN_RUNNING);
  pin.sendMidi(10, 0x643c90);
  EXPECT_EQ(pin.valueNow(), 0.0f);
  // Calling the pin directly goes around the event's index check, so the unbound pin itself has to
  // ignore the change.
  pin.statusChanged(PIN_RUNNING);
  EXPECT_EQ(pin.status, PIN_STOPPED);
  EXPECT_TRUE(host.requests.empty());
  EXPECT_TRUE(module->statusSeen.empty());
}

// A pin is bound only if the host counts it and a description covers it. HostCountBelowDescribed
// asks for pin 2 when the host counts two; UndescribedInsideTheArray asks for pin 2 of four when
// only pin 0 is described.
INSTANTIATE_TEST_SUITE_P(
    Ways, UnboundPin,
    ::testing::Values(UnboundCase{"BeforeOpen", 3, -1, 0},
                      UnboundCase{"HostCountZero", 3, 0, 0},
                      UnboundCase{"HostCountBelowDescribed", 3, 2, 2},
                      UnboundCase{"BeyondTheHostCount", 3, 3, 3},
                      UnboundCase{"NegativeIndex", 3, 3, -1},
                      UnboundCase{"MostNegativeIndex", 3, 3, INT_MIN},
                      UnboundCase{"UndescribedInsideTheArray", 1, 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace frame_test
