// BiquadModule: a two-pole, two-zero filter, low-pass or high-pass by its
// Type input, whose cutoff follows the Pitch input (1.0 gives a third of the
// sample rate) and whose damping follows the Resonance input. Cutoff,
// damping and coefficients follow the controls at every sample.
#ifndef BIQUAD_BIQUAD_MODULE_H
#define BIQUAD_BIQUAD_MODULE_H

#include <cstdint>

#include "biquad_coefficients.h"
#include "biquad_follow.h"
#include "frame/module_base.h"
#include "frame/pin_table.h"

namespace biquad {

constexpr uint32_t kBiquadModuleTag = 0x2bf67518u;

// Pin indices, in the order the module describes them.
enum BiquadPin : int32_t {
  kSignalPin = 0,
  kPitchPin = 1,
  kResonancePin = 2,
  kTypePin = 3,
  kOutputPin = 4,
  kPinCount = 5,
};

class BiquadModule : public frame::ModuleBase {
 public:
  BiquadModule(HostCallback callback, uintptr_t hostData);
  ~BiquadModule() override;

  // Follows the Signal input's status on the Output pin, and sleeps one
  // block after the Signal input stops running.
  void onPinStatusChanged(frame::Pin* changed) noexcept override;
  // Copies the sample rate, clears coefficients and history, builds the
  // pins, installs `process` and tells the host the module is open.
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinInfo* info) noexcept override;

  // Filters `count` samples of signalIn from `start` into output.
  void process(int32_t start, int32_t count) noexcept;
  // `process`, then the sleep countdown.
  void processSleeping(int32_t start, int32_t count) noexcept;

  // The moving-controls loop built for `set` (which must run here) from now
  // on, instead of the fastest that open picks: for the tests, which hold
  // every form to the plain filter.
  void selectInstructionSet(InstructionSet set) noexcept;

  // ---- Pin variables, written by the host.
  float* signalIn = nullptr;     // Signal: the input signal buffer
  float* pitchIn = nullptr;      // Pitch: the cutoff control buffer
  float* resonanceIn = nullptr;  // Resonance: the resonance control buffer
  int16_t filterType = 0;        // Type: kLowPass, kHighPass or other
  float* output = nullptr;       // Output: the output buffer

  int32_t sleepCountdown = 0;  // samples left before asking to sleep

  // ---- Of the sample last computed.
  float cutoff = 0.0f;     // clamped cutoff in hertz
  float damping = 0.0f;    // 1 - resonance within [0.1, 1]
  float cotangent = 0.0f;  // 1 / tan(pi cutoff / openedSampleRate)

  // ---- Filter coefficients and history.
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;  // feed-forward: x0, x1, x2
  float b1 = 0.0f, b2 = 0.0f;             // feedback: y1, y2
  float x0 = 0.0f, x1 = 0.0f, x2 = 0.0f;  // latest input and the two before
  float y1 = 0.0f, y2 = 0.0f;             // latest output and the one before

  float openedSampleRate = 0.0f;  // the sample rate at open
  float cutoffLimit = 0.0f;       // openedSampleRate * 0.33333334

 private:
  struct Filter;
  void filterFrozen(Filter& filter, const float* pitch, const float* resonance,
                    int32_t count) noexcept;
  void filterFollowing(Filter& filter, const float* pitch,
                       const float* resonance, int32_t count,
                       int16_t type) noexcept;

  // The controls that gave the coefficients in force, so that a sample with
  // the same clamped cutoff, damping and Type reuses them: computing them
  // again would give the same bits. coefficientType 0 means the
  // coefficients were not computed from controls (cleared at open).
  float coefficientCutoff = 0.0f;
  float coefficientDamping = 0.0f;
  float coefficientCotangent = 0.0f;
  int16_t coefficientType = 0;

  // The moving-controls loop in the fastest form this processor runs,
  // picked at open.
  FollowFunction following = nullptr;
  // angleScaleOf(openedSampleRate), worked out at open.
  double angleScale = 0.0;

  // Handed to the host with HOST_MODULE_OPENED; never read.
  unsigned char openedArea[HOST_MODULE_OPENED_AREA_SIZE] = {};
};

}  // namespace biquad

#endif  // BIQUAD_BIQUAD_MODULE_H
