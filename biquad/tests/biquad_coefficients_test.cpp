// The filter's control arithmetic: clamps, the cotangent, and the
// coefficients of one sample and of a chunk of samples at once.
#include "biquad_coefficients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "biquad_follow.h"
#include "host_testing/bits.h"

namespace biquad {
namespace {

using host_testing::bitsOf;

// Distance in floats between two finite floats of the same sign, counted
// across the representable values.
int64_t floatUlps(float a, float b) {
  const auto ordered = [](float v) {
    const auto bits = static_cast<int64_t>(bitsOf(v) & 0x7fffffffu);
    return (bitsOf(v) & 0x80000000u) != 0 ? -bits : bits;
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(ControlClamps, CutoffAndDampingAtTheirLimits) {
  const float limit = 44100.0f * kCutoffLimitShare;
  ASSERT_EQ(limit, 14700.0f);
  const struct {
    float pitch;
    float cutoff;
  } cutoffs[] = {{0.5f, 7350.0f},
                 {0.0f, 0.2f},
                 {-0.0f, 0.2f},
                 {-3.0f, 0.2f},
                 {kNaN, 0.2f},
                 {-kInfinity, 0.2f},
                 {1.0f, 14700.0f},
                 {1.5f, 14700.0f},
                 {kInfinity, 14700.0f},
                 {1.0e-5f, 0.2f},
                 {2.0e-5f, 14700.0f * 2.0e-5f}};
  for (const auto& c : cutoffs) {
    EXPECT_EQ(bitsOf(cutoffFor(c.pitch, limit)), bitsOf(c.cutoff))
        << "pitch " << c.pitch;
  }
  const struct {
    float resonance;
    float damping;
  } dampings[] = {{0.95f, 0.1f},      {2.0f, 0.1f},  {kNaN, 0.1f},
                  {kInfinity, 0.1f},  {-0.5f, 1.0f}, {0.0f, 1.0f},
                  {-kInfinity, 1.0f}, {0.5f, 0.5f},  {0.25f, 0.75f}};
  for (const auto& d : dampings) {
    EXPECT_EQ(bitsOf(dampingFor(d.resonance)), bitsOf(d.damping))
        << "resonance " << d.resonance;
  }
}

TEST(ControlClamps, FourAtOnceMatchOneAtATime) {
  const float samples[] = {0.5f, 0.0f,      -0.0f,      -3.0f,   kNaN,  1.0f,
                           1.5f, kInfinity, -kInfinity, 1.0e-5f, 0.95f, -0.5f,
                           0.9f, 0.1f,      1.0e-40f,   0.3333f};
  const float limits[] = {14700.0f, 16000.0f,  0.0f, -14700.0f,
                          kNaN,     kInfinity, 0.1f};
  for (float limit : limits) {
    for (size_t i = 0; i < std::size(samples); i += 4) {
      alignas(16) float cutoffs[4];
      alignas(16) float dampings[4];
      const __m128 four = _mm_loadu_ps(samples + i);
      _mm_store_ps(cutoffs, cutoffFor4(four, limit));
      _mm_store_ps(dampings, dampingFor4(four));
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(bitsOf(cutoffs[k]), bitsOf(cutoffFor(samples[i + k], limit)))
            << "limit " << limit << " pitch " << samples[i + k];
        EXPECT_EQ(bitsOf(dampings[k]), bitsOf(dampingFor(samples[i + k])))
            << "resonance " << samples[i + k];
      }
    }
  }
}

// The reachable angles: pi cutoff / rate with the cutoff between 0.2 Hz and
// a third of the rate, so up to pi/3 and a little (0.33333334 > 1/3).
TEST(Cotangent, WithinThreeAndAHalfDoubleUlpsOfTheExactValue) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::vector<double> angles = {
      1.0e-12,   1.4e-5, 0.25, 0.5, 0.7853981633974483, 1.0, 1.0471975511965976,
      1.04719757};
  for (int i = 0; i < 20000; ++i) {
    angles.push_back(share(random) * 1.04719757);
    angles.push_back(std::exp(-30.0 * share(random)));  // small angles
  }
  double worst = 0.0;
  for (double angle : angles) {
    const long double exact = 1.0L / std::tan(static_cast<long double>(angle));
    const double ours = cotangentOf<double>(angle);
    const double ulp = std::nextafter(static_cast<double>(exact), 1.0e300) -
                       static_cast<double>(exact);
    const double error =
        std::fabs(static_cast<double>(static_cast<long double>(ours) - exact)) /
        ulp;
    worst = std::max(worst, error);
    ASSERT_LE(error, 3.5) << "angle " << angle;
  }
  RecordProperty("worst_double_ulps", std::to_string(worst));
}

TEST(Cotangent, ZeroAndNotANumber) {
  EXPECT_EQ(cotangentOf<double>(0.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(cotangentOf<double>(std::nan(""))));
}

// Samples across every control range, the clamps' edges included.
struct ControlSweep {
  std::vector<float> cutoffShares;  // of the cutoff limit
  std::vector<float> dampings;
  ControlSweep() {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    cutoffShares = {0.0f, 1.0e-6f, 0.25f, 0.5f, 0.75f, 1.0f};
    dampings = {0.1f, 0.100000024f, 0.5f, 0.999f, 1.0f};
    for (int i = 0; i < 4000; ++i) {
      cutoffShares.push_back(unit(random));
      cutoffShares.push_back(std::pow(unit(random), 6.0f));  // low cutoffs
    }
    for (int i = 0; i < 40; ++i) {
      dampings.push_back(0.1f + 0.9f * unit(random));
    }
  }
};

// The filter's formulas with the platform's tangent: cot = 1 / tan(pi
// cutoff / rate), A = 1 / (1 + damping cot + cot^2), in double, with pi
// written out here rather than taken from the filter, so that a wrong pi
// in the filter shows.
Coefficients withPlatformTangent(float cutoff, float damping, float rate,
                                 int16_t type) {
  constexpr double kWrittenOutPi = 3.141592653589793;
  const double cot = 1.0 / std::tan(static_cast<double>(cutoff) *
                                    kWrittenOutPi / static_cast<double>(rate));
  const double d = damping;
  const double gain = 1.0 / (1.0 + d * cot + cot * cot);
  const double sign = type == kHighPass ? -1.0 : 1.0;
  return {
      static_cast<float>(gain),
      static_cast<float>(sign * 2.0 * gain),
      static_cast<float>(gain),
      static_cast<float>(type == kHighPass ? 2.0 * gain * (cot * cot - 1.0)
                                           : 2.0 * gain * (1.0 - cot * cot)),
      static_cast<float>(gain * (1.0 - d * cot + cot * cot)),
      static_cast<float>(cot)};
}

TEST(Coefficients, WithinOneFloatUlpOfThePlatformTangent) {
  const ControlSweep sweep;
  for (float rate : {44100.0f, 48000.0f, 96000.0f, 22050.0f}) {
    const float limit = rate * kCutoffLimitShare;
    for (int16_t type : {kLowPass, kHighPass}) {
      for (float share : sweep.cutoffShares) {
        const float cutoff = cutoffFor(share, limit);
        for (float damping : sweep.dampings) {
          const Coefficients ours =
              coefficientsFor(cutoff, damping, rate, type);
          const Coefficients platform =
              withPlatformTangent(cutoff, damping, rate, type);
          const auto where = [&] {
            return testing::Message()
                   << "rate " << rate << " type " << type << " cutoff "
                   << cutoff << " damping " << damping;
          };
          EXPECT_LE(floatUlps(ours.cotangent, platform.cotangent), 1)
              << where();
          EXPECT_LE(floatUlps(ours.a0, platform.a0), 1) << where();
          EXPECT_LE(floatUlps(ours.a1, platform.a1), 1) << where();
          EXPECT_LE(floatUlps(ours.a2, platform.a2), 1) << where();
          EXPECT_LE(floatUlps(ours.b2, platform.b2), 1) << where();
          // b1 = 2A (1 - cot^2) loses its leading digits where cot is near
          // 1 (cutoff near a quarter of the rate): there any tangent's last
          // double bit shows in b1's float bits, whichever tangent it is.
          const double cot = platform.cotangent;
          if (std::fabs(1.0 - cot * cot) > 1.0e-6) {
            EXPECT_LE(floatUlps(ours.b1, platform.b1), 1) << where();
          } else {
            EXPECT_NEAR(ours.b1, platform.b1, 1.0e-12) << where();
          }
        }
      }
    }
  }
}

// Every chunk of a sweep of controls against the one-sample computation:
// the clamps (Pitch and Resonance beyond their ranges and not numbers among
// them) and the coefficients of each lane.
void expectChunksMatchOneAtATime(ChunkCoefficientsFunction chunkCoefficients) {
  const ControlSweep sweep;
  std::vector<float> pitches = sweep.cutoffShares;
  const float beyond[] = {-3.0f, 1.5f, kNaN,     kInfinity,   -kInfinity, -0.0f,
                          1.0f,  2.0f, 1.0e-40f, 0.99999994f, 1.0000001f, kNaN};
  pitches.insert(pitches.begin() + 3, std::begin(beyond), std::end(beyond));
  std::vector<float> resonances;
  for (float damping : sweep.dampings) {
    resonances.push_back(1.0f - damping);
  }
  for (float resonance : {-0.5f, 0.95f, 2.0f, kNaN, kInfinity, -kInfinity}) {
    resonances.insert(resonances.begin() + 2, resonance);
  }
  const float rates[] = {44100.0f, 48000.0f,  192000.0f, 8000.0f,   1.0f,
                         0.0f,     -44100.0f, kNaN,      kInfinity, 1.0e-45f};
  for (float rate : rates) {
    const float limit = rate * kCutoffLimitShare;
    for (int16_t type : {kLowPass, kHighPass}) {
      const FollowSettings settings{limit, angleScaleOf(rate),
                                    type == kHighPass, nullptr};
      for (size_t i = 0; i + kChunk <= pitches.size(); i += kChunk) {
        float pitch[kChunk];
        float resonance[kChunk];
        for (size_t k = 0; k < kChunk; ++k) {
          pitch[k] = pitches[i + k];
          resonance[k] = resonances[(i + k) % resonances.size()];
        }
        CoefficientChunk chunk;
        chunkCoefficients(pitch, resonance, settings, &chunk);
        for (size_t k = 0; k < kChunk; ++k) {
          const float cutoff = cutoffFor(pitch[k], limit);
          const float damping = dampingFor(resonance[k]);
          const Coefficients one = coefficientsFor(cutoff, damping, rate, type);
          SCOPED_TRACE(testing::Message()
                       << "rate " << rate << " type " << type << " pitch "
                       << pitch[k] << " resonance " << resonance[k] << " lane "
                       << k);
          ASSERT_EQ(bitsOf(chunk.a0[k]), bitsOf(one.a0));
          ASSERT_EQ(bitsOf(chunk.a1[k]), bitsOf(one.a1));
          ASSERT_EQ(bitsOf(chunk.a0[k]), bitsOf(one.a2));
          ASSERT_EQ(bitsOf(chunk.b1[k]), bitsOf(one.b1));
          ASSERT_EQ(bitsOf(chunk.b2[k]), bitsOf(one.b2));
        }
      }
    }
  }
}

// Where the controls move, the coefficients come out of SIMD computations
// on SSE2, AVX or AVX-512 registers (whichever the processor has); each
// must give those of the one-sample computation, bit for bit, on every
// target.
TEST(Coefficients, ChunksAreBitIdenticalToOneAtATime) {
  const std::pair<const char*, InstructionSet> sets[] = {
      {"SSE2", InstructionSet::kSse2},
      {"AVX", InstructionSet::kAvx},
      {"AVX-512", InstructionSet::kAvx512}};
  for (const auto& [name, set] : sets) {
    if (!runsHere(set)) {
      std::printf("no %s on this processor: its chunks are not checked\n",
                  name);
      continue;
    }
    SCOPED_TRACE(name);
    expectChunksMatchOneAtATime(chunkCoefficientsFor(set));
  }
}

// Known values: at a quarter of the rate cot is 1, so A = 1 / (2 + d); the
// high-pass mirrors the low-pass in a1 and b1 only.
TEST(Coefficients, QuarterRateAndPolarity) {
  const Coefficients low = coefficientsFor(11025.0f, 0.5f, 44100.0f, kLowPass);
  const Coefficients high =
      coefficientsFor(11025.0f, 0.5f, 44100.0f, kHighPass);
  EXPECT_FLOAT_EQ(low.cotangent, 1.0f);
  EXPECT_FLOAT_EQ(low.a0, 0.4f);
  EXPECT_FLOAT_EQ(low.a1, 0.8f);
  EXPECT_FLOAT_EQ(low.a2, 0.4f);
  EXPECT_NEAR(low.b1, 0.0f, 1.0e-7f);
  EXPECT_FLOAT_EQ(low.b2, 1.5f / 2.5f);
  EXPECT_EQ(bitsOf(high.a0), bitsOf(low.a0));
  EXPECT_EQ(bitsOf(high.a1), bitsOf(-low.a1));
  EXPECT_EQ(bitsOf(high.a2), bitsOf(low.a2));
  EXPECT_EQ(bitsOf(high.b1), bitsOf(-low.b1));
  EXPECT_EQ(bitsOf(high.b2), bitsOf(low.b2));
}

}  // namespace
}  // namespace biquad
