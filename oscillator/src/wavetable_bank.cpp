#include "wavetable_bank.h"

#include <cstdlib>

#include "exactmath/exact_math.h"

namespace oscillator {

namespace {

// The triangle climbs and falls by 1/128 per entry between +-0.5.
constexpr float kTriangleStep = 1.0f / 128.0f;
constexpr float kTrianglePeak = 0.5f;

// Noise entries are (n mod 10) * 0.1 - 0.5: multiples of 0.1 from -0.5 to
// +0.4.
constexpr int kNoiseLevels = 10;
constexpr float kNoiseLevelStep = 0.1f;
constexpr float kNoiseOffset = 0.5f;

// Last entry holding the high level of each rectangular wave.
constexpr int kSquareLastHigh = 128;
constexpr int kPulse1LastHigh = 64;
constexpr int kPulse2LastHigh = 25;

// Smoothing: the coefficient falls from 0.9 by 0.09 per range; the
// resonance feedback of a range is 0.1 / (1 - f) + 0.1.
constexpr float kSmoothingStart = 0.9f;
constexpr float kSmoothingStep = 0.09f;
constexpr float kFeedbackBase = 0.1f;

void fillRectangle(float* table, int lastHigh) {
  for (int i = 0; i < kTableLength; ++i) {
    table[i] = i <= lastHigh ? kWaveAmplitude : -kWaveAmplitude;
  }
}

}  // namespace

void WavetableBank::buildBasicTables() noexcept {
  float* sine = basicTables[WAVE_SINE];
  float angle = kSineStartAngle;
  for (int i = 0; i < kTableLength; ++i) {
    // The nearest float to the sine, the same on every target.
    sine[i] = kWaveAmplitude * exactmath::sine(angle);
    angle += kSineAngleStep;
  }

  float* saw = basicTables[WAVE_SAW];
  float* ramp = basicTables[WAVE_RAMP];
  for (int i = 0; i < kTableLength; ++i) {
    const float fractionOfHalfCycle = static_cast<float>(i) / 128.0f;
    saw[i] = kWaveAmplitude * (1.0f - fractionOfHalfCycle);
    ramp[i] = kWaveAmplitude * (-1.0f + fractionOfHalfCycle);
  }

  // Rises from 0 to the peak, turns at once on reaching it, falls to the
  // trough and turns again: 0.5 at entry 64, -0.5 at entry 192.
  float* triangle = basicTables[WAVE_TRIANGLE];
  float level = 0.0f;
  bool rising = true;
  for (int i = 0; i < kTableLength; ++i) {
    triangle[i] = level;
    if (rising) {
      if (level < kTrianglePeak) {
        level += kTriangleStep;
      } else {
        rising = false;
      }
    }
    if (!rising) {
      if (level <= -kTrianglePeak) {
        rising = true;
        level += kTriangleStep;
      } else {
        level -= kTriangleStep;
      }
    }
  }

  fillRectangle(basicTables[WAVE_SQUARE], kSquareLastHigh);
  fillRectangle(basicTables[WAVE_PULSE1], kPulse1LastHigh);
  fillRectangle(basicTables[WAVE_PULSE2], kPulse2LastHigh);

  float* noise = basicTables[WAVE_NOISE];
  for (int i = 0; i < kTableLength; ++i) {
    const int drawn = std::rand();
    noise[i] = static_cast<float>(drawn % kNoiseLevels) * kNoiseLevelStep -
               kNoiseOffset;
  }
}

bool WavetableBank::buildBandLimitedTables(int wave) noexcept {
  if (!averageBandLimitedTables(wave)) {
    return false;
  }
  smoothBandLimitedTables();
  return true;
}

bool WavetableBank::averageBandLimitedTables(int wave) noexcept {
  if (wave < kFirstWave || wave > kLastWave) {
    return false;
  }
  const float* cycle = basicTables[wave];
  for (int range = 0; range < kRangeCount; ++range) {
    const int halfWidth = kAveragingHalfWidth[range];
    float* band = bandTables + range * kTableLength;
    // Entry 256 is entry 0 of the next range, which overwrites it.
    for (int j = 0; j <= kTableLength; ++j) {
      float sum = 0.0f;
      for (int k = j - halfWidth; k < j + halfWidth; ++k) {
        sum += cycle[(k + kTableLength) % kTableLength];
      }
      band[j] = sum / static_cast<float>(halfWidth) * 0.5f;
    }
  }
  return true;
}

void WavetableBank::smoothBandLimitedTables() noexcept {
  float stage1 = 0.0f;
  float stage2 = 0.0f;
  float coefficient = kSmoothingStart;
  for (int range = 0; range < kRangeCount; ++range) {
    const float feedback = kFeedbackBase / (1.0f - coefficient) + kFeedbackBase;
    float* band = bandTables + range * kTableLength;
    float* slope = slopeTables + range * kTableLength;
    for (int j = 0; j <= kTableLength; ++j) {
      const float input = band[j];
      stage1 = stage1 +
               coefficient * ((input - stage1) + feedback * (stage1 - stage2));
      stage2 = stage2 + coefficient * (stage1 - stage2);
      band[j] = stage2;
      // Entry 0 of a range above 0 is the previous range's entry 256, whose
      // slope that range already set.
      if (j >= 1) {
        slope[j] = stage2 - band[j - 1];
      }
    }
    coefficient -= kSmoothingStep;
  }
  // Range 0's first entry has no entry below it; its slope is the step
  // across the wrap of the cycle.
  slopeTables[0] = bandTables[0] - bandTables[kTableLength - 1];
  for (int n = 0; n < kBandBankLength; ++n) {
    entriesWithSlopes[n][0] = bandTables[n];
    entriesWithSlopes[n][1] = slopeTables[n];
  }
}

}  // namespace oscillator
