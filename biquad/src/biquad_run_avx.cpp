// coefficientsForRun on AVX registers: the eight samples of a run in two
// registers of four doubles, through the same expression tree
// (sineCosineOf, coefficientsFrom), so every lane does the IEEE double
// operations that the one-sample computation does and gives its bits.
//
// This file alone is built with AVX. It must not emit any function that
// another file also emits (an inline function of a shared header that is
// not inlined here would be such a copy, and the linker might keep this
// one, with AVX instructions, for everyone): it uses the header's
// templates only with its own lane type, whose instances are local to this
// file, and nothing else of the header besides constants.
#include <immintrin.h>

#include "biquad_coefficients.h"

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

constexpr int kQuads = kRunLength / 4;
using Run = DoubleQuads<kQuads>;

BIQUAD_AVX_INLINE Run runOf(const float (&values)[kRunLength]) {
  Run r;
  for (int k = 0; k < kQuads; ++k) {
    r.quads[k] = _mm256_cvtps_pd(_mm_load_ps(values + 4 * k));
  }
  return r;
}

// Rounded to float into one array, or two that hold the same values.
BIQUAD_AVX_INLINE void store(float (&to)[kRunLength], const Run& from,
                             float* alsoTo = nullptr) {
  for (int k = 0; k < kQuads; ++k) {
    const __m128 rounded = _mm256_cvtpd_ps(from.quads[k]);
    _mm_store_ps(to + 4 * k, rounded);
    if (alsoTo != nullptr) {
      _mm_store_ps(alsoTo + 4 * k, rounded);
    }
  }
}

// The last lane of a run.
BIQUAD_AVX_INLINE double lastOf(const Run& from) {
  const __m128d high = _mm256_extractf128_pd(from.quads[kQuads - 1], 1);
  return _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
}

}  // namespace

void coefficientsForRunAvx(const float (&cutoff)[kRunLength],
                           const float (&damping)[kRunLength], float sampleRate,
                           int16_t type, CoefficientRun* run) {
  // angleScaleOf, spelled out: see the top of the file.
  const Run angleScale(kPi / static_cast<double>(sampleRate));
  const SineCosine<Run> sc = sineCosineOf(runOf(cutoff) * angleScale);
  const CoefficientsOf<Run> c =
      coefficientsFrom(sc, runOf(damping), type == kHighPass);
  store(run->a0, c.a0, run->a2);  // a2 = a0
  store(run->a1, c.a1);
  store(run->b1, c.b1);
  store(run->b2, c.b2);
  run->lastSine = lastOf(sc.sine);
  run->lastCosine = lastOf(sc.cosine);
}

}  // namespace biquad
