// The moving-controls loop (biquad_follow.h) on AVX: a chunk's eight floats
// in one register, its eight doubles in two registers of four. Only for
// processors with AVX; this file alone is built for it (see
// biquad_follow.h for what it may and may not emit).
#include <immintrin.h>

#include "biquad_follow.h"

namespace biquad {

namespace {

#define BIQUAD_AVX_INLINE inline __attribute__((always_inline))

// 4 N doubles in N AVX registers.
template <int N>
struct DoubleQuads {
  __m256d quads[N];
  DoubleQuads() = default;
  // Broadcast of a constant.
  DoubleQuads(double value) {  // NOLINT
    for (int k = 0; k < N; ++k) {
      quads[k] = _mm256_set1_pd(value);
    }
  }
};

#define BIQUAD_QUAD_OPERATOR(op, intrinsic)                               \
  template <int N>                                                        \
  BIQUAD_AVX_INLINE DoubleQuads<N> operator op(const DoubleQuads<N>& a,   \
                                               const DoubleQuads<N>& b) { \
    DoubleQuads<N> r;                                                     \
    for (int k = 0; k < N; ++k) {                                         \
      r.quads[k] = intrinsic(a.quads[k], b.quads[k]);                     \
    }                                                                     \
    return r;                                                             \
  }
BIQUAD_QUAD_OPERATOR(+, _mm256_add_pd)
BIQUAD_QUAD_OPERATOR(-, _mm256_sub_pd)
BIQUAD_QUAD_OPERATOR(*, _mm256_mul_pd)
BIQUAD_QUAD_OPERATOR(/, _mm256_div_pd)
#undef BIQUAD_QUAD_OPERATOR

// Negation flips the sign bit, as it does on a double.
template <int N>
BIQUAD_AVX_INLINE DoubleQuads<N> operator-(const DoubleQuads<N>& a) {
  DoubleQuads<N> r;
  for (int k = 0; k < N; ++k) {
    r.quads[k] = _mm256_xor_pd(a.quads[k], _mm256_set1_pd(-0.0));
  }
  return r;
}

struct Avx {
  using Floats = __m256;
  using Real = DoubleQuads<2>;
  static constexpr int kParts = 1;

  static BIQUAD_AVX_INLINE Floats load(const float* from) {
    return _mm256_loadu_ps(from);
  }

  // cutoffFor and dampingFor as cutoffFor4 and dampingFor4 compute them:
  // maxps and minps give the bound where a lane is not a number.
  static BIQUAD_AVX_INLINE Floats cutoffsOf(Floats pitch, float limit) {
    const __m256 limits = _mm256_set1_ps(limit);
    const __m256 cutoff = _mm256_max_ps(_mm256_mul_ps(limits, pitch),
                                        _mm256_set1_ps(kLowestCutoff));
    return _mm256_min_ps(cutoff, limits);
  }

  static BIQUAD_AVX_INLINE Floats dampingsOf(Floats resonance) {
    const __m256 most = _mm256_set1_ps(kNoResonance);
    const __m256 damping = _mm256_max_ps(_mm256_sub_ps(most, resonance),
                                         _mm256_set1_ps(kStrongestResonance));
    return _mm256_min_ps(damping, most);
  }

  // AVX compares 32-bit integers only four at a time.
  static BIQUAD_AVX_INLINE bool allBitsAre(Floats values, float value) {
    const __m128i wanted = _mm_castps_si128(_mm_set1_ps(value));
    const __m128i low = _mm_castps_si128(_mm256_castps256_ps128(values));
    const __m128i high = _mm_castps_si128(_mm256_extractf128_ps(values, 1));
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(low, wanted),
                                       _mm_cmpeq_epi32(high, wanted));
    return _mm_movemask_epi8(same) == 0xffff;
  }

  static BIQUAD_AVX_INLINE Real widen(Floats values, int) {
    Real r;
    r.quads[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(values));
    r.quads[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1));
    return r;
  }

  static BIQUAD_AVX_INLINE void store(float* to, const Real& from) {
    _mm256_store_ps(to,
                    _mm256_insertf128_ps(
                        _mm256_castps128_ps256(_mm256_cvtpd_ps(from.quads[0])),
                        _mm256_cvtpd_ps(from.quads[1]), 1));
  }
};

}  // namespace

int32_t followAvx(FilterCore& filter, const float* pitch,
                  const float* resonance, int32_t count,
                  const FollowSettings& settings) {
  return Follower<Avx>::follow(filter, pitch, resonance, count, settings);
}

void chunkCoefficientsAvx(const float* pitch, const float* resonance,
                          const FollowSettings& settings,
                          CoefficientChunk* to) {
  Follower<Avx>::chunkCoefficients(pitch, resonance, settings, to);
}

}  // namespace biquad
