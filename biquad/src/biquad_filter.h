// The biquad filter of "Ketra Rennet" as a small block, one sample at a
// time: the sample's controls give its cutoff, damping and cotangent and,
// for Type kLowPass or kHighPass, its five coefficients (any other Type
// keeps the coefficients in force); then
//   y = a0 x0 + a1 x1 + a2 x2 - b1 y1 - b2 y2
// in 32-bit floats, each step rounded, with x0 the new input sample.
//
// This is the filter's definition in its plainest form. The module computes
// the same bits faster (it keeps coefficients whose controls did not
// change, computes them eight samples at a time and runs decayed tails in
// whole units of the smallest subnormal); its tests hold it to this block,
// and the benchmark times this block as the bare loop.
#ifndef BIQUAD_BIQUAD_FILTER_H
#define BIQUAD_BIQUAD_FILTER_H

#include <cstdint>

#include "biquad_coefficients.h"

namespace biquad {

// The recurrence's state: the coefficients in force and the history.
struct BiquadState {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;  // feed-forward: x0, x1, x2
  float b1 = 0.0f, b2 = 0.0f;             // feedback: y1, y2
  float x0 = 0.0f, x1 = 0.0f, x2 = 0.0f;  // latest input and the two before
  float y1 = 0.0f, y2 = 0.0f;             // latest output and the one before

  // One sample through the recurrence with the coefficients in force.
  float filter(float in) noexcept {
    x2 = x1;
    x1 = x0;
    x0 = in;
    const float y = a0 * x0 + a1 * x1 + a2 * x2 - b1 * y1 - b2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

class BiquadFilter {
 public:
  // Coefficients and history cleared, as at open.
  explicit BiquadFilter(float sampleRate) noexcept
      : sampleRate_(sampleRate), cutoffLimit_(sampleRate * kCutoffLimitShare) {}

  // One sample: the controls of this sample, then the recurrence.
  float step(float in, float pitch, float resonance, int16_t type) noexcept {
    cutoff_ = cutoffFor(pitch, cutoffLimit_);
    damping_ = dampingFor(resonance);
    cotangent_ = cotangentFor(cutoff_, sampleRate_);
    if (type == kLowPass || type == kHighPass) {
      const Coefficients c =
          coefficientsFor(cutoff_, damping_, sampleRate_, type);
      state_.a0 = c.a0, state_.a1 = c.a1, state_.a2 = c.a2;
      state_.b1 = c.b1, state_.b2 = c.b2;
    }
    return state_.filter(in);
  }

  // `count` samples of each buffer, one Type for all.
  void process(const float* signal, const float* pitch, const float* resonance,
               int16_t type, float* out, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) {
      out[i] = step(signal[i], pitch[i], resonance[i], type);
    }
  }

  const BiquadState& state() const noexcept { return state_; }
  float cutoff() const noexcept { return cutoff_; }        // of the last sample
  float damping() const noexcept { return damping_; }      // of the last sample
  float cotangent() const noexcept { return cotangent_; }  // of the last sample

 private:
  float sampleRate_;
  float cutoffLimit_;
  float cutoff_ = 0.0f;
  float damping_ = 0.0f;
  float cotangent_ = 0.0f;
  BiquadState state_;
};

}  // namespace biquad

#endif  // BIQUAD_BIQUAD_FILTER_H
