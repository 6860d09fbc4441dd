#include "render_loop.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "oscillator_module.h"

namespace oscillator {

namespace {

constexpr long kLastReadIndexAsLong = kLastReadIndex;

// Room below 2pi that four sums from a phase below 2pi - 4 increments
// keep: far more than the four grid steps of [4, 8) (2^-21 each) by which
// their rounding, and the two roundings of the bound, can lift them.
constexpr float kNoWrapMargin = 0x1p-16f;

// One sample's advance, the wrap included.
float advance(float phase, float increment) {
  phase += increment;
  if (phase >= kTwoPi) {
    phase -= kTwoPi;
  }
  return phase;
}

// Brings a phase that the single subtraction left outside [0, 2pi) back
// into the cycle, so that the table read stays inside the tables. That
// happens only while the phase increment is not below 2pi or is negative (a
// sample rate at or below the frequency, zero, negative or not a number).
float wrapIntoCycle(float phase) {
  if (phase >= 0.0f && phase < kTwoPi) {
    return phase;
  }
  if (!std::isfinite(phase)) {
    return 0.0f;
  }
  float wrapped = std::fmod(phase, kTwoPi);
  if (wrapped < 0.0f) {
    wrapped += kTwoPi;
  }
  // A tiny negative phase plus 2pi rounds to 2pi itself, which is 0.
  return wrapped < kTwoPi ? wrapped : 0.0f;
}

// The table reads of four samples at once, for phases in [0, 2pi) at a table
// scale of at most 40.336227 (whole indices 0 to 254). The same arithmetic
// as one sample at a time: the nearest entry, rounded by the mode in force
// as lrint rounds (halves to even by default), and the distance from it,
// -0.5 to +0.5, whose slope to the entry below serves both signs.
struct FourReads {
  // Indexed as the whole bank, so that a bounds-checking build sees every
  // read.
  const float (&pairs)[kBandBankLength][2];
  __m128 scale;
  __m128i tableStart;

  __m128 operator()(__m128 phases) const {
    const __m128 position = _mm_mul_ps(scale, phases);
    const __m128i nearest = _mm_cvtps_epi32(position);
    const __m128 fraction = _mm_sub_ps(position, _mm_cvtepi32_ps(nearest));
    const __m128i index = _mm_add_epi32(nearest, tableStart);
    const auto i0 = static_cast<uint32_t>(_mm_cvtsi128_si32(index));
    const auto i1 = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 0x55)));
    const auto i2 = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 0xaa)));
    const auto i3 = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 0xff)));
    // Entry and slope of lanes 0 and 1, then of lanes 2 and 3.
    const __m128 low = _mm_loadh_pi(
        _mm_castsi128_ps(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs[i0]))),
        reinterpret_cast<const __m64*>(pairs[i1]));
    const __m128 high = _mm_loadh_pi(
        _mm_castsi128_ps(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs[i2]))),
        reinterpret_cast<const __m64*>(pairs[i3]));
    const __m128 entries = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 slopes = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm_add_ps(entries, _mm_mul_ps(fraction, slopes));
  }
};

// The table read of one sample, as FourReads reads each of its lanes.
float readOne(const RenderSpan& span, int32_t tableStart, float phase) {
  const float position = span.tableScale * phase;
  const long nearest = std::lrint(position);
  const float fraction = position - static_cast<float>(nearest);
  const float* pair = span.bank->entriesWithSlopes[tableStart + nearest];
  return pair[0] + fraction * pair[1];
}

// The loop itself, for a span in which Sync restarts nothing. Each phase
// waits for the one before, but the table reads do not: four phases one
// after the other, then their four reads at once, which the processor
// overlaps with the next four phases. Four sums from a phase below
// noWrapBelow cannot reach 2pi (each rounds up by half a grid step of
// [4, 8) at most, under any rounding mode by one step), so they are summed
// without looking for the wrap.
void renderFourAtATime(const RenderSpan& span, float& phase, float& lastSync) {
  const int32_t tableStart = span.rangeIndex * kTableLength;
  const FourReads read{span.bank->entriesWithSlopes,
                       _mm_set1_ps(span.tableScale),
                       _mm_set1_epi32(tableStart)};
  const float increment = span.phaseIncrement;
  const float noWrapBelow = (kTwoPi - 4.0f * increment) - kNoWrapMargin;
  float* out = span.out;
  const int32_t count = span.count;
  // The last Sync sample, read before any output is written: a host may
  // give Sync and Output one buffer.
  const float last = span.sync[count - 1];
  float phaseNow = phase;
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    float p0;
    float p1;
    float p2;
    if (phaseNow < noWrapBelow) {
      p0 = phaseNow + increment;
      p1 = p0 + increment;
      p2 = p1 + increment;
      phaseNow = p2 + increment;
    } else {
      p0 = advance(phaseNow, increment);
      p1 = advance(p0, increment);
      p2 = advance(p1, increment);
      phaseNow = advance(p2, increment);
    }
    _mm_storeu_ps(out + k, read(_mm_setr_ps(p0, p1, p2, phaseNow)));
  }
  for (; k < count; ++k) {
    phaseNow = advance(phaseNow, increment);
    out[k] = readOne(span, tableStart, phaseNow);
  }
  phase = phaseNow;
  lastSync = last;
}

// Where the cycle restarts among `count` Sync samples, `previous` being the
// sample before them: the first sample that is not below zero after one
// that is, or `count` where none is. Four samples at a time: each lane's
// "below zero" (false for a sample that is not a number, and for -0, as
// one by one) beside that of the lane before it.
int32_t firstRisingEdge(float previous, const float* sync, int32_t count) {
  unsigned below = previous < 0.0f ? 1u : 0u;  // of the sample before
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const auto negative = static_cast<unsigned>(_mm_movemask_ps(
        _mm_cmplt_ps(_mm_loadu_ps(sync + k), _mm_setzero_ps())));
    const unsigned edges = ((negative << 1) | below) & ~negative & 0xfu;
    if (edges != 0) {
      return k + __builtin_ctz(edges);
    }
    below = negative >> 3;
  }
  for (; k < count; ++k) {
    const unsigned negative = sync[k] < 0.0f ? 1u : 0u;
    if (below != 0 && negative == 0) {
      return k;
    }
    below = negative;
  }
  return count;
}

// With hard sync: the span is cut at each rising edge of Sync. Between two
// edges nothing restarts and the loop above renders the samples; an edge's
// own sample plays position 0, and the cycle goes on from there.
void renderSynced(const RenderSpan& span, float& phase, float& lastSync) {
  const int32_t tableStart = span.rangeIndex * kTableLength;
  float previous = lastSync;
  int32_t from = 0;
  while (from < span.count) {
    const int32_t edge =
        from + firstRisingEdge(previous, span.sync + from, span.count - from);
    if (edge > from) {
      RenderSpan piece = span;
      piece.sync += from;
      piece.out += from;
      piece.count = edge - from;
      renderFourAtATime(piece, phase, previous);
    }
    if (edge == span.count) {
      break;
    }
    // The edge's Sync sample is read before its output is written over it,
    // where the two share a buffer.
    previous = span.sync[edge];
    phase = 0.0f;
    span.out[edge] = readOne(span, tableStart, phase);
    from = edge + 1;
  }
  lastSync = previous;
}

}  // namespace

bool syncCanRestart(float lastSync, const float* sync, int32_t count) noexcept {
  if (lastSync < 0.0f) {
    return true;
  }
  // The smallest Sync sample, eight at a time. min(x, lowest) keeps
  // `lowest` when x is not a number, so such a sample hides no negative
  // one, and -0 counts as not below zero, as it does one by one.
  __m128 lowest = _mm_setzero_ps();
  __m128 lowestToo = lowest;
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    lowest = _mm_min_ps(_mm_loadu_ps(sync + k), lowest);
    lowestToo = _mm_min_ps(_mm_loadu_ps(sync + k + 4), lowestToo);
  }
  for (; k + 4 <= count; k += 4) {
    lowest = _mm_min_ps(_mm_loadu_ps(sync + k), lowest);
  }
  const __m128 negative =
      _mm_cmplt_ps(_mm_min_ps(lowest, lowestToo), _mm_setzero_ps());
  bool found = _mm_movemask_ps(negative) != 0;
  for (; k < count; ++k) {
    found = found || sync[k] < 0.0f;
  }
  return found;
}

void renderInCycle(const RenderSpan& span, bool syncMayRestart, float& phase,
                   float& lastSync) noexcept {
  if (syncMayRestart) {
    renderSynced(span, phase, lastSync);
  } else {
    renderFourAtATime(span, phase, lastSync);
  }
}

void renderGuarded(const RenderSpan& span, float& phase,
                   float& lastSync) noexcept {
  const WavetableBank& bank = *span.bank;
  const long tableStart = long{span.rangeIndex} * kTableLength;
  float phaseNow = phase;
  float previousSync = lastSync;
  for (int32_t k = 0; k < span.count; ++k) {
    phaseNow = wrapIntoCycle(advance(phaseNow, span.phaseIncrement));
    if (previousSync < 0.0f && !(span.sync[k] < 0.0f)) {
      phaseNow = 0.0f;
    }
    previousSync = span.sync[k];
    const float position = span.tableScale * phaseNow;
    const long index =
        std::clamp(std::lrint(position), 0L, kLastReadIndexAsLong);
    const float fraction = position - static_cast<float>(index);
    span.out[k] = bank.bandTables[tableStart + index] +
                  fraction * bank.slopeTables[tableStart + index];
  }
  phase = phaseNow;
  lastSync = previousSync;
}

}  // namespace oscillator
