/*
 * Turns a module's pins and an optional TOML overlay into the ports and presets of an LV2 plug-in,
 * and converts port values into what the pins take. parseOverlay checks the text on its own terms;
 * mapModule then derives each port from its pin, lays the overlay over it, clamps the default and
 * settles the symbol. Clock ports follow those of the pins, and presets are resolved last, against
 * the finished list. A refused overlay ends in a MapError that names the place, the pin or the
 * preset.
 */
#include "ketra_lv2/port_map.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

#include "host/pin_text.h"
#include "toml_input.h"

namespace ketra_lv2 {

// The pointer leads into `ports` and goes stale when that vector grows, so mapModule looks symbols
// up only after its last push_back. An unknown symbol gives null.
const Port* PluginMap::find(const std::string& symbol) const {
  for (const Port& port : ports) {
    if (port.symbol == symbol) return &port;
  }
  return nullptr;
}

// In mapModule's result an Atom port comes only from a MIDI pin, so a module without one gives
// false.
bool PluginMap::needsUridMap() const {
  return std::any_of(ports.begin(), ports.end(), [](const Port& port) {
    return port.type == PortType::Atom;
  });
}

// Each run of other characters becomes one underscore: "Cutoff (Hz)" gives "cutoff_hz", "1st"
// gives "_1st" and "--" gives "port". Different names can meet in one symbol; uniqueSymbol parts
// them.
std::string symbolFor(const std::string& name) {
  std::string symbol;
  bool gap = false;
  for (char c : name) {
    // Without the cast a negative char would be undefined behaviour in std::isalnum. Bytes from
    // 0x80 up, as in UTF-8 letters, count as a gap whatever the locale says.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      // The underscore waits for the next kept character, so gaps at the start or the end of the
      // name leave none.
      if (gap && !symbol.empty()) symbol += '_';
      symbol += static_cast<char>(std::tolower(u));
      gap = false;
    } else {
      gap = true;
    }
  }
  if (symbol.empty()) symbol = "port";
  if (std::isdigit(static_cast<unsigned char>(symbol[0])) != 0) {
    symbol = "_" + symbol;
  }
  return symbol;
}

namespace {

// Unlike symbolFor this repairs nothing and allows capitals: "Cut_1" passes, "1cut" and the empty
// text do not.
bool validSymbol(const std::string& symbol) {
  if (symbol.empty() ||
      std::isdigit(static_cast<unsigned char>(symbol[0])) != 0) {
    return false;
  }
  return std::all_of(symbol.begin(), symbol.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) != 0 || c == '_');
  });
}

// [[noreturn]] lets the readers below end in a refusal without a return value after it.
[[noreturn]] void refuse(const std::string& path, const toml::node& node,
                         const std::string& message) {
  throw MapError(placeOf(path, node) + ": " + message);
}

std::string stringOf(const std::string& path, const toml::node& node,
                     const std::string& key) {
  if (const auto* text = node.as_string()) return text->get();
  refuse(path, node, "'" + key + "' must be a text");
}

// TOML keeps 1 and 1.0 as different types, so both are taken. A boolean counts as 1 or 0, which
// lets a preset write a switch as true.
float numberOf(const std::string& path, const toml::node& node,
               const std::string& key) {
  if (const auto* real = node.as_floating_point()) {
    return static_cast<float>(real->get());
  }
  if (const auto* whole = node.as_integer()) {
    return static_cast<float>(whole->get());
  }
  if (const auto* flag = node.as_boolean()) return flag->get() ? 1.0f : 0.0f;
  refuse(path, node, "'" + key + "' must be a number");
}

bool flagOf(const std::string& path, const toml::node& node,
            const std::string& key) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  refuse(path, node, "'" + key + "' must be true or false");
}

Conversion conversionOf(const std::string& path, const toml::node& node) {
  const std::string name = stringOf(path, node, "convert");
  // A written "none" still sets the optional, so applyOverlay checks the kind of port for it as
  // for the others.
  if (name == "none") return Conversion::None;
  if (name == "tenths") return Conversion::Tenths;
  if (name == "pitch") return Conversion::Pitch;
  if (name == "cutoff") return Conversion::Cutoff;
  refuse(path, node,
         "'convert' is \"" + name +
             "\"; it is one of none, tenths, pitch, cutoff");
}

// Judges each key by itself; whether a setting suits the pin is left to applyOverlay, which knows
// the datatype. Keys not given stay as PinOverlay has them.
PinOverlay pinOverlayOf(const std::string& path, const toml::table& table) {
  PinOverlay pin;
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (name == "symbol") {
      pin.symbol = stringOf(path, node, name);
      if (!validSymbol(*pin.symbol)) {
        refuse(path, node,
               "symbol \"" + *pin.symbol +
                   "\" is not a valid LV2 symbol (letters, digits and "
                   "underscores, not starting with a digit)");
      }
    } else if (name == "name") {
      pin.name = stringOf(path, node, name);
    } else if (name == "port") {
      pin.port = stringOf(path, node, name);
      if (*pin.port != "audio" && *pin.port != "cv" && *pin.port != "control") {
        refuse(
            path, node,
            "'port' is \"" + *pin.port + "\"; it is one of audio, cv, control");
      }
    } else if (name == "unit") {
      pin.unit = stringOf(path, node, name);
    } else if (name == "minimum") {
      pin.minimum = numberOf(path, node, name);
    } else if (name == "maximum") {
      pin.maximum = numberOf(path, node, name);
    } else if (name == "default") {
      pin.defaultValue = numberOf(path, node, name);
    } else if (name == "convert") {
      pin.conversion = conversionOf(path, node);
    } else if (name == "logarithmic") {
      pin.logarithmic = flagOf(path, node, name);
    } else if (name == "integer") {
      pin.integer = flagOf(path, node, name);
    } else if (name == "toggled") {
      pin.toggled = flagOf(path, node, name);
    } else if (name == "optional") {
      pin.optional = flagOf(path, node, name);
    } else if (name == "notes") {
      pin.midiNotes = flagOf(path, node, name);
    } else if (name == "clock") {
      pin.clocked = flagOf(path, node, name);
    } else {
      // A misspelt key would otherwise leave the pin unchanged without a word.
      refuse(path, node, "unknown key '" + name + "' of a pin");
    }
  }
  return pin;
}

}  // namespace

// toml++ keeps the keys of a table sorted, so presets are stored in the order of their names, not
// in that of the file.
Overlay parseOverlay(const std::string& text, const std::string& path) {
  const toml::table root = parseTable(text, path);
  Overlay overlay;
  overlay.path = path;
  for (const auto& [key, node] : root) {
    const std::string name(key.str());
    if (name == "name") {
      overlay.name = stringOf(path, node, name);
    } else if (name == "class") {
      overlay.pluginClass = stringOf(path, node, name);
    } else if (name == "signals") {
      overlay.signals = stringOf(path, node, name);
      if (overlay.signals != "audio" && overlay.signals != "cv") {
        refuse(path, node,
               "'signals' is \"" + overlay.signals + "\"; it is audio or cv");
      }
    } else if (name == "hard_rt") {
      overlay.hardRealTime = flagOf(path, node, name);
    } else if (name == "pins") {
      const toml::table* pins = node.as_table();
      if (pins == nullptr) refuse(path, node, "'pins' must be a table");
      for (const auto& [pinKey, pinNode] : *pins) {
        const toml::table* table = pinNode.as_table();
        if (table == nullptr) {
          refuse(path, pinNode,
                 "pins." + std::string(pinKey.str()) + " must be a table");
        }
        // The key is the pin's own name, not its symbol. Whether the module has such a pin is
        // checked in mapModule.
        overlay.pins[std::string(pinKey.str())] = pinOverlayOf(path, *table);
      }
    } else if (name == "presets") {
      const toml::table* presets = node.as_table();
      if (presets == nullptr) refuse(path, node, "'presets' must be a table");
      for (const auto& [presetKey, presetNode] : *presets) {
        const toml::table* table = presetNode.as_table();
        if (table == nullptr) {
          refuse(
              path, presetNode,
              "presets." + std::string(presetKey.str()) + " must be a table");
        }
        Overlay::PresetText preset;
        preset.id = std::string(presetKey.str());
        // The name ends up as the fragment of the preset's URI (uri + "#" + id), hence the narrow
        // set of characters.
        const bool plain =
            std::all_of(preset.id.begin(), preset.id.end(), [](char c) {
              const auto u = static_cast<unsigned char>(c);
              return u < 0x80 && (std::isalnum(u) != 0 || c == '-' || c == '_');
            });
        if (!plain) {
          refuse(path, presetNode,
                 "a preset's name is letters, digits, '-' and '_'");
        }
        for (const auto& [valueKey, valueNode] : *table) {
          const std::string symbol(valueKey.str());
          // "label" is the preset's title and never reaches `values` as a port symbol.
          if (symbol == "label") {
            preset.label = stringOf(path, valueNode, symbol);
          } else {
            // Symbols stay plain text here because no ports exist yet; mapModule looks them up.
            preset.values.emplace_back(symbol,
                                       numberOf(path, valueNode, symbol));
          }
        }
        if (preset.label.empty()) preset.label = preset.id;
        overlay.presets.push_back(std::move(preset));
      }
    } else {
      refuse(path, node, "unknown key '" + name + "' of an overlay");
    }
  }
  return overlay;
}

Overlay readOverlay(const std::string& path) {
  return parseOverlay(fileText(path, "the overlay"), path);
}

namespace {

// The sample an audio pin's default text stands for, and the range its four
// numbers give (written in tenths, as the default is).
void signalHints(const host::PinDescription& pin, Port& port) {
  if (pin.defaultText)
    port.defaultValue = host::defaultSample(pin.defaultText->c_str());
  // Each early return from here on leaves the range unset but keeps the default set above.
  if (!pin.extraText) return;
  std::vector<double> numbers;
  std::stringstream list(*pin.extraText);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    const double number = std::strtod(item.c_str(), &end);
    // strtod stops at the first character it cannot read, so "10 V" counts as 10, while an empty
    // item or "inf" gives up the whole range.
    if (end == item.c_str() || !std::isfinite(number)) return;
    numbers.push_back(number);
  }
  if (numbers.size() != 4) return;
  // The order of the four numbers does not matter: "10,-10,10,-10" spans -10 to 10 before the
  // conversion. Four equal numbers give no range.
  const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
  if (*low < *high) {
    port.minimum = host::sampleFromTenths(*low);
    port.maximum = host::sampleFromTenths(*high);
  }
}

void listHints(const host::PinDescription& pin, Port& port) {
  int32_t value = 0;
  const host::ListChoices choices =
      host::parseListChoices(pin.extraText ? pin.extraText->c_str() : nullptr);
  for (const host::ListChoice& choice : choices.choices) {
    port.scalePoints.push_back(
        {choice.label, static_cast<float>(choice.value)});
  }
  // The range runs from the lowest to the highest value wherever they stand: values 3, 0 and 7
  // give 0 to 7. Without choices the port stays a plain integer without bounds.
  if (!port.scalePoints.empty()) {
    const auto [low, high] =
        std::minmax_element(port.scalePoints.begin(), port.scalePoints.end(),
                            [](const ScalePoint& a, const ScalePoint& b) {
                              return a.value < b.value;
                            });
    port.minimum = low->value;
    port.maximum = high->value;
    port.enumeration = true;
  }
  port.integer = true;
  if (pin.defaultText) {
    const std::string text = *pin.defaultText;
    // A label goes before a number, so a choice labelled "2" with value 5 gives 5. Text that is
    // neither reads as 0.
    if (auto labelled = choices.valueOf(text)) {
      value = *labelled;
    } else {
      value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    }
    port.defaultValue = static_cast<float>(value);
  }
  // Both bounds were set together above, so testing the minimum covers the maximum. A default
  // outside falls to the lowest value, not to the nearest bound: 9 in a range of 1 to 4 becomes 1,
  // where clampDefault would make it 4.
  if (port.defaultValue && port.minimum &&
      (*port.defaultValue < *port.minimum ||
       *port.defaultValue > *port.maximum)) {
    port.defaultValue = port.minimum;
  }
}

// Describes the port from the pin alone, before any pin overlay. `signals` matters to audio pins
// only.
void plainPort(const host::PinDescription& pin, const std::string& signals,
               Port& port) {
  port.input = pin.isInput();
  port.datatype = pin.info.datatype;
  switch (pin.info.datatype) {
    case PIN_AUDIO:
      port.type = signals == "cv" ? PortType::Cv : PortType::Audio;
      if (port.type == PortType::Cv && port.input) signalHints(pin, port);
      break;
    case PIN_MIDI:
      port.type = PortType::Atom;
      break;
    case PIN_ENUM:
      port.type = PortType::Control;
      listHints(pin, port);
      break;
    case PIN_BOOL:
      port.type = PortType::Control;
      port.toggled = true;
      port.minimum = 0.0f;
      port.maximum = 1.0f;
      // Only these exact texts switch it on; "True" or no text at all gives 0.
      port.defaultValue = pin.defaultText && (*pin.defaultText == "1" ||
                                              *pin.defaultText == "true" ||
                                              *pin.defaultText == "on")
                              ? 1.0f
                              : 0.0f;
      break;
    case PIN_INT:
      port.type = PortType::Control;
      port.integer = true;
      if (pin.defaultText) {
        port.defaultValue = static_cast<float>(
            std::strtol(pin.defaultText->c_str(), nullptr, 10));
      }
      break;
    default:
      // A datatype no module of the format uses: a port the module never
      // reads, so that its index still stands for the pin.
      port.type = PortType::Control;
      port.defaultValue = 0.0f;
      break;
  }
}

[[noreturn]] void refusePin(const Overlay& overlay, const std::string& pin,
                            const std::string& message) {
  throw MapError(overlay.path + ": pins.\"" + pin + "\": " + message);
}

// The order counts: the kind of port is settled first because later checks test port.type, and the
// range checks come last so that they see the final numbers.
void applyOverlay(const Overlay& overlay, const host::PinDescription& pin,
                  const PinOverlay& given, Port& port) {
  if (given.symbol) port.symbol = *given.symbol;
  if (given.name) port.name = *given.name;
  if (given.port) {
    if (pin.info.datatype != PIN_AUDIO) {
      refusePin(overlay, pin.name, "'port' is for audio pins only");
    }
    if (*given.port == "control") {
      if (!pin.isInput())
        refusePin(overlay, pin.name, "an output cannot be a control");
      port.type = PortType::Control;
      // The default is read again because plainPort sets none for an audio port. The resets drop a
      // range signalHints may have read under "cv", before the overlay's own bounds are applied
      // below.
      port.defaultValue = host::defaultSample(
          pin.defaultText ? pin.defaultText->c_str() : nullptr);
      port.minimum.reset();
      port.maximum.reset();
    } else {
      // Only the type changes here. The default and range stay as plainPort left them.
      port.type = *given.port == "cv" ? PortType::Cv : PortType::Audio;
    }
  }
  if (given.unit) port.unit = *given.unit;
  if (given.minimum) port.minimum = given.minimum;
  if (given.maximum) port.maximum = given.maximum;
  if (given.defaultValue) port.defaultValue = given.defaultValue;
  if (given.conversion) {
    // Both tests are needed: an integer pin is a control but takes no samples, and an audio pin
    // left as audio has no control value to convert.
    if (port.type != PortType::Control || pin.info.datatype != PIN_AUDIO) {
      refusePin(overlay, pin.name,
                "'convert' is for audio pins shown as a control");
    }
    port.conversion = *given.conversion;
  }
  // The overlay can only add these flags: integer = false on an integer pin changes nothing.
  port.logarithmic = port.logarithmic || given.logarithmic;
  port.integer = port.integer || given.integer;
  if (given.toggled) {
    if (port.type != PortType::Control) {
      refusePin(overlay, pin.name, "'toggled' is for controls only");
    }
    // This comes after the bounds, so 0 to 1 wins over a minimum or maximum given for the same
    // pin. The default is left to clampDefault.
    port.toggled = true;
    port.enumeration = false;
    port.scalePoints.clear();
    port.minimum = 0.0f;
    port.maximum = 1.0f;
  }
  if (given.optional) {
    if (port.type != PortType::Audio && port.type != PortType::Cv) {
      refusePin(overlay, pin.name, "'optional' is for audio and CV ports only");
    }
    port.optional = true;
  }
  if (given.midiNotes) {
    if (pin.info.datatype != PIN_MIDI || !pin.isInput()) {
      refusePin(overlay, pin.name, "'notes' is for a MIDI input only");
    }
    port.midiNotes = true;
  }
  if (given.clocked) {
    if (pin.info.datatype != PIN_AUDIO || !pin.isInput() ||
        port.type == PortType::Control) {
      refusePin(overlay, pin.name,
                "'clock' is for an audio input shown as audio or CV");
    }
    // The input may stay unconnected because the Clock port can choose the host's tempo instead.
    port.clocked = true;
    port.optional = true;
  }
  // Equal bounds are refused too.
  if (port.minimum && port.maximum && *port.minimum >= *port.maximum) {
    refusePin(overlay, pin.name, "the minimum is not below the maximum");
  }
  // The logarithm of 0 does not exist, so 20 to 20000 passes and 0 to 20000 is refused.
  if (port.logarithmic && port.minimum && *port.minimum <= 0.0f) {
    refusePin(overlay, pin.name, "a logarithmic range must lie above 0");
  }
}

// Runs after the overlay, which may have moved the range or the default: a default of 0 with a
// minimum of 20 becomes 20. Either bound may be unset, so each is tested alone.
void clampDefault(Port& port) {
  if (!port.defaultValue) return;
  if (port.minimum && *port.defaultValue < *port.minimum) {
    port.defaultValue = port.minimum;
  }
  if (port.maximum && *port.defaultValue > *port.maximum) {
    port.defaultValue = port.maximum;
  }
}

// Three pins named "In" become "in", "in_2" and "in_3". The suffix depends on what is already in
// `taken`, so the order of the calls decides who keeps the bare symbol.
std::string uniqueSymbol(std::set<std::string>& taken, std::string symbol) {
  std::string candidate = symbol;
  for (int k = 2; taken.count(candidate) != 0; ++k) {
    candidate = symbol + "_" + std::to_string(k);
  }
  taken.insert(candidate);
  return candidate;
}

}  // namespace

PluginMap mapModule(const std::string& uri, const host::ModuleText& text,
                    const std::vector<host::PinDescription>& pins,
                    const Overlay* overlay) {
  PluginMap map;
  map.uri = uri;
  map.name = overlay != nullptr && overlay->name ? *overlay->name : text.name;
  if (map.name.empty()) map.name = uri;
  map.about = text.about;
  map.pluginClass = overlay != nullptr && overlay->pluginClass
                        ? *overlay->pluginClass
                        : "Plugin";
  map.hardRealTime = overlay != nullptr && overlay->hardRealTime;
  const std::string signals = overlay != nullptr ? overlay->signals : "audio";

  if (overlay != nullptr) {
    // The port loop looks entries up by pin name and would never meet one that matches no pin, so
    // such entries are refused here.
    for (const auto& [name, given] : overlay->pins) {
      // The capture is spelled out because C++17 does not let a lambda capture a structured
      // binding directly.
      const bool known =
          std::any_of(pins.begin(), pins.end(),
                      [&name = name](const host::PinDescription& pin) {
                        return pin.name == name;
                      });
      if (!known) {
        std::string names;
        for (const host::PinDescription& pin : pins) {
          names += (names.empty() ? "" : ", ") + ("\"" + pin.name + "\"");
        }
        refusePin(*overlay, name,
                  "the module has no such pin (its pins: " + names + ")");
      }
    }
  }

  std::set<std::string> taken;
  bool clocked = false;
  for (const host::PinDescription& pin : pins) {
    Port port;
    // `index` is the port's place in map.ports, read before the push_back; `pin` is the module's
    // own number. The two need not agree.
    port.index = static_cast<uint32_t>(map.ports.size());
    port.pin = pin.index;
    port.name =
        pin.name.empty() ? "Pin " + std::to_string(pin.index) : pin.name;
    // Made from the pin's name before the overlay applies, so a new 'name' there changes the shown
    // text and leaves the symbol alone.
    port.symbol = symbolFor(port.name);
    plainPort(pin, signals, port);
    if (overlay != nullptr) {
      auto given = overlay->pins.find(pin.name);
      if (given != overlay->pins.end()) {
        applyOverlay(*overlay, pin, given->second, port);
      }
    }
    clampDefault(port);
    // A symbol the overlay states is kept exactly or refused, while a derived one may get a
    // suffix. The test must come before uniqueSymbol, which would rename it.
    if (taken.count(port.symbol) != 0 && overlay != nullptr &&
        overlay->pins.count(pin.name) != 0 &&
        overlay->pins.at(pin.name).symbol) {
      refusePin(*overlay, pin.name, "symbol \"" + port.symbol + "\" is taken");
    }
    port.symbol = uniqueSymbol(taken, port.symbol);
    if (port.clocked) {
      // The overlay is not null here, as only applyOverlay sets `clocked`.
      if (clocked)
        refusePin(*overlay, pin.name, "only one pin takes the clock");
      clocked = true;
    }
    map.ports.push_back(std::move(port));
  }

  // Appended after the pins, so the pins' ports have the same indices with or without a clock. If
  // a pin already holds "clock", this port becomes "clock_2".
  if (clocked) {
    Port source;
    source.index = static_cast<uint32_t>(map.ports.size());
    source.symbol = uniqueSymbol(taken, "clock");
    source.name = "Clock";
    source.type = PortType::Control;
    source.role = Role::ClockSource;
    source.integer = true;
    source.enumeration = true;
    source.scalePoints = {{"Host tempo", 0.0f}, {"Gate input", 1.0f}};
    source.minimum = 0.0f;
    source.maximum = 1.0f;
    source.defaultValue = 0.0f;
    map.ports.push_back(source);

    Port division;
    division.index = static_cast<uint32_t>(map.ports.size());
    division.symbol = uniqueSymbol(taken, "division");
    division.name = "Division";
    division.type = PortType::Control;
    division.role = Role::ClockDivision;
    division.integer = true;
    division.enumeration = true;
    // Each value is the number of steps in a whole note: at 120 quarter notes a minute that note
    // lasts 2 s, so 16 makes steps of 0.125 s.
    division.scalePoints = {
        {"1/4", 4.0f}, {"1/8", 8.0f}, {"1/16", 16.0f}, {"1/32", 32.0f}};
    division.minimum = 4.0f;
    division.maximum = 32.0f;
    division.defaultValue = 16.0f;
    map.ports.push_back(division);
  }

  if (overlay != nullptr) {
    for (const Overlay::PresetText& text : overlay->presets) {
      Preset preset;
      preset.uri = uri + "#" + text.id;
      preset.label = text.label;
      for (const auto& [symbol, value] : text.values) {
        // Presets must use the final symbols, with any suffix or overlay symbol in them.
        const Port* port = map.find(symbol);
        if (port == nullptr || port->type != PortType::Control ||
            !port->input) {
          throw MapError(overlay->path + ": presets." + text.id + ": \"" +
                         symbol + "\" is no control input of " + uri);
        }
        preset.values.emplace_back(symbol, value);
      }
      map.presets.push_back(std::move(preset));
    }
  }
  return map;
}

// Only Cutoff depends on the sample rate; the others ignore it.
float convertToSample(Conversion conversion, float value, float sampleRate) {
  switch (conversion) {
    case Conversion::None:
      return value;
    case Conversion::Tenths:
      return host::sampleFromTenths(value);
    case Conversion::Pitch:
      // The oscillator plays 440 x 2^(10 p - 5) Hz.
      if (!(value > 0.0f)) return 0.0f;
      // Solves the formula above for p: 440 Hz gives 0.5 and 880 Hz gives 0.6, a tenth for each
      // octave.
      return static_cast<float>(
          0.5 + std::log2(static_cast<double>(value) / 440.0) / 10.0);
    case Conversion::Cutoff: {
      // The filter's cutoff is its pitch times the limit it computes at open
      // from the sample rate, in 32-bit floats.
      const float limit = sampleRate * 0.33333334f;
      // Written as a negation so that a NaN rate is caught along with zero and negative ones.
      if (!(limit > 0.0f)) return 0.0f;
      // At 48000 Hz the limit is about 16000, so 4000 Hz gives about 0.25.
      return static_cast<float>(static_cast<double>(value) / limit);
    }
  }
  return value;
}

int32_t convertToControl(const Port& port, float value) {
  // NaN and infinity have no integer to be cast to, so the default stands in, or 0 without one.
  if (!std::isfinite(value)) {
    value = port.defaultValue.value_or(0.0f);
  }
  // Goes by sign, not by rounding: 0.2 is on, though it would round to 0.
  if (port.toggled) return value > 0.0f ? 1 : 0;
  // In the usual rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double whole = std::nearbyint(static_cast<double>(value));
  // A list holds 16 bits, a whole number 32.
  const double low = port.datatype == PIN_INT ? -2147483648.0 : -32768.0;
  const double high = port.datatype == PIN_INT ? 2147483647.0 : 32767.0;
  // Clamping in double comes before the cast, which is undefined out of range; a float could not
  // hold 2147483647 exactly. For a list, 40000 becomes 32767.
  whole = std::clamp(whole, low, high);
  return static_cast<int32_t>(whole);
}

}  // namespace ketra_lv2
