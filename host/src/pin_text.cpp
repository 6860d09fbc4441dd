/*
 * Turns the text of a pin into values and names its datatype. parseListChoices cuts a list at its
 * commas and hands each piece to readChoice, which adds either a choice or a problem to the same
 * ListChoices, so one bad entry does not stop the others. Callers have to look at problems as well
 * as choices.
 */
#include "host/pin_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "frame/interface.h"

namespace host {
namespace {

// The result is a view into the caller's text and must not outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// A whole number from -32768 to 32767 and nothing else.
std::optional<int32_t> sixteenBitValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtol needs a terminated string, which a view does not promise.
  const std::string number(text);
  errno = 0;
  char* rest = nullptr;
  const long value = std::strtol(number.c_str(), &rest, 10);
  // strtol skips leading blanks by itself, hence the separate test of the first character. "12a"
  // fails on the rest, "40000" on the range.
  if (errno != 0 || *rest != '\0' ||
      std::isspace(static_cast<unsigned char>(number.front())) != 0 ||
      value < INT16_MIN || value > INT16_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

void readChoice(std::string_view entry, ListChoices& list) {
  // The first '=' divides the entry: "A=B=3" has label "A" and is refused for its value "B=3".
  const size_t equals = entry.find('=');
  const std::string quoted = "choice \"" + std::string(entry) + "\"";
  if (equals == std::string_view::npos) {
    list.problems.push_back(quoted + " has no '='");
    return;
  }
  const std::string_view label = trimmed(entry.substr(0, equals));
  if (label.empty()) {
    list.problems.push_back(quoted + " has no label");
    return;
  }
  const std::optional<int32_t> value =
      sixteenBitValue(trimmed(entry.substr(equals + 1)));
  if (!value) {
    list.problems.push_back(quoted + " has no 16-bit value");
    return;
  }
  list.choices.push_back({std::string(label), *value});
}

}  // namespace

std::optional<int32_t> ListChoices::valueOf(std::string_view label) const {
  // With duplicate labels the first one listed wins.
  for (const ListChoice& choice : choices) {
    if (choice.label == label) return choice.value;
  }
  return std::nullopt;
}

std::vector<std::string> ListChoices::labels() const {
  std::vector<std::string> labels;
  for (const ListChoice& choice : choices) labels.push_back(choice.label);
  return labels;
}

std::vector<int32_t> ListChoices::values() const {
  std::vector<int32_t> values;
  for (const ListChoice& choice : choices) values.push_back(choice.value);
  return values;
}

ListChoices parseListChoices(const char* text) {
  ListChoices list;
  if (text == nullptr || *text == '\0') {
    list.problems.push_back("no choices listed");
    return list;
  }
  const std::string_view all(text);
  size_t begin = 0;
  for (;;) {
    const size_t comma = all.find(',', begin);
    readChoice(all.substr(begin, comma == std::string_view::npos
                                     ? std::string_view::npos
                                     : comma - begin),
               list);
    // A trailing comma leaves one more, empty entry: "A=1," yields the choice A and a problem.
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return list;
}

ListChoices parseListChoices(const std::string& text) {
  return parseListChoices(text.c_str());
}

float sampleFromTenths(double tenths) {
  return static_cast<float>(tenths / 10.0);
}

float defaultSample(const char* defaultText) {
  if (defaultText == nullptr) return 0.0f;
  char* rest = nullptr;
  const double tenths = std::strtod(defaultText, &rest);
  // Text without a leading number gives 0; otherwise whatever follows the number is ignored, so "5
  // x" gives 0.5.
  return rest == defaultText ? 0.0f : sampleFromTenths(tenths);
}

const char* datatypeName(int32_t datatype) {
  switch (datatype) {
    case PIN_ENUM:
      return "list";
    case PIN_MIDI:
      return "MIDI";
    case PIN_BOOL:
      return "switch";
    case PIN_AUDIO:
      return "audio";
    case PIN_INT:
      return "integer";
    default:
      return "unknown";
  }
}

std::string datatypePinText(int32_t datatype) {
  const std::string name = datatypeName(datatype);
  // An unnamed datatype is shown by its number instead.
  if (name == "unknown") {
    return "a pin of datatype " + std::to_string(datatype);
  }
  return (name == "audio" || name == "integer" ? "an " : "a ") + name + " pin";
}

}  // namespace host
