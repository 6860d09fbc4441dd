// The filter's per-sample control arithmetic: the clamped cutoff and
// damping, the cotangent of the cutoff's angle and the five coefficients of
// the low-pass and high-pass biquad.
//
// The same expression tree serves one sample at a time (double) and two
// samples at a time (Double2, SSE2), so both give the same bits on every
// target: every step is one IEEE double operation, with no contraction into
// fused multiply-adds and no x87 excess precision. The cotangent is computed
// here rather than taken from the platform's tan(), whose last bit differs
// between math libraries; this one gives the same result on every target.
#ifndef BIQUAD_COEFFICIENTS_H
#define BIQUAD_COEFFICIENTS_H

#include <emmintrin.h>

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

// Two doubles in one SSE2 register, with the operators the coefficient
// arithmetic needs. Each operator is one packed IEEE operation, so a lane
// computes exactly what the same expression computes on a double.
struct Double2 {
  __m128d lanes;
  Double2() = default;
  explicit Double2(__m128d value) : lanes(value) {}
  // Broadcast of a constant.
  Double2(double value) : lanes(_mm_set1_pd(value)) {}  // NOLINT
};
inline Double2 operator+(Double2 a, Double2 b) {
  return Double2(_mm_add_pd(a.lanes, b.lanes));
}
inline Double2 operator-(Double2 a, Double2 b) {
  return Double2(_mm_sub_pd(a.lanes, b.lanes));
}
inline Double2 operator*(Double2 a, Double2 b) {
  return Double2(_mm_mul_pd(a.lanes, b.lanes));
}
inline Double2 operator/(Double2 a, Double2 b) {
  return Double2(_mm_div_pd(a.lanes, b.lanes));
}

// cot(angle) = cos(angle) / sin(angle) from the Taylor series of both, in
// one division. The filter's angles lie in [0, pi/3 + a few ulp] (or are
// NaN); there the result lies within 2.3 units in the last place of a
// double of the exact cotangent (the tests hold it to 3). An angle of +0
// gives +infinity and NaN gives NaN, as 1 / tan does.
template <class Real>
Real cotangentOf(Real angle) {
  const Real z = angle * angle;
  // sin(a) = a + a z (-1/3! + z (1/5! - ... + z^9 (1/21!)))
  Real sine = Real(1.0 / 51090942171709440000.0);
  sine = Real(-1.0 / 121645100408832000.0) + z * sine;
  sine = Real(1.0 / 355687428096000.0) + z * sine;
  sine = Real(-1.0 / 1307674368000.0) + z * sine;
  sine = Real(1.0 / 6227020800.0) + z * sine;
  sine = Real(-1.0 / 39916800.0) + z * sine;
  sine = Real(1.0 / 362880.0) + z * sine;
  sine = Real(-1.0 / 5040.0) + z * sine;
  sine = Real(1.0 / 120.0) + z * sine;
  sine = Real(-1.0 / 6.0) + z * sine;
  sine = angle + angle * (z * sine);
  // cos(a) = 1 + z (-1/2! + z (1/4! - ... + z^9 (1/20!)))
  Real cosine = Real(1.0 / 2432902008176640000.0);
  cosine = Real(-1.0 / 6402373705728000.0) + z * cosine;
  cosine = Real(1.0 / 20922789888000.0) + z * cosine;
  cosine = Real(-1.0 / 87178291200.0) + z * cosine;
  cosine = Real(1.0 / 479001600.0) + z * cosine;
  cosine = Real(-1.0 / 3628800.0) + z * cosine;
  cosine = Real(1.0 / 40320.0) + z * cosine;
  cosine = Real(-1.0 / 720.0) + z * cosine;
  cosine = Real(1.0 / 24.0) + z * cosine;
  cosine = Real(-1.0 / 2.0) + z * cosine;
  cosine = Real(1.0) + z * cosine;
  return cosine / sine;
}

// The coefficients of one sample, before rounding to float. `polarity` is
// +1 for the low-pass and -1 for the high-pass: the high-pass negates a1
// and b1 (2A (cot^2 - 1) is exactly -(2A (1 - cot^2))).
template <class Real>
struct CoefficientsOf {
  Real a0, a1, a2, b1, b2;
  Real cotangent;
};

template <class Real>
CoefficientsOf<Real> coefficientsOf(Real cutoff, Real damping, Real sampleRate,
                                    Real polarity) {
  CoefficientsOf<Real> c;
  c.cotangent = cotangentOf(cutoff * Real(kPi) / sampleRate);
  const Real cotangentSquared = c.cotangent * c.cotangent;
  const Real dampedCotangent = damping * c.cotangent;
  const Real gain =
      Real(1.0) / (Real(1.0) + dampedCotangent + cotangentSquared);
  const Real twiceGain = Real(2.0) * gain;
  c.a0 = gain;
  c.a1 = polarity * twiceGain;
  c.a2 = gain;
  c.b1 = polarity * (twiceGain * (Real(1.0) - cotangentSquared));
  c.b2 = gain * (Real(1.0) - dampedCotangent + cotangentSquared);
  return c;
}

// The cotangent of one sample as the filter holds it.
inline float cotangentFor(float cutoff, float sampleRate) {
  return static_cast<float>(cotangentOf<double>(
      static_cast<double>(cutoff) * kPi / static_cast<double>(sampleRate)));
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
  const CoefficientsOf<double> c = coefficientsOf<double>(
      cutoff, damping, sampleRate, type == kHighPass ? -1.0 : 1.0);
  return {static_cast<float>(c.a0), static_cast<float>(c.a1),
          static_cast<float>(c.a2), static_cast<float>(c.b1),
          static_cast<float>(c.b2), static_cast<float>(c.cotangent)};
}

// Coefficients of four consecutive samples, one array per coefficient.
struct CoefficientRun {
  alignas(16) float a0[4];
  alignas(16) float a1[4];
  alignas(16) float a2[4];
  alignas(16) float b1[4];
  alignas(16) float b2[4];
  alignas(16) float cotangent[4];
};

// Four samples at once: lane k of `cutoff` and `damping` gives entry k of
// every array, bit for bit what coefficientsFor gives for that sample.
inline void coefficientsFor4(__m128 cutoff, __m128 damping, float sampleRate,
                             int16_t type, CoefficientRun* run) {
  const Double2 rate(static_cast<double>(sampleRate));
  const Double2 polarity(type == kHighPass ? -1.0 : 1.0);
  const __m128 cutoffHigh = _mm_movehl_ps(cutoff, cutoff);
  const __m128 dampingHigh = _mm_movehl_ps(damping, damping);
  const CoefficientsOf<Double2> low =
      coefficientsOf(Double2(_mm_cvtps_pd(cutoff)),
                     Double2(_mm_cvtps_pd(damping)), rate, polarity);
  const CoefficientsOf<Double2> high =
      coefficientsOf(Double2(_mm_cvtps_pd(cutoffHigh)),
                     Double2(_mm_cvtps_pd(dampingHigh)), rate, polarity);
  const auto store = [](float* to, Double2 first, Double2 second) {
    _mm_store_ps(to, _mm_movelh_ps(_mm_cvtpd_ps(first.lanes),
                                   _mm_cvtpd_ps(second.lanes)));
  };
  store(run->a0, low.a0, high.a0);
  store(run->a1, low.a1, high.a1);
  store(run->a2, low.a2, high.a2);
  store(run->b1, low.b1, high.b1);
  store(run->b2, low.b2, high.b2);
  store(run->cotangent, low.cotangent, high.cotangent);
}

// cutoffFor and dampingFor on four samples.
inline __m128 cutoffFor4(__m128 pitch, float cutoffLimit) {
  const __m128 limit = _mm_set1_ps(cutoffLimit);
  const __m128 lowest = _mm_set1_ps(kLowestCutoff);
  __m128 cutoff = _mm_mul_ps(limit, pitch);
  __m128 above = _mm_cmpgt_ps(cutoff, lowest);
  cutoff = _mm_or_ps(_mm_and_ps(above, cutoff), _mm_andnot_ps(above, lowest));
  const __m128 below = _mm_cmplt_ps(cutoff, limit);
  return _mm_or_ps(_mm_and_ps(below, cutoff), _mm_andnot_ps(below, limit));
}

inline __m128 dampingFor4(__m128 resonance) {
  const __m128 least = _mm_set1_ps(kStrongestResonance);
  const __m128 most = _mm_set1_ps(kNoResonance);
  __m128 damping = _mm_sub_ps(most, resonance);
  const __m128 above = _mm_cmpgt_ps(damping, least);
  damping = _mm_or_ps(_mm_and_ps(above, damping), _mm_andnot_ps(above, least));
  const __m128 below = _mm_cmplt_ps(damping, most);
  return _mm_or_ps(_mm_and_ps(below, damping), _mm_andnot_ps(below, most));
}

}  // namespace biquad

#endif  // BIQUAD_COEFFICIENTS_H
