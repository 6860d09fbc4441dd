/*
 * Prints what each built-in module accepts and offers, as text or JSON. The kind, settings and pin
 * names come from the registry's record; directions and datatypes come from making the module once
 * with a reader that has no settings and asking it for its pins. pinsOf joins the two, and both
 * the text printer and the JSON table are built on it. A built-in that cannot be made this way is
 * still listed, by its pin names alone.
 */
#include "builtins_list.h"

#include <iomanip>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"

namespace patchbay {

namespace {

// A module with none of its settings given, as a patch that names only its
// kind makes it: its pins, with their directions and datatypes.
class NoSettings final : public engine::SettingReader {
 public:
  const std::string& moduleName() const override { return name_; }
  double sampleRate() const override { return 44100.0; }
  double seconds() const override { return 4.0; }
  // This agrees with the two figures above: 44100 samples a second for 4 seconds is 176400. Change
  // them together.
  uint64_t totalSamples() const override { return 176400; }
  // From here on each question about a setting is answered with false or an empty value, so a
  // module gets as far as it can without them.
  bool has(const char*) const override { return false; }
  std::optional<double> number(const char*) const override { return {}; }
  std::optional<double> positive(const char*) const override { return {}; }
  std::optional<bool> flag(const char*) const override { return {}; }
  std::optional<size_t> choice(const char*,
                               const std::vector<std::string>&) const override {
    return {};
  }
  std::optional<int32_t> note(const char*) const override { return {}; }
  std::optional<std::vector<int32_t>> notes(const char*,
                                            const char*) const override {
    return {};
  }
  std::optional<std::string> file(const char*, const char*) const override {
    return {};
  }
  std::vector<std::unique_ptr<engine::SettingReader>> tables(
      const char*, const char*, const char*) const override {
    return {};
  }
  void allowOnly(const std::vector<std::string>&, const char*) const override {}

 private:
  // Only the message is kept; pinsOf catches the exception and drops it, so the text never reaches
  // the listing.
  void throwAt(const char*, const std::string& message) const override {
    throw std::runtime_error(message);
  }
  std::string name_ = "builtin";
};

// A pin name from the registry's record, joined to what the made module says of it.
struct BuiltinPin {
  std::string name;
  std::optional<engine::ModulePin> described;  // none when it cannot be made
};

// The record's pins, described where the built-in can be made without
// settings (those that play a file need one).
std::vector<BuiltinPin> pinsOf(const engine::BuiltinKind& builtin) {
  std::vector<engine::ModulePin> described;
  try {
    // The pins are copied in the same statement that makes the module, because the temporary
    // reader is gone after it. If making it throws, the list stays empty and each pin below is
    // left undescribed.
    described = builtin.make(NoSettings())->pins();
  } catch (const std::exception&) {
  }
  std::vector<BuiltinPin> pins;
  // The record sets the order and the names; a pin that only the made module has is not listed.
  for (const std::string& name : builtin.pins) {
    BuiltinPin pin{name, std::nullopt};
    for (const engine::ModulePin& each : described) {
      if (each.name == name) pin.described = each;
    }
    pins.push_back(std::move(pin));
  }
  return pins;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "(none)" : text;
}

// "Pitch (audio)", by direction; all the pins where they are not known.
std::string pinsText(const std::vector<BuiltinPin>& pins,
                     std::optional<bool> inputs) {
  std::vector<std::string> names;
  for (const BuiltinPin& pin : pins) {
    // Without a direction every pin passes. With one, a pin must be described and match: for
    // inputs = true, an output pin and an undescribed pin are both left out.
    if (inputs && (!pin.described || pin.described->isInput() != *inputs)) {
      continue;
    }
    names.push_back(pin.name +
                    (pin.described
                         ? std::string(" (") +
                               host::datatypeName(pin.described->datatype) + ")"
                         : std::string()));
  }
  return listed(names);
}

}  // namespace

void printBuiltin(const engine::BuiltinKind& builtin, std::ostream& out) {
  const std::vector<BuiltinPin> pins = pinsOf(builtin);
  // The first pin decides the layout. A built-in with no pins counts as described and prints
  // "(none)" for inputs and outputs.
  const bool described = pins.empty() || pins.front().described.has_value();
  out << builtin.kind << " (built-in)\n";
  out << "  settings  " << listed(builtin.settings) << "\n";
  if (described) {
    out << "  inputs    " << pinsText(pins, true) << "\n";
    out << "  outputs   " << pinsText(pins, false) << "\n";
  } else {
    out << "  pins      " << pinsText(pins, std::nullopt) << "\n";
  }
}

toml::table builtinTable(const engine::BuiltinKind& builtin) {
  toml::array settings;
  for (const std::string& setting : builtin.settings) {
    settings.push_back(setting);
  }
  toml::array pins;
  for (const BuiltinPin& pin : pinsOf(builtin)) {
    toml::table row{{"name", pin.name}};
    // The direction and datatype keys are absent, not empty, when the module could not be made, so
    // readers of the JSON must treat them as optional.
    if (pin.described) {
      row.insert("direction", pin.described->isInput() ? "input" : "output");
      row.insert("datatype", host::datatypeName(pin.described->datatype));
    }
    pins.push_back(std::move(row));
  }
  return toml::table{{"builtin", builtin.kind},
                     {"settings", std::move(settings)},
                     {"pins", std::move(pins)}};
}

int listBuiltins(bool json, std::ostream& out) {
  if (json) {
    toml::array all;
    for (const engine::BuiltinKind& builtin : engine::builtinKinds()) {
      all.push_back(builtinTable(builtin));
    }
    // The formatter refers to the temporary table, so it has to be written out within this
    // statement.
    out << toml::json_formatter{toml::table{{"builtins", std::move(all)}}}
        << "\n";
    return 0;
  }
  bool first = true;
  for (const engine::BuiltinKind& builtin : engine::builtinKinds()) {
    if (!first) out << "\n";
    printBuiltin(builtin, out);
    first = false;
  }
  out << "\nSettings go in the module's table: [modules.NAME] with builtin = "
         "\"KIND\"; the README's table of built-ins says what each does.\n";
  return 0;
}

}  // namespace patchbay
