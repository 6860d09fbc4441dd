// A host callback for tests that build a module on the event-queue frame
// straight into the test executable: answers the services the frame asks
// for from plain fields and records every request in order. The edition
// hands the module no word of the host's, so the callback answers from the
// one EventEventFakeHost alive.
#ifndef HOST_TESTING_EVENT_FAKE_HOST_H
#define HOST_TESTING_EVENT_FAKE_HOST_H

#include <cstdint>
#include <vector>

#include "eventframe/interface.h"

namespace host_testing {

struct EventRequest {
  void* descriptor;
  int32_t opcode;
  intptr_t a, b, c, d;
};

class EventFakeHost {
 public:
  EventFakeHost() { active = this; }
  ~EventFakeHost() { active = nullptr; }
  EventFakeHost(const EventFakeHost&) = delete;
  EventFakeHost& operator=(const EventFakeHost&) = delete;

  // Answers of the host services.
  uint32_t sampleClock = 0;                 // HOST_GET_SAMPLE_CLOCK
  int32_t totalPinCount = 0;                // HOST_GET_TOTAL_PIN_COUNT
  uint32_t bufferClock = 0;                 // HOST_GET_BUFFER_CLOCK, every pin
  intptr_t queryAnswer = 0;                 // HOST_QUERY_PIN
  std::vector<std::vector<float>> buffers;  // HOST_GET_PIN_BUFFER by index

  std::vector<EventRequest> requests;

  // Requests of one opcode, in order.
  std::vector<EventRequest> requestsOf(int32_t opcode) const {
    std::vector<EventRequest> found;
    for (const EventRequest& request : requests) {
      if (request.opcode == opcode) {
        found.push_back(request);
      }
    }
    return found;
  }

  static intptr_t callback(void* descriptor, int32_t opcode, intptr_t a,
                           intptr_t b, intptr_t c, intptr_t d) {
    EventFakeHost* host = active;
    if (host == nullptr) {
      return 0;
    }
    host->requests.push_back({descriptor, opcode, a, b, c, d});
    switch (opcode) {
      case eventframe::HOST_GET_SAMPLE_CLOCK:
        return static_cast<intptr_t>(host->sampleClock);
      case eventframe::HOST_GET_TOTAL_PIN_COUNT:
        return host->totalPinCount;
      case eventframe::HOST_GET_BUFFER_CLOCK:
        return static_cast<intptr_t>(host->bufferClock);
      case eventframe::HOST_QUERY_PIN:
        return host->queryAnswer;
      case eventframe::HOST_GET_PIN_BUFFER:
        if (a >= 0 && static_cast<size_t>(a) < host->buffers.size()) {
          return reinterpret_cast<intptr_t>(host->buffers[a].data());
        }
        return 0;
      default:
        return 0;
    }
  }

  static inline EventFakeHost* active = nullptr;
};

// Dispatcher and process calls as the host makes them, through the
// descriptor's entries.
inline intptr_t dispatch(eventframe::EventModuleDescriptor* descriptor,
                         int32_t opcode, int32_t index = 0, intptr_t value = 0,
                         void* ptr = nullptr, float number = 0.0f) {
  return descriptor->dispatcher(descriptor, opcode, index, value, ptr, number);
}

inline void processBlock(eventframe::EventModuleDescriptor* descriptor,
                         int32_t start, int32_t count) {
  descriptor->processEntry(descriptor, start, count);
}

inline intptr_t queueEvent(eventframe::EventModuleDescriptor* descriptor,
                           uint32_t time, int32_t type, int32_t value = 0,
                           uint32_t extra = 0, uintptr_t target = 0) {
  eventframe::HostEvent event{time, type, value, extra, target};
  return dispatch(descriptor, eventframe::MOD_QUEUE_EVENT, 0, 0, &event);
}

}  // namespace host_testing

#endif  // HOST_TESTING_EVENT_FAKE_HOST_H
