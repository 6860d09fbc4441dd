#include "crusher_module.h"

#include <xmmintrin.h>

#include <cstdint>
#include <limits>

#include "exactmath/exact_math.h"

namespace crusher {

using eventframe::ModuleInfo;
using eventframe::Pin;
using eventframe::PIN_AUDIO;
using eventframe::PIN_INPUT;
using eventframe::PIN_OUTPUT;
using eventframe::PinInfo;

namespace {

const char* const kModuleName = "Dorn-Granor";
const char* const kAbout =
    "Granor v1.1\n"
    "Sample-and-hold bit crusher\n"
    "Bits sets the grid, Downsample the hold length";

// From this Bits value on (16 bits) taken values pass unquantised: the
// float nearest to 1.6, bit pattern 0x3FCCCCCD.
constexpr float kUnquantisedBits = 1.6f;

// Every pin is an audio pin without flags.
constexpr eventframe::PinDescription<CrusherModule> kPins[kPinCount] = {
    {"Signal", PIN_INPUT, PIN_AUDIO, &CrusherModule::signalIn, "0", nullptr, 0},
    {"Bits", PIN_INPUT, PIN_AUDIO, &CrusherModule::bitsIn, "16", "16,1,16,1",
     0},
    {"Downsample", PIN_INPUT, PIN_AUDIO, &CrusherModule::downsampleIn, "1",
     "1,40,1,40", 0},
    {"Output", PIN_OUTPUT, PIN_AUDIO, &CrusherModule::output, nullptr, nullptr,
     0},
};
static_assert(eventframe::pinTableIsConsistent(kPins));

}  // namespace

int32_t truncateToSteps(float scaled) {
  // 2^31 is exactly representable; every float below it and above -2^31
  // truncates into range.
  constexpr float kLimit = 2147483648.0f;
  if (scaled >= kLimit) {
    return std::numeric_limits<int32_t>::max();
  }
  if (scaled <= -kLimit) {
    return std::numeric_limits<int32_t>::min();
  }
  if (scaled != scaled) {
    return 0;
  }
  return static_cast<int32_t>(scaled);
}

namespace {

// truncateToSteps as a float, at the cost of the bare conversion: the
// processor's truncating conversion answers the 32-bit minimum for every
// value it cannot convert (not a number, and magnitudes of 2^31 and more),
// so only that answer needs a second look.
inline float wholeStepsOf(float scaled) {
  const int32_t steps = _mm_cvtt_ss2si(_mm_set_ss(scaled));
  if (__builtin_expect(steps == std::numeric_limits<int32_t>::min(), 0)) {
    return static_cast<float>(truncateToSteps(scaled));
  }
  return static_cast<float>(steps);
}

// The per-sample loop, with the quantiser in or out. The counter and the
// held value live in locals: the output buffer could alias the module's own
// fields, which would force a store and a reload of both at every sample.
template <bool kQuantise>
void holdAndQuantise(const float* in, float* out, int32_t count, float hold,
                     float levels, float step, float& holdCounter,
                     float& heldValue) {
  float counter = holdCounter;
  float held = heldValue;
  for (int32_t i = 0; i < count; ++i) {
    if (counter >= hold) {
      held = in[i];
      counter -= hold;
      if (kQuantise) {
        held = wholeStepsOf(levels * held - 0.5f) * step;
      }
    }
    counter += 1.0f;
    out[i] = held;
  }
  holdCounter = counter;
  heldValue = held;
}

}  // namespace

CrusherModule::CrusherModule(HostCallback callback)
    : EventModuleBase(callback, CRUSHER_MODULE_TAG) {
  selectProcessFunction(&CrusherModule::process);
}

CrusherModule::~CrusherModule() = default;

bool CrusherModule::getModuleInfo(ModuleInfo* info) noexcept {
  info->name = kModuleName;
  info->id = kModuleName;
  info->about = kAbout;
  return true;
}

bool CrusherModule::getPinProperties(int32_t index, PinInfo* info) noexcept {
  return eventframe::describePin(kPins, *this, index, info);
}

void CrusherModule::open() noexcept {
  EventModuleBase::open();
  holdCounter = 0.0f;
  heldValue = 0.0f;
  pin(kOutputPin).setStatus(getSampleClock(), eventframe::PIN_RUNNING);
}

void CrusherModule::onPinStatusChanged(Pin* /*changed*/) noexcept {
  // Whichever pin changed, the Output follows the Signal.
  const int32_t signalStatus = pin(kSignalPin).status;
  pin(kOutputPin).setStatus(getSampleClock(), signalStatus);
  if (signalStatus >= eventframe::PIN_RUNNING) {
    selectProcessFunction(&CrusherModule::process);
  } else {
    selectSleeping(sleepCountdown, &CrusherModule::processSleeping);
  }
}

void CrusherModule::process(int32_t start, int32_t count) noexcept {
  // An empty span has no first sample to read the controls from, and a
  // buffer the host has not given cannot be read: nothing is rendered.
  if (count <= 0 || signalIn == nullptr || bitsIn == nullptr ||
      downsampleIn == nullptr || output == nullptr) {
    return;
  }
  // The grid follows the call's first Bits sample; it is worked out again
  // only when that sample changes (a Bits sample that is not a number
  // never equals the last one).
  const float bits = bitsIn[start];
  if (!(bits == gridBits)) {
    gridBits = bits;
    // The nearest float to the power of two, the same on every target.
    gridLevels = exactmath::powerOfTwo(10.0f * bits - 1.0f);
    gridStep = 1.0f / gridLevels;
  }
  quantise = !(bits >= kUnquantisedBits);
  float hold = downsampleIn[start] * 10.0f;
  if (!(hold >= 1.0f)) {
    hold = 1.0f;
  }

  if (quantise) {
    holdAndQuantise<true>(signalIn + start, output + start, count, hold,
                          gridLevels, gridStep, holdCounter, heldValue);
  } else {
    holdAndQuantise<false>(signalIn + start, output + start, count, hold,
                           gridLevels, gridStep, holdCounter, heldValue);
  }
}

void CrusherModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace crusher
