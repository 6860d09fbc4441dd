// The rules for reading what a module writes about its pins, in one place
// for every host (the engine, patch files, the validator, patchbay info):
// list choices, values in tenths, and the datatypes' names.
//
//   const host::ListChoices list = host::parseListChoices("Sine=1,Saw=2");
//   list.valueOf("Saw");          // 2
//   host::defaultSample("5");     // 0.5f: audio values are written in tenths
#ifndef HOST_PIN_TEXT_H
#define HOST_PIN_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ListChoice {
  std::string label;
  int32_t value = 0;
};

// A list input's choices, from its text "Label=value,Label=value". Each
// entry is split at its first '='; label and value lose the spaces around
// them; the label must not be empty and the value must be a whole number
// from -32768 to 32767 (what the pin's 16-bit variable holds). An entry
// that breaks the rule is a problem and is not among the choices; an empty
// or absent text is one problem, "no choices listed".
struct ListChoices {
  std::vector<ListChoice> choices;    // the well-formed entries, in order
  std::vector<std::string> problems;  // one line per malformed entry

  bool wellFormed() const { return problems.empty(); }
  // The value of the first choice with this label, if listed.
  std::optional<int32_t> valueOf(std::string_view label) const;
  std::vector<std::string> labels() const;
  std::vector<int32_t> values() const;
};

ListChoices parseListChoices(const char* text);
ListChoices parseListChoices(const std::string& text);

// Audio values are written in tenths of a sample, as the modules' default
// texts are ("5" is the sample 0.5): the sample a value in tenths stands
// for, rounded once to a float.
float sampleFromTenths(double tenths);
// The sample an audio pin's default text stands for; 0 when there is none
// or it does not start with a number.
float defaultSample(const char* defaultText);

// A pin datatype as a person reads it: "list", "MIDI", "switch", "audio",
// "integer", or "unknown" for a value no datatype has.
const char* datatypeName(int32_t datatype);
// The same with its article and "pin": "a list pin", "an integer pin", "a
// pin of datatype 3".
std::string datatypePinText(int32_t datatype);

}  // namespace host

#endif  // HOST_PIN_TEXT_H
