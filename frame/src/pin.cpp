// Pin: storage by datatype at open, status changes, and the requests a
// module makes through one of its pins.
#include "frame/pin.h"

#include <cstring>

#include "frame/module_base.h"

namespace frame {

void Pin::initialise(ModuleBase* owner, int32_t pinIndex, int32_t pinDatatype,
                     void* pinVariable) noexcept {
  module = owner;
  index = pinIndex;
  datatype = pinDatatype;
  variable = pinVariable;
  status = PIN_STOPPED;
  storage = 0;
  if (variable != nullptr) {
    return;
  }
  switch (datatype) {
    case PIN_ENUM:
    case PIN_BOOL:
    case PIN_INT:
      variable = &storage;
      break;
    case PIN_AUDIO:
      storage = static_cast<uintptr_t>(
          module->callHost(HOST_GET_PIN_BUFFER, index, 0, 0, 0));
      variable = &storage;
      break;
    default:
      break;  // PIN_MIDI and unknown datatypes hold no value
  }
}

void Pin::statusChanged(int32_t newStatus) noexcept {
  if (module == nullptr) {
    return;
  }
  status = newStatus;
  module->onPinStatusChanged(this);
  if (newStatus == PIN_STATIC) {
    status = PIN_STOPPED;
  }
}

void Pin::setStatus(uint32_t time, int32_t newStatus) noexcept {
  if (module != nullptr) {
    module->callHost(HOST_SET_PIN_STATUS, index, newStatus,
                     static_cast<intptr_t>(time), 0);
  }
}

void Pin::sendMidi(uint32_t time, int32_t message) noexcept {
  if (module != nullptr) {
    module->callHost(HOST_SEND_MIDI, index, message,
                     static_cast<intptr_t>(time), 0);
  }
}

float Pin::valueNow() noexcept {
  // Only an audio pin holds a buffer address; any other value read as one
  // would send the read anywhere.
  if (module == nullptr || variable == nullptr || datatype != PIN_AUDIO) {
    return 0.0f;
  }
  // The address lives either in a module field of pointer type or in this
  // pin's integer storage; copying its bytes reads both alike.
  const float* buffer = nullptr;
  std::memcpy(&buffer, variable, sizeof buffer);
  if (buffer == nullptr) {
    return 0.0f;
  }
  const auto bufferClock = static_cast<uint32_t>(
      module->callHost(HOST_GET_BUFFER_CLOCK, index, 0, 0, 0));
  const uint32_t now = module->getSampleClock();
  return buffer[static_cast<int32_t>(now - bufferClock)];
}

}  // namespace frame
