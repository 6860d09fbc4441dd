// The moving-controls loop (biquad_follow.h) on AVX-512: a chunk's eight
// floats in one AVX register, its eight doubles in one AVX-512 register.
// Only for processors with AVX-512; this file alone is built for it (see
// biquad_follow.h for what it may and may not emit).
#include <immintrin.h>

#include "biquad_follow.h"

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
static_assert(kChunk == 8, "a chunk is one register of eight doubles");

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

struct Avx512 {
  using Floats = __m256;
  using Real = DoubleOcts;
  static constexpr int kParts = 1;

  static BIQUAD_AVX512_INLINE Floats load(const float* from) {
    return _mm256_loadu_ps(from);
  }

  // cutoffFor and dampingFor as cutoffFor4 and dampingFor4 compute them:
  // maxps and minps give the bound where a lane is not a number.
  static BIQUAD_AVX512_INLINE Floats cutoffsOf(Floats pitch, float limit) {
    const __m256 limits = _mm256_set1_ps(limit);
    const __m256 cutoff = _mm256_max_ps(_mm256_mul_ps(limits, pitch),
                                        _mm256_set1_ps(kLowestCutoff));
    return _mm256_min_ps(cutoff, limits);
  }

  static BIQUAD_AVX512_INLINE Floats dampingsOf(Floats resonance) {
    const __m256 most = _mm256_set1_ps(kNoResonance);
    const __m256 damping = _mm256_max_ps(_mm256_sub_ps(most, resonance),
                                         _mm256_set1_ps(kStrongestResonance));
    return _mm256_min_ps(damping, most);
  }

  static BIQUAD_AVX512_INLINE bool allBitsAre(Floats values, float value) {
    const __m256i same =
        _mm256_cmpeq_epi32(_mm256_castps_si256(values),
                           _mm256_castps_si256(_mm256_set1_ps(value)));
    return _mm256_movemask_epi8(same) == -1;
  }

  static BIQUAD_AVX512_INLINE Real widen(Floats values, int) {
    return DoubleOcts(_mm512_maskz_cvtps_pd(kEveryLane, values));
  }

  static BIQUAD_AVX512_INLINE void store(float* to, const Real& from) {
    _mm256_store_ps(to, _mm512_maskz_cvtpd_ps(kEveryLane, from.octs));
  }
};

}  // namespace

int32_t followAvx512(FilterCore& filter, const float* pitch,
                     const float* resonance, int32_t count,
                     const FollowSettings& settings) {
  return Follower<Avx512>::follow(filter, pitch, resonance, count, settings);
}

void chunkCoefficientsAvx512(const float* pitch, const float* resonance,
                             const FollowSettings& settings,
                             CoefficientChunk* to) {
  Follower<Avx512>::chunkCoefficients(pitch, resonance, settings, to);
}

}  // namespace biquad
