// "Dorn-Granor" loaded from its plug-in file and driven through the host
// library, as the host application drives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_testing/plugin_paths.h"

namespace crusher_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These repeat the values of CrusherPin, whose header this file does not include; the two lists
// must agree.
constexpr int32_t kSignal = 0;
constexpr int32_t kBits = 1;
constexpr int32_t kDownsample = 2;
constexpr int32_t kOutput = 3;
constexpr int32_t kBufferLength = 256;
// The smallest Bits value that passes samples unquantised (16 bits).
constexpr float kFullBits = 1.6f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string pluginPath() {
  return host_testing::pluginPath(host_testing::kCrusherFile);
}

class CrusherPluginTest : public ::testing::Test {
 protected:
  CrusherPluginTest() : file(pluginPath()) {}

  // A new instance with block size `block`, opened, with constant control
  // inputs over the whole buffer.
  void openCrusher(float bits, float downsample, int32_t block = 64,
                   host::InstanceOptions options = {}) {
    options.bufferLength = kBufferLength;
    // A later call replaces the earlier instance, so results needed from that one must be copied
    // out before.
    crusher = std::make_unique<host::Instance>(file, options);
    crusher->setBlockSize(block);
    crusher->open();
    setControl(kBits, bits);
    setControl(kDownsample, downsample);
  }

  void setControl(int32_t pin, float value) {
    std::fill(crusher->buffer(pin), crusher->buffer(pin) + kBufferLength,
              value);
  }
  float* signal() { return crusher->buffer(kSignal); }
  float* output() { return crusher->buffer(kOutput); }
  std::vector<float> outputs(int32_t start, int32_t count) {
    return std::vector<float>(output() + start, output() + start + count);
  }
  size_t sleepRequests() const {
    size_t count = 0;
    for (const host::HostRequest& request : crusher->requests()) {
      count += request.opcode == eventframe::HOST_SLEEP ? 1 : 0;
    }
    return count;
  }

  // Declared before crusher, so the instance is destroyed first, while the file it came from still
  // exists.
  host::PluginFile file;
  std::unique_ptr<host::Instance> crusher;
};

// ---- The plug-in file, the module information and the pins.

TEST_F(CrusherPluginTest, IsAnEventQueuePluginNamedDornGranor) {
  EXPECT_EQ(file.edition(), host::Edition::EventModule);
  host::ModuleText text = host::describeModule(file);
  EXPECT_EQ(text.name, "Dorn-Granor");
  EXPECT_EQ(text.id, "Dorn-Granor");
  EXPECT_EQ(text.frameVersion, 1001);
  // A reverse search limited to position 0 can match only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(text.about.rfind("Granor v1.1\n", 0), 0u) << text.about;
  EXPECT_EQ(std::count(text.about.begin(), text.about.end(), '\n'), 2);
  EXPECT_NE(text.about.back(), '\n');
}

TEST_F(CrusherPluginTest, DescriptorCarriesTheModuleTag) {
  host::Instance instance(file);
  const auto* descriptor =
      static_cast<const eventframe::EventModuleDescriptor*>(
          instance.descriptor());
  EXPECT_EQ(descriptor->moduleTag, 0xA13C7510u);
  EXPECT_EQ(descriptor->version, 1);
  EXPECT_NE(descriptor->object, nullptr);
  EXPECT_EQ(instance.dispatch(eventframe::MOD_GET_FRAME_VERSION), 1001);
  EXPECT_EQ(instance.dispatch(12), 0);
}

TEST_F(CrusherPluginTest, FourAudioPinsWithTheirTexts) {
  host::Instance instance(file);
  const std::vector<host::PinDescription>& pins = instance.pins();
  // Stops the test on a wrong count, since the loop below uses the pin number to index expected,
  // which has four entries.
  ASSERT_EQ(pins.size(), 4u);
  struct Expected {
    const char* name;
    int32_t direction;
    const char* defaultText;
    const char* extraText;
  };
  const Expected expected[] = {
      {"Signal", PIN_INPUT, "0", nullptr},
      {"Bits", PIN_INPUT, "16", "16,1,16,1"},
      {"Downsample", PIN_INPUT, "1", "1,40,1,40"},
      {"Output", PIN_OUTPUT, nullptr, nullptr},
  };
  for (size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(pins[i].name, expected[i].name);
    EXPECT_EQ(pins[i].info.direction, expected[i].direction);
    EXPECT_EQ(pins[i].info.datatype, PIN_AUDIO);
    EXPECT_EQ(pins[i].info.flags, 0u);
    EXPECT_NE(pins[i].info.variable, nullptr);
    if (expected[i].defaultText == nullptr) {
      EXPECT_FALSE(pins[i].defaultText.has_value());
    } else {
      EXPECT_EQ(pins[i].defaultText, expected[i].defaultText);
    }
    if (expected[i].extraText == nullptr) {
      EXPECT_FALSE(pins[i].extraText.has_value());
    } else {
      EXPECT_EQ(pins[i].extraText, expected[i].extraText);
    }
  }
  PinInfo record{};
  for (int32_t index : {4, -1, 1000}) {
    EXPECT_EQ(instance.dispatch(eventframe::MOD_GET_PIN_PROPERTIES, index, 0,
                                &record),
              0)
        << index;
  }
}

TEST_F(CrusherPluginTest, OpenReportsTheOutputRunningAtTheHostsClock) {
  crusher = std::make_unique<host::Instance>(file);
  // The clock has to be set before open, which reports the Output at once; openCrusher would open
  // too early for this.
  crusher->setBufferClock(5000);
  crusher->open();
  ASSERT_EQ(crusher->statusReports().size(), 1u);
  EXPECT_EQ(crusher->statusReports()[0].pin, kOutput);
  EXPECT_EQ(crusher->statusReports()[0].status, PIN_RUNNING);
  EXPECT_EQ(crusher->statusReports()[0].time, 5000u);
}

TEST_F(CrusherPluginTest, FewerPinsThanDescribedDoNotBreakOpen) {
  // The Output is pin 3, so with 0, 2 or 3 pins it is missing and no status can be reported for
  // it, while audio must still reach its buffer.
  for (int32_t count : {0, 2, 3}) {
    SCOPED_TRACE(count);
    host::InstanceOptions options;
    options.totalPinCount = count;
    openCrusher(kFullBits, 0.1f, 64, options);
    EXPECT_THAT(crusher->statusReports(), IsEmpty())
        << "no Output pin to report";
    signal()[1] = 0.5f;
    crusher->process(0, 4);
    EXPECT_EQ(output()[1], 0.5f);
  }
}

// ---- The quantiser.

struct QuantiserCase {
  float bits;
  float input;
  float expected;
  friend void PrintTo(const QuantiserCase& c, std::ostream* out) {
    *out << "bits " << c.bits << ", input " << c.input;
  }
};

class QuantiserTest : public CrusherPluginTest,
                      public ::testing::WithParamInterface<QuantiserCase> {};

TEST_P(QuantiserTest, TakenValueLandsOnTheGrid) {
  const QuantiserCase& c = GetParam();
  openCrusher(c.bits, 0.1f);
  // With hold 1 the value at position 1 is the first one taken.
  signal()[1] = c.input;
  crusher->process(0, 2);
  EXPECT_EQ(output()[0], 0.0f);
  // A not-a-number expectation needs its own check, because such a value never compares equal, not
  // even to itself.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(output()[1])) << output()[1];
  } else {
    EXPECT_EQ(output()[1], c.expected)
        << "bits " << c.bits << ", input " << c.input;
  }
}

// A value x becomes levels * x - 0.5, truncated, times the step. With 128 levels 0.5 gives 63.5,
// so 63/128 = 0.4921875, while -0.5 gives -64.5, so -64/128 = -0.5: positive values already on the
// grid move down one step and negative ones stay. With 4 levels 0.4 gives 1.1, so one step of
// 0.25. With 16384 levels 0.123 gives about 2014.7, so 2014 steps.
INSTANTIATE_TEST_SUITE_P(
    Grids, QuantiserTest,
    ::testing::Values(
        // 8 bits: levels 128, step 1/128; truncation of 128 x - 0.5.
        QuantiserCase{0.8f, 0.5f, 0.4921875f},
        QuantiserCase{0.8f, -0.5f, -0.5f},
        QuantiserCase{0.8f, 0.3f, 0.2890625f},
        QuantiserCase{0.8f, -0.3f, -0.296875f}, QuantiserCase{0.8f, 0.0f, 0.0f},
        // 3 bits: levels 4.
        QuantiserCase{0.3f, 0.3f, 0.0f}, QuantiserCase{0.3f, 0.4f, 0.25f},
        QuantiserCase{0.3f, -0.3f, -0.25f}, QuantiserCase{0.3f, -0.1f, 0.0f},
        // 0 bits: levels 0.5, step 2; (-1, 3) is the zero step.
        QuantiserCase{0.0f, -0.999f, 0.0f}, QuantiserCase{0.0f, 2.999f, 0.0f},
        QuantiserCase{0.0f, 3.0f, 2.0f}, QuantiserCase{0.0f, -1.0f, -2.0f},
        // 15 bits: levels 16384.
        QuantiserCase{1.5f, 0.123f, 2014.0f / 16384.0f},
        // From 16 bits on values pass as they come.
        QuantiserCase{kFullBits, 0.123f, 0.123f},
        QuantiserCase{2.0f, -0.7f, -0.7f},
        QuantiserCase{kFullBits, 1e30f, 1e30f},
        QuantiserCase{kFullBits, -kInfinity, -kInfinity},
        // Beyond the 32-bit step count the steps saturate; not a number
        // counts as step 0.
        QuantiserCase{1.5f, 1e6f, 131072.0f},
        QuantiserCase{1.5f, -1e6f, -131072.0f},
        QuantiserCase{1.5f, kInfinity, 131072.0f},
        QuantiserCase{1.5f, -kInfinity, -131072.0f},
        QuantiserCase{1.5f, kNaN, 0.0f}, QuantiserCase{kFullBits, kNaN, kNaN},
        // At the 32-bit limits: 16384 x 131072 - 0.5 rounds to 2^31, which
        // saturates; -2^31 converts as it is; just below 2^31 converts.
        QuantiserCase{1.5f, 131072.0f, 131072.0f},
        QuantiserCase{1.5f, -131072.0f, -131072.0f},
        QuantiserCase{1.5f, 131071.9921875f, 131071.9921875f},
        QuantiserCase{1.5f, -131071.9921875f, -131071.9921875f}));

// The grid is worked out from each call's first Bits sample; a call whose
// Bits sample is the last one's keeps the grid, any other (not a number
// included) gets its own.
TEST_F(CrusherPluginTest, EachCallsGridFollowsItsFirstBitsSample) {
  openCrusher(0.8f, 0.1f);
  std::fill(signal(), signal() + kBufferLength, 0.4f);
  // The order of the rows matters: the second 0.8 can reuse its grid, the 0.8 after 0.3 needs it
  // worked out again, a second not-a-number does not compare equal to the first, and -0.0 does
  // compare equal to 0.0. The input 0.4 gives 50.7 with 128 levels, so 50/128 = 0.390625; 1.1 with
  // 4 levels, so 0.25; and -0.3 with half a level, so 0.
  const struct {
    float bits;
    float expected;  // 0.4 taken on the call's grid
  } calls[] = {{0.8f, 0.390625f}, {0.8f, 0.390625f}, {0.3f, 0.25f},
               {0.8f, 0.390625f}, {kNaN, kNaN},      {kNaN, kNaN},
               {0.3f, 0.25f},     {0.0f, 0.0f},      {-0.0f, 0.0f},
               {kFullBits, 0.4f}, {0.8f, 0.390625f}};
  crusher->process(0, 1);  // the first sample after open holds 0
  int32_t position = 1;
  for (const auto& call : calls) {
    SCOPED_TRACE(testing::Message()
                 << "Bits " << call.bits << " at " << position);
    crusher->buffer(kBits)[position] = call.bits;
    crusher->process(position, 1);
    const float out = output()[position];
    if (std::isnan(call.expected)) {
      EXPECT_TRUE(std::isnan(out)) << out;
    } else {
      EXPECT_EQ(out, call.expected);
    }
    ++position;
  }
}

TEST_F(CrusherPluginTest, HugeSignalsStayOnTheFinestGrid) {
  // The finest grid that still quantises: just below 16 bits.
  openCrusher(std::nextafter(kFullBits, 0.0f), 0.1f);
  const float inputs[] = {1e6f,      -1e6f,      3e38f, -3e38f,
                          kInfinity, -kInfinity, kNaN};
  // The inputs start at position 1, as position 0 is not taken; the process call is one sample
  // longer for the same reason.
  for (size_t i = 0; i < std::size(inputs); ++i) {
    signal()[i + 1] = inputs[i];
  }
  crusher->process(0, static_cast<int32_t>(std::size(inputs)) + 1);
  for (size_t i = 0; i < std::size(inputs); ++i) {
    const float out = output()[i + 1];
    SCOPED_TRACE(inputs[i]);
    EXPECT_TRUE(std::isfinite(out)) << out;
    // A not-a-number input converts to 0 steps, so the output is exactly 0 and there is no size or
    // sign to compare.
    if (std::isnan(inputs[i])) {
      EXPECT_EQ(out, 0.0f);
    } else {
      // 2^31 steps of about 1/32768: about 65536, with the input's sign.
      EXPECT_NEAR(std::fabs(out), 65536.0f, 2.0f);
      EXPECT_EQ(std::signbit(out), std::signbit(inputs[i]));
    }
  }
}

// ---- Sample and hold.

struct HoldCase {
  const char* name;
  float downsample;
  std::vector<int32_t> takenAt;  // positions in the first 12 samples
  friend void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }
};

class HoldTest : public CrusherPluginTest,
                 public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, ValuesAreTakenAtTheHoldsPositions) {
  const HoldCase& c = GetParam();
  openCrusher(kFullBits, c.downsample);
  for (int32_t i = 0; i < 12; ++i) {
    // The values all differ and none is 0, so the output shows which position was taken and cannot
    // be confused with the initial 0.
    signal()[i] = 0.01f * static_cast<float>(i + 1);
  }
  crusher->process(0, 12);
  std::vector<float> expected(12, 0.0f);
  float held = 0.0f;
  size_t next = 0;
  for (int32_t i = 0; i < 12; ++i) {
    // The list is walked once, so its positions have to be in ascending order; one out of order
    // would never be matched and would block those after it.
    if (next < c.takenAt.size() && c.takenAt[next] == i) {
      held = signal()[i];
      ++next;
    }
    expected[static_cast<size_t>(i)] = held;
  }
  EXPECT_EQ(outputs(0, 12), expected);
}

const std::vector<int32_t> kEverySampleButTheFirst = {1, 2, 3, 4,  5, 6,
                                                      7, 8, 9, 10, 11};

// At each position the count of samples since the last take is compared with the hold, and a take
// carries the excess on. With hold 1.5 the count is 2 at position 2, which takes and leaves 0.5;
// it is 1.5 at position 3, which takes and leaves 0; it is 1 at position 4, too few, and 2 at
// position 5. A zero, negative or not-a-number hold acts as 1, and an infinite one never ends, so
// the output stays 0.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HoldTest,
    ::testing::Values(HoldCase{"One", 0.1f, kEverySampleButTheFirst},
                      HoldCase{"Four", 0.4f, {4, 8}},
                      HoldCase{"OneAndAHalf", 0.15f, {2, 3, 5, 6, 8, 9, 11}},
                      HoldCase{"Zero", 0.0f, kEverySampleButTheFirst},
                      HoldCase{"Negative", -0.5f, kEverySampleButTheFirst},
                      HoldCase{"NotANumber", kNaN, kEverySampleButTheFirst},
                      HoldCase{"Endless", kInfinity, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrusherPluginTest, HoldCarriesOverFromOneCallToTheNext) {
  openCrusher(kFullBits, 0.4f);
  for (int32_t i = 0; i < 16; ++i) {
    signal()[i] = static_cast<float>(i);
  }
  crusher->process(0, 6);
  // The first call ends two samples into the hold begun at 4, so this one has to take at 8; a
  // counter restarted at 6 would take at 10.
  crusher->process(6, 10);
  EXPECT_THAT(outputs(0, 16),
              ElementsAre(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12));
}

// ---- Controls read once per process call.

TEST_F(CrusherPluginTest, BitsAndDownsampleAreReadAtTheCallsFirstSample) {
  openCrusher(0.3f, 0.4f);
  crusher->buffer(kBits)[0] = kFullBits;     // the rest of the block: 2 bits
  crusher->buffer(kDownsample)[0] = 0.1f;    // the rest: hold 4
  std::fill(signal(), signal() + 32, 0.3f);  // 0.0 on a 2-bit grid
  crusher->process(0, 16);
  std::vector<float> expected(16, 0.3f);
  expected[0] = 0.0f;
  EXPECT_EQ(outputs(0, 16), expected);

  // The next call reads its own first sample: 2 bits, hold 4.
  crusher->process(16, 8);
  // The last take was at 15, so hold 4 takes next at 19. Bits 0.3 gives 4 levels, and 4 x 0.3 -
  // 0.5 = 0.7 truncates to 0.
  EXPECT_THAT(outputs(16, 8), ElementsAre(0.3f, 0.3f, 0.3f, 0, 0, 0, 0, 0))
      << "taken at 19 and quantised; the value held before stays as it was";
}

TEST_F(CrusherPluginTest, ControlEventSplitsTheBlockAtItsSample) {
  openCrusher(kFullBits, 0.1f);
  std::fill(signal(), signal() + 64, 0.3f);
  // The changed Bits samples take effect only because the event at 16 starts a new process call
  // there; a single call would keep the 1.6 read at position 0.
  std::fill(crusher->buffer(kBits) + 16, crusher->buffer(kBits) + 64, 0.3f);
  crusher->sendStatus(kSignal, PIN_RUNNING, 0);
  crusher->sendStatus(kBits, PIN_STATIC, 16);
  // The events are still queued here, so this drops the report made by open and leaves the two
  // from the block: one for the Signal event at 0, one for the Bits event at 16.
  crusher->clearRecord();
  crusher->process(0, 64);
  std::vector<float> expected(64, 0.0f);
  std::fill(expected.begin() + 1, expected.begin() + 16, 0.3f);
  EXPECT_EQ(outputs(0, 64), expected) << "from sample 16 on: 2 bits";
  ASSERT_EQ(crusher->statusReports().size(), 2u);
  EXPECT_EQ(crusher->statusReports()[1].time, 16u);
  EXPECT_EQ(crusher->statusReports()[1].status, PIN_RUNNING)
      << "the Output follows the Signal, not the Bits";
}

TEST_F(CrusherPluginTest, EmptyCallWritesNothingAndChangesNothing) {
  openCrusher(0.8f, 0.15f);
  for (int32_t i = 0; i < 16; ++i) {
    signal()[i] = 0.05f * static_cast<float>(i);
  }
  crusher->process(0, 5);
  std::fill(output() + 5, output() + 16, 7.0f);
  crusher->processAlways(5, 0);
  EXPECT_EQ(output()[5], 7.0f);
  crusher->process(5, 11);
  // Copied now, because openCrusher below replaces the instance. The second run makes the same
  // calls without the empty one, so a change that one made to the hold counter or the held value
  // would show as a difference.
  std::vector<float> withEmptyCall = outputs(0, 16);

  openCrusher(0.8f, 0.15f);
  for (int32_t i = 0; i < 16; ++i) {
    signal()[i] = 0.05f * static_cast<float>(i);
  }
  crusher->process(0, 5);
  crusher->process(5, 11);
  EXPECT_EQ(withEmptyCall, outputs(0, 16));
}

// ---- Following the Signal status, and sleep.

TEST_F(CrusherPluginTest, StaticSignalSleepsAfterOneBlockUnlessEventsWait) {
  openCrusher(kFullBits, 0.1f, 64);
  crusher->sendStatus(kSignal, PIN_RUNNING, 0);
  crusher->process(0, 64);
  crusher->advance(64);
  crusher->clearRecord();

  // Event times are on the host's clock, buffer positions are not: positions 0 to 63 now stand for
  // 64 to 127, so 80 is position 16. From there 48 of the 64 countdown samples are used, leaving
  // 16.
  crusher->sendStatus(kSignal, PIN_STATIC, 80);
  crusher->process(0, 64);  // 64..127: 48 samples of countdown used
  ASSERT_EQ(crusher->statusReports().size(), 1u);
  EXPECT_EQ(crusher->statusReports()[0].status, PIN_STATIC);
  EXPECT_EQ(crusher->statusReports()[0].time, 80u);
  EXPECT_EQ(sleepRequests(), 0u);
  crusher->advance(64);

  // The countdown runs out in this block, but an event is still queued.
  crusher->sendStatus(kBits, PIN_STOPPED, 1000);
  // These two blocks bring the clock to 256, so the event at 1000 stays queued and holds off sleep
  // although the countdown has run out.
  crusher->processAlways(0, 64);
  crusher->advance(64);
  crusher->processAlways(0, 64);
  crusher->advance(64);
  EXPECT_EQ(sleepRequests(), 0u);
  EXPECT_FALSE(crusher->sleeping());

  // The Signal runs again: rendering from the event's sample on.
  signal()[40] = 0.25f;
  // The clock stands at 256, so this event falls at position 40, the sample set above.
  crusher->sendStatus(kSignal, PIN_RUNNING, 256 + 40);
  crusher->processAlways(0, 64);
  EXPECT_EQ(output()[40], 0.25f);
  EXPECT_EQ(crusher->outputStatus(kOutput), PIN_RUNNING);
  EXPECT_EQ(crusher->statusReports().back().time, 296u);
  EXPECT_EQ(sleepRequests(), 0u);
}

TEST_F(CrusherPluginTest, CountdownRunOutAsksToSleepOnEveryCall) {
  openCrusher(kFullBits, 0.1f, 64);
  crusher->sendStatus(kSignal, PIN_STOPPED, 0);
  // This uses half of the 64-sample countdown; the next 32 samples bring it to 0, which is enough
  // to ask for sleep.
  crusher->processAlways(0, 32);
  EXPECT_EQ(sleepRequests(), 0u);
  crusher->processAlways(32, 32);
  EXPECT_EQ(sleepRequests(), 1u);
  EXPECT_TRUE(crusher->sleeping());
  crusher->advance(64);
  // Nothing is queued and the countdown is spent, so even a short call asks again.
  crusher->processAlways(0, 16);
  EXPECT_EQ(sleepRequests(), 2u);
  EXPECT_EQ(crusher->outputStatus(kOutput), PIN_STOPPED);
}

TEST_F(CrusherPluginTest, EventOnAControlAfterAStaticSignalReportsStopped) {
  openCrusher(kFullBits, 0.1f, 64);
  crusher->sendStatus(kSignal, PIN_STATIC, 0);
  crusher->sendStatus(kDownsample, PIN_RUNNING, 10);
  crusher->processAlways(0, 64);
  // The first report is the one made by open. The Static event is reported as it is, at 0; the
  // later event on a control finds a Signal that is not running and reports Stopped, where with a
  // running Signal it would report Running.
  ASSERT_EQ(crusher->statusReports().size(), 3u);
  EXPECT_EQ(crusher->statusReports()[1].status, PIN_STATIC);
  EXPECT_EQ(crusher->statusReports()[2].status, PIN_STOPPED);
  EXPECT_EQ(crusher->statusReports()[2].time, 10u);
}

// ---- Events the frame refuses, through the plug-in.

TEST_F(CrusherPluginTest, HostSentDeferredCallAndStrayPinsAreHarmless) {
  openCrusher(kFullBits, 0.1f);
  HostEvent call{};
  call.type = eventframe::EVENT_DEFERRED_CALL;
  // No record of a queued call exists at this number, so following it would read stray memory; the
  // empty queue below shows that the event was dropped on arrival.
  call.target = static_cast<uintptr_t>(0xdeadbee0u);
  crusher->deliver(call);
  EXPECT_EQ(crusher->dispatch(eventframe::MOD_IS_QUEUE_EMPTY), 1);
  HostEvent stray{};
  stray.type = eventframe::EVENT_PIN_STATUS;
  stray.value = PIN_RUNNING;
  // Pins run from 0 to 3, so 9 names none; the event must lead to no status report and leave
  // rendering as it was.
  stray.target = 9;
  crusher->deliver(stray);
  crusher->clearRecord();
  signal()[1] = 0.5f;
  crusher->process(0, 4);
  EXPECT_THAT(crusher->statusReports(), IsEmpty());
  EXPECT_EQ(output()[1], 0.5f);
}

}  // namespace
}  // namespace crusher_test
