// Reading a control pin's default value from the texts of its description.
#ifndef HOST_SRC_CONTROL_TEXT_H
#define HOST_SRC_CONTROL_TEXT_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"

namespace host {

// The default value of an enum, int or bool pin: its defaultText as a
// number, or (enum) as the label of a list choice (host/pin_text.h), or (bool)
// as "true" / "false" / "on" / "off". False when the pin is of another datatype
// or the text says nothing usable; `value` is then untouched.
bool parseControlDefault(const PinDescription& pin, int32_t& value);

}  // namespace host

#endif  // HOST_SRC_CONTROL_TEXT_H
