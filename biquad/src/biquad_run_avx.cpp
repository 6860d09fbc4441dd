// coefficientsForRun on AVX registers: each chunk of eight samples of a run
// in two registers of four doubles, through the same expression tree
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

// One chunk of a run: kRunChunk samples.
constexpr int kQuads = kRunChunk / 4;
using Chunk = DoubleQuads<kQuads>;

BIQUAD_AVX_INLINE Chunk chunkOf(const float* values) {
  Chunk r;
  for (int k = 0; k < kQuads; ++k) {
    r.quads[k] = _mm256_cvtps_pd(_mm_load_ps(values + 4 * k));
  }
  return r;
}

// Rounded to float into one array, or two that hold the same values.
BIQUAD_AVX_INLINE void store(float* to, const Chunk& from,
                             float* alsoTo = nullptr) {
  for (int k = 0; k < kQuads; ++k) {
    const __m128 rounded = _mm256_cvtpd_ps(from.quads[k]);
    _mm_store_ps(to + 4 * k, rounded);
    if (alsoTo != nullptr) {
      _mm_store_ps(alsoTo + 4 * k, rounded);
    }
  }
}

// Lane `lane` of a chunk.
BIQUAD_AVX_INLINE double laneOf(const Chunk& from, int32_t lane) {
  alignas(32) double lanes[kRunChunk];
  for (int k = 0; k < kQuads; ++k) {
    _mm256_store_pd(lanes + 4 * k, from.quads[k]);
  }
  return lanes[lane];
}

}  // namespace

void coefficientsForRunAvx(const float (&cutoff)[kRunLength],
                           const float (&damping)[kRunLength], float sampleRate,
                           int16_t type, int32_t first, int32_t lanes,
                           CoefficientRun* run) {
  // angleScaleOf, spelled out: see the top of the file.
  const Chunk angleScale(kPi / static_cast<double>(sampleRate));
  const SineCosine<Chunk> sc =
      sineCosineOf(chunkOf(cutoff + first) * angleScale);
  const CoefficientsOf<Chunk> c =
      coefficientsFrom(sc, chunkOf(damping + first), type == kHighPass);
  store(run->a0 + first, c.a0, run->a2 + first);  // a2 = a0
  store(run->a1 + first, c.a1);
  store(run->b1 + first, c.b1);
  store(run->b2 + first, c.b2);
  const int32_t last = lanes - 1;
  if (first + kRunChunk > last) {
    run->lastSine = laneOf(sc.sine, last - first);
    run->lastCosine = laneOf(sc.cosine, last - first);
  }
}

}  // namespace biquad
