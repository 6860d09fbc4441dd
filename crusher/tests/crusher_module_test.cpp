// The crusher module built into the test, for what the plug-in file cannot
// show: a class deriving from it, and the step conversion on its own.
#include "crusher_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "probe_module.h"

namespace crusher_test {
namespace {

using crusher::CrusherModule;
using ::testing::ElementsAre;

// Counts the spans that reach its override of process.
class CountingCrusher : public CrusherModule {
 public:
  using CrusherModule::CrusherModule;
  // The clock is read before the base call renders, so the third number of an expected Span is the
  // sample clock at which that span began.
  void process(int32_t start, int32_t count) noexcept override {
    spans.push_back({start, count, getSampleClock()});
    CrusherModule::process(start, count);
  }
  std::vector<Span> spans;
};

class CrusherOverrideTest : public ::testing::Test {
 protected:
  // The body runs after the members are initialised, so host and samples already exist here. The
  // block size is set before open; its 16 samples are the length of the sleep countdown the tests
  // below count on.
  CrusherOverrideTest() : module(new CountingCrusher(&FakeHost::callback)) {
    host.totalPinCount = crusher::kPinCount;
    dispatch(&module->descriptor, eventframe::MOD_SET_BLOCK_SIZE, 0, 16);
    dispatch(&module->descriptor, eventframe::MOD_OPEN);
    // The distance from signalIn picks the sample vector, so signalIn, bitsIn, downsampleIn and
    // output must stay adjacent and in this order: output is 3 away and gets samples[3].
    for (float** buffer : {&module->signalIn, &module->bitsIn,
                           &module->downsampleIn, &module->output}) {
      *buffer = samples[buffer - &module->signalIn].data();
    }
    // Bits 1.6 means 16 bits and passes values unquantised, and Downsample 0.1 means a hold of one
    // sample, so from position 1 on the output equals the input.
    std::fill(samples[1].begin(), samples[1].end(), 1.6f);
    std::fill(samples[2].begin(), samples[2].end(), 0.1f);
  }
  // The module is ended through MOD_CLOSE, not by delete, while the host and the buffers still
  // exist.
  ~CrusherOverrideTest() noexcept override {
    dispatch(&module->descriptor, eventframe::MOD_CLOSE);
  }

  FakeHost host;
  CountingCrusher* module;
  std::vector<float> samples[4] = {
      std::vector<float>(64), std::vector<float>(64), std::vector<float>(64),
      std::vector<float>(64)};
};

TEST_F(CrusherOverrideTest, ProcessFunctionReachesTheOverride) {
  samples[0][3] = 0.5f;
  processBlock(&module->descriptor, 0, 8);
  EXPECT_THAT(module->spans, ElementsAre(Span{0, 8, 0}));
  EXPECT_EQ(samples[3][3], 0.5f) << "the override called the crusher's own";
}

TEST_F(CrusherOverrideTest, SleepingVariantReachesTheOverrideToo) {
  // The event at 4 cuts the first block into two spans of 4. The second of them uses 4 of the 16
  // countdown samples and the next block uses up the rest, hence one sleep request.
  queueEvent(&module->descriptor, 4, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_STATIC, 0, crusher::kSignalPin);
  processBlock(&module->descriptor, 0, 8);
  processBlock(&module->descriptor, 8, 16);
  EXPECT_THAT(module->spans,
              ElementsAre(Span{0, 4, 0}, Span{4, 4, 4}, Span{8, 16, 8}));
  EXPECT_EQ(host.requestsOf(eventframe::HOST_SLEEP).size(), 1u);
}

// A countdown run far below zero while events kept the module awake stays
// at its lower limit instead of wrapping round, so the module still asks to
// sleep once the queue is empty.
TEST_F(CrusherOverrideTest, SleepCountdownSaturatesAtItsLowerLimit) {
  queueEvent(&module->descriptor, 0, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_STATIC, 0, crusher::kSignalPin);
  // A block of no samples handles the event at 0 without rendering. Were it handled in the next
  // block, it would set the countdown afresh and overwrite the value planted below.
  processBlock(&module->descriptor, 0, 0);
  module->sleepCountdown = std::numeric_limits<int32_t>::min() + 4;
  // Taking 16 from the lower limit plus 4 would pass the limit by 12.
  processBlock(&module->descriptor, 0, 16);
  EXPECT_EQ(module->sleepCountdown, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(host.requestsOf(eventframe::HOST_SLEEP).size(), 1u);
}

TEST_F(CrusherOverrideTest, UngivenBufferRendersNothing) {
  module->output = nullptr;
  processBlock(&module->descriptor, 0, 8);
  EXPECT_EQ(module->holdCounter, 0.0f);
  EXPECT_EQ(module->getSampleClock(), 8u);
}

struct StepCase {
  float scaled;
  int32_t steps;
  friend void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.scaled;
  }
};

class StepConversionTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepConversionTest, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(crusher::truncateToSteps(GetParam().scaled), GetParam().steps)
      << GetParam().scaled;
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Floats just below 2^31 lie 128 apart and those just below -2^31 lie 256 apart, so 2147483520 and
// -2147483904 are the direct neighbours of the limits.
INSTANTIATE_TEST_SUITE_P(
    Values, StepConversionTest,
    ::testing::Values(StepCase{0.0f, 0}, StepCase{-0.5f, 0},
                      StepCase{0.9999f, 0}, StepCase{1.5f, 1},
                      StepCase{-1.5f, -1}, StepCase{-2.9f, -2},
                      StepCase{2147483520.0f, 2147483520},  // below 2^31
                      StepCase{2147483648.0f, kMax}, StepCase{1e20f, kMax},
                      StepCase{-2147483648.0f, kMin},
                      StepCase{-2147483904.0f, kMin},
                      StepCase{std::numeric_limits<float>::infinity(), kMax},
                      StepCase{-std::numeric_limits<float>::infinity(), kMin},
                      StepCase{std::numeric_limits<float>::quiet_NaN(), 0},
                      StepCase{-std::numeric_limits<float>::quiet_NaN(), 0}));

}  // namespace
}  // namespace crusher_test
