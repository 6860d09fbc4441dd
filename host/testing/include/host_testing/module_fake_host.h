// A host of the tests' own for driving a module on the first edition's
// frame directly, without a plug-in file: it answers the host services from
// plain fields and records every request in order. The callback finds its
// ModuleFakeHost through the descriptor's hostData, the word a host may keep
// there for itself: make the module with hostData().
#ifndef HOST_TESTING_MODULE_FAKE_HOST_H
#define HOST_TESTING_MODULE_FAKE_HOST_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "frame/interface.h"

namespace host_testing {

struct ModuleRequest {
  void* descriptor;
  int32_t opcode;
  intptr_t a, b, c, d;
};

inline bool operator==(const ModuleRequest& x, const ModuleRequest& y) {
  return x.descriptor == y.descriptor && x.opcode == y.opcode && x.a == y.a &&
         x.b == y.b && x.c == y.c && x.d == y.d;
}

inline std::ostream& operator<<(std::ostream& out, const ModuleRequest& r) {
  return out << "{op " << r.opcode << ", a " << r.a << ", b " << r.b << ", c "
             << r.c << ", d " << r.d << "}";
}

struct ModuleFakeHost {
  // Answers.
  intptr_t totalPinCount = 0;
  uint32_t sampleClock = 0;
  uint32_t bufferClock = 0;
  // HOST_GET_PIN_BUFFER answers the address of buffers[a], or 0 beyond.
  std::vector<std::vector<float>> buffers;

  std::vector<ModuleRequest> requests;
  // Called with each request after it is recorded and before it is
  // answered, if set.
  std::function<void(int32_t opcode)> onRequest;

  uintptr_t hostData() { return reinterpret_cast<uintptr_t>(this); }

  // The opcodes asked, in order.
  std::vector<int32_t> opcodes() const {
    std::vector<int32_t> result;
    for (const ModuleRequest& r : requests) result.push_back(r.opcode);
    return result;
  }

  std::vector<ModuleRequest> requestsOf(int32_t opcode) const {
    std::vector<ModuleRequest> result;
    for (const ModuleRequest& r : requests) {
      if (r.opcode == opcode) result.push_back(r);
    }
    return result;
  }

  float* bufferOf(intptr_t pin) {
    if (pin < 0 || static_cast<size_t>(pin) >= buffers.size()) return nullptr;
    return buffers[static_cast<size_t>(pin)].data();
  }

  // Gives every pin index below `count` a buffer of `length` samples whose
  // sample i holds pin * 1000 + i.
  void makeBuffers(int32_t count, int32_t length) {
    buffers.assign(static_cast<size_t>(count), {});
    for (int32_t pin = 0; pin < count; ++pin) {
      for (int32_t i = 0; i < length; ++i) {
        buffers[static_cast<size_t>(pin)].push_back(
            static_cast<float>(pin * 1000 + i));
      }
    }
  }

  static intptr_t callback(void* descriptor, int32_t opcode, intptr_t a,
                           intptr_t b, intptr_t c, intptr_t d) {
    auto* host = reinterpret_cast<ModuleFakeHost*>(
        static_cast<ModuleDescriptor*>(descriptor)->hostData);
    host->requests.push_back({descriptor, opcode, a, b, c, d});
    if (host->onRequest) host->onRequest(opcode);
    switch (opcode) {
      case HOST_GET_TOTAL_PIN_COUNT:
        return host->totalPinCount;
      case HOST_GET_SAMPLE_CLOCK:
        return static_cast<intptr_t>(host->sampleClock);
      case HOST_GET_BUFFER_CLOCK:
        return static_cast<intptr_t>(host->bufferClock);
      case HOST_GET_PIN_BUFFER:
        return reinterpret_cast<intptr_t>(host->bufferOf(a));
      default:
        return 0;
    }
  }
};

}  // namespace host_testing

#endif  // HOST_TESTING_MODULE_FAKE_HOST_H
