#include "oscillator_module.h"

#include <algorithm>
#include <cmath>

#include "exactmath/exact_math.h"
#include "render_loop.h"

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

  // The plain loop keeps the phase in the cycle and the reads in the
  // tables while phase and increment lie in [0, 2pi) and the table scale
  // is at most the one the basic tables set; anything else takes the
  // guarded loop.
  const bool readsStayInTables =
      phaseIncrement >= 0.0f && phaseIncrement < kTwoPi && phase >= 0.0f &&
      phase < kTwoPi && tableScale >= 0.0f && tableScale <= kTableScale;
  const RenderSpan span{&bank,          rangeIndex, tableScale, phaseIncrement,
                        syncIn + start, out,        count};
  if (readsStayInTables) {
    renderInCycle(span, syncCanRestart(lastSync, span.sync, count), phase,
                  lastSync);
  } else {
    renderGuarded(span, phase, lastSync);
  }
}

void OscillatorModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace oscillator
