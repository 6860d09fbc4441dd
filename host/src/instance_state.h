// The state of one instance, shared by the edition-independent part
// (instance.cpp), the host's answers (host_answers.cpp) and the driver of
// the instance's edition (edition_driver.h).
#ifndef HOST_SRC_INSTANCE_STATE_H
#define HOST_SRC_INSTANCE_STATE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "edition_driver.h"
#include "host/host.h"

namespace host {

// Upper bound on the pins asked for: a module that answers 1 for every
// index would otherwise be asked forever. The host keeps no more pin
// buffers than this either, whatever total pin count it answers.
constexpr int32_t kMaxPins = 4096;

struct Instance::State {
  enum class Stage { Created, Open, Closed };

  // What the instance needs of its file, kept so that the file object may
  // go first: the library stays loaded while this reference lives.
  std::shared_ptr<void> library;
  std::string path;
  Edition edition = Edition::Module;
  InstanceOptions options;
  Stage stage = Stage::Created;
  std::unique_ptr<EditionDriver> driver;

  void* descriptor = nullptr;  // null while being created and after close

  float sampleRate = 44100.0f;
  int32_t blockSize = 1024;

  std::vector<PinDescription> pins;
  // One value per pin index: what the caller set (or the default at open),
  // carried in extra by the event-queue edition's status events.
  std::vector<uint32_t> controlValues;
  std::vector<bool> controlGiven;

  int32_t bufferLength = 0;
  // One per pin index: guard(), then the pin's samples, one more sample,
  // and guard() again.
  std::vector<std::vector<float>> buffers;
  std::vector<int32_t> outputAudioPins;
  std::vector<float> lastOutput;  // parallel to outputAudioPins
  std::vector<int32_t> outputStatus;

  uint32_t bufferClock = 0;
  uint32_t nowClock = 0;
  bool sleeping = false;

  std::vector<HostRequest> requests;
  Recorder recorder;
  ReportSink* defaultSink = &recorder;  // where reports go outside run()
  ReportSink* sink = &recorder;         // where they go now

  ~State();

  std::string who() const { return "instance of '" + path + "'"; }
  [[noreturn]] void refuse(const std::string& what) const {
    throw UsageError(who() + ": " + what);
  }
  void requireAlive(const char* operation) const {
    if (stage == Stage::Closed) {
      refuse(std::string(operation) + " after close()");
    }
  }
  void requireOpen(const char* operation) const {
    requireAlive(operation);
    if (stage != Stage::Open) {
      refuse(std::string(operation) + " before open()");
    }
  }

  int32_t totalPinCountAnswer() const {
    return options.totalPinCount.value_or(static_cast<int32_t>(pins.size()));
  }
  // Pin indices the instance has: the larger of the described pins and the
  // host's count (none when negative), at most kMaxPins. Open makes a
  // buffer for each.
  int32_t knownPinCount() const {
    int32_t count = std::clamp(totalPinCountAnswer(), 0, kMaxPins);
    return std::max(static_cast<int32_t>(pins.size()), count);
  }
  void requirePin(int32_t pin, const char* operation) const;

  int32_t guard() const { return std::max(options.guardSamples, 0); }
  // Index 0 of a pin's buffer.
  float* samples(int32_t pin) {
    return buffers[static_cast<size_t>(pin)].data() + guard();
  }

  // The description that governs a pin index: its own, or the last
  // described pin's when that one repeats; null for an unbound index.
  const PinInfo* governingInfo(int32_t pin) const;
  std::string pinName(int32_t pin) const;

  void create();
  // A new instance whose descriptor has no dispatcher entry cannot even be
  // closed: it counts as closed, its descriptor is forgotten, and LoadError
  // says what it lacks.
  [[noreturn]] void refuseWithoutDispatcher();
  void describePins();
  void reserveRecords();
  intptr_t openInstance();
  intptr_t closeInstance();
  void writeControl(int32_t pin, int32_t datatype, int32_t value,
                    const char* operation);
  // Delivers one event at `time` for an input pin.
  void sendEvent(int32_t pin, int32_t type, int32_t value, uint32_t time,
                 uint32_t extra);
  void deliverEvent(const HostEvent& event);
  // A span as process() runs it: nothing is called while the instance
  // sleeps, its outputs hold their last sample instead.
  void processSpan(int32_t start, int32_t count);
  void callProcess(int32_t start, int32_t count);
  void checkSpan(int32_t start, int32_t count, const char* operation) const;
  // Every request of the module comes here (host_answers.cpp).
  intptr_t answer(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                  intptr_t d);
};

// What the host callback of either edition answers once it has found the
// instance a request came from: 0 when there is none, and 0 when answering
// throws, for nothing is thrown back into the plug-in.
inline intptr_t answerFor(Instance::State* state, int32_t opcode, intptr_t a,
                          intptr_t b, intptr_t c, intptr_t d) noexcept {
  if (state == nullptr) {
    return 0;
  }
  try {
    return state->answer(opcode, a, b, c, d);
  } catch (...) {
    return 0;
  }
}

}  // namespace host

#endif  // HOST_SRC_INSTANCE_STATE_H
