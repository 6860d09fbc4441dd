// The validator's host: one instance of either edition, made and driven by
// the host library's core (host::Instance) as a host would, with buffers
// that carry guard zones on both sides, the module called whether or not it
// sleeps, and a sink that counts what the module asks without allocating,
// so that allocations counted around a process call are the module's own.
// Checks that misuse a module on purpose call the raw entries and the
// descriptor themselves.
#ifndef VALIDATOR_HARNESS_H
#define VALIDATOR_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace validator {

enum class Edition { Module, EventModule };

// The entry points of a loaded plug-in file; null where the edition has
// none. `file` is the host library's handle of it; without one (a module
// linked into the program) the harness makes one from the entries.
struct PluginEntries {
  std::string path;
  Edition edition = Edition::Module;
  std::shared_ptr<host::PluginFile> file;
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
  // false when the host library refused it (the plug-in answered null, or
  // its descriptor lacks an entry); creationError() says why.
  Harness(const PluginEntries& entries, int32_t bufferLength);
  // The answer to HOST_GET_TOTAL_PIN_COUNT, before open; below 0 answers
  // the number of pins the module describes (as before any call). Buffers
  // are made for the larger of the two.
  void setTotalPinCount(int32_t count);
  ~Harness();  // closes the instance if it is still alive
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool created() const { return instance_ != nullptr; }
  const std::string& creationError() const { return creationError_; }
  Edition edition() const { return edition_; }
  // Null once closed.
  void* descriptor() const;
  // What makeModule was given (first edition).
  uintptr_t hostData() const;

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
  // A whole block of `count` samples from index 0, as a host runs one
  // (host::Instance::run), its first sample at the current clock: `events`
  // are for the block's inputs, at their sample clocks in time order; the
  // clock then advances by count.
  void run(int32_t count, const std::vector<host::PinEvent>& events = {});
  uint32_t clock() const { return clock_; }
  // Moves the host's clock (a jump the host follows with MOD_RESUME).
  void setClock(uint32_t clock);
  // Events handed to the instance so far.
  uint64_t eventsDelivered() const { return eventsDelivered_; }

  HostRecord& record() { return counter_.record; }
  int32_t outputStatus(int32_t pin) const;

 private:
  // Counts what the module asks; allocation-free (the MIDI record is
  // reserved up front).
  struct Counter final : host::ReportSink {
    HostRecord record;
    void status(const host::StatusReport& report) override;
    void midi(const host::MidiReport& report) override;
    void forwarded(const host::ForwardedValue& value) override;
    void request(const host::HostRequest& request) override;
  };
  bool live() const;

  Edition edition_;
  int32_t bufferLength_;
  Counter counter_;  // before the instance, which reports into it to the end
  std::shared_ptr<host::PluginFile> file_;
  std::unique_ptr<host::Instance> instance_;
  std::string creationError_;
  bool open_ = false;
  bool pinsTaken_ = false;
  std::vector<PinInfo> pins_;
  std::vector<int32_t> controls_;
  uint32_t clock_ = 0;  // sample clock of the next span's first sample
  uint64_t eventsDelivered_ = 0;
};

}  // namespace validator

#endif  // VALIDATOR_HARNESS_H
