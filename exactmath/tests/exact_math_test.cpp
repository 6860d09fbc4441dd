// powerOfTwo and sine against a long double reference: the stated error
// bounds, and the nearest float, over every argument the modules use (the
// oscillator's tests check its sine table's arguments).
#include "exactmath/exact_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "long_double_reference.h"

namespace exactmath {
namespace {

using namespace reference;

float bitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ---- powerOfTwo -----------------------------------------------------------

// 2^x = 2^n 2^(j/32 + r) with j from 0 to 31 and |r| <= 1/64; for every x
// that is a whole multiple of 2^-24, r is a whole multiple of 2^-24, so
// these 32 * (2^19 + 1) pairs are every value scaledPowerOfTwo meets
// there. For each the bound holds, and the exact value lies further from
// every rounding boundary than the bound: one rounding of the double, after
// any exact scaling by 2^n, gives the nearest float.
TEST(PowerOfTwo,
     WithinItsBoundAndClearOfEveryBoundaryOnEveryMultipleOf2ToTheMinus24) {
  SKIP_WITHOUT_EXTENDED_PRECISION();
  constexpr int32_t kSteps = 1 << 18;  // 1/64 in units of 2^-24
  long double largestError = 0.0L;
  long double smallestDistance = 1.0L;
  long misrounded = 0;
  for (int32_t j = 0; j < 32; ++j) {
    const long double entry =
        referencePowerOfTwo(static_cast<long double>(j) / 32.0L);
    for (int32_t i = -kSteps; i <= kSteps; ++i) {
      const double r = std::ldexp(static_cast<double>(i), -24);
      const double value = scaledPowerOfTwo(j, 32.0 * r, 1.0);
      const long double exact = entry * referencePowerOfTwo(r);
      const long double error = std::fabs(value - exact) / exact;
      largestError = std::max(largestError, error);
      if (j != 0 || i != 0) {  // 2^0 = 1 is a float
        smallestDistance =
            std::min(smallestDistance, distanceFromBoundaries(exact));
      }
      if (static_cast<float>(value) != static_cast<float>(exact)) {
        ++misrounded;
      }
    }
  }
  EXPECT_LE(largestError + kReferenceError, kPowerOfTwoError)
      << "largest relative error 2^" << std::log2(largestError);
  EXPECT_GT(smallestDistance, kPowerOfTwoError + kReferenceError)
      << "closest exact value 2^" << std::log2(smallestDistance)
      << " from a rounding boundary";
  EXPECT_EQ(misrounded, 0);
  std::cout << "scaledPowerOfTwo: largest relative error 2^"
            << std::log2(largestError) << ", bound 2^"
            << std::log2(kPowerOfTwoError) << "; exact values at least 2^"
            << std::log2(smallestDistance) << " from a rounding boundary\n";
}

// The quick value that powerOfTwo tries first, on the same pairs: within
// its bound of scaledPowerOfTwo's value (itself within kPowerOfTwoError of
// the exact one), and wherever roundsClearOfBoundaries lets it through,
// rounding to the same float, which the test above shows is the nearest.
// Scaling by 2^n moves neither the significand's bits nor the float's, so
// these pairs stand for every argument whose result is a normal float.
TEST(PowerOfTwo, QuickValueGivesTheSameFloatWhereverItIsLetThrough) {
  constexpr int32_t kSteps = 1 << 18;
  double largestError = 0.0;
  long turnedBack = 0;
  long misrounded = 0;
  for (int32_t j = 0; j < 32; ++j) {
    for (int32_t i = -kSteps; i <= kSteps; ++i) {
      const double r = std::ldexp(static_cast<double>(i), -24);
      const double quick = quickScaledPowerOfTwo(j, r, 1.0);
      const double exact = scaledPowerOfTwo(j, 32.0 * r, 1.0);
      largestError = std::max(largestError, std::fabs(quick - exact) / exact);
      if (!roundsClearOfBoundaries(quick)) {
        ++turnedBack;
      } else if (static_cast<float>(quick) != static_cast<float>(exact)) {
        ++misrounded;
      }
    }
  }
  EXPECT_LE(largestError + kPowerOfTwoError, kQuickPowerOfTwoError)
      << "largest relative error 2^" << std::log2(largestError);
  EXPECT_EQ(misrounded, 0);
  // About one in 16000 of the 32 * (2^19 + 1) pairs.
  EXPECT_LT(turnedBack, 32 * 2 * kSteps / 4000);
  std::cout << "quickScaledPowerOfTwo: largest relative error 2^"
            << std::log2(largestError) << ", bound 2^"
            << std::log2(kQuickPowerOfTwoError) << "; " << turnedBack << " of "
            << 32 * (2 * kSteps + 1)
            << " values too near a boundary, left to scaledPowerOfTwo\n";
}

TEST(PowerOfTwo, TableEntriesAreTheirPowersToWellBeyondADouble) {
  SKIP_WITHOUT_EXTENDED_PRECISION();
  for (int32_t j = 0; j < 32; ++j) {
    const DoubleSum& entry = kPowersOfTwoIn32nds[j];
    const long double exact =
        referencePowerOfTwo(static_cast<long double>(j) / 32.0L);
    const long double sum = static_cast<long double>(entry.high) + entry.low;
    EXPECT_LE(std::fabs(sum - exact) / exact, kReferenceError) << "j = " << j;
    EXPECT_EQ(entry.high, static_cast<double>(exact)) << "j = " << j;
  }
}

// The nearest float to 2^x from the reference: 2^floor(x) 2^(x - floor(x)),
// rounded from long double once (clear of the boundaries, as above).
float nearestPowerOfTwo(float x) {
  const long double whole = std::floor(static_cast<long double>(x));
  const long double fraction = static_cast<long double>(x) - whole;
  return static_cast<float>(
      std::ldexp(referencePowerOfTwo(fraction), static_cast<int>(whole)));
}

TEST(PowerOfTwo, NearestFloatAcrossTheRangeItsSubnormalsAndItsLimits) {
  SKIP_WITHOUT_EXTENDED_PRECISION();
  std::vector<float> arguments = {
      -160.0f,     -159.5f,    -151.0f, -150.5f,  -150.0f, -149.75f,
      -149.5f,     -149.0f,    -148.5f, -140.25f, -126.5f, -126.0f,
      -125.5f,     -1.0f,      -0.5f,   -0.0f,    0.0f,    0x1p-24f,
      -0x1p-24f,   0.5f,       1.0f,    4.0f,     15.0f,   127.0f,
      127.984375f, 127.99999f, 128.0f,  129.0f,   130.0f};
  std::mt19937 random(11);
  for (int k = 0; k < 200000; ++k) {
    // A multiple of 2^-24 anywhere in [-160, 130].
    const int64_t units = std::uniform_int_distribution<int64_t>(
        -160ll * (1ll << 24), 130ll * (1ll << 24))(random);
    arguments.push_back(
        static_cast<float>(std::ldexp(static_cast<double>(units), -24)));
  }
  for (float x : arguments) {
    if (std::ldexp(std::trunc(std::ldexp(x, 24)), -24) != x) {
      continue;  // rounded to a float off the 2^-24 grid
    }
    const float expected = nearestPowerOfTwo(x);
    const float got = powerOfTwo(x);
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << "2^" << x << ": " << got << ", nearest " << expected;
  }
}

TEST(PowerOfTwo, OutsideTheRangeZeroInfinityAndNotANumber) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(powerOfTwo(-160.5f), 0.0f);
  EXPECT_EQ(powerOfTwo(-1e30f), 0.0f);
  EXPECT_EQ(powerOfTwo(-kInfinity), 0.0f);
  EXPECT_EQ(powerOfTwo(130.5f), kInfinity);
  EXPECT_EQ(powerOfTwo(1e30f), kInfinity);
  EXPECT_EQ(powerOfTwo(kInfinity), kInfinity);
  EXPECT_TRUE(std::isnan(powerOfTwo(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(powerOfTwo(-149.0f), bitsToFloat(1));
  EXPECT_EQ(powerOfTwo(-150.0f), 0.0f);  // the tie goes to even
  EXPECT_EQ(powerOfTwo(127.0f), 0x1p127f);
}

// The modules' arguments: the oscillator's 10 p - 5 and the crusher's
// 10 b - 1, rounded to float at each step. Below 1/2 in magnitude each is
// an exact difference (10 p within a factor two of 5, 10 b of 1) of floats
// that are whole multiples of 2^-24; from 1/2 up every float is one.
TEST(PowerOfTwo, TheModulesArgumentsAreWholeMultiplesOf2ToTheMinus24) {
  std::mt19937 random(5);
  for (int k = 0; k < 2000000; ++k) {
    const float control = bitsToFloat(static_cast<uint32_t>(random()));
    if (!std::isfinite(control)) continue;
    for (float offset : {5.0f, 1.0f}) {
      const float x = 10.0f * control - offset;
      if (!std::isfinite(x)) continue;
      const double units = std::ldexp(static_cast<double>(x), 24);
      ASSERT_EQ(units, std::trunc(units)) << "control " << control;
    }
  }
}

// ---- sine -------------------------------------------------------------------

TEST(Sine, WithinItsBoundOverFloatsFromMinusFourToFour) {
  SKIP_WITHOUT_EXTENDED_PRECISION();
  long double largestError = 0.0L;
  for (uint32_t bits = 0; bits <= 0x40800000u; bits += 997) {
    for (float sign : {1.0f, -1.0f}) {
      const float x = sign * bitsToFloat(bits);
      const long double exact = referenceSine(x);
      const double value = sineOf(x);
      if (exact == 0.0L) {
        ASSERT_EQ(value, 0.0);
        continue;
      }
      largestError = std::max(largestError, std::fabs((value - exact) / exact));
    }
  }
  EXPECT_LE(largestError + kReferenceError, kSineError)
      << "largest relative error 2^" << std::log2(largestError);
}

}  // namespace
}  // namespace exactmath
