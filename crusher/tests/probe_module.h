// A module on the event-queue frame that records what the frame does to it:
// every span it is asked to render (with the frame's clock), every event it
// sees, every pin index it is asked about. Its pins are whatever the test
// puts in `pinTable`.
#ifndef CRUSHER_TESTS_PROBE_MODULE_H
#define CRUSHER_TESTS_PROBE_MODULE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eventframe/event_module_base.h"
#include "host_testing/event_fake_host.h"

namespace crusher_test {

using FakeHost = host_testing::EventFakeHost;
using Request = host_testing::EventRequest;
using host_testing::dispatch;
using host_testing::processBlock;
using host_testing::queueEvent;

constexpr uint32_t kProbeTag = 0x50524f42u;

struct Span {
  int32_t start;
  int32_t count;
  uint32_t clock;
  bool operator==(const Span& other) const {
    return start == other.start && count == other.count && clock == other.clock;
  }
};

// One thing the module was told, with the frame's clock at that moment.
struct Seen {
  std::string what;  // "status", "midi", "call"
  int32_t pin;       // status: pin index; midi: extra; call: tag
  int32_t status;    // status: the pin's status; midi: the message
  uint32_t clock;
  bool operator==(const Seen& other) const {
    return what == other.what && pin == other.pin && status == other.status &&
           clock == other.clock;
  }
};

class ProbeModule : public eventframe::EventModuleBase {
 public:
  explicit ProbeModule(eventframe::HostCallback callback)
      : EventModuleBase(callback, kProbeTag) {
    selectProcessFunction(&ProbeModule::render);
    ++alive;
  }
  ~ProbeModule() noexcept override { --alive; }

  void render(int32_t start, int32_t count) {
    spans.push_back({start, count, getSampleClock()});
  }
  void renderOther(int32_t start, int32_t count) {
    otherSpans.push_back({start, count, getSampleClock()});
  }

  bool getPinProperties(int32_t index,
                        eventframe::PinInfo* info) noexcept override {
    asked.push_back(index);
    if (index < 0 || static_cast<size_t>(index) >= pinTable.size()) {
      return false;
    }
    *info = pinTable[index];
    return true;
  }
  bool getModuleInfo(eventframe::ModuleInfo* info) noexcept override {
    if (!describesItself) {
      return false;
    }
    info->name = "Probe";
    info->id = "Probe";
    info->about = "records what the frame does";
    return true;
  }
  void onPinStatusChanged(eventframe::Pin* changed) noexcept override {
    seen.push_back(
        {"status", changed->index, changed->status, getSampleClock()});
    if (whenStatusChanges) {
      whenStatusChanges(changed);
    }
  }
  void onMidi(uint32_t /*time*/, int32_t message,
              uint16_t extra) noexcept override {
    seen.push_back({"midi", extra, message, getSampleClock()});
  }
  void firstCall() { seen.push_back({"call", 1, 0, getSampleClock()}); }
  void secondCall() { seen.push_back({"call", 2, 0, getSampleClock()}); }
  // Schedules itself again `period` samples later, `repeats` times.
  void repeatingCall() {
    seen.push_back({"call", 3, 0, getSampleClock()});
    if (repeats > 0) {
      --repeats;
      scheduleCall(getSampleClock() + period, &ProbeModule::repeatingCall);
    }
  }

  // The queued events' times and values, head first.
  std::vector<std::pair<uint32_t, int32_t>> queued() const {
    std::vector<std::pair<uint32_t, int32_t>> list;
    for (const eventframe::ModuleEvent* event = eventQueue; event != nullptr;
         event = event->next) {
      list.emplace_back(event->time, event->value);
    }
    return list;
  }
  int32_t pinsBuilt() const { return pinCount; }

  std::vector<eventframe::PinInfo> pinTable;
  bool describesItself = false;
  std::function<void(eventframe::Pin*)> whenStatusChanges;
  uint32_t period = 0;
  int32_t repeats = 0;

  std::vector<Span> spans;
  std::vector<Span> otherSpans;
  std::vector<Seen> seen;
  std::vector<int32_t> asked;

  static inline int alive = 0;
};

}  // namespace crusher_test

#endif  // CRUSHER_TESTS_PROBE_MODULE_H
