// "Ketra Calder": a wave oscillator on the module frame. It plays one of
// seven waveforms from the band-limited table of the pitch range of its
// Pitch input (0.1 per octave, 0.5 = 440 Hz), restarts its cycle when the
// Sync input rises through zero, and renders silence and falls asleep while
// its On/Off input is not On.
#ifndef OSCILLATOR_OSCILLATOR_MODULE_H
#define OSCILLATOR_OSCILLATOR_MODULE_H

#include <cstdint>

#include "frame/module_base.h"
#include "frame/pin_table.h"
#include "wavetable_bank.h"

namespace oscillator {

// Pin indices, in the order the module describes them.
enum OscillatorPin : int32_t {
  kPitchPin = 0,
  kSyncPin = 1,
  kWavePin = 2,
  kOnOffPin = 3,
  kOutputPin = 4,
  kPinCount = 5,
};

constexpr uint32_t kOscillatorModuleTag = 0xff1875ffu;

// One cycle in radians as a 32-bit float: the phase runs from 0 up to it.
constexpr float kTwoPi = 6.2831855f;
// Table entries per radian: 0.99 * 256 / 2pi (bit pattern 0x4221584C), so
// that a phase just below 2pi reads whole index 253 at most.
constexpr float kTableScale = 40.336227f;
// Pitch values above this are played at it: 7040 Hz.
constexpr float kHighestPitch = 0.9f;
// lastPitch after open, so that the first render takes its pitch.
constexpr float kPitchBeforeFirstRender = -20.0f;

// The pitch range of a Pitch value: half-octave bands from 0.4 (220 Hz,
// range 1) to 0.8 (3520 Hz, range 9), lower bounds inclusive; everything
// below 0.4 is range 0.
int32_t pitchRange(float pitch);

// 440 * 2^(10 * pitch - 5) Hz, with the power of two the float nearest to
// it (exactmath::powerOfTwo).
float pitchFrequency(float pitch);

class OscillatorModule final : public frame::ModuleBase {
 public:
  OscillatorModule(HostCallback callback, uintptr_t hostData);
  ~OscillatorModule() override = default;

  // Rebuilds the band-limited bank when the Wave value changed, then
  // reports the output running and renders fully while On/Off is 1, or
  // selects the sleeping process function with a block of countdown.
  void onPinStatusChanged(frame::Pin* changed) noexcept override;
  // Resets the oscillator, builds the basic tables and the pin array, and
  // starts on the sleeping process function with a block of countdown.
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinInfo* info) noexcept override;

  // Renders `count` samples of the output from `start`. The pitch is taken
  // once, from the span's first Pitch sample, also by an empty span that
  // starts inside the block (0 <= start < getBlockSize()); an empty span
  // starting outside it reads nothing.
  void process(int32_t start, int32_t count) noexcept;
  // process, then the sleep countdown.
  void processSleeping(int32_t start, int32_t count) noexcept;

  // The basic bank and the table scale; at open.
  void buildBasicTables() noexcept;
  // The band-limited and slope banks for the wave number in `wave`. A wave
  // number without a table builds nothing.
  void buildBandLimitedTables() noexcept;

  int32_t sleepCountdown = 0;  // block size from open on
  float* pitchIn = nullptr;    // Pitch buffer, written by the host
  float lastPitch = kPitchBeforeFirstRender;  // clamped pitch last used
  float* syncIn = nullptr;        // Sync buffer, written by the host
  float lastSync = 0.0f;          // Sync sample of the previous output sample
  float* output = nullptr;        // Output buffer, written by the host
  int16_t wave = 0;               // Wave pin: the wave number
  int16_t lastWave = -1;          // wave number the bank was last built for
  int16_t onOff = 0;              // On/Off pin: 1 on, anything else off
  float phase = 0.0f;             // radians, 0 up to 2pi
  float phaseIncrement = 0.0f;    // radians per sample; 0 until first render
  float tableScale = 0.0f;        // table entries per radian
  float radiansPerSample = 0.0f;  // 2pi / sample rate, at open
  WavetableBank bank;             // basic, band-limited and slope tables
  int32_t rangeIndex = 0;         // pitch range in force, 0 to 9

 private:
  void followPitch(float pitch) noexcept;
  void takePitch(float pitch) noexcept;
};

}  // namespace oscillator

#endif  // OSCILLATOR_OSCILLATOR_MODULE_H
