// The filter's per-sample control arithmetic: the clamped cutoff and
// damping, the cotangent of the cutoff's angle and the five coefficients of
// the low-pass and high-pass biquad.
//
// The same expression tree serves one sample at a time (double) and two
// samples per SSE2 register (DoubleLanes), so both give the same bits on
// every target: every step is one IEEE double operation, with no
// contraction into fused multiply-adds and no x87 excess precision. The
// tangent is a rational function of its own rather than the platform's
// tan(), whose last bit differs between math libraries; this one gives the
// same result on every target, and its numerator and denominator serve the
// coefficients directly, so that one division per sample gives all five.
#ifndef BIQUAD_COEFFICIENTS_H
#define BIQUAD_COEFFICIENTS_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace biquad {

// The Type list values; any other value freezes the coefficients.
constexpr int16_t kLowPass = 1;
constexpr int16_t kHighPass = 2;

constexpr double kPi = 3.141592653589793;
// The lowest cutoff in hertz; a Pitch giving this or less (or no number)
// gives this.
constexpr float kLowestCutoff = 0.2f;
// Damping lies in [kStrongestResonance, kNoResonance].
constexpr float kStrongestResonance = 0.1f;
constexpr float kNoResonance = 1.0f;
// The cutoff limit as a share of the sample rate: the float nearest to a
// third (bit pattern 0x3EAAAAAB).
constexpr float kCutoffLimitShare = 0.33333334f;

// Cutoff in hertz for a Pitch sample: linear up to cutoffLimit, never below
// kLowestCutoff (a NaN product gives kLowestCutoff), never above the limit.
inline float cutoffFor(float pitch, float cutoffLimit) {
  float cutoff = cutoffLimit * pitch;
  if (!(cutoff > kLowestCutoff)) {
    cutoff = kLowestCutoff;
  }
  if (!(cutoff < cutoffLimit)) {
    cutoff = cutoffLimit;
  }
  return cutoff;
}

// Damping for a Resonance sample: 1 - resonance within [0.1, 1].
inline float dampingFor(float resonance) {
  float damping = 1.0f - resonance;
  if (!(damping > kStrongestResonance)) {
    damping = kStrongestResonance;
  }
  if (!(damping < kNoResonance)) {
    damping = kNoResonance;
  }
  return damping;
}

// Always inlined: the lane types below are only fast once their operators
// and the arithmetic built on them sit in one function body.
#define BIQUAD_INLINE inline __attribute__((always_inline))

// 2 N doubles in N SSE2 registers, with the operators the coefficient
// arithmetic needs. Each operator is one packed IEEE operation per
// register, so every lane computes exactly what the same expression
// computes on a double; the N registers give the processor N independent
// chains to overlap.
template <int N>
struct DoubleLanes {
  __m128d pairs[N];
  DoubleLanes() = default;
  // Broadcast of a constant.
  DoubleLanes(double value) {  // NOLINT
    for (int k = 0; k < N; ++k) {
      pairs[k] = _mm_set1_pd(value);
    }
  }
};

#define BIQUAD_LANE_OPERATOR(op, intrinsic)                           \
  template <int N>                                                    \
  BIQUAD_INLINE DoubleLanes<N> operator op(const DoubleLanes<N>& a,   \
                                           const DoubleLanes<N>& b) { \
    DoubleLanes<N> r;                                                 \
    for (int k = 0; k < N; ++k) {                                     \
      r.pairs[k] = intrinsic(a.pairs[k], b.pairs[k]);                 \
    }                                                                 \
    return r;                                                         \
  }
BIQUAD_LANE_OPERATOR(+, _mm_add_pd)
BIQUAD_LANE_OPERATOR(-, _mm_sub_pd)
BIQUAD_LANE_OPERATOR(*, _mm_mul_pd)
BIQUAD_LANE_OPERATOR(/, _mm_div_pd)
#undef BIQUAD_LANE_OPERATOR

// Negation flips the sign bit, as it does on a double.
template <int N>
BIQUAD_INLINE DoubleLanes<N> operator-(const DoubleLanes<N>& a) {
  DoubleLanes<N> r;
  for (int k = 0; k < N; ++k) {
    r.pairs[k] = _mm_xor_pd(a.pairs[k], _mm_set1_pd(-0.0));
  }
  return r;
}

// p0 + p1 z + p2 z^2 + ... by Horner's rule: the same operations on a
// double and on every lane.
template <class Real, size_t N>
BIQUAD_INLINE Real polynomialOf(const Real& z, const double (&p)[N]) {
  Real sum(p[N - 1]);
  for (size_t k = N - 1; k-- > 0;) {
    sum = Real(p[k]) + z * sum;
  }
  return sum;
}

// tan(a) = a N(a^2) / D(a^2): the tenth convergent of Lambert's continued
// fraction a / (1 - a^2 / (3 - a^2 / (5 - ...))). Its integer coefficients
// are exact in a double; on [0, pi/3] it is within 6e-19 of tan.
constexpr double kTangentNumerator[5] = {654729075.0, -91891800.0, 2837835.0,
                                         -25740.0, 55.0};
constexpr double kTangentDenominator[6] = {
    654729075.0, -310134825.0, 18918900.0, -315315.0, 1485.0, -1.0};

// Radians per hertz of cutoff: pi / rate.
inline double angleScaleOf(float sampleRate) {
  return kPi / static_cast<double>(sampleRate);
}

// sin(angle) and cos(angle) up to one common factor: the numerator and the
// denominator of the tangent above. The filter's angles lie in
// [0, pi/3 + a few ulp] (or are NaN).
template <class Real>
struct SineCosine {
  Real sine, cosine;
};

template <class Real>
BIQUAD_INLINE SineCosine<Real> sineCosineOf(const Real& angle) {
  const Real z = angle * angle;
  return {angle * polynomialOf(z, kTangentNumerator),
          polynomialOf(z, kTangentDenominator)};
}

// cot(angle) = cos(angle) / sin(angle): within 3.5 units in the last place of
// a double of the exact cotangent on the filter's angles (the tests hold it
// to that). An angle of +0 gives +infinity and NaN gives NaN, as 1 / tan
// does.
template <class Real>
BIQUAD_INLINE Real cotangentOf(const Real& angle) {
  const SineCosine<Real> sc = sineCosineOf(angle);
  return sc.cosine / sc.sine;
}

// The coefficients of one sample, before rounding to float. With
// cot = cos / sin, A = 1 / (1 + damping cot + cot^2) is
// sin^2 / (sin^2 + damping cos sin + cos^2), so that one division gives all
// five:
//   a0 = a2 = A,  a1 = 2A,  b1 = 2A (1 - cot^2) = 2 (sin^2 - cos^2) scale,
//   b2 = A (1 - damping cot + cot^2) = (sin^2 - damping cos sin + cos^2) scale
// with scale = 1 / (sin^2 + damping cos sin + cos^2). The high-pass negates
// a1 and b1: -2A, and 2A (cot^2 - 1), which is exactly -(2A (1 - cot^2)).
template <class Real>
struct CoefficientsOf {
  Real a0, a1, a2, b1, b2;
};

template <class Real>
BIQUAD_INLINE CoefficientsOf<Real> coefficientsFrom(const SineCosine<Real>& sc,
                                                    const Real& damping,
                                                    bool highPass) {
  const Real sineSquared = sc.sine * sc.sine;
  const Real cosineSquared = sc.cosine * sc.cosine;
  const Real dampedProduct = damping * (sc.cosine * sc.sine);
  const Real scale =
      Real(1.0) / ((sineSquared + dampedProduct) + cosineSquared);
  CoefficientsOf<Real> c;
  c.a0 = sineSquared * scale;
  c.a1 = Real(2.0) * c.a0;
  c.a2 = c.a0;
  c.b1 = (Real(2.0) * (sineSquared - cosineSquared)) * scale;
  c.b2 = ((sineSquared - dampedProduct) + cosineSquared) * scale;
  if (highPass) {
    c.a1 = -c.a1;
    c.b1 = -c.b1;
  }
  return c;
}

// The cotangent of one sample as the filter holds it.
inline float cotangentFor(float cutoff, float sampleRate) {
  return static_cast<float>(
      cotangentOf(static_cast<double>(cutoff) * angleScaleOf(sampleRate)));
}

// The five coefficients and the cotangent as the filter holds them.
struct Coefficients {
  float a0, a1, a2, b1, b2;
  float cotangent;
};

// One sample's coefficients for Type kLowPass or kHighPass (any other
// value is treated as kLowPass; the module never asks for one).
inline Coefficients coefficientsFor(float cutoff, float damping,
                                    float sampleRate, int16_t type) {
  const SineCosine<double> sc = sineCosineOf<double>(
      static_cast<double>(cutoff) * angleScaleOf(sampleRate));
  const CoefficientsOf<double> c =
      coefficientsFrom<double>(sc, damping, type == kHighPass);
  return {static_cast<float>(c.a0), static_cast<float>(c.a1),
          static_cast<float>(c.a2), static_cast<float>(c.b1),
          static_cast<float>(c.b2), static_cast<float>(sc.cosine / sc.sine)};
}

// cutoffFor and dampingFor on four samples. maxps(v, bound) is
// v > bound ? v : bound, and minps(v, bound) is v < bound ? v : bound,
// both giving `bound` where either is not a number: each clamp step of the
// one-sample forms in one instruction.
inline __m128 cutoffFor4(__m128 pitch, float cutoffLimit) {
  const __m128 limit = _mm_set1_ps(cutoffLimit);
  const __m128 cutoff =
      _mm_max_ps(_mm_mul_ps(limit, pitch), _mm_set1_ps(kLowestCutoff));
  return _mm_min_ps(cutoff, limit);
}

inline __m128 dampingFor4(__m128 resonance) {
  const __m128 most = _mm_set1_ps(kNoResonance);
  const __m128 damping =
      _mm_max_ps(_mm_sub_ps(most, resonance), _mm_set1_ps(kStrongestResonance));
  return _mm_min_ps(damping, most);
}

}  // namespace biquad

#endif  // BIQUAD_COEFFICIENTS_H
