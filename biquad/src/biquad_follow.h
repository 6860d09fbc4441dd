// The filter's loop for controls that move: eight samples at a time, the
// clamped controls and the five coefficients of the next eight samples are
// computed straight from the Pitch and Resonance buffers while the
// recurrence filters the eight before them.
//
// The recurrence is one long chain of dependent float steps (a multiply and
// two subtractions a sample); the coefficients of the samples ahead are an
// independent chain of double arithmetic. Kept together in one loop, with
// no call between them and the recurrence's history in registers, the
// processor works on both at once and the coefficients cost little beyond
// the recurrence itself.
//
// The loop is built once per instruction set (SSE2, AVX, AVX-512), each in
// a file of its own compiled for it: `Follower<Ops>` is the loop, and each
// file supplies its `Ops` (eight floats, eight doubles in its registers,
// their loads, clamps, conversions and stores). Every lane does the IEEE
// operations that the one-sample computation of biquad_coefficients.h
// does, so every form gives the same bits on every target.
//
// A file built for a wider instruction set must not emit any function that
// another file also emits (the linker might keep its copy, with
// instructions the processor may lack, for everyone). So everything here
// is a template on `Ops`, whose types are local to each file, or a plain
// record without functions; nothing here calls a non-template inline
// function of another header.
#ifndef BIQUAD_BIQUAD_FOLLOW_H
#define BIQUAD_BIQUAD_FOLLOW_H

#include <cstdint>

#include "biquad_coefficients.h"

namespace biquad {

// Samples whose coefficients are computed together.
constexpr int32_t kChunk = 8;

// The coefficients of a chunk, one array per coefficient; a2 is a0, and
// a sample past the end of a stretch has the stretch's last controls.
struct CoefficientChunk {
  alignas(32) float a0[kChunk];
  alignas(32) float a1[kChunk];
  alignas(32) float b1[kChunk];
  alignas(32) float b2[kChunk];
};

// The filter's working state in one process call: where the next sample
// comes from and goes to, the coefficients in force and the history.
struct FilterCore {
  const float* signal;
  float* out;
  float a0, a1, a2, b1, b2;
  float x0, x1, x2, y1, y2;
  bool tinyArithmeticExact;  // round to nearest, gradual underflow
  // The clamped controls that gave the coefficients in force, where the
  // moving-controls loop left them; read before any output is written, so
  // that an output buffer over a control buffer cannot change them.
  float cutoff, damping;
};

// Filters the first `count` samples of a chunk into a FilterCore: the
// module's general loop, which counts a decayed tail in whole subnormal
// units. The loop below hands it the chunks that start in that case.
using ChunkFilterFunction = void (*)(FilterCore& filter,
                                     const CoefficientChunk& coefficients,
                                     int32_t count);

// The largest |value| that the general loop's tiny arithmetic takes, in
// units of the smallest subnormal float (2^-149): 2^21 units, whose float
// has 2^21 as its magnitude bits.
constexpr uint32_t kTinyLimitBits = 2097152u;

// What the coefficients of every sample depend on besides the controls.
struct FollowSettings {
  float cutoffLimit;  // the sample rate's cutoff limit (cutoffFor)
  double angleScale;  // angleScaleOf(the sample rate)
  bool highPass;      // Type kHighPass, else kLowPass
  ChunkFilterFunction filterTinyChunk;
};

// Filters up to `count` samples (1 or more) with coefficients of their
// own, from the controls at `pitch` and `resonance` on. Stops early, after
// a whole chunk, where the next chunk's clamped controls all equal those of
// the last sample filtered: from there the coefficients in force serve.
// Returns the samples filtered; the coefficients of the last of them stay
// in force, and their clamped controls are left in `filter`.
using FollowFunction = int32_t (*)(FilterCore& filter, const float* pitch,
                                   const float* resonance, int32_t count,
                                   const FollowSettings& settings);

// The coefficients of one chunk of controls (kChunk samples of each
// buffer), bit for bit those of coefficientsFor on each sample's clamped
// cutoff and damping.
using ChunkCoefficientsFunction = void (*)(const float* pitch,
                                           const float* resonance,
                                           const FollowSettings& settings,
                                           CoefficientChunk* to);

// The instruction sets the loop is built for.
enum class InstructionSet { kSse2, kAvx, kAvx512 };

// Whether this processor and system run `set`.
bool runsHere(InstructionSet set);
// The widest set that runs here.
InstructionSet fastestInstructionSet();
// The loop and the coefficients of a chunk, built for `set`.
FollowFunction followFunctionFor(InstructionSet set);
ChunkCoefficientsFunction chunkCoefficientsFor(InstructionSet set);

// Each file's entries.
int32_t followSse2(FilterCore& filter, const float* pitch,
                   const float* resonance, int32_t count,
                   const FollowSettings& settings);
int32_t followAvx(FilterCore& filter, const float* pitch,
                  const float* resonance, int32_t count,
                  const FollowSettings& settings);
int32_t followAvx512(FilterCore& filter, const float* pitch,
                     const float* resonance, int32_t count,
                     const FollowSettings& settings);
void chunkCoefficientsSse2(const float* pitch, const float* resonance,
                           const FollowSettings& settings,
                           CoefficientChunk* to);
void chunkCoefficientsAvx(const float* pitch, const float* resonance,
                          const FollowSettings& settings, CoefficientChunk* to);
void chunkCoefficientsAvx512(const float* pitch, const float* resonance,
                             const FollowSettings& settings,
                             CoefficientChunk* to);

// The loop on the instruction set of `Ops`, which supplies:
//   Floats                        kChunk floats in registers
//   Real                          kChunk / kParts doubles, with the
//                                 operators of the coefficient arithmetic
//   kParts                        Reals to a chunk
//   load(const float*)            kChunk floats from anywhere
//   cutoffsOf(Floats, float)      cutoffFor on every lane
//   dampingsOf(Floats)            dampingFor on every lane
//   allBitsAre(Floats, float)     whether every lane has these bits
//   widen(Floats, part)           lanes of part `part` as doubles
//   store(float*, Real)           rounded to float, 32-byte aligned
template <class Ops>
struct Follower {
  using Floats = typename Ops::Floats;
  using Real = typename Ops::Real;
  static constexpr int32_t kPartLanes = kChunk / Ops::kParts;

  static BIQUAD_INLINE uint32_t bitsOf(float value) {
    uint32_t bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    return bits;
  }

  // cutoffFor and dampingFor, spelled out: see the top of the file.
  static BIQUAD_INLINE float cutoffOf(float pitch, float cutoffLimit) {
    float cutoff = cutoffLimit * pitch;
    if (!(cutoff > kLowestCutoff)) {
      cutoff = kLowestCutoff;
    }
    if (!(cutoff < cutoffLimit)) {
      cutoff = cutoffLimit;
    }
    return cutoff;
  }

  static BIQUAD_INLINE float dampingOf(float resonance) {
    float damping = kNoResonance - resonance;
    if (!(damping > kStrongestResonance)) {
      damping = kStrongestResonance;
    }
    if (!(damping < kNoResonance)) {
      damping = kNoResonance;
    }
    return damping;
  }

  // The clamped controls of a chunk from `pitch` and `resonance`, of which
  // `available` samples (1 or more) are the stretch's: the lanes past them
  // repeat the last.
  struct Controls {
    Floats cutoffs, dampings;
  };

  static BIQUAD_INLINE Controls controlsOf(const float* pitch,
                                           const float* resonance,
                                           int32_t available,
                                           float cutoffLimit) {
    if (available >= kChunk) {
      return {Ops::cutoffsOf(Ops::load(pitch), cutoffLimit),
              Ops::dampingsOf(Ops::load(resonance))};
    }
    float pitches[kChunk], resonances[kChunk];
    for (int32_t k = 0; k < kChunk; ++k) {
      const int32_t from = k < available ? k : available - 1;
      pitches[k] = pitch[from];
      resonances[k] = resonance[from];
    }
    return {Ops::cutoffsOf(Ops::load(pitches), cutoffLimit),
            Ops::dampingsOf(Ops::load(resonances))};
  }

  // The coefficient arithmetic in two stages, so that neither is a long
  // chain: the sine and cosine of each lane (up to their common factor)
  // first, then the coefficients from them and the damping.
  struct Angles {
    SineCosine<Real> sc[Ops::kParts];
    Real dampings[Ops::kParts];
  };

  static BIQUAD_INLINE Angles anglesOf(const Controls& controls,
                                       double angleScale) {
    Angles angles;
    for (int part = 0; part < Ops::kParts; ++part) {
      angles.sc[part] =
          sineCosineOf(Ops::widen(controls.cutoffs, part) * Real(angleScale));
      angles.dampings[part] = Ops::widen(controls.dampings, part);
    }
    return angles;
  }

  static BIQUAD_INLINE void coefficientsOf(const Angles& angles, bool highPass,
                                           CoefficientChunk* to) {
    for (int part = 0; part < Ops::kParts; ++part) {
      const CoefficientsOf<Real> c =
          coefficientsFrom(angles.sc[part], angles.dampings[part], highPass);
      const int32_t at = part * kPartLanes;
      Ops::store(to->a0 + at, c.a0);
      Ops::store(to->a1 + at, c.a1);
      Ops::store(to->b1 + at, c.b1);
      Ops::store(to->b2 + at, c.b2);
    }
  }

  static BIQUAD_INLINE void chunkCoefficients(const float* pitch,
                                              const float* resonance,
                                              const FollowSettings& settings,
                                              CoefficientChunk* to) {
    coefficientsOf(
        anglesOf(controlsOf(pitch, resonance, kChunk, settings.cutoffLimit),
                 settings.angleScale),
        settings.highPass, to);
  }

  // Whether every sample of a chunk has these clamped controls: then the
  // stretch stops before it.
  static BIQUAD_INLINE bool allControlsAre(const Controls& chunk, float cutoff,
                                           float damping) {
    return Ops::allBitsAre(chunk.cutoffs, cutoff) &&
           Ops::allBitsAre(chunk.dampings, damping);
  }

  // The recurrence (BiquadState::filter) on `count` samples of a chunk.
  static BIQUAD_INLINE void filterSamples(const CoefficientChunk& c,
                                          const float* signal, float* out,
                                          int32_t count, float& x0, float& x1,
                                          float& x2, float& y1, float& y2) {
    for (int32_t i = 0; i < count; ++i) {
      const float a0 = c.a0[i];
      x2 = x1;
      x1 = x0;
      x0 = signal[i];
      const float y =
          a0 * x0 + c.a1[i] * x1 + a0 * x2 - c.b1[i] * y1 - c.b2[i] * y2;
      y2 = y1;
      y1 = y;
      out[i] = y;
    }
  }

  // The chunks go through three steps, one chunk apart: the angles of the
  // chunk after next, the coefficients of the next, the recurrence on this
  // one. Each step of the coefficient arithmetic thus has a whole chunk of
  // the recurrence's time to finish before the recurrence needs it.
  static BIQUAD_INLINE int32_t follow(FilterCore& filter, const float* pitch,
                                      const float* resonance, int32_t count,
                                      const FollowSettings& settings) {
    // Copies, so that stores into the output cannot be taken to change them.
    const float cutoffLimit = settings.cutoffLimit;
    const double angleScale = settings.angleScale;
    const bool highPass = settings.highPass;
    const bool tinyArithmeticExact = filter.tinyArithmeticExact;
    const float* signal = filter.signal;
    float* out = filter.out;
    float x0 = filter.x0, x1 = filter.x1, x2 = filter.x2;
    float y1 = filter.y1, y2 = filter.y2;

    // The clamped controls of the stretch's last sample: the call's last,
    // unless the stretch stops early.
    float lastCutoff = cutoffOf(pitch[count - 1], cutoffLimit);
    float lastDamping = dampingOf(resonance[count - 1]);
    CoefficientChunk chunks[2];
    coefficientsOf(
        anglesOf(controlsOf(pitch, resonance, count, cutoffLimit), angleScale),
        highPass, &chunks[0]);
    // The angles of the next chunk, where the stretch has one.
    Angles ahead;
    bool next = false;
    if (kChunk < count) {
      const Controls controls = controlsOf(pitch + kChunk, resonance + kChunk,
                                           count - kChunk, cutoffLimit);
      const float cutoff = cutoffOf(pitch[kChunk - 1], cutoffLimit);
      const float damping = dampingOf(resonance[kChunk - 1]);
      next = !allControlsAre(controls, cutoff, damping);
      if (next) {
        ahead = anglesOf(controls, angleScale);
      } else {
        lastCutoff = cutoff, lastDamping = damping;
      }
    }
    int32_t done = 0;
    int32_t current = 0;
    int32_t filtered;
    for (;;) {
      filtered = count - done < kChunk ? count - done : kChunk;
      bool afterNext = false;
      if (next) {
        coefficientsOf(ahead, highPass, &chunks[1 - current]);
        const int32_t after = done + 2 * kChunk;
        if (after < count) {
          const Controls controls = controlsOf(pitch + after, resonance + after,
                                               count - after, cutoffLimit);
          const float cutoff = cutoffOf(pitch[after - 1], cutoffLimit);
          const float damping = dampingOf(resonance[after - 1]);
          afterNext = !allControlsAre(controls, cutoff, damping);
          if (afterNext) {
            ahead = anglesOf(controls, angleScale);
          } else {
            lastCutoff = cutoff, lastDamping = damping;
          }
        }
      }
      const CoefficientChunk& c = chunks[current];
      if (tinyArithmeticExact && bitsOf(signal[0]) == 0 && bitsOf(x0) == 0 &&
          bitsOf(x1) == 0 && (bitsOf(y1) & 0x7fffffffu) <= kTinyLimitBits &&
          (bitsOf(y2) & 0x7fffffffu) <= kTinyLimitBits) {
        // A decayed tail: the general loop counts it in whole units.
        filter.signal = signal, filter.out = out;
        filter.x0 = x0, filter.x1 = x1, filter.x2 = x2;
        filter.y1 = y1, filter.y2 = y2;
        settings.filterTinyChunk(filter, c, filtered);
        signal = filter.signal, out = filter.out;
        x0 = filter.x0, x1 = filter.x1, x2 = filter.x2;
        y1 = filter.y1, y2 = filter.y2;
      } else {
        // A whole chunk as a loop of known length, which the compiler
        // unrolls without a test between samples.
        if (filtered == kChunk) {
          filterSamples(c, signal, out, kChunk, x0, x1, x2, y1, y2);
        } else {
          filterSamples(c, signal, out, filtered, x0, x1, x2, y1, y2);
        }
        signal += filtered;
        out += filtered;
      }
      done += filtered;
      if (!next) {
        break;
      }
      next = afterNext;
      current = 1 - current;
    }
    const CoefficientChunk& last = chunks[current];
    filter.signal = signal, filter.out = out;
    filter.x0 = x0, filter.x1 = x1, filter.x2 = x2;
    filter.y1 = y1, filter.y2 = y2;
    filter.a0 = last.a0[filtered - 1], filter.a1 = last.a1[filtered - 1];
    filter.a2 = filter.a0;
    filter.b1 = last.b1[filtered - 1], filter.b2 = last.b2[filtered - 1];
    filter.cutoff = lastCutoff, filter.damping = lastDamping;
    return done;
  }
};

}  // namespace biquad

#endif  // BIQUAD_BIQUAD_FOLLOW_H
