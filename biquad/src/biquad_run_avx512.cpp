// coefficientsForRun on AVX-512 registers: each chunk of eight samples of a
// run in one register of eight doubles, through the same expression tree
// (sineCosineOf, coefficientsFrom), so every lane does the IEEE double
// operations that the one-sample computation does and gives its bits.
//
// This file alone is built with AVX-512, and for the reason given in
// biquad_run_avx.cpp it uses the header's templates only with its own lane
// type and nothing else of the header besides constants.
#include <immintrin.h>

#include "biquad_coefficients.h"

namespace biquad {

namespace {

#define BIQUAD_AVX512_INLINE inline __attribute__((always_inline))

// The eight doubles of a chunk in one register.
struct DoubleOcts {
  __m512d octs;
  DoubleOcts() = default;
  explicit DoubleOcts(__m512d value) : octs(value) {}
  // Broadcast of a constant.
  DoubleOcts(double value) : octs(_mm512_set1_pd(value)) {}  // NOLINT
};
static_assert(kRunChunk == 8, "a chunk is one register of eight doubles");

#define BIQUAD_OCT_OPERATOR(op, intrinsic)                           \
  BIQUAD_AVX512_INLINE DoubleOcts operator op(const DoubleOcts& a,   \
                                              const DoubleOcts& b) { \
    return DoubleOcts(intrinsic(a.octs, b.octs));                    \
  }
BIQUAD_OCT_OPERATOR(+, _mm512_add_pd)
BIQUAD_OCT_OPERATOR(-, _mm512_sub_pd)
BIQUAD_OCT_OPERATOR(*, _mm512_mul_pd)
BIQUAD_OCT_OPERATOR(/, _mm512_div_pd)
#undef BIQUAD_OCT_OPERATOR

// Negation flips the sign bit, as it does on a double.
BIQUAD_AVX512_INLINE DoubleOcts operator-(const DoubleOcts& a) {
  return DoubleOcts(_mm512_castsi512_pd(_mm512_xor_si512(
      _mm512_castpd_si512(a.octs),
      _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull)))));
}

// The conversions in their zero-masked forms with every lane kept: the
// same results, and GCC 12 sees no uninitialised source in them.
constexpr __mmask8 kEveryLane = 0xff;

BIQUAD_AVX512_INLINE DoubleOcts chunkOf(const float* values) {
  return DoubleOcts(_mm512_maskz_cvtps_pd(kEveryLane, _mm256_loadu_ps(values)));
}

// Rounded to float into one array, or two that hold the same values.
BIQUAD_AVX512_INLINE void store(float* to, const DoubleOcts& from,
                                float* alsoTo = nullptr) {
  const __m256 rounded = _mm512_maskz_cvtpd_ps(kEveryLane, from.octs);
  _mm256_storeu_ps(to, rounded);
  if (alsoTo != nullptr) {
    _mm256_storeu_ps(alsoTo, rounded);
  }
}

// Lane `lane` of a chunk.
BIQUAD_AVX512_INLINE double laneOf(const DoubleOcts& from, int32_t lane) {
  alignas(64) double lanes[kRunChunk];
  _mm512_store_pd(lanes, from.octs);
  return lanes[lane];
}

}  // namespace

void coefficientsForRunAvx512(const float (&cutoff)[kRunLength],
                              const float (&damping)[kRunLength],
                              float sampleRate, int16_t type, int32_t first,
                              int32_t lanes, CoefficientRun* run) {
  // angleScaleOf, spelled out: see the top of the file.
  const DoubleOcts angleScale(kPi / static_cast<double>(sampleRate));
  const SineCosine<DoubleOcts> sc =
      sineCosineOf(chunkOf(cutoff + first) * angleScale);
  const CoefficientsOf<DoubleOcts> c =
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
