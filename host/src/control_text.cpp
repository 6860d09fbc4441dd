/*
 * Turns a pin's default text into an int32 by trying readings in a fixed order. The trimmed text
 * is first taken as a number; failing that, an enum looks it up among its list labels and a bool
 * compares it with a few words. A label that is itself a number is therefore never looked up.
 */
#include "control_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace host {

namespace {

std::string trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  // The cast matters: isspace is undefined for a negative char.
  while (first < last &&
         std::isspace(static_cast<unsigned char>(text[first])) != 0) {
    ++first;
  }
  while (last > first &&
         std::isspace(static_cast<unsigned char>(text[last - 1])) != 0) {
    --last;
  }
  return text.substr(first, last - first);
}

std::string lowered(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// A whole text as a number within int32; decimals are cut towards zero.
std::optional<int32_t> numberText(const std::string& text) {
  // Otherwise strtoll would stop at once on the terminator and an empty text would pass as 0.
  if (text.empty()) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long whole = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == '\0') {
    if (whole < std::numeric_limits<int32_t>::min() ||
        whole > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(whole);
  }
  errno = 0;
  // Reached when strtoll leaves something over: "3.7" gives 3 and "-3.7" gives -3.
  double real = std::strtod(text.c_str(), &end);
  if (errno == 0 && end != nullptr && *end == '\0' && std::isfinite(real) &&
      real >= std::numeric_limits<int32_t>::min() &&
      real <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(real);
  }
  return std::nullopt;
}

}  // namespace

bool parseControlDefault(const PinDescription& pin, int32_t& value) {
  int32_t datatype = pin.info.datatype;
  if ((datatype != PIN_ENUM && datatype != PIN_INT && datatype != PIN_BOOL) ||
      !pin.defaultText) {
    return false;
  }
  std::string text = trimmed(*pin.defaultText);
  std::optional<int32_t> parsed = numberText(text);
  if (!parsed && datatype == PIN_ENUM && pin.extraText) {
    parsed = parseListChoices(*pin.extraText).valueOf(text);
  }
  if (!parsed && datatype == PIN_BOOL) {
    std::string word = lowered(text);
    if (word == "true" || word == "on") {
      parsed = 1;
    } else if (word == "false" || word == "off") {
      parsed = 0;
    }
  }
  if (!parsed) {
    return false;
  }
  // Decimals are already cut, so a bool of "0.5" becomes 0 and "2" becomes 1.
  value = datatype == PIN_BOOL ? (*parsed != 0 ? 1 : 0) : *parsed;
  return true;
}

}  // namespace host
