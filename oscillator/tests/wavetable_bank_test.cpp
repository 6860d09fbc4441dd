// The wavetable bank on its own: the basic tables' shapes, the moving
// averages and their windows, the shared elements of neighbouring ranges,
// the smoothing pass with its carried state, and the slope tables.
#include "wavetable_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "exactmath/exact_math.h"
#include "long_double_reference.h"

namespace oscillator {
namespace {

// Checks the bank in the order its tables are made: basic cycles first, then moving averages,
// smoothing, slopes and the copy that pairs entries with slopes. builtBank supplies a fresh bank
// with just the basic tables filled, and each test takes it as far as it needs, by averaging alone
// or by the full build. Smoothing works in place on the averages, so its test computes the
// expected result from the averaged bank before letting the bank smooth itself. Noise comes from
// the process-wide rand(), so a test that relies on particular draws seeds it before building.
constexpr float kPi = 3.14159265358979f;
constexpr double kPiDouble = 3.14159265358979323846;

// ~30 KB: kept on the heap.
std::unique_ptr<WavetableBank> builtBank() {
  auto bank = std::make_unique<WavetableBank>();
  bank->buildBasicTables();
  return bank;
}

// Compares bits, not values, so +0 and -0 count as different. Basic tables are left out: two banks
// with different noise still match if their band-limited and slope tables do.
bool sameTables(const WavetableBank& a, const WavetableBank& b) {
  return std::memcmp(a.bandTables, b.bandTables, sizeof a.bandTables) == 0 &&
         std::memcmp(a.slopeTables, b.slopeTables, sizeof a.slopeTables) == 0;
}

// Energy of harmonics `first` and up of one 256-entry cycle.
double upperHarmonicEnergy(const float* cycle, int first) {
  double energy = 0.0;
  // A plain Fourier sum for each harmonic, stopping below half the table length, which is 127 for
  // 256 entries. The sums are not normalised, so the result is useful for comparing tables with
  // each other, not as an absolute level.
  for (int harmonic = first; harmonic < kTableLength / 2; ++harmonic) {
    double re = 0.0;
    double im = 0.0;
    for (int j = 0; j < kTableLength; ++j) {
      const double angle = 2.0 * kPiDouble * harmonic * j / kTableLength;
      re += cycle[j] * std::cos(angle);
      im += cycle[j] * std::sin(angle);
    }
    energy += re * re + im * im;
  }
  return energy;
}

// ---- Basic tables --------------------------------------------------------

struct RectangleCase {
  WaveNumber wave;
  int highEntries;  // leading entries at +0.4; the rest are -0.4
};

class RectangleTable : public ::testing::TestWithParam<RectangleCase> {};

TEST_P(RectangleTable, HighThenLowAtFullAmplitude) {
  const auto bank = builtBank();
  const float* table = bank->basicTables[GetParam().wave];
  for (int i = 0; i < kTableLength; ++i) {
    const float expected =
        i < GetParam().highEntries ? kWaveAmplitude : -kWaveAmplitude;
    ASSERT_EQ(table[i], expected) << "entry " << i;
  }
}

// The counts include the entry at the switching point: the square is high for entries 0 to 128,
// one more than half the cycle, and the first pulse for 0 to 64, one more than a quarter.
INSTANTIATE_TEST_SUITE_P(Basic, RectangleTable,
                         ::testing::Values(RectangleCase{WAVE_SQUARE, 129},
                                           RectangleCase{WAVE_PULSE1, 65},
                                           RectangleCase{WAVE_PULSE2, 26}));

TEST(BasicTables, TriangleClimbsToHalfAndTurnsByOneStepPerEntry) {
  const auto bank = builtBank();
  const float* triangle = bank->basicTables[WAVE_TRIANGLE];
  for (int i = 0; i < kTableLength; ++i) {
    // Three straight pieces: entry 64 gives 64 steps, or 0.5, entry 65 gives 63, entry 192 gives
    // -64, or -0.5, and entry 255 gives -1, or -0.0078125. Dividing by 128 is exact in float, so
    // equality can be demanded.
    const int steps = i <= 64 ? i : i <= 192 ? 128 - i : i - 256;
    ASSERT_EQ(triangle[i], static_cast<float>(steps) / 128.0f) << "entry " << i;
  }
  EXPECT_EQ(triangle[0], 0.0f);
  EXPECT_EQ(triangle[64], 0.5f);
  EXPECT_EQ(triangle[192], -0.5f);
  EXPECT_EQ(triangle[255], -0.0078125f);
  EXPECT_EQ(*std::max_element(triangle, triangle + kTableLength), 0.5f);
}

TEST(BasicTables, SineStartsAtZeroAndGoesNegativeFirst) {
  const auto bank = builtBank();
  const float* sine = bank->basicTables[WAVE_SINE];
  EXPECT_NEAR(sine[0], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(sine[64], -0.4f);
  EXPECT_NEAR(sine[128], 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(sine[192], 0.4f);
  // Entries 0 and 128 are left out of the sign checks because they lie at the zero crossings,
  // where the rounding of the angle decides the sign.
  for (int i = 1; i < 128; ++i) {
    ASSERT_LT(sine[i], 0.0f) << "entry " << i;
  }
  for (int i = 129; i < kTableLength; ++i) {
    ASSERT_GT(sine[i], 0.0f) << "entry " << i;
  }
  for (int i = 0; i < kTableLength; ++i) {
    // The angle is computed directly from the index here, while the table adds up a float step.
    // The tolerance covers the drift between the two.
    const float angle = -kPi + 2.0f * kPi * static_cast<float>(i) / 256.0f;
    ASSERT_NEAR(sine[i], 0.4f * std::sin(angle), 2e-6f) << "entry " << i;
  }
}

// Each entry is 0.4 times the float nearest to the sine of its angle, the
// angles summed in float as the table does: the sine's double lies within
// its bound of the long double reference, and each exact sine further than
// that from every float rounding boundary, so its one rounding is right.
TEST(BasicTables, SineEntriesHoldTheNearestFloatsToTheSinesOfTheirAngles) {
  SKIP_WITHOUT_EXTENDED_PRECISION();
  using namespace exactmath::reference;
  const auto bank = builtBank();
  const float* sine = bank->basicTables[WAVE_SINE];
  float angle = kSineStartAngle;
  long double largestError = 0.0L;
  long double smallestDistance = 1.0L;
  // The angle must be accumulated by repeated float addition. Computing it from i would give
  // slightly different floats, and the exact comparisons below would then test other angles than
  // the table's.
  for (int i = 0; i < kTableLength; ++i, angle += kSineAngleStep) {
    const long double exact = referenceSine(angle);
    const double value = exactmath::sineOf(angle);
    largestError = std::max(largestError, std::fabs((value - exact) / exact));
    smallestDistance =
        std::min(smallestDistance, distanceFromBoundaries(exact));
    const float nearest = static_cast<float>(exact);
    ASSERT_EQ(exactmath::sine(angle), nearest) << "entry " << i;
    ASSERT_EQ(sine[i], kWaveAmplitude * nearest) << "entry " << i;
  }
  // The reference has an error of its own, so it is added to the measured one before the sum is
  // held against the promised bound.
  EXPECT_LE(largestError + kReferenceError, exactmath::kSineError)
      << "largest relative error 2^" << std::log2(largestError);
  // If a double is off by less than the distance from the exact sine to the nearest float
  // boundary, both lie on the same side of it and round to the same float.
  EXPECT_GT(smallestDistance, exactmath::kSineError + kReferenceError)
      << "closest sine 2^" << std::log2(smallestDistance)
      << " from a rounding boundary";
}

TEST(BasicTables, SawFallsAndRampRisesByOneStepPerEntry) {
  const auto bank = builtBank();
  const float* saw = bank->basicTables[WAVE_SAW];
  const float* ramp = bank->basicTables[WAVE_RAMP];
  EXPECT_FLOAT_EQ(saw[0], 0.4f);
  EXPECT_EQ(saw[128], 0.0f);
  EXPECT_FLOAT_EQ(saw[255], -0.396875f);
  EXPECT_FLOAT_EQ(ramp[0], -0.4f);
  EXPECT_EQ(ramp[128], 0.0f);
  EXPECT_FLOAT_EQ(ramp[255], 0.396875f);
  for (int i = 1; i < kTableLength; ++i) {
    // The step is 0.4 / 128 = 0.003125, so 255 steps down from 0.4 end at -0.396875, one step
    // short of -0.4. Neighbours are rounded separately, hence the tolerance, while the ramp must
    // be the exact negation of the saw.
    ASSERT_NEAR(saw[i - 1] - saw[i], 0.4f / 128.0f, 1e-7f) << "entry " << i;
    ASSERT_EQ(ramp[i], -saw[i]) << "entry " << i;
  }
}

TEST(BasicTables, NoiseTakesTheNext256DrawsAsTenthsFromMinusHalf) {
  std::srand(1234);
  // One draw more than the table needs is recorded, so that the generator's position after the
  // build can be checked as well. Seeding again with the same number replays the sequence.
  std::vector<int> draws(kTableLength + 1);
  for (int& draw : draws) {
    draw = std::rand();
  }
  std::srand(1234);
  const auto bank = builtBank();
  const float* noise = bank->basicTables[WAVE_NOISE];
  // The next draw after the build is the 257th: exactly 256 were taken.
  EXPECT_EQ(std::rand(), draws[kTableLength]);

  std::array<bool, 10> levelSeen{};
  for (int i = 0; i < kTableLength; ++i) {
    // A draw ending in 7 gives 0.7 - 0.5 = 0.2. Levels run from -0.5 for 0 to 0.4 for 9, so 0.45
    // is an upper limit that float rounding cannot reach.
    const int level = draws[i] % 10;
    ASSERT_EQ(noise[i], static_cast<float>(level) * 0.1f - 0.5f)
        << "entry " << i;
    ASSERT_GE(noise[i], -0.5f);
    ASSERT_LT(noise[i], 0.45f);
    levelSeen[level] = true;
  }
  EXPECT_TRUE(std::all_of(levelSeen.begin(), levelSeen.end(),
                          [](bool seen) { return seen; }));
}

TEST(BasicTables, BuildingAgainDrawsFreshNoiseAndKeepsTheOthers) {
  std::srand(99);
  const auto first = builtBank();
  // There is no new seed between the two builds, so the second continues the random sequence and
  // gets other noise.
  const auto second = builtBank();
  EXPECT_NE(std::memcmp(first->basicTables[WAVE_NOISE],
                        second->basicTables[WAVE_NOISE],
                        sizeof first->basicTables[WAVE_NOISE]),
            0);
  // Compares whole rows, from row 0 up to but not including the noise row.
  EXPECT_EQ(std::memcmp(first->basicTables, second->basicTables,
                        sizeof first->basicTables[0] * WAVE_NOISE),
            0);
}

// ---- Moving averages -----------------------------------------------------

TEST(MovingAverage, HalfWidthsAndWindowLengths) {
  const std::array<int, kRangeCount> windows = {2,  6,  10, 14, 18,
                                                38, 58, 78, 98, 118};
  int sumOfWindows = 0;
  for (int range = 0; range < kRangeCount; ++range) {
    EXPECT_EQ(2 * kAveragingHalfWidth[range], windows[range]);
    sumOfWindows += windows[range];
  }
  // The full window lengths add up to 50 for the first five ranges and 390 for the last five.
  EXPECT_EQ(sumOfWindows, 440);
}

TEST(MovingAverage, RangeZeroAveragesAnEntryWithTheOneBelowIt) {
  const auto bank = builtBank();
  // Only the averaging pass is run, so the band tables still hold plain means that smoothing has
  // not touched.
  ASSERT_TRUE(bank->averageBandLimitedTables(WAVE_SAW));
  const float* saw = bank->basicTables[WAVE_SAW];
  const float* band = bank->bandTable(0);
  // With a half width of 1 the window is entries j - 1 and j, so entry 0 wraps round to entry 255:
  // (-0.396875 + 0.4) / 2 = 0.0015625.
  EXPECT_EQ(band[0], (saw[255] + saw[0]) * 0.5f);
  EXPECT_NEAR(band[0], 0.0015625f, 1e-7f);
  for (int j = 1; j < kTableLength; ++j) {
    ASSERT_EQ(band[j], (saw[j - 1] + saw[j]) * 0.5f) << "entry " << j;
  }
}

// An impulse at entry 0 of an otherwise silent cycle shows each range's
// window: range r's entry j sees it when j - a <= 0 <= j + a - 1, or,
// wrapping, j - a <= 256 <= j + a - 1.
class AveragingWindow : public ::testing::TestWithParam<int> {};

TEST_P(AveragingWindow,
       ReachesHalfWidthBelowAndOneLessAboveWrappingAtBothEnds) {
  const int range = GetParam();
  const int halfWidth = kAveragingHalfWidth[range];
  auto bank = std::make_unique<WavetableBank>();
  bank->basicTables[WAVE_SQUARE][0] = 1.0f;
  ASSERT_TRUE(bank->averageBandLimitedTables(WAVE_SQUARE));

  // The impulse of 1 is spread over twice the half width: range 1 has half width 3, so each entry
  // that sees it holds 1/6.
  const float impulseMean = 1.0f / static_cast<float>(halfWidth) * 0.5f;
  const float* band = bank->bandTable(range);
  // Entry 256 of ranges 0 to 8 belongs to the next range.
  const int lastOwnEntry = range == kRangeCount - 1 ? 256 : 255;
  for (int j = 0; j <= lastOwnEntry; ++j) {
    // For half width 3 the impulse shows in entries 0 to 3 and again from 254 on. Within one cycle
    // that is 4 + 2 = 6 entries, the full window length.
    const bool seesImpulse = j <= halfWidth || j >= 257 - halfWidth;
    ASSERT_EQ(band[j], seesImpulse ? impulseMean : 0.0f)
        << "range " << range << " entry " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRange, AveragingWindow,
                         ::testing::Range(0, kRangeCount));

TEST(MovingAverage, SharedElementHoldsTheUpperRangesFirstEntry) {
  auto bank = std::make_unique<WavetableBank>();
  bank->basicTables[WAVE_SQUARE][0] = 1.0f;
  ASSERT_TRUE(bank->averageBandLimitedTables(WAVE_SQUARE));
  for (int range = 1; range < kRangeCount; ++range) {
    // Neighbouring windows differ in length, so the value tells which range owns the element:
    // entry 256 of range 1 must hold range 2's 1/10, not its own 1/6.
    const float upperMean =
        1.0f / static_cast<float>(kAveragingHalfWidth[range]) * 0.5f;
    EXPECT_EQ(bank->bandTable(range - 1)[256], upperMean) << "range " << range;
    EXPECT_EQ(&bank->bandTable(range - 1)[256], &bank->bandTable(range)[0]);
  }
}

// ---- Smoothing and slopes ------------------------------------------------

// The smoothing pass written out range by range, with the ranges as separate
// 257-entry tables: the state carries across, and the first entry of range
// r + 1 is filtered from range r's filtered last entry.
struct SmoothedRanges {
  std::array<std::array<float, 257>, kRangeCount> band;
  std::array<std::array<float, 257>, kRangeCount> slope;
};

// Needs a bank that has been averaged but not yet smoothed. Its arithmetic has to follow the
// bank's operation for operation, since the results are compared for exact equality.
SmoothedRanges smoothRangeByRange(const WavetableBank& averaged) {
  SmoothedRanges out{};
  float y1 = 0.0f;
  float y2 = 0.0f;
  float f = 0.9f;
  float carried = 0.0f;
  for (int r = 0; r < kRangeCount; ++r) {
    // Feedback falls along with the coefficient: f = 0.9 gives 0.1 / 0.1 + 0.1 = 1.1, while the
    // last range, with f near 0.09, gets about 0.21.
    const float fb = 0.1f / (1.0f - f) + 0.1f;
    float below = 0.0f;
    for (int j = 0; j <= 256; ++j) {
      // In one continuous bank, range r's entry 256 and range r + 1's entry 0 are the same
      // element. By the time the upper range starts, it already holds a filtered value, so that
      // value is the input here, not the average.
      const float x = (r > 0 && j == 0) ? carried : averaged.bandTable(r)[j];
      // The order matters: the feedback term uses the old y2, and the second stage then uses the
      // y1 just updated. Neither is reset between ranges.
      y1 = y1 + f * ((x - y1) + fb * (y1 - y2));
      y2 = y2 + f * (y1 - y2);
      out.band[r][j] = y2;
      // Entry 0 has no neighbour below it within its own range, so it gets a placeholder that the
      // comparison skips.
      out.slope[r][j] = j >= 1 ? y2 - below : 0.0f;
      below = y2;
    }
    carried = out.band[r][256];
    f -= 0.09f;
  }
  return out;
}

class Smoothing : public ::testing::TestWithParam<int> {};

TEST_P(Smoothing, CarriesStateAcrossRangesAndFiltersSharedElementsTwice) {
  const int wave = GetParam();
  std::srand(7);
  const auto bank = builtBank();
  ASSERT_TRUE(bank->averageBandLimitedTables(wave));
  // This must come before the smoothing call, which overwrites the averages that it reads.
  const SmoothedRanges expected = smoothRangeByRange(*bank);
  bank->smoothBandLimitedTables();

  for (int r = 0; r < kRangeCount; ++r) {
    // Entry 256 of ranges below 9 ends up as range r + 1's entry 0.
    const int lastOwnEntry = r == kRangeCount - 1 ? 256 : 255;
    for (int j = 0; j <= lastOwnEntry; ++j) {
      ASSERT_EQ(bank->bandTable(r)[j], expected.band[r][j])
          << "range " << r << " entry " << j;
    }
    // The shared slope keeps the value range r computed for entry 256.
    for (int j = 1; j <= 256; ++j) {
      ASSERT_EQ(bank->slopeTable(r)[j], expected.slope[r][j])
          << "range " << r << " slope " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWave, Smoothing,
                         ::testing::Range(int{kFirstWave}, kLastWave + 1));

TEST(Slopes, AreTheStepFromTheEntryBelowIncludingAcrossRangeZerosWrap) {
  const auto bank = builtBank();
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_SAW));
  for (int r = 0; r < kRangeCount; ++r) {
    const float* band = bank->bandTable(r);
    const float* slope = bank->slopeTable(r);
    // Entry 256 is left out for the lower ranges: the next range filters that element again, while
    // its slope stays as first computed, so the difference of the final entries would not match.
    for (int j = 1; j < kTableLength; ++j) {
      ASSERT_EQ(slope[j], band[j] - band[j - 1])
          << "range " << r << " entry " << j;
    }
  }
  // After a full build, range 0's first slope closes the cycle by taking entry 255 as the entry
  // below.
  EXPECT_EQ(bank->slopeTable(0)[0],
            bank->bandTable(0)[0] - bank->bandTable(0)[255]);
  // No range follows the last one, so its entry 256 is filtered once and its slope still fits the
  // final entries.
  EXPECT_EQ(bank->slopeTable(9)[256],
            bank->bandTable(9)[256] - bank->bandTable(9)[255]);
}

TEST(BandLimitedTables, HigherRangesAreSmootherAndQuieter) {
  const auto bank = builtBank();
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_SAW));
  const double range0 = upperHarmonicEnergy(bank->bandTable(0), 16);
  const double range4 = upperHarmonicEnergy(bank->bandTable(4), 16);
  const double range9 = upperHarmonicEnergy(bank->bandTable(9), 16);
  EXPECT_GT(range0, range4);
  EXPECT_GT(range4, range9);
  EXPECT_LT(range9, range0 / 100.0);

  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_SINE));
  const float* sine0 = bank->bandTable(0);
  const float* sine9 = bank->bandTable(9);
  EXPECT_NEAR(*std::max_element(sine0, sine0 + kTableLength), 0.4f, 0.005f);
  // A window of 118 entries scales the fundamental by sin(118π/256) / (118π/256), about 0.69,
  // which takes 0.4 down to about 0.27. The smoothing removes a little more.
  EXPECT_NEAR(*std::max_element(sine9, sine9 + kTableLength), 0.26f, 0.01f);

  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_PULSE2));
  const float* pulse9 = bank->bandTable(9);
  // The pulse is high for 26 entries, fewer than the 118 of the window. Even a window covering all
  // of them averages 0.4 * (26 - 92) / 118, about -0.22, so the top of the pulse stays below zero.
  EXPECT_LT(*std::max_element(pulse9, pulse9 + 257), 0.0f);
}

TEST(BandLimitedTables, EveryReadableEntryIsFiniteAndBounded) {
  const auto bank = builtBank();
  for (int wave = kFirstWave; wave <= kLastWave; ++wave) {
    ASSERT_TRUE(bank->buildBandLimitedTables(wave));
    for (int r = 0; r < kRangeCount; ++r) {
      for (int i = 0; i <= kLastReadIndex; ++i) {
        ASSERT_TRUE(std::isfinite(bank->bandTable(r)[i]));
        ASSERT_TRUE(std::isfinite(bank->slopeTable(r)[i]));
        // Triangle and noise already reach 0.5 in magnitude, so the limit leaves a small margin
        // above that. The noise is not seeded here and depends on the tests that ran before.
        ASSERT_LT(std::fabs(bank->bandTable(r)[i]), 0.6f)
            << "wave " << wave << " range " << r << " entry " << i;
      }
    }
  }
}

TEST(BandLimitedTables, RebuildingTheSameWaveGivesIdenticalTables) {
  const auto bank = builtBank();
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_TRIANGLE));
  auto first = std::make_unique<WavetableBank>(*bank);
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_TRIANGLE));
  EXPECT_TRUE(sameTables(*bank, *first));
  // Building another wave in between shows that nothing from it leaks into the next triangle,
  // neither old entries nor filter state.
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_PULSE1));
  EXPECT_FALSE(sameTables(*bank, *first));
  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_TRIANGLE));
  EXPECT_TRUE(sameTables(*bank, *first));
}

TEST(BandLimitedTables, AreZeroUntilTheFirstBuild) {
  const auto bank = builtBank();
  const WavetableBank zeros{};
  EXPECT_TRUE(sameTables(*bank, zeros));
}

// The copy the oscillator reads holds every band-limited entry beside its
// slope, bit for bit, from the first build on and after every rebuild, and
// follows the banks when a wave without a table builds nothing.
TEST(BandLimitedTables, EntriesBesideTheirSlopesAreTheBanksThemselves) {
  const auto bank = builtBank();
  const auto pairsMatch = [&bank] {
    // Walks the bank as one flat array across all ranges, so each shared element is checked once.
    for (int n = 0; n < kBandBankLength; ++n) {
      if (std::memcmp(&bank->entriesWithSlopes[n][0], &bank->bandTables[n],
                      sizeof(float)) != 0 ||
          std::memcmp(&bank->entriesWithSlopes[n][1], &bank->slopeTables[n],
                      sizeof(float)) != 0) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(pairsMatch());
  for (int wave = kFirstWave; wave <= kLastWave; ++wave) {
    ASSERT_TRUE(bank->buildBandLimitedTables(wave));
    EXPECT_TRUE(pairsMatch()) << "wave " << wave;
  }
  EXPECT_FALSE(bank->buildBandLimitedTables(0));
  EXPECT_TRUE(pairsMatch());
}

class WaveWithoutTable : public ::testing::TestWithParam<int> {};

TEST_P(WaveWithoutTable, BuildsNothingAndKeepsTheBanks) {
  const auto bank = builtBank();
  // Tried first on empty banks, then on filled ones: a refused wave must neither write entries nor
  // clear those of the last successful build.
  const WavetableBank zeros{};
  EXPECT_FALSE(bank->buildBandLimitedTables(GetParam()));
  EXPECT_TRUE(sameTables(*bank, zeros));

  ASSERT_TRUE(bank->buildBandLimitedTables(WAVE_RAMP));
  auto ramp = std::make_unique<WavetableBank>(*bank);
  EXPECT_FALSE(bank->buildBandLimitedTables(GetParam()));
  EXPECT_TRUE(sameTables(*bank, *ramp));
}

INSTANTIATE_TEST_SUITE_P(OutsideTheBasicBank, WaveWithoutTable,
                         ::testing::Values(0, 9, -1, 32767, -32768));

}  // namespace
}  // namespace oscillator
