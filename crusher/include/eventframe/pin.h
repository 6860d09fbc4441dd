// One pin of an instance on the event-queue frame. The module describes each
// pin with a PinInfo; the frame keeps one Pin per index, built at open.
// Values do not pass through the pin for audio pins: the host writes the
// buffer address into the variable the description names. Control values of
// this edition travel in the status event's extra and the pin stores them
// into its variable at the event's sample (statusChanged).
//
// A Pin that open did not initialise, or the one pin() hands out for an index
// the instance lacks, is unbound: it reads PIN_STOPPED, asks nothing of the
// host, answers query() with false and valueNow() with 0.0.
#ifndef EVENTFRAME_PIN_H
#define EVENTFRAME_PIN_H

#include <cstdint>

#include "eventframe/interface.h"

namespace eventframe {

class EventModuleBase;

class Pin {
 public:
  Pin();
  virtual ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // Binds the pin to its module, during open only. A null `variable` lets
  // the pin provide storage for the datatypes that hold a value.
  void initialise(EventModuleBase* owner, int32_t pinIndex, int32_t pinDatatype,
                  void* pinVariable) noexcept;
  bool isBound() const noexcept { return module != nullptr; }

  // An EVENT_PIN_STATUS for this pin: stores the status and the value by
  // datatype, tells the module, then turns PIN_STATIC into PIN_STOPPED.
  void statusChanged(int32_t newStatus, uint32_t value) noexcept;

  // HOST_SET_PIN_STATUS: this output's status from sample clock `time` on.
  void setStatus(uint32_t time, int32_t newStatus) noexcept;
  // HOST_SEND_MIDI: a packed message on a PIN_MIDI output, due at `time`.
  void sendMidi(uint32_t time, int32_t message) noexcept;
  // The sample of a PIN_AUDIO pin's buffer at the frame's sample clock;
  // 0.0 for a pin without a buffer.
  float valueNow() noexcept;
  // HOST_QUERY_PIN: true when the host answers nonzero.
  bool query() noexcept;

  // The value of a pin that the module describes without a variable.
  union Storage {
    int16_t enumValue;  // PIN_ENUM
    uint8_t boolValue;  // PIN_BOOL
    int32_t intValue;   // PIN_INT
    float* buffer;      // PIN_AUDIO: HOST_GET_PIN_BUFFER's answer at open
  };

  // ---- Fields, in the order of the record.
  void* variable;           // the module's field, &storage, or null
  EventModuleBase* module;  // the owner; null while unbound
  int32_t index;            // the pin's index; -1 while unbound
  int32_t status;           // last status delivered; PIN_STOPPED at first
  int32_t datatype;         // from the description
  Storage storage;          // zero when the module gives a variable
};

}  // namespace eventframe

#endif  // EVENTFRAME_PIN_H
