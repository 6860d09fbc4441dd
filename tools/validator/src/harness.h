// A raw host for the validator: drives one instance of either edition
// through its descriptor exactly as a host would, with buffers that carry
// guard zones on both sides, and a host callback that records what the
// module asks without allocating, so that allocations counted around a
// process call are the module's own.
#ifndef VALIDATOR_HARNESS_H
#define VALIDATOR_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "eventframe/interface.h"
#include "frame/interface.h"

namespace validator {

enum class Edition { Module, EventModule };

// The entry points of a loaded plug-in file; null where the edition has
// none.
struct PluginEntries {
  std::string path;
  Edition edition = Edition::Module;
  GetModulePropertiesFunction getModuleProperties = nullptr;
  MakeModuleFunction makeModule = nullptr;
  eventframe::MainFunction eventMain = nullptr;
};

// Samples the module must overwrite carry this quiet NaN; any other value
// in an output sample afterwards was written by the module.
constexpr uint32_t kMarkerBits = 0x7fc2a5a5u;
// Guard samples on each side of every pin buffer.
constexpr int32_t kGuardSamples = 256;

float markerSample();
bool isMarker(float sample);

struct MidiRecord {
  int32_t pin;
  int32_t message;
  uint32_t time;
};

// What the module asked of the host, counted without allocating.
struct HostRecord {
  int32_t statusReports = 0;
  int32_t sleepRequests = 0;
  int32_t processFunctionChanges = 0;
  int32_t moduleOpened = 0;
  int32_t forwardedValues = 0;
  int32_t unknownRequests = 0;
  int32_t lastUnknownOpcode = 0;
  int32_t midiDropped = 0;       // MIDI beyond the reserved record
  std::vector<MidiRecord> midi;  // reserved up front, never grown by a call
  static constexpr size_t kMidiCapacity = 4096;
};

class Harness {
 public:
  // Creates an instance (makeModule(0, 1, ...) or main(...)). created() is
  // false when the plug-in answered null.
  Harness(const PluginEntries& entries, int32_t bufferLength,
          uintptr_t hostData = 0);
  // The answer to HOST_GET_TOTAL_PIN_COUNT; below 0 (the default) answers
  // the number of pins the module describes. Buffers are made for the
  // larger of the two.
  void setTotalPinCount(int32_t count) { totalPinCount_ = count; }
  ~Harness();  // closes the instance if it is still alive
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool created() const { return descriptor_ != nullptr; }
  Edition edition() const { return edition_; }
  void* descriptor() const { return descriptor_; }

  intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                    void* ptr = nullptr, float number = 0.0f);
  void setSampleRate(float rate);
  void setBlockSize(int32_t size);

  // MOD_GET_PIN_PROPERTIES from 0 until the module answers 0, asked once
  // and kept; at most kMaxPins.
  const std::vector<PinInfo>& pins();
  static constexpr int32_t kMaxPins = 256;

  // Allocates one guarded buffer per pin, writes each audio pin's buffer
  // address and each list pin's default into its variable, sends MOD_OPEN,
  // then announces every input once (running audio, static controls).
  void open();
  bool isOpen() const { return open_; }
  // MOD_CLOSE; the instance is gone afterwards.
  void close();

  int32_t bufferLength() const { return bufferLength_; }
  // Index 0 of a pin's buffer; kGuardSamples valid samples lie before it
  // and after its end.
  float* buffer(int32_t pin);
  // Makes an audio pin read or write another buffer (for shared buffers).
  void redirectAudioPin(int32_t pin, float* samples);

  // A list, bool or int pin's value: written into the variable at once
  // (first edition) and carried in the next status event's extra.
  void setControl(int32_t pin, int32_t value);
  // Announces a status change at the current clock.
  void sendStatus(int32_t pin, int32_t status);
  void sendMidi(int32_t pin, int32_t message);
  void deliver(const HostEvent& event);

  // Process call for a span of the buffers. The buffer clock is set so
  // that the span's first sample is the current clock; the clock then
  // advances by count.
  void process(int32_t start, int32_t count);
  uint32_t clock() const { return clock_; }
  // Moves the host's clock (a jump the host follows with MOD_RESUME).
  void setClock(uint32_t clock) { clock_ = bufferClock_ = clock; }
  // Events handed to the instance so far.
  uint64_t eventsDelivered() const { return eventsDelivered_; }

  HostRecord& record() { return record_; }
  int32_t outputStatus(int32_t pin) const;

  // The host callback's answer for this instance.
  intptr_t answer(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                  intptr_t d);

 private:
  Edition edition_;
  void* descriptor_ = nullptr;
  bool open_ = false;
  bool pinsAsked_ = false;
  int32_t bufferLength_;
  std::vector<PinInfo> pins_;
  std::vector<std::vector<float>> storage_;
  std::vector<int32_t> controls_;
  std::vector<int32_t> outputStatus_;
  uint32_t clock_ = 0;        // sample clock of the next span's first sample
  uint32_t bufferClock_ = 0;  // sample clock of index 0 of every buffer
  uint32_t nowClock_ = 0;     // clock answered to HOST_GET_SAMPLE_CLOCK
  uint64_t eventsDelivered_ = 0;
  int32_t totalPinCount_ = -1;
  HostRecord record_;
};

}  // namespace validator

#endif  // VALIDATOR_HARNESS_H
