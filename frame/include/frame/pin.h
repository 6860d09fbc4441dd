// A module's view of one of its pins: its status, its value's home, and the
// requests a module makes about it (status of an output, MIDI out, the
// current sample of an audio input).
#ifndef FRAME_PIN_H
#define FRAME_PIN_H

#include <cstdint>

#include "frame/interface.h"

namespace frame {

class ModuleBase;

// One record per pin index, built by ModuleBase::open. A pin that open did
// not initialise (the host counted more pins than the module describes, or
// the index does not exist at all) is unbound: it has no module, its status
// reads PIN_STOPPED, it makes no request and ignores status changes.
class Pin {
 public:
  Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  virtual ~Pin() = default;

  // During open only: binds the pin to its module. A null variable lets the
  // pin provide the storage by datatype; an audio pin then asks the host
  // once for its buffer address (HOST_GET_PIN_BUFFER).
  void initialise(ModuleBase* owner, int32_t pinIndex, int32_t pinDatatype,
                  void* pinVariable) noexcept;

  // The host delivered a status for this input: the module's
  // onPinStatusChanged sees the new status; PIN_STATIC reads PIN_STOPPED
  // afterwards.
  void statusChanged(int32_t newStatus) noexcept;

  // Reports an output's status to the host from sample clock `time` on.
  void setStatus(uint32_t time, int32_t newStatus) noexcept;

  // Sends a packed MIDI message on a PIN_MIDI output, due at `time`.
  void sendMidi(uint32_t time, int32_t message) noexcept;

  // The sample of an audio pin's buffer at the host's current sample clock
  // (asks HOST_GET_BUFFER_CLOCK, then HOST_GET_SAMPLE_CLOCK); 0.0 without a
  // request for an unbound pin, a pin of another datatype or a null buffer.
  float valueNow() noexcept;

  bool isBound() const noexcept { return module != nullptr; }

  void* variable = nullptr;      // the value's home: module field or storage
  ModuleBase* module = nullptr;  // owning module; null while unbound
  int32_t index = -1;            // the pin's index
  int32_t status = PIN_STOPPED;  // last status delivered
  int32_t datatype = -1;         // datatype from the description
  uintptr_t storage = 0;         // frame-provided value or buffer address
};

}  // namespace frame

#endif  // FRAME_PIN_H
