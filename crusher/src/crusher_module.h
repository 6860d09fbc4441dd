// The bit crusher: holds each taken input sample for a number of output
// samples set by Downsample, and quantises each taken sample to a grid set
// by Bits. Both controls are audio inputs read once per process call, at
// the call's first sample; the value 10 x Bits is the bit depth and
// 10 x Downsample the hold length in samples.
#ifndef CRUSHER_CRUSHER_MODULE_H
#define CRUSHER_CRUSHER_MODULE_H

#include <cstdint>
#include <limits>

#include "eventframe/event_module_base.h"
#include "eventframe/pin_table.h"

namespace crusher {

using eventframe::HostCallback;

constexpr uint32_t CRUSHER_MODULE_TAG = 0xA13C7510u;

// Pin indices.
enum CrusherPin : int32_t {
  kSignalPin = 0,
  kBitsPin = 1,
  kDownsamplePin = 2,
  kOutputPin = 3,
  kPinCount = 4,
};

// Converts levels x value - 0.5 to a whole number of steps: truncation
// toward zero, saturating at the 32-bit limits, and 0 for not-a-number.
int32_t truncateToSteps(float scaled);

// The hold counter and the hold as whole numbers of units of 2^-shift
// samples, for the float values `counter` and `hold`, where every step of
// the counter's float arithmetic is exact.
struct CounterUnits {
  float counter = std::numeric_limits<float>::quiet_NaN();
  float hold = std::numeric_limits<float>::quiet_NaN();
  int32_t counterUnits = 0;
  int32_t holdUnits = 0;
  int32_t shift = 0;
  int32_t period = 0;       // a whole hold in samples; 0 for a fractional one
  float sampleUnit = 1.0f;  // 2^-shift
};

class CrusherModule : public eventframe::EventModuleBase {
 public:
  explicit CrusherModule(HostCallback callback);
  ~CrusherModule() override;

  void onPinStatusChanged(eventframe::Pin* changed) noexcept override;
  void open() noexcept override;
  bool getModuleInfo(eventframe::ModuleInfo* info) noexcept override;
  bool getPinProperties(int32_t index,
                        eventframe::PinInfo* info) noexcept override;

  // The full process function. Selected by a pointer to this virtual
  // member, so a class deriving from the crusher reaches its override.
  virtual void process(int32_t start, int32_t count) noexcept;
  // Renders like process and asks the host to sleep once the countdown has
  // run out, unless events are queued.
  void processSleeping(int32_t start, int32_t count) noexcept;

  // ---- Fields, in the order of the record. The buffer pointers are pin
  // variables: the host writes them; null until it does.
  float* signalIn = nullptr;
  float* bitsIn = nullptr;
  float* downsampleIn = nullptr;
  float* output = nullptr;
  float holdCounter = 0.0f;  // samples since the last take, less holds used
  float heldValue = 0.0f;    // written to every output sample until the next
  bool quantise = false;     // the current call quantises what it takes
  int32_t sleepCountdown = 0;

  // The grid of the last Bits sample a call started with: levels per unit
  // of signal and the step between them. NaN until the first call.
  float gridBits = std::numeric_limits<float>::quiet_NaN();
  float gridLevels = 0.0f;
  float gridStep = 0.0f;

  // The counter in units as the last call left it, for the counter and
  // hold it stands for: a call that starts where the last one ended counts
  // on without converting the counter again. NaN values until the first
  // call, and after a call whose counter could not be counted in units.
  CounterUnits countedHold;
};

}  // namespace crusher

#endif  // CRUSHER_CRUSHER_MODULE_H
