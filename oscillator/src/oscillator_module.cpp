#include "oscillator_module.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "exactmath/exact_math.h"

namespace oscillator {

namespace {

// Lower bounds of pitch ranges 1 to 9.
constexpr float kRangeLowerBounds[kRangeCount - 1] = {
    0.4f, 0.45f, 0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.8f};

// Every pin, in index order; no pin carries flags.
constexpr frame::PinDescription<OscillatorModule> kPins[kPinCount] = {
    {"Pitch", PIN_INPUT, PIN_AUDIO, &OscillatorModule::pitchIn, "5", nullptr,
     0},
    {"Sync", PIN_INPUT, PIN_AUDIO, &OscillatorModule::syncIn, "0", nullptr, 0},
    {"Wave", PIN_INPUT, PIN_ENUM, &OscillatorModule::wave, "1",
     "Sine=1,Saw=2,Ramp=3,Triangle=4,Square=5,Pulse 1=6,Pulse 2=7", 0},
    {"On/Off", PIN_INPUT, PIN_ENUM, &OscillatorModule::onOff, "1", "On=1,Off=0",
     0},
    {"Output", PIN_OUTPUT, PIN_AUDIO, &OscillatorModule::output, "0", nullptr,
     0},
};
static_assert(frame::pinTableIsConsistent(kPins));

constexpr int16_t kOn = 1;

constexpr frame::ProcessFunction kProcess =
    frame::processFunction<&OscillatorModule::process>;
constexpr frame::ProcessFunction kProcessSleeping =
    frame::processFunction<&OscillatorModule::processSleeping>;

constexpr long kLastReadIndexAsLong = kLastReadIndex;

// Brings a phase that the single subtraction left outside [0, 2pi) back
// into the cycle, so that the table read stays inside the tables. That
// happens only while the phase increment is not below 2pi or is negative (a
// sample rate at or below the frequency, zero, negative or not a number).
float wrapIntoCycle(float phase) {
  if (phase >= 0.0f && phase < kTwoPi) {
    return phase;
  }
  if (!std::isfinite(phase)) {
    return 0.0f;
  }
  float wrapped = std::fmod(phase, kTwoPi);
  if (wrapped < 0.0f) {
    wrapped += kTwoPi;
  }
  // A tiny negative phase plus 2pi rounds to 2pi itself, which is 0.
  return wrapped < kTwoPi ? wrapped : 0.0f;
}

// The per-sample loop. While the phase increment lies in [0, 2pi), the
// phase starts in the cycle and the table scale is at most 40.336227, the
// single subtraction keeps the phase in [0, 2pi) (a sum below 4pi minus 2pi
// is exact) and the nearest entry is 0 to 253 (253.44 at most), so the
// guarded form, which wraps the phase and clamps the index at every sample,
// is needed only otherwise. Both give the same samples where both apply.
// Whether a hard sync can happen in a span: only on a Sync sample after a
// negative one, so not when neither the sample before the span nor any in
// it is below zero. Four samples at a time.
bool syncCanRestart(float lastSync, const float* sync, int32_t count) {
  if (lastSync < 0.0f) {
    return true;
  }
  const __m128 zero = _mm_setzero_ps();
  __m128 negative = zero;
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    negative = _mm_or_ps(negative, _mm_cmplt_ps(_mm_loadu_ps(sync + k), zero));
  }
  bool found = _mm_movemask_ps(negative) != 0;
  for (; k < count; ++k) {
    found = found || sync[k] < 0.0f;
  }
  return found;
}

template <bool kGuarded, bool kSync>
void renderSamples(const WavetableBank& bank, int32_t rangeIndex,
                   float tableScale, float phaseIncrement, float& phase,
                   float& lastSync, const float* sync, float* out,
                   int32_t count) {
  const long tableStart = long{rangeIndex} * kTableLength;
  float phaseNow = phase;
  float previousSync = lastSync;
  for (int32_t k = 0; k < count; ++k) {
    phaseNow += phaseIncrement;
    if (phaseNow >= kTwoPi) {
      phaseNow -= kTwoPi;
    }
    if (kGuarded) {
      phaseNow = wrapIntoCycle(phaseNow);
    }
    // Hard sync on the rising edge through zero: this sample plays
    // position 0. The edge is a Sync sample that is not below zero, so a
    // sample that is not a number after a negative one restarts too.
    if (kSync) {
      if (previousSync < 0.0f && !(sync[k] < 0.0f)) {
        phaseNow = 0.0f;
      }
      previousSync = sync[k];
    }
    // Nearest entry (halves to even) and the distance from it, -0.5 to
    // +0.5; the slope to the entry below serves both signs.
    const float position = tableScale * phaseNow;
    const long nearest = std::lrint(position);
    const long index =
        kGuarded ? std::clamp(nearest, 0L, kLastReadIndexAsLong) : nearest;
    const float fraction = position - static_cast<float>(index);
    // Indexed as the whole banks, so that a bounds-checking build sees
    // every read.
    out[k] = bank.bandTables[tableStart + index] +
             fraction * bank.slopeTables[tableStart + index];
  }
  phase = phaseNow;
  lastSync = kSync ? previousSync : sync[count - 1];
}

}  // namespace

int32_t pitchRange(float pitch) {
  int32_t range = 0;
  while (range < kRangeCount - 1 && pitch >= kRangeLowerBounds[range]) {
    ++range;
  }
  return range;
}

float pitchFrequency(float pitch) {
  // The nearest float to the power of two, the same on every target.
  return 440.0f * exactmath::powerOfTwo(10.0f * pitch - 5.0f);
}

OscillatorModule::OscillatorModule(HostCallback callback, uintptr_t hostData)
    : ModuleBase(callback, hostData, kOscillatorModuleTag) {}

void OscillatorModule::buildBasicTables() noexcept {
  bank.buildBasicTables();
  tableScale = kTableScale;
}

void OscillatorModule::buildBandLimitedTables() noexcept {
  bank.buildBandLimitedTables(wave);
}

void OscillatorModule::open() noexcept {
  phase = 0.0f;
  lastPitch = kPitchBeforeFirstRender;
  lastSync = 0.0f;
  lastWave = -1;
  radiansPerSample = (1.0f / getSampleRate()) * kTwoPi;
  buildBasicTables();
  ModuleBase::open();
  selectSleeping(sleepCountdown, kProcessSleeping);
}

bool OscillatorModule::getPinProperties(int32_t index, PinInfo* info) noexcept {
  return frame::describePin(kPins, *this, index, info);
}

void OscillatorModule::onPinStatusChanged(frame::Pin*) noexcept {
  if (wave != lastWave) {
    lastWave = wave;
    buildBandLimitedTables();
  }
  if (onOff == kOn) {
    pin(kOutputPin).setStatus(getSampleClock(), PIN_RUNNING);
    selectProcessFunction(kProcess);
  } else {
    selectSleeping(sleepCountdown, kProcessSleeping);
  }
}

void OscillatorModule::takePitch(float pitch) noexcept {
  rangeIndex = pitchRange(pitch);
  if (pitch > kHighestPitch) {
    pitch = kHighestPitch;
  }
  lastPitch = pitch;
  phaseIncrement = pitchFrequency(pitch) * radiansPerSample;
}

void OscillatorModule::followPitch(float pitch) noexcept {
  // A Pitch sample that is not a number changes nothing.
  if (pitch != lastPitch && !std::isnan(pitch)) {
    takePitch(pitch);
  }
}

void OscillatorModule::process(int32_t start, int32_t count) noexcept {
  // A host that never handed over the buffers gets nothing rendered.
  if (pitchIn == nullptr || syncIn == nullptr || output == nullptr) {
    return;
  }
  // An empty span still takes its Pitch when its start lies inside the
  // block, where every buffer has a sample; one starting outside it (at the
  // end of the buffers, say) reads nothing and changes nothing.
  if (count <= 0) {
    if (start >= 0 && start < getBlockSize()) {
      followPitch(pitchIn[start]);
    }
    return;
  }
  followPitch(pitchIn[start]);
  float* const out = output + start;
  if (onOff != kOn) {
    std::fill(out, out + count, 0.0f);
    return;
  }

  const bool readsStayInTables =
      phaseIncrement >= 0.0f && phaseIncrement < kTwoPi && phase >= 0.0f &&
      phase < kTwoPi && tableScale >= 0.0f && tableScale <= kTableScale;
  const float* sync = syncIn + start;
  if (!readsStayInTables) {
    renderSamples<true, true>(bank, rangeIndex, tableScale, phaseIncrement,
                              phase, lastSync, sync, out, count);
  } else if (syncCanRestart(lastSync, sync, count)) {
    renderSamples<false, true>(bank, rangeIndex, tableScale, phaseIncrement,
                               phase, lastSync, sync, out, count);
  } else {
    renderSamples<false, false>(bank, rangeIndex, tableScale, phaseIncrement,
                                phase, lastSync, sync, out, count);
  }
}

void OscillatorModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace oscillator
