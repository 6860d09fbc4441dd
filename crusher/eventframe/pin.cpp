/*
 * Ties one module pin to a value in memory and to the host. Initialising a pin picks where its
 * value lives, in the module's own variable or in the pin's storage. Status events from the queue
 * then write that value and notify the module, while outgoing status, MIDI and queries go through
 * the module's callHost. Operations other than initialising first check that the pin is bound.
 */
#include "eventframe/pin.h"

#include "eventframe/event_module_base.h"

namespace eventframe {

Pin::Pin()
    : variable(nullptr),
      module(nullptr),
      index(-1),
      status(PIN_STOPPED),
      datatype(PIN_MIDI),
      storage{} {
  storage.buffer = nullptr;
}

Pin::~Pin() = default;

void Pin::initialise(EventModuleBase* owner, int32_t pinIndex,
                     int32_t pinDatatype, void* pinVariable) noexcept {
  module = owner;
  index = pinIndex;
  datatype = pinDatatype;
  variable = pinVariable;
  status = PIN_STOPPED;
  storage.buffer = nullptr;
  // A variable supplied by the module keeps its current value, and even an audio pin then requests
  // no host buffer.
  if (variable != nullptr) {
    return;
  }
  switch (datatype) {
    case PIN_ENUM:
      storage.enumValue = 0;
      variable = &storage.enumValue;
      break;
    case PIN_BOOL:
      storage.boolValue = 0;
      variable = &storage.boolValue;
      break;
    case PIN_INT:
      storage.intValue = 0;
      variable = &storage.intValue;
      break;
    case PIN_AUDIO:
      storage.buffer = reinterpret_cast<float*>(
          module->callHost(HOST_GET_PIN_BUFFER, index, 0, 0, 0));
      // Points at the buffer pointer, not the samples, so valueNow dereferences twice. It also
      // points into this object, so an initialised pin must stay at its address.
      variable = &storage.buffer;
      break;
    default:
      // PIN_MIDI, datatypes 1 and 3 and unknown ones hold no value.
      break;
  }
}

void Pin::statusChanged(int32_t newStatus, uint32_t value) noexcept {
  if (!isBound()) {
    return;
  }
  // Stored before the module is notified, so its handler sees the new status and value together.
  status = newStatus;
  switch (datatype) {
    case PIN_ENUM:
      *static_cast<int16_t*>(variable) = static_cast<int16_t>(value & 0xffffu);
      break;
    case PIN_FORWARDED:
      module->callHost(HOST_FORWARD_PIN_VALUE, index,
                       static_cast<intptr_t>(static_cast<int32_t>(value)), 0,
                       0);
      break;
    case PIN_BOOL:
      *static_cast<uint8_t*>(variable) = value != 0 ? 1 : 0;
      break;
    case PIN_INT:
      *static_cast<int32_t*>(variable) = static_cast<int32_t>(value);
      break;
    default:
      // Audio and MIDI pins carry no value in a status event.
      break;
  }
  module->onPinStatusChanged(this);
  // The event's status decides, whatever the module's operation left in
  // the field.
  if (newStatus == PIN_STATIC) {
    // PIN_STATIC is thus visible only during the notification; afterwards the pin reads as
    // stopped.
    status = PIN_STOPPED;
  }
}

void Pin::setStatus(uint32_t time, int32_t newStatus) noexcept {
  if (!isBound()) {
    return;
  }
  // The local status field is left unchanged by this request.
  module->callHost(HOST_SET_PIN_STATUS, index, newStatus,
                   static_cast<intptr_t>(time), 0);
}

void Pin::sendMidi(uint32_t time, int32_t message) noexcept {
  if (!isBound()) {
    return;
  }
  module->callHost(HOST_SEND_MIDI, index, message, static_cast<intptr_t>(time),
                   0);
}

float Pin::valueNow() noexcept {
  if (!isBound() || datatype != PIN_AUDIO) {
    return 0.0f;
  }
  const float* buffer = *static_cast<float* const*>(variable);
  if (buffer == nullptr) {
    return 0.0f;
  }
  const auto bufferClock = static_cast<uint32_t>(
      module->callHost(HOST_GET_BUFFER_CLOCK, index, 0, 0, 0));
  // The clock difference is the index of now's sample; unsigned arithmetic
  // keeps it right across a wrap of the 32-bit clock.
  const uint32_t position = module->getSampleClock() - bufferClock;
  // With now at 0x10 and the buffer clock at 0xFFFFFFF0, position is 32.
  return buffer[position];
}

bool Pin::query() noexcept {
  if (!isBound()) {
    return false;
  }
  return module->callHost(HOST_QUERY_PIN, index, 0, 0, 0) != 0;
}

}  // namespace eventframe
