// The moving-controls loop (biquad_follow.h) on SSE2, which every target
// has: a chunk's eight floats in two registers, its doubles computed four
// at a time in two registers of two, and the choice of the widest form
// this processor runs.
#include <emmintrin.h>

#include "biquad_follow.h"

namespace biquad {

namespace {

// The register operations that Follower<Sse2> builds its loop from; Real holds four doubles, half
// a chunk.
struct Sse2 {
  struct Floats {
    __m128 low, high;  // lanes 0-3 and 4-7
  };
  using Real = DoubleLanes<2>;
  // Part 0 covers lanes 0-3 and part 1 lanes 4-7, matching the `part` argument of widen.
  static constexpr int kParts = 2;

  // Unaligned loads, because process() passes control pointers offset by `start`, which may be any
  // sample.
  static BIQUAD_INLINE Floats load(const float* from) {
    return {_mm_loadu_ps(from), _mm_loadu_ps(from + 4)};
  }

  static BIQUAD_INLINE Floats cutoffsOf(const Floats& pitch, float limit) {
    return {cutoffFor4(pitch.low, limit), cutoffFor4(pitch.high, limit)};
  }

  static BIQUAD_INLINE Floats dampingsOf(const Floats& resonance) {
    return {dampingFor4(resonance.low), dampingFor4(resonance.high)};
  }

  // Compares bit patterns, not float values: -0 does not match +0, and a NaN matches one with
  // identical bits.
  static BIQUAD_INLINE bool allBitsAre(const Floats& values, float value) {
    const __m128i wanted = _mm_castps_si128(_mm_set1_ps(value));
    const __m128i same =
        _mm_and_si128(_mm_cmpeq_epi32(_mm_castps_si128(values.low), wanted),
                      _mm_cmpeq_epi32(_mm_castps_si128(values.high), wanted));
    // The mask has one bit per byte, so a mismatch in lane 2 of either half gives 0xf0ff and the
    // test fails.
    return _mm_movemask_epi8(same) == 0xffff;
  }

  static BIQUAD_INLINE Real widen(const Floats& values, int part) {
    const __m128 four = part == 0 ? values.low : values.high;
    Real r;
    r.pairs[0] = _mm_cvtps_pd(four);
    // The conversion reads only the two lowest floats, so lanes 2 and 3 are moved down first.
    r.pairs[1] = _mm_cvtps_pd(_mm_movehl_ps(four, four));
    return r;
  }

  // Each conversion leaves two floats in the low half of its register; movelh joins them in lane
  // order. `to` must be 16-byte aligned.
  static BIQUAD_INLINE void store(float* to, const Real& from) {
    _mm_store_ps(to, _mm_movelh_ps(_mm_cvtpd_ps(from.pairs[0]),
                                   _mm_cvtpd_ps(from.pairs[1])));
  }
};

}  // namespace

int32_t followSse2(FilterCore& filter, const float* pitch,
                   const float* resonance, int32_t count,
                   const FollowSettings& settings) {
  return Follower<Sse2>::follow(filter, pitch, resonance, count, settings);
}

void chunkCoefficientsSse2(const float* pitch, const float* resonance,
                           const FollowSettings& settings,
                           CoefficientChunk* to) {
  Follower<Sse2>::chunkCoefficients(pitch, resonance, settings, to);
}

bool runsHere(InstructionSet set) {
  switch (set) {
    case InstructionSet::kSse2:
      return true;
    case InstructionSet::kAvx:
      return __builtin_cpu_supports("avx") != 0;
    case InstructionSet::kAvx512:
      return __builtin_cpu_supports("avx512f") != 0;
  }
  return false;
}

// Tries the widest set first: a processor with AVX-512 also reports AVX, so asking for AVX first
// would hide it.
InstructionSet fastestInstructionSet() {
  if (runsHere(InstructionSet::kAvx512)) {
    return InstructionSet::kAvx512;
  }
  return runsHere(InstructionSet::kAvx) ? InstructionSet::kAvx
                                        : InstructionSet::kSse2;
}

// Does not check the processor: the caller must pass a set for which runsHere() is true, or the
// returned loop may execute an illegal instruction.
FollowFunction followFunctionFor(InstructionSet set) {
  switch (set) {
    case InstructionSet::kAvx:
      return followAvx;
    case InstructionSet::kAvx512:
      return followAvx512;
    case InstructionSet::kSse2:
      break;
  }
  return followSse2;
}

// Same precondition and SSE2 fallback as followFunctionFor().
ChunkCoefficientsFunction chunkCoefficientsFor(InstructionSet set) {
  switch (set) {
    case InstructionSet::kAvx:
      return chunkCoefficientsAvx;
    case InstructionSet::kAvx512:
      return chunkCoefficientsAvx512;
    case InstructionSet::kSse2:
      break;
  }
  return chunkCoefficientsSse2;
}

}  // namespace biquad
