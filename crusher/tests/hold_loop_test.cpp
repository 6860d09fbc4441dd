// The crusher's process against the plain per-sample float loop, bit for
// bit: every output sample of every call (and nothing written outside the
// call's span), the hold counter and the held value each call leaves. The
// module counts whole-number holds and counters in integer units and takes
// several samples at once; whatever path a call takes, the result must be
// the plain loop's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crusher_module.h"
#include "exactmath/exact_math.h"

namespace crusher_test {
namespace {

using crusher::CrusherModule;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int32_t kBlock = 256;

uint32_t bitsOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatOf(uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The crusher's arithmetic one float step at a time, with nothing else: the
// grid and the hold from the call's controls, then at every sample the
// comparison, the take, the quantiser and the counter's addition.
struct PlainCrusher {
  float holdCounter = 0.0f;
  float heldValue = 0.0f;

  void process(const float* in, float bits, float downsample, float* out,
               int32_t count) {
    if (count <= 0) {
      return;
    }
    const float levels = exactmath::powerOfTwo(10.0f * bits - 1.0f);
    const float step = 1.0f / levels;
    const bool quantise = !(bits >= 1.6f);
    float hold = downsample * 10.0f;
    if (!(hold >= 1.0f)) {
      hold = 1.0f;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (holdCounter >= hold) {
        heldValue = in[i];
        holdCounter -= hold;
        if (quantise) {
          heldValue = static_cast<float>(
                          crusher::truncateToSteps(levels * heldValue - 0.5f)) *
                      step;
        }
      }
      holdCounter += 1.0f;
      out[i] = heldValue;
    }
  }
};

// Where the signal and the output lie in one stretch of memory: apart, the
// same buffer, or overlapping by a sample either way.
struct Layout {
  const char* name;
  int32_t signalOffset;
  int32_t outputOffset;
};
constexpr Layout kApart{"apart", 0, kBlock + 8};
constexpr Layout kLayouts[] = {kApart,
                               {"in place", 0, 0},
                               {"output ahead", 0, 1},
                               {"output behind", 1, 0}};
constexpr int32_t kArenaLength = 2 * kBlock + 16;

// Values that the quantiser or the copy could get wrong: not-a-number
// patterns (a signalling one included), infinities, signed zeros, a
// subnormal, and values that land on or beyond the 32-bit step limits.
const float kSpecialSamples[] = {kNaN,
                                 -kNaN,
                                 floatOf(0x7F800001u),
                                 floatOf(0x7FC12345u),
                                 kInfinity,
                                 -kInfinity,
                                 0.0f,
                                 -0.0f,
                                 1e30f,
                                 -1e30f,
                                 16777216.0f,
                                 -16777216.0f,
                                 16777215.0f,
                                 3.4e38f,
                                 1e-40f,
                                 0.5f,
                                 -0.5f,
                                 0.01171875f};

float signalSample(std::mt19937& random) {
  const uint32_t r = random();
  switch (r % 16) {
    case 0:
      return kSpecialSamples[(r >> 4) % std::size(kSpecialSamples)];
    case 1:
      return floatOf(random());  // any bit pattern at all
    default:
      // In [-2, 2), on a fine grid.
      return static_cast<float>(static_cast<int32_t>(random())) * 0x1p-30f;
  }
}

// Span lengths from 0 to the block size, mostly short ones.
std::vector<int32_t> mixedSpans() {
  std::mt19937 random(1234);
  std::vector<int32_t> spans;
  for (int k = 0; k < 97; ++k) {
    const uint32_t r = random();
    spans.push_back(static_cast<int32_t>(r % 5 == 0 ? (r >> 3) % (kBlock + 1)
                                                    : (r >> 3) % 18));
  }
  return spans;
}

// A run of calls: the controls of call k are downsamples[k % size] and
// bits[k % size]; its span length is spans[k % size], the spans following
// each other through the block and starting again at 0 where the next one
// would not fit.
struct Calls {
  std::vector<float> downsamples;
  std::vector<float> bits;
  float counter;
  std::vector<int32_t> spans;
  Layout layout = kApart;
  float held = 0.625f;
  int32_t samples = 1500;
};

std::string describe(const Calls& run) {
  std::ostringstream text;
  text << run.layout.name << ", counter " << run.counter << ", downsample";
  for (float d : run.downsamples) {
    text << ' ' << d;
  }
  text << ", bits";
  for (float b : run.bits) {
    text << ' ' << b;
  }
  text << ", spans " << run.spans.front()
       << (run.spans.size() > 1 ? " and others" : "");
  return text.str();
}

// The first difference between the module and the plain loop over the run,
// or "" when there is none.
std::string firstDifference(const Calls& run) {
  CrusherModule module(nullptr);
  PlainCrusher plain;
  module.holdCounter = plain.holdCounter = run.counter;
  module.heldValue = plain.heldValue = run.held;
  std::vector<float> moduleArena(kArenaLength, floatOf(0x7FBADBADu));
  std::vector<float> plainArena = moduleArena;
  std::vector<float> bits(kBlock), downsample(kBlock);
  module.signalIn = moduleArena.data() + run.layout.signalOffset;
  module.output = moduleArena.data() + run.layout.outputOffset;
  module.bitsIn = bits.data();
  module.downsampleIn = downsample.data();
  float* plainSignal = plainArena.data() + run.layout.signalOffset;
  float* plainOutput = plainArena.data() + run.layout.outputOffset;

  std::mt19937 random(99);
  int32_t start = kBlock;
  int32_t done = 0;
  for (size_t k = 0; done < run.samples; ++k) {
    const int32_t count = run.spans[k % run.spans.size()];
    if (start + count > kBlock) {
      start = 0;
      for (int32_t i = 0; i < kBlock; ++i) {
        plainSignal[i] = module.signalIn[i] = signalSample(random);
      }
    }
    const float callBits = run.bits[k % run.bits.size()];
    const float callDownsample = run.downsamples[k % run.downsamples.size()];
    bits[static_cast<size_t>(start)] = callBits;
    downsample[static_cast<size_t>(start)] = callDownsample;
    module.process(start, count);
    plain.process(plainSignal + start, callBits, callDownsample,
                  plainOutput + start, count);

    std::ostringstream where;
    where << "call " << k << " (start " << start << ", count " << count
          << ", bits " << callBits << ", downsample " << callDownsample
          << "): ";
    // The span and a few samples either side of it.
    const int32_t from = run.layout.outputOffset + start - 4;
    const int32_t to = run.layout.outputOffset + start + count + 4;
    for (int32_t i = from < 0 ? 0 : from; i < to && i < kArenaLength; ++i) {
      const auto at = static_cast<size_t>(i);
      if (bitsOf(moduleArena[at]) != bitsOf(plainArena[at])) {
        std::ostringstream text;
        text << where.str() << "output sample "
             << i - run.layout.outputOffset - start << " of the span is "
             << moduleArena[at] << " (0x" << std::hex << bitsOf(moduleArena[at])
             << "), not " << std::dec << plainArena[at] << " (0x" << std::hex
             << bitsOf(plainArena[at]) << ")";
        return text.str();
      }
    }
    if (bitsOf(module.holdCounter) != bitsOf(plain.holdCounter)) {
      return where.str() + "hold counter " +
             std::to_string(module.holdCounter) + ", not " +
             std::to_string(plain.holdCounter);
    }
    if (bitsOf(module.heldValue) != bitsOf(plain.heldValue)) {
      return where.str() + "held value " + std::to_string(module.heldValue) +
             ", not " + std::to_string(plain.heldValue);
    }
    start += count;
    done += count > 0 ? count : 1;
  }
  return "";
}

// ---- One hold at a time --------------------------------------------------

struct HoldCase {
  const char* name;
  float downsample;  // the hold is ten times this, rounded to a float
  friend void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }
};

// Bits: a coarse and a fine grid, the first unquantised value and one
// beyond, levels below 1, a grid of not-a-number levels, and one fine
// enough for large samples to reach the step limits.
const float kBitsValues[] = {0.8f, 1.6f, 3.3f, 0.0f, -0.5f, kNaN, 1.55f};

// Counters: whole and fractional, above the hold, at and near 2^24 (where
// adding 1 stops changing the float), and values no hold counts exactly.
const float kCounters[] = {0.0f,       -0.0f,       1.0f,        0.5f,    1.5f,
                           2.0f,       3.0f,        39.0f,       100.25f, 0.3f,
                           8388608.0f, 16777215.0f, 16777216.0f, 1e-30f,  kNaN,
                           kInfinity,  -1.0f,       1e30f};

class HoldLoopTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldLoopTest, EveryCounterAndGridMatchesThePlainLoop) {
  for (float bits : kBitsValues) {
    for (float counter : kCounters) {
      const Calls run{{GetParam().downsample}, {bits}, counter, mixedSpans()};
      ASSERT_EQ(firstDifference(run), "") << describe(run);
    }
  }
}

TEST_P(HoldLoopTest, EverySpanLengthMatchesThePlainLoop) {
  for (int32_t span : {1, 2, 3, 4, 5, 7, 8, 12, 13, 16, 64, 255, 256}) {
    for (float bits : {0.8f, 1.6f}) {
      for (float counter : {0.0f, 0.5f, 39.0f, 16777216.0f}) {
        const Calls run{{GetParam().downsample}, {bits}, counter, {span}};
        ASSERT_EQ(firstDifference(run), "") << describe(run);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HoldLoopTest,
    ::testing::Values(
        HoldCase{"hold_1", 0.1f}, HoldCase{"hold_2", 0.2f},
        HoldCase{"hold_3", 0.3f}, HoldCase{"hold_4", 0.4f},
        HoldCase{"hold_5", 0.5f}, HoldCase{"hold_8", 0.8f},
        HoldCase{"hold_40", 4.0f}, HoldCase{"hold_10000", 1000.0f},
        HoldCase{"hold_2_to_the_23", 838860.8f},
        HoldCase{"hold_2_to_the_24", 1677721.6f}, HoldCase{"hold_1_25", 0.125f},
        HoldCase{"hold_1_5", 0.15f}, HoldCase{"hold_2_5", 0.25f},
        HoldCase{"hold_2_7", 0.27f}, HoldCase{"hold_3_5", 0.35f},
        HoldCase{"hold_3_75", 0.375f}, HoldCase{"hold_4_5", 0.45f},
        HoldCase{"hold_1_1", 0.11f},
        // One float step either side of 2.
        HoldCase{"hold_just_below_2", 0.19999999f},
        HoldCase{"hold_just_above_2", 0.20000002f},
        HoldCase{"downsample_0", 0.0f}, HoldCase{"downsample_negative", -1.0f},
        HoldCase{"downsample_tiny", 1e-30f}, HoldCase{"downsample_nan", kNaN},
        HoldCase{"downsample_infinite", kInfinity}),
    [](const ::testing::TestParamInfo<HoldCase>& info) {
      return std::string(info.param.name);
    });

// ---- Controls that change from call to call ------------------------------

// Holds that change between calls leave counters above the new hold, or
// with more binary places than it has.
TEST(HoldLoopChangesTest, HoldsChangingBetweenCallsMatchThePlainLoop) {
  const std::vector<float> downsamples = {
      4.0f, 0.1f,  0.15f, 0.27f,     0.2f,      0.3f,   0.0f,
      0.2f, 0.45f, 0.2f,  838860.8f, kInfinity, 0.125f, 0.2f};
  for (float bits : {0.8f, 1.6f, kNaN}) {
    for (float counter : {0.0f, 16777216.0f, 0.3f}) {
      const Calls run{downsamples, {bits}, counter, mixedSpans(),
                      kApart,      0.0f,   6000};
      ASSERT_EQ(firstDifference(run), "") << describe(run);
    }
  }
}

TEST(HoldLoopChangesTest, BitsChangingBetweenCallsMatchThePlainLoop) {
  for (float downsample : {0.1f, 0.2f, 0.3f, 0.15f, 0.5f}) {
    const Calls run{{downsample}, {0.8f, 1.6f, kNaN, 0.3f, 1.55f},
                    0.0f,         mixedSpans(),
                    kApart,       0.0f,
                    4000};
    ASSERT_EQ(firstDifference(run), "") << describe(run);
  }
}

// ---- Buffers that share memory -------------------------------------------

// The float loop reads each taken sample before it writes that position;
// an output on the signal itself, or one sample either side of it, must
// give what that order gives.
TEST(HoldLoopLayoutTest, SharedBuffersMatchThePlainLoop) {
  for (const Layout& layout : kLayouts) {
    for (float downsample : {0.1f, 0.2f, 0.3f, 0.35f, 0.5f, 0.15f, 0.27f}) {
      for (float bits : {0.8f, 1.6f}) {
        const Calls run{{downsample}, {bits}, 0.0f, mixedSpans(), layout};
        ASSERT_EQ(firstDifference(run), "") << describe(run);
      }
    }
  }
}

}  // namespace
}  // namespace crusher_test
