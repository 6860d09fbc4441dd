// The oscillator's per-sample loop: the phase advanced by its increment and
// wrapped once at 2pi, a hard sync on each rising edge of Sync, and the read
// of the nearest band-limited entry with its slope carried to the position.
//
// Each sample is the same 32-bit float arithmetic in the same order as the
// plain loop, one sample at a time:
//
//   phase += increment; if (phase >= 2pi) phase -= 2pi;
//   if (lastSync < 0 && !(sync < 0)) phase = 0; lastSync = sync;
//   position = tableScale * phase; i = lrint(position);
//   out = B[i] + (position - i) * S[i];
//
// renderInCycle gets there faster with the same bits: the phases are
// computed one after the other as above, and their table reads four at a
// time, from a copy of the band-limited and slope tables that holds each
// entry beside its slope. With Sync, the span is cut at its rising edges,
// found four samples at a time, and the stretches between them rendered
// without looking at Sync.
#ifndef OSCILLATOR_RENDER_LOOP_H
#define OSCILLATOR_RENDER_LOOP_H

#include <cstdint>

#include "wavetable_bank.h"

namespace oscillator {

// What one call renders: `count` samples (at least 1) of `out` from the
// band-limited and slope tables of `rangeIndex`, with `sync` holding the
// span's Sync samples. `phase` and `lastSync` carry the oscillator's state
// from one call to the next.
struct RenderSpan {
  const WavetableBank* bank;
  int32_t rangeIndex;
  float tableScale;
  float phaseIncrement;
  const float* sync;
  float* out;
  int32_t count;
};

// Whether a hard sync can happen in the span: only on a Sync sample after a
// negative one, so not when neither the sample before the span nor any in
// it is below zero.
bool syncCanRestart(float lastSync, const float* sync, int32_t count) noexcept;

// The loop for a phase and an increment in [0, 2pi) and a table scale from
// 0 to 40.336227, where the single subtraction keeps the phase in the cycle
// and the nearest entry is 0 to 253 (254 at most where the host has the
// processor round upward, still inside the 257 entries). With `syncMayRestart`
// false the Sync samples are not looked at, only the last one is kept in
// `lastSync`: the caller has found that none of them restarts the cycle.
void renderInCycle(const RenderSpan& span, bool syncMayRestart, float& phase,
                   float& lastSync) noexcept;

// The loop for any phase, increment and table scale: the phase is wrapped
// into [0, 2pi) and the whole index clamped to 0 to 253 at every sample, so
// that no read leaves the tables. Where renderInCycle applies, both give
// the same samples, except that rounding upward reads entry 253 here
// where renderInCycle reads 254.
void renderGuarded(const RenderSpan& span, float& phase,
                   float& lastSync) noexcept;

}  // namespace oscillator

#endif  // OSCILLATOR_RENDER_LOOP_H
