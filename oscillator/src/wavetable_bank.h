// The oscillator's wavetables: eight one-cycle basic tables, and for the
// waveform in use ten band-limited tables (one per pitch range) with their
// slope tables for the first-order correction between entries.
//
// Every table is held by value; each oscillator owns its own bank. Nothing
// here allocates, and nothing is static.
#ifndef OSCILLATOR_WAVETABLE_BANK_H
#define OSCILLATOR_WAVETABLE_BANK_H

#include <cstdint>

namespace oscillator {

// Wave numbers: the index of a waveform in the basic bank. 1 to 7 are the
// choices of the Wave pin; noise is built but not offered.
enum WaveNumber : int16_t {
  WAVE_SINE = 1,
  WAVE_SAW = 2,
  WAVE_RAMP = 3,
  WAVE_TRIANGLE = 4,
  WAVE_SQUARE = 5,
  WAVE_PULSE1 = 6,
  WAVE_PULSE2 = 7,
  WAVE_NOISE = 8,
};

constexpr int kFirstWave = WAVE_SINE;
constexpr int kLastWave = WAVE_NOISE;

// Entries in one cycle of a table.
constexpr int kTableLength = 256;
// Pitch ranges, each with its own band-limited and slope table.
constexpr int kRangeCount = 10;
// Ten tables of 257 entries at a stride of 256: neighbouring ranges share
// one element, and the last range has one element to itself.
constexpr int kBandBankLength = kRangeCount * kTableLength + 1;
// The highest whole index the oscillator reads in any range.
constexpr int kLastReadIndex = 253;

// Peak of the scaled waveforms (the 32-bit float nearest 0.4).
constexpr float kWaveAmplitude = 0.4f;

// The sine cycle starts at -pi and advances by 2pi/256 per entry, both as
// 32-bit floats and summed in float, so it starts at zero and goes negative
// first.
constexpr float kSineStartAngle = -3.1415927f;
constexpr float kSineAngleStep = 0.024543693f;

class WavetableBank {
 public:
  // Fills wave numbers 1 to 8 of basicTables. The noise table draws 256
  // values from std::rand, which is never seeded here.
  void buildBasicTables() noexcept;

  // Fills bandTables from the basic table of `wave` with each range's moving
  // average (averageBandLimitedTables), then smooths them
  // (smoothBandLimitedTables). A wave number outside 1 to 8 has no table:
  // nothing is built and the banks keep their contents. Answers whether it
  // built.
  bool buildBandLimitedTables(int wave) noexcept;

  // The first step of the build alone: B[r][j] is the mean of the 2a
  // entries of the cycle from j - a to j + a - 1, wrapping at both ends.
  // Ranges are computed in order, so an element shared by ranges r and
  // r + 1 ends up holding range r + 1's value. Same answer as above.
  bool averageBandLimitedTables(int wave) noexcept;

  // One pass of a two-stage resonant low-pass through the ten ranges in
  // order, in place, with its state carried from range to range; fills
  // slopeTables with each smoothed entry minus the one below it, and
  // entriesWithSlopes from both.
  void smoothBandLimitedTables() noexcept;

  // The band-limited and slope tables of a pitch range: 257 entries each.
  const float* bandTable(int range) const noexcept {
    return bandTables + range * kTableLength;
  }
  const float* slopeTable(int range) const noexcept {
    return slopeTables + range * kTableLength;
  }

  // Basic bank by wave number; wave number 0 holds no waveform.
  float basicTables[kLastWave + 1][kTableLength] = {};
  // B[r][j] is bandTables[256 * r + j]; zeros until the first build.
  float bandTables[kBandBankLength] = {};
  // S[r][j] = B[r][j] - B[r][j - 1]; S[0][0] is the difference across the
  // cycle's wrap, B[0][0] - B[0][255]. Zeros until the first build.
  float slopeTables[kBandBankLength] = {};
  // bandTables[n] and slopeTables[n] side by side, so that one load fetches
  // an entry with its slope: the oscillator's per-sample reads. Copied from
  // the two banks at the end of every smoothing pass; zeros until the first
  // build.
  float entriesWithSlopes[kBandBankLength][2] = {};
};

// Half-width a of each range's moving average: the window of 2a entries
// covers the a entries before an entry, the entry itself and the a - 1
// after it. It grows by 2 up to range 4 and by 10 from there on, so higher
// ranges hold fewer harmonics.
constexpr int kAveragingHalfWidth[kRangeCount] = {1,  3,  5,  7,  9,
                                                  19, 29, 39, 49, 59};

}  // namespace oscillator

#endif  // OSCILLATOR_WAVETABLE_BANK_H
