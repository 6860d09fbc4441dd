// Pins: the module describes the same pins every time it is asked, each
// with a name, a direction and a known datatype, and list inputs with well
// formed choices that hold their default.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "checks/check.h"
#include "checks/support.h"
#include "host/pin_text.h"

namespace validator {
namespace {

// Enumerates the module's pins twice through one harness, compares the two rounds, and checks each
// pin of the first on its own. checkPins collects the descriptions and passes each to checkPin,
// which hands list inputs on to checkListText; they all report into one Findings, so one bad pin
// does not hide the next. Texts are compared by content, with null equal only to null, because a
// module may answer from a different buffer each time.
bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return std::strcmp(a, b) == 0;
}

bool sameDescription(const PinInfo& a, const PinInfo& b) {
  return a.variable == b.variable && a.direction == b.direction &&
         a.datatype == b.datatype && a.flags == b.flags &&
         sameText(a.name, b.name) && sameText(a.defaultText, b.defaultText) &&
         sameText(a.extraText, b.extraText);
}

// Reports each problem the parser found, then tests the default against the choices. It is meant
// for list inputs, and named is the label put in front of the messages.
void checkListText(const PinInfo& pin, const std::string& named,
                   Findings& findings) {
  const host::ListChoices list = host::parseListChoices(pin.extraText);
  for (const std::string& problem : list.problems) {
    findings.fail(named + " list text: " + problem);
  }
  // The values of a malformed list cannot be relied on, so the default is not judged against them;
  // the problems are already reported.
  if (!list.wellFormed()) {
    return;
  }
  const std::vector<int32_t> values = list.values();
  if (pin.defaultText == nullptr) {
    findings.fail(named + " has no default choice");
    return;
  }
  char* rest = nullptr;
  const long chosen = std::strtol(pin.defaultText, &rest, 10);
  // The whole text must be a number: "2x" leaves rest at "x" and fails. Empty text needs its own
  // test, since strtol then gives 0 with rest at the terminator, which would pass wherever 0 is a
  // choice.
  if (*pin.defaultText == '\0' || *rest != '\0' ||
      std::find(values.begin(), values.end(), chosen) == values.end()) {
    findings.fail(named + " default \"" + pin.defaultText +
                  "\" is not among its choices \"" + pin.extraText + "\"");
  }
}

// One pin's description on its own.
void checkPin(const std::vector<PinInfo>& pins, size_t index,
              Findings& findings) {
  const PinInfo& pin = pins[index];
  if (pin.name == nullptr || *pin.name == '\0') {
    findings.fail("pin " + std::to_string(index) + " has no name");
  }
  const std::string named = pinLabel(pins, static_cast<int32_t>(index));
  if (pin.direction != PIN_INPUT && pin.direction != PIN_OUTPUT) {
    findings.fail(named + " has direction " + std::to_string(pin.direction));
  }
  switch (pin.datatype) {
    case PIN_ENUM:
    case PIN_MIDI:
    case PIN_BOOL:
    case PIN_AUDIO:
    case PIN_INT:
      break;
    case 1:
    case 3:
      findings.warn(named + " has datatype " + std::to_string(pin.datatype) +
                    ", which hosts give no meaning");
      break;
    default:
      findings.fail(named + " has unknown datatype " +
                    std::to_string(pin.datatype));
  }
  // Masks out the one known flag, so any bit left over is unknown; the message prints the full
  // flags value.
  if ((pin.flags & ~PIN_FLAG_REPEAT) != 0) {
    findings.warn(named + " sets unknown flags " + hex(pin.flags));
  }
  if (pin.datatype == PIN_ENUM && pin.direction == PIN_INPUT) {
    checkListText(pin, named, findings);
  }
}

Outcome checkPins(const PluginEntries& entries, uint32_t) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  // Bounds the enumeration, since a module that answers non-zero for each index would otherwise
  // never end it. The refusal must come by index 1023: a module with 1023 pins passes, one with
  // 1024 fails.
  constexpr int32_t kLimit = 1024;
  std::vector<PinInfo> rounds[2];
  for (auto& round : rounds) {
    int32_t index = 0;
    for (; index < kLimit; ++index) {
      // Zeroed for each query, so a field the module leaves unwritten reads as null or 0 and not
      // as the previous pin's value.
      PinInfo info{};
      if (harness.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info) == 0) {
        break;
      }
      round.push_back(info);
    }
    if (index == kLimit) {
      return fail("pin enumeration does not end within " +
                  std::to_string(kLimit) + " pins");
    }
  }
  Findings findings;
  PinInfo negative{};
  if (harness.dispatch(MOD_GET_PIN_PROPERTIES, -1, 0, &negative) != 0) {
    findings.fail("MOD_GET_PIN_PROPERTIES answers 1 for index -1");
  }
  if (rounds[0].size() != rounds[1].size()) {
    findings.fail("asked twice, the module described " +
                  std::to_string(rounds[0].size()) + " and then " +
                  std::to_string(rounds[1].size()) + " pins");
  }
  const auto& pins = rounds[0];
  for (size_t i = 0; i < pins.size(); ++i) {
    // The bound matters when the second round was shorter. Pins missing from it are still checked
    // on their own, and the size difference has been reported above.
    if (i < rounds[1].size() && !sameDescription(pins[i], rounds[1][i])) {
      findings.fail("pin " + std::to_string(i) +
                    " is described differently when asked again");
    }
    checkPin(pins, i, findings);
  }
  // Having no pins is unusual but not an error, so it only warns.
  if (pins.empty()) {
    findings.warn("the module describes no pins");
  }
  return findings.outcome(std::to_string(pins.size()) +
                          " pins, described the same when asked twice, list "
                          "texts well formed");
}

}  // namespace

std::vector<Check> pinChecks() {
  return {
      {"pins.enumeration",
       "pin descriptions: the same when asked twice, named, a known direction "
       "and datatype, list texts well formed with the default among them",
       &checkPins, Where::Child},
  };
}

}  // namespace validator
