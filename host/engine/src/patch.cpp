/*
 * Turns a patch in TOML into a started engine, and single "set" lines into setting changes for an
 * existing one. loadPatch() reads the bytes, and PatchReader::read() settles rate, block size and
 * length, merges the command line's settings into the parsed tables, then adds modules, cables,
 * outputs, controller mappings and input files before starting the engine. That order matters, as
 * the later steps look modules up by name. Problems surface as PatchError with their place, while
 * the files used and the warnings gather in the reader and move into the Patch at the end.
 */
#include "engine/patch.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/builtin_registry.h"
#include "engine/file_players.h"
#include "engine/live_inputs.h"
#include "engine/plugin_node.h"
#include "engine/search_path.h"
#include "host/host.h"
#include "patch_schema.h"
#include "patch_text.h"

namespace fs = std::filesystem;

namespace engine {

// The text reads file:line:column: message, or file: message when the line is 0, as it is for
// values from the command line. The bare message is kept as well, so that parseSetLine() can give
// an error a new place.
PatchError::PatchError(const SourcePlace& place, const std::string& message)
    : std::runtime_error(place.file +
                         (place.line > 0
                              ? ":" + std::to_string(place.line) + ":" +
                                    std::to_string(place.column)
                              : std::string()) +
                         ": " + message),
      place_(place),
      message_(message) {}

// Rounds to the nearest sample: 0.5 seconds at 44100 Hz are 22050. Less than half a sample gives
// 0, which readSettings() refuses.
uint64_t Patch::totalSamples() const {
  return static_cast<uint64_t>(std::llround(seconds * sampleRate));
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// TOML's basic string of `text`.
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // An escape is six characters and a closing zero, which fit in eight.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The range an input's "low,high,..." extra text gives, in tenths; the
// plug-ins write the two ends either way round.
std::optional<std::pair<double, double>> documentedRange(const ModulePin& pin) {
  // The first two numbers count and text after them is ignored: "10,-10,5" gives -10 to 10. Text
  // that does not start with two finite numbers and a comma between them means no range, not an
  // error.
  if (!pin.extraText) return std::nullopt;
  std::istringstream in(*pin.extraText);
  double a = 0.0;
  double b = 0.0;
  char comma = 0;
  if (!(in >> a >> comma >> b) || comma != ',' || !std::isfinite(a) ||
      !std::isfinite(b)) {
    return std::nullopt;
  }
  return std::make_pair(std::min(a, b), std::max(a, b));
}

// A setting's value written as the patch file writes it (5, 0.5, "Saw",
// true) or else as a bare word (Saw, Pulse 1): the table of the one key
// `key` (a TOML key, quoted as needed) so read, its nodes placed in
// `source`. Throws std::invalid_argument saying what cannot be read.
toml::table settingTable(const std::string& key, const std::string& valueText,
                         const std::string& source) {
  const std::string assignment = key + " = ";
  toml::table table;
  try {
    // What the parser cannot be handed (bytes that are not UTF-8, values
    // nested past the patch's limits) is refused first, as in a patch.
    checkPatchText(assignment + valueText, source);
    table = toml::parse(assignment + valueText, source);
  } catch (const PatchError& error) {
    throw std::invalid_argument(error.message());
  } catch (const toml::parse_error& error) {
    // A value that opens like a quoted text, a list or an inline table was meant as one, so its
    // own error is reported. Other text is quoted and parsed again, which turns Pulse 1 into the
    // string "Pulse 1".
    const char first = valueText.empty() ? '\0' : valueText[0];
    if (first == '"' || first == '\'' || first == '[' || first == '{') {
      throw std::invalid_argument(std::string(error.description()));
    }
    try {
      table = toml::parse(assignment + tomlString(valueText), source);
    } catch (const toml::parse_error& bare) {
      throw std::invalid_argument(std::string(bare.description()));
    }
  }
  // A line break in the value could bring in more keys: 1, a new line and x = 2 parse as two
  // entries. Callers rely on finding exactly one.
  if (table.size() != 1) {
    throw std::invalid_argument("a setting takes one value, not \"" +
                                valueText + "\"");
  }
  return table;
}

}  // namespace

namespace {

// Reads a patch file into a started engine: the settings, the modules (by
// plug-in file or from the registry of built-ins), their pin settings, the
// cables and the outputs.
class PatchReader : public PatchSchema {
 public:
  PatchReader(std::string path, const PatchOptions& options)
      : PatchSchema(std::move(path)), options_(options) {}

  // Meant for one call per reader, as it moves the collected inputs and warnings out into the
  // patch it returns.
  Patch read(std::string_view text);
  // What a setting of one module's pin asks for, checked as the patch's
  // settings are: the pin by its name, its datatype and the value.
  SettingChange settingOf(const Engine& engine, int32_t module,
                          const toml::key& key, const toml::node& value) const;
  // The role, "input" or "output", sets the order of the names suggested in an error; the
  // direction of the pin found is not checked here.
  PinRef pinOf(const Engine& engine, const std::string& label,
               const SourcePlace& place, const char* role) const;

 private:
  // The pins a cable or a mapped controller goes to: one "module.Pin" or a
  // list of them; anything else fails with WHAT named.
  std::vector<const toml::node*> pinLabels(const toml::node& value,
                                           const std::string& what) const;
  void readSettings(const toml::table& root, Patch& patch) const;
  void readModules(const toml::table& root, Patch& patch);
  std::unique_ptr<Node> makeModule(const std::string& name,
                                   const toml::table& table,
                                   const Patch& patch);
  std::unique_ptr<Node> makeBuiltin(const std::string& name,
                                    const toml::node& kindNode,
                                    const toml::table& table,
                                    const Patch& patch) const;
  void applySetting(Engine& engine, int32_t module, const toml::key& key,
                    const toml::node& value) const;
  void warnOfUndocumented(const ModulePin& described, const std::string& label,
                          const toml::node& value) const;
  void applyOverrides(toml::table& root) const;
  std::optional<uint32_t> readSeed(const toml::table& root) const;
  void readMidiMap(const toml::table& map, Engine& engine) const;
  void feedInputFiles(Engine& engine, const Patch& patch) const;
  int32_t listValue(const ModulePin& described, const std::string& label,
                    const toml::node& value) const;
  void readCables(const toml::table& cables, Engine& engine);
  void readOutput(const toml::table& output, Patch& patch) const;
  void finish(Engine& engine) const;

  PatchOptions options_;
  // Plug-in files by canonical path, so that modules made from one file share a single PluginFile.
  std::map<std::string, std::shared_ptr<host::PluginFile>> loaded_;
  // Where each cable was written, for messages about loops.
  struct CablePlace {
    PinRef from;
    PinRef to;
    SourcePlace place;
  };
  // In the order the cables were read, which decides the one finish() points to when there is a
  // loop.
  std::vector<CablePlace> cablePlaces_;
  // Settings the modules take without documenting them.
  mutable std::vector<std::string> warnings_;
};

std::vector<std::string> builtinNames() {
  std::vector<std::string> names;
  for (const BuiltinKind& builtin : builtinKinds()) {
    names.push_back(builtin.kind);
  }
  return names;
}

// Works in three steps: the patch's values, the command line's values over them, then the range
// checks. A block size out of range in the patch is therefore no error when --block-size replaces
// it, but one that is no whole number still is.
void PatchReader::readSettings(const toml::table& root, Patch& patch) const {
  if (const toml::node* node = root.get("name")) {
    patch.name = text(*node, "name");
  }
  // Where each setting came from: the patch's line, or the command line.
  SourcePlace rateAt{path_, 0, 0};
  SourcePlace blockAt{path_, 0, 0};
  SourcePlace secondsAt{path_, 0, 0};
  if (const toml::node* node = root.get("sample_rate")) {
    patch.sampleRate = number(*node, "sample_rate");
    rateAt = placeOf(*node);
  }
  if (const toml::node* node = root.get("block_size")) {
    if (!node->is_integer()) {
      fail(placeOf(*node), "block_size must be a whole number, not " +
                               std::string(typeName(*node)));
    }
    const int64_t size = node->value<int64_t>().value_or(0);
    // Clamped, not just cast, so that a huge number still fails the range check below. A cast to
    // 32 bits would turn 4294967360 into 64 and let it pass.
    patch.blockSize =
        static_cast<int32_t>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
    blockAt = placeOf(*node);
  }
  if (const toml::node* node = root.get("seconds")) {
    patch.seconds = number(*node, "seconds");
    secondsAt = placeOf(*node);
  }
  // These names change together with the values, so that a message names --block-size when the
  // option gave the value and block_size when the patch did.
  std::string rateFrom = "sample_rate";
  std::string blockFrom = "block_size";
  std::string secondsFrom = "seconds";
  if (options_.sampleRate) {
    patch.sampleRate = *options_.sampleRate;
    rateAt = {path_, 0, 0};
    rateFrom = "--sample-rate";
  }
  if (options_.blockSize) {
    patch.blockSize = *options_.blockSize;
    blockAt = {path_, 0, 0};
    blockFrom = "--block-size";
  }
  if (options_.seconds) {
    patch.seconds = *options_.seconds;
    secondsAt = {path_, 0, 0};
    secondsFrom = "--seconds";
  }
  using Limits = PatchLimits;
  // The range is tested as a negated whole because comparisons with NaN are false: NaN is refused
  // here too. The check of the seconds below is built the same way.
  if (!(patch.sampleRate >= Limits::kLowestRate &&
        patch.sampleRate <= Limits::kHighestRate) ||
      patch.sampleRate != std::floor(patch.sampleRate)) {
    fail(rateAt, rateFrom + " must be a whole number of Hz from " +
                     std::to_string(std::lround(Limits::kLowestRate)) + " to " +
                     std::to_string(std::lround(Limits::kHighestRate)) +
                     ", not " + std::to_string(patch.sampleRate));
  }
  if (patch.blockSize < Limits::kSmallestBlock ||
      patch.blockSize > Limits::kLargestBlock) {
    fail(blockAt, blockFrom + " must lie from " +
                      std::to_string(Limits::kSmallestBlock) + " to " +
                      std::to_string(Limits::kLargestBlock) + ", not " +
                      std::to_string(patch.blockSize));
  }
  if (!(patch.seconds > 0.0 && patch.seconds <= Limits::kLongestSeconds)) {
    fail(secondsAt, secondsFrom + " must lie above 0 and up to " +
                        std::to_string(std::lround(Limits::kLongestSeconds)) +
                        " seconds, not " + std::to_string(patch.seconds));
  }
  // A length above 0 can still come to no samples: 0.00001 seconds at 44100 Hz are 0.441 samples,
  // which round to 0.
  if (patch.totalSamples() == 0) {
    fail(secondsAt, secondsFrom + " is shorter than half a sample at " +
                        std::to_string(std::llround(patch.sampleRate)) +
                        " Hz; nothing would be rendered");
  }
}

std::unique_ptr<Node> PatchReader::makeBuiltin(const std::string& name,
                                               const toml::node& kindNode,
                                               const toml::table& table,
                                               const Patch& patch) const {
  const std::string kind = text(kindNode, "builtin");
  const BuiltinKind* builtin = findBuiltin(kind);
  if (builtin == nullptr) {
    // The whole list of kinds is given, with the likeliest spelling first.
    fail(placeOf(kindNode),
         "unknown built-in module \"" + kind + "\"; the built-ins are: " +
             joinedNames(closestNames(kind, builtinNames())));
  }
  // The kind's own settings and "builtin" itself are the keys allowed. Checking them before the
  // factory runs reports a misspelt setting, which the factory would have no reason to look at.
  std::vector<std::string> keys = builtin->settings;
  keys.push_back("builtin");
  checkKeys(table, keys, "for the " + kind + " module \"" + name + "\"");
  // The settings object is a temporary, so a factory must take what it needs from it before it
  // returns.
  return builtin->make(TableSettings(*this, table, name, patch));
}

std::unique_ptr<Node> PatchReader::makeModule(const std::string& name,
                                              const toml::table& table,
                                              const Patch& patch) {
  const toml::node* plugin = table.get("plugin");
  const toml::node* builtin = table.get("builtin");
  // True when both keys are present and when neither is: a module is made from exactly one of
  // them.
  if ((plugin == nullptr) == (builtin == nullptr)) {
    fail(placeOf(table), "module \"" + name +
                             "\" needs either plugin = \"FILE\" or builtin = "
                             "\"KIND\" (one of: " +
                             joinedNames(builtinNames()) + ")");
  }
  if (builtin != nullptr) return makeBuiltin(name, *builtin, table, patch);

  const std::string file = text(*plugin, "plugin");
  std::vector<std::string> folders = {folder_};
  folders.insert(folders.end(), options_.pluginFolders.begin(),
                 options_.pluginFolders.end());
  // By its file name, its file name without the extension or its module's
  // name.
  const PluginMatch match = findPluginByName(file, folders);
  const std::string& found = match.path;
  if (found.empty()) {
    fail(placeOf(*plugin),
         "cannot find plug-in file \"" + file +
             "\" (searched: " + joinedNames(folders) + ")" +
             (match.closest.empty() ? std::string()
                                    : "; the plug-ins, closest first: " +
                                          joinedNames(match.closest)));
  }
  // Noted for the patch's list of inputs once per module, even when two modules use the same file.
  inputs_.push_back({"plug-in file", found, placeOf(*plugin)});
  std::error_code error;
  // Resolving dots and links gives one key to a file written in different ways, such as ./saw and
  // saw. The error code form reports a failure without throwing.
  const std::string key = fs::weakly_canonical(found, error).string();
  try {
    // This puts an empty pointer into the map before anything is loaded. Both handlers below erase
    // the key again, so a failed load leaves no entry behind.
    auto& shared = loaded_[key];
    if (!shared) {
      host::PluginFile::probe(found);  // a crash in the loader ends a child
      shared = std::make_shared<host::PluginFile>(found);
    }
    return std::make_unique<PluginNode>(shared);
  } catch (const host::LoadError& failure) {
    // The host library's message already names the file.
    loaded_.erase(key);
    fail(placeOf(*plugin), failure.what());
  } catch (const std::exception& failure) {
    loaded_.erase(key);
    fail(placeOf(*plugin),
         "cannot load plug-in file \"" + found + "\": " + failure.what());
  }
}

// A list input's setting: a choice by its label, or a 16-bit value.
int32_t PatchReader::listValue(const ModulePin& described,
                               const std::string& label,
                               const toml::node& value) const {
  // A text is looked up among the labels the input documents. When it is not there, the message
  // lists them closest first and adds what was wrong with the list text, as a malformed list may
  // lack the choice wanted.
  if (value.is_string()) {
    const host::ListChoices list =
        host::parseListChoices(described.extraText.value_or(""));
    const std::string wanted = value.value<std::string>().value_or("");
    if (const auto chosen = list.valueOf(wanted)) return *chosen;
    const std::vector<std::string> names = list.labels();
    fail(placeOf(value),
         label + " has no choice \"" + wanted + "\"; the choices are: " +
             (names.empty() ? std::string("(none listed)")
                            : joinedNames(closestNames(wanted, names))) +
             (list.wellFormed() ? std::string()
                                : "; its list text is malformed: " +
                                      joinedNames(list.problems)));
  }
  if (!value.is_integer()) {
    fail(placeOf(value), label + " takes a choice by label or value, not " +
                             std::string(typeName(value)));
  }
  const int64_t chosen = value.value<int64_t>().value_or(0);
  // A number need not belong to one of the choices: it has to fit 16 bits, and
  // warnOfUndocumented() adds a warning when no choice has it.
  if (chosen < INT16_MIN || chosen > INT16_MAX) {
    fail(placeOf(value), label + " takes values from -32768 to 32767");
  }
  return static_cast<int32_t>(chosen);
}

// Works out and checks a change without touching the engine. applySetting() applies the result at
// once, while parseSetLine() hands it to its caller.
SettingChange PatchReader::settingOf(const Engine& engine, int32_t module,
                                     const toml::key& key,
                                     const toml::node& value) const {
  const Node& node = engine.node(module);
  const std::string& moduleName = engine.moduleName(module);
  const std::string pinName(key.str());
  const int32_t pin = findPin(node, pinName);
  if (pin < 0) {
    std::vector<std::string> names;
    for (const ModulePin& described : node.pins())
      names.push_back(described.name);
    fail(placeOf(key), "module \"" + moduleName + "\" (" + node.kindName() +
                           ") has no pin \"" + pinName +
                           "\"; its pins, closest first: " +
                           joinedNames(closestNames(pinName, names)));
  }
  const ModulePin& described = node.pins()[pin];
  const std::string label = moduleName + "." + pinName;
  // findPin() also finds outputs, so the direction is checked here before the value is looked at.
  if (!described.isInput()) {
    fail(placeOf(key), label + " is an output; only inputs take settings");
  }
  // Called before the value's type is checked below, so it tests the types itself and stays silent
  // on those it does not expect.
  warnOfUndocumented(described, label, value);
  try {
    switch (described.datatype) {
      // Audio settings are written in tenths, and host::sampleFromTenths() converts them to the
      // sample value the engine works with.
      case PIN_AUDIO:
        return engine.settingChange(
            {module, pin}, host::sampleFromTenths(number(value, label)));
      case PIN_ENUM:
        return engine.settingChange({module, pin},
                                    listValue(described, label, value));
      case PIN_BOOL:
        if (!value.is_boolean()) {
          fail(placeOf(value), label + " takes true or false, not " +
                                   std::string(typeName(value)));
        }
        return engine.settingChange(
            {module, pin},
            int32_t{value.value<bool>().value_or(false) ? 1 : 0});
      case PIN_INT: {
        if (!value.is_integer()) {
          fail(placeOf(value), label + " takes a whole number, not " +
                                   std::string(typeName(value)));
        }
        const int64_t whole = value.value<int64_t>().value_or(0);
        // TOML whole numbers have 64 bits, so the range is checked before narrowing; 2147483648 is
        // refused and does not turn negative.
        if (whole < INT32_MIN || whole > INT32_MAX) {
          fail(placeOf(value), label + " takes a 32-bit whole number");
        }
        return engine.settingChange({module, pin}, static_cast<int32_t>(whole));
      }
      case PIN_MIDI:
        fail(placeOf(key),
             label + " is a MIDI input; it takes a cable, not a setting");
      default:
        fail(placeOf(key), label + " is of a datatype that takes no setting");
    }
  } catch (const WiringError& error) {
    // A refusal by the engine concerns the pin and not the value, so it is placed at the key.
    fail(placeOf(key), error.what());
  }
}

void PatchReader::applySetting(Engine& engine, int32_t module,
                               const toml::key& key,
                               const toml::node& value) const {
  const SettingChange change = settingOf(engine, module, key, value);
  try {
    // The datatype tells which field of the change counts: sample for an audio input, value for
    // the others.
    if (change.datatype == PIN_AUDIO) {
      engine.setAudioValue(change.input, change.sample);
    } else {
      engine.setControlValue(change.input, change.value);
    }
  } catch (const WiringError& error) {
    fail(placeOf(key), error.what());
  }
}

// A list value none of the choices has, or a number outside the range an
// input documents: the module takes it as it is, and the patch says so.
void PatchReader::warnOfUndocumented(const ModulePin& described,
                                     const std::string& label,
                                     const toml::node& value) const {
  std::string warning;
  if (described.datatype == PIN_ENUM && value.is_integer()) {
    const host::ListChoices list =
        host::parseListChoices(described.extraText.value_or(""));
    const std::vector<int32_t> values = list.values();
    const int64_t chosen = value.value<int64_t>().value_or(0);
    // An input whose list text yields no values has nothing to compare with and gets no warning.
    // Otherwise the warning lists the choices as label=value, for example Saw=0, Square=1.
    if (!values.empty() &&
        std::find(values.begin(), values.end(), chosen) == values.end()) {
      std::string choices;
      for (const host::ListChoice& choice : list.choices) {
        choices += (choices.empty() ? "" : ", ") + choice.label + "=" +
                   std::to_string(choice.value);
      }
      warning = label + " = " + std::to_string(chosen) +
                " is none of its choices: " + choices;
    }
  } else if (described.datatype == PIN_AUDIO && value.is_number()) {
    const double tenths = value.value<double>().value_or(0.0);
    const auto range = documentedRange(described);
    // The ends belong to the range: with "0,10" a setting of 10 passes quietly and 10.5 is warned
    // about. Inputs without a documented range are skipped.
    if (range && std::isfinite(tenths) &&
        (tenths < range->first || tenths > range->second)) {
      // A stream prints 5 as "5", where std::to_string() would give "5.000000".
      auto shown = [](double number) {
        std::ostringstream text;
        text << number;
        return text.str();
      };
      warning = label + " = " + shown(tenths) + " lies outside its range, " +
                shown(range->first) + " to " + shown(range->second);
    }
  }
  if (!warning.empty()) {
    // The PatchError is not thrown; it is built for its text, which gives a warning the same
    // file:line:column form as an error.
    warnings_.push_back(PatchError(placeOf(value), warning).what());
  }
}

// Each --set replaces (or adds) the key of its module's table, its value
// read from the text as a set line's is, and placed at the --set that gave
// it: from there on it is a setting of the patch like any other, read by
// the plug-in's pins or the built-in's factory.
void PatchReader::applyOverrides(toml::table& root) const {
  for (const std::string& given : options_.settings) {
    const std::string source = "--set " + given;
    const SourcePlace place{source, 0, 0};
    // The first '=' ends the target, so the value may contain more of them, and the first dot ends
    // the module name. osc.Fine.Tune=0.5 sets Fine.Tune of osc to 0.5. Without any '=' the whole
    // text becomes the target and the check below refuses it.
    const size_t equals = given.find('=');
    const std::string target = given.substr(0, equals);
    const size_t dot = target.find('.');
    if (equals == std::string::npos || dot == std::string::npos || dot == 0 ||
        dot + 1 == target.size()) {
      fail(place, "a setting must be written module.Pin Name=value");
    }
    const std::string moduleName = target.substr(0, dot);
    const std::string key = target.substr(dot + 1);
    toml::table* modules = root.get_as<toml::table>("modules");
    toml::table* table =
        modules != nullptr ? modules->get_as<toml::table>(moduleName) : nullptr;
    // Overrides change modules the patch already has and add none, so a name without a table is an
    // error.
    if (table == nullptr) {
      std::vector<std::string> names;
      if (modules != nullptr) {
        for (auto&& [name, value] : *modules) names.emplace_back(name.str());
      }
      fail(place, "unknown module \"" + moduleName +
                      "\"; the modules are, closest first: " +
                      joinedNames(closestNames(moduleName, names)));
    }
    // Another plug-in or kind would leave the remaining keys of the table to a module they were
    // not written for.
    if (key == "plugin" || key == "builtin") {
      fail(place, "--set changes settings; the module's " + key +
                      " stays as the patch has it");
    }
    toml::table parsed;
    try {
      parsed = settingTable("value", given.substr(equals + 1), source);
    } catch (const std::invalid_argument& error) {
      fail(place, error.what());
    }
    toml::node& value = *parsed.get("value");
    // insert() keeps a key that is already there, so the old one is erased first; among several
    // --set for one key the last wins. The new key takes the value's source, which makes later
    // errors point to the --set text and not to the patch.
    table->erase(key);
    table->insert(toml::key(key, value.source()), std::move(value));
  }
}

// The patch's seed, or the one of the command line.
std::optional<uint32_t> PatchReader::readSeed(const toml::table& root) const {
  // A seed from the command line wins, and the patch's own is then not even checked.
  if (options_.seed) return options_.seed;
  const toml::node* node = root.get("seed");
  if (node == nullptr) return std::nullopt;
  // -1 stands for a value that cannot be read as a whole number. value() can also convert a
  // floating-point 3.0, which is why is_integer() is tested as well.
  const int64_t seed = node->value<int64_t>().value_or(-1);
  if (!node->is_integer() || seed < 0 || seed > int64_t{UINT32_MAX}) {
    fail(placeOf(*node),
         "seed must be a whole number from 0 to " + std::to_string(UINT32_MAX) +
             ", not " +
             (node->is_integer() ? std::to_string(seed) : typeName(*node)));
  }
  return static_cast<uint32_t>(seed);
}

// Splits the label at its first dot, so a pin name may contain dots: osc.Fine.Tune is the pin
// Fine.Tune of osc. Module names cannot contain any, as readModules() refuses them.
PinRef PatchReader::pinOf(const Engine& engine, const std::string& label,
                          const SourcePlace& place, const char* role) const {
  const size_t dot = label.find('.');
  // Both parts must be there: "osc", ".Pitch" and "osc." are all refused.
  if (dot == std::string::npos || dot == 0 || dot + 1 == label.size()) {
    fail(place, "\"" + label + "\" must name a pin as module.Pin Name");
  }
  const std::string moduleName = label.substr(0, dot);
  const std::string pinName = label.substr(dot + 1);
  const int32_t module = engine.findModule(moduleName);
  if (module < 0) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < engine.moduleCount(); ++i) {
      names.push_back(engine.moduleName(i));
    }
    fail(place, "unknown module \"" + moduleName + "\" in \"" + label +
                    "\"; the modules are, closest first: " +
                    joinedNames(closestNames(moduleName, names)));
  }
  const Node& node = engine.node(module);
  const int32_t pin = findPin(node, pinName);
  if (pin < 0) {
    std::vector<std::string> names;
    for (const ModulePin& described : node.pins()) {
      // Pins of the wanted direction go first and the others after them. The stable sort in
      // closestNames() then prefers the wanted direction among names that are equally close.
      if (described.isInput() == (std::string(role) == "input")) {
        names.push_back(described.name);
      }
    }
    for (const ModulePin& described : node.pins()) {
      if (described.isInput() != (std::string(role) == "input")) {
        names.push_back(described.name);
      }
    }
    fail(place, "module \"" + moduleName + "\" (" + node.kindName() +
                    ") has no pin \"" + pinName +
                    "\"; its pins, closest "
                    "first: " +
                    joinedNames(closestNames(pinName, names)));
  }
  return {module, pin};
}

std::vector<const toml::node*> PatchReader::pinLabels(
    const toml::node& value, const std::string& what) const {
  // The pointers lead into the parsed table and hold while it lives. The entries of a list are not
  // checked here; callers read them through text().
  std::vector<const toml::node*> labels;
  if (value.is_string()) {
    labels.push_back(&value);
  } else if (value.is_array() && !value.as_array()->empty()) {
    for (const toml::node& label : *value.as_array()) labels.push_back(&label);
  } else {
    fail(placeOf(value), what + " must go to \"module.Pin\" or a list of them");
  }
  return labels;
}

void PatchReader::readCables(const toml::table& cables, Engine& engine) {
  for (const auto& [key, value] : inOrder(cables)) {
    const std::string fromLabel(key->str());
    // The key names the output and the value its inputs, so one line can feed several: "osc.Out" =
    // ["filter.In", "mix.In 1"] makes two cables.
    const PinRef from = pinOf(engine, fromLabel, placeOf(*key), "output");
    for (const toml::node* target :
         pinLabels(*value, "the cable from " + fromLabel)) {
      const std::string toLabel = text(*target, "a cable's input");
      const PinRef to = pinOf(engine, toLabel, placeOf(*target), "input");
      try {
        engine.connect(from, to);
      } catch (const WiringError& error) {
        fail(placeOf(*target), error.what());
      }
      // Recorded after connect() has accepted the cable, with the place of the input's label, so
      // that finish() can point into the patch.
      cablePlaces_.push_back({from, to, placeOf(*target)});
    }
  }
}

void PatchReader::readOutput(const toml::table& output, Patch& patch) const {
  checkKeys(output, kOutputKeys, "in [output]");
  // Pairs each label with its own place, so that an error in a list points to the entry. Unlike in
  // pinLabels() an empty list passes: under midi it records nothing, and under wav the count check
  // refuses it.
  auto labels = [&](const toml::node& node, const char* what) {
    std::vector<std::pair<std::string, SourcePlace>> list;
    if (node.is_string()) {
      list.emplace_back(node.value<std::string>().value_or(""), placeOf(node));
    } else if (node.is_array()) {
      for (const toml::node& entry : *node.as_array()) {
        list.emplace_back(text(entry, what), placeOf(entry));
      }
    } else {
      fail(placeOf(node),
           std::string(what) + " must be \"module.Pin\" or a list of them");
    }
    return list;
  };
  if (const toml::node* wav = output.get("wav")) {
    const auto list = labels(*wav, "wav");
    if (list.empty() || list.size() > 2) {
      fail(placeOf(*wav),
           "wav takes one or two outputs (mono or stereo), not " +
               std::to_string(list.size()));
    }
    for (const auto& [label, place] : list) {
      const PinRef pin = pinOf(*patch.engine, label, place, "output");
      const ModulePin& described =
          patch.engine->node(pin.module).pins()[pin.pin];
      // pinOf() also returns inputs and pins of other datatypes, so both are checked before the
      // pin is taken.
      if (described.isInput() || described.datatype != PIN_AUDIO) {
        fail(place, label + " is not an audio output");
      }
      // Pins and labels are added side by side, so the same index belongs to the same output in
      // both lists; the MIDI lists below are kept the same way.
      patch.audioOutputs.push_back(pin);
      patch.audioLabels.push_back(label);
    }
  }
  if (const toml::node* midi = output.get("midi")) {
    for (const auto& [label, place] : labels(*midi, "midi")) {
      const PinRef pin = pinOf(*patch.engine, label, place, "output");
      try {
        // The engine must be told before it starts which outputs to record, and it is the one to
        // refuse an unsuitable pin.
        patch.engine->recordMidi(pin);
      } catch (const WiringError& error) {
        fail(place, error.what());
      }
      patch.midiOutputs.push_back(pin);
      patch.midiLabels.push_back(label);
    }
  }
  if (const toml::node* gain = output.get("gain")) {
    const double value = number(*gain, "gain");
    if (value < 0.0 || value > 1000.0) {
      fail(placeOf(*gain), "gain must lie from 0 to 1000");
    }
    patch.gain = static_cast<float>(value);
  }
}

void PatchReader::readModules(const toml::table& root, Patch& patch) {
  Engine& engine = *patch.engine;
  const toml::node* modules = root.get("modules");
  if (modules == nullptr || !modules->is_table() ||
      modules->as_table()->empty()) {
    // Points to the modules entry when there is one, else to the start of the patch, as there is
    // no line to name.
    fail(modules ? placeOf(*modules) : SourcePlace{path_, 1, 1},
         "the patch has no modules; add a [modules.NAME] table for each");
  }
  for (const auto& [key, value] : inOrder(*modules->as_table())) {
    const std::string name(key->str());
    // A dot would make "module.Pin" ambiguous, because labels are split at their first dot.
    if (name.find('.') != std::string::npos || name.empty()) {
      fail(placeOf(*key), "module name \"" + name + "\" must not contain '.'");
    }
    if (!value->is_table()) {
      fail(placeOf(*value), "module \"" + name + "\" must be a table, not " +
                                std::string(typeName(*value)));
    }
    const toml::table& table = *value->as_table();
    // The module joins the engine before its settings are applied, as settingOf() looks up the
    // pins of a module through its index there.
    const int32_t index =
        engine.addModule(name, makeModule(name, table, patch));
    // A plug-in's other keys name its input pins and are applied one by one. A built-in's were
    // already checked and read by makeBuiltin() and its factory.
    if (table.contains("plugin")) {
      for (const auto& [settingKey, setting] : inOrder(table)) {
        if (settingKey->str() != "plugin") {
          applySetting(engine, index, *settingKey, *setting);
        }
      }
    }
  }
}

namespace {

// The controller number of a [midi_map] key "cc NUMBER"; -1 when the key
// is not of that form.
int32_t controllerOf(const std::string& key) {
  // The shortest key accepted is of the form "cc 7"; more blanks before the number are allowed.
  if (key.size() < 4 || key.compare(0, 2, "cc") != 0 || key[2] != ' ') {
    return -1;
  }
  size_t at = 2;
  while (at < key.size() && key[at] == ' ') ++at;
  // Four digits at most keep the sum below from overflowing. "cc 0074" gives 74, and "cc 9999"
  // gets through here but fails the range check in readMidiMap().
  if (at == key.size() || key.size() - at > 4) return -1;
  int32_t number = 0;
  for (; at < key.size(); ++at) {
    if (key[at] < '0' || key[at] > '9') return -1;
    number = number * 10 + (key[at] - '0');
  }
  return number;
}

}  // namespace

// [midi_map]: "cc 74" = "filter.Pitch" (or a list of inputs). Each input
// is one that takes a setting; its controller spreads over its range.
void PatchReader::readMidiMap(const toml::table& map, Engine& engine) const {
  for (const auto& [key, value] : inOrder(map)) {
    const std::string name(key->str());
    const int32_t controller = controllerOf(name);
    if (controller < 0 || controller > 127) {
      fail(placeOf(*key),
           "[midi_map] takes \"cc NUMBER\" = \"module.Pin\" "
           "with a controller number from 0 to 127, not \"" +
               name + "\"");
    }
    for (const toml::node* target : pinLabels(*value, "controller " + name)) {
      const std::string label = text(*target, "a mapped input");
      const SourcePlace place = placeOf(*target);
      const PinRef input = pinOf(engine, label, place, "input");
      const ModulePin& pin = engine.node(input.module).pins()[input.pin];
      // pinOf() takes an output as well, so the direction is checked before the mapping is made.
      if (!pin.isInput()) {
        fail(place, label + " is an output; only inputs take settings");
      }
      ControllerMapping mapping;
      mapping.controller = controller;
      mapping.input = input;
      mapping.datatype = pin.datatype;
      // Read for all datatypes, but used for audio and whole-number inputs; a list input's range
      // is its choices.
      const auto range = documentedRange(pin);
      switch (pin.datatype) {
        case PIN_AUDIO:
          // Without a range of its own an input goes from 0 to 10 tenths.
          mapping.low = host::sampleFromTenths(range ? range->first : 0.0);
          mapping.high = host::sampleFromTenths(range ? range->second : 10.0);
          break;
        case PIN_INT:
          // Without a documented range a whole-number input goes from 0 to 127, the span of a
          // controller's own values.
          mapping.low = range ? range->first : 0.0;
          mapping.high = range ? range->second : 127.0;
          break;
        case PIN_ENUM:
          // The values of the choices take the place of low and high, so a list input without any
          // has nothing a controller could select.
          mapping.choices =
              host::parseListChoices(pin.extraText.value_or("")).values();
          if (mapping.choices.empty()) {
            fail(place, label + " is a list input with no choices listed");
          }
          break;
        // An on/off input has two values and needs neither a range nor choices.
        case PIN_BOOL:
          break;
        case PIN_MIDI:
          fail(place, label +
                          " is a MIDI input; a controller sets inputs that "
                          "take a setting");
        default:
          fail(place, label + " is of a datatype that takes no setting");
      }
      try {
        engine.mapController(mapping);
      } catch (const WiringError& error) {
        fail(place, error.what());
      }
    }
  }
}

// The files of --midi-in and --audio-in, read into their modules before
// the engine starts.
void PatchReader::feedInputFiles(Engine& engine, const Patch& patch) const {
  const SourcePlace nowhere{path_, 0, 0};
  std::vector<std::string> fed;
  // Finds the module for one option and makes sure that it is of the right kind and has no file
  // yet. A second file would replace the first, as play() takes over the whole sequence.
  auto moduleFor = [&](const PatchOptions::InputFile& input, const char* option,
                       const char* kind) {
    const int32_t module = engine.findModule(input.module);
    std::vector<std::string> kindNames;
    for (int32_t i = 0; i < engine.moduleCount(); ++i) {
      if (engine.node(i).kindName() == kind) {
        kindNames.push_back(engine.moduleName(i));
      }
    }
    // Worked out before the checks, for use in the message: modules of the right kind, closest
    // name first, or a note that there are none.
    const std::string choices =
        kindNames.empty()
            ? std::string("the patch has none")
            : "the patch's are, closest first: " +
                  joinedNames(closestNames(input.module, kindNames));
    // The negative index is tested first, so that node() is not asked for a module that does not
    // exist.
    if (module < 0 || engine.node(module).kindName() != kind) {
      fail(nowhere, std::string(option) + " " + input.module + "=" +
                        input.path + ": \"" + input.module + "\" is no " +
                        kind + " module; " + choices);
    }
    if (std::find(fed.begin(), fed.end(), input.module) != fed.end()) {
      fail(nowhere, std::string(option) + " gives module \"" + input.module +
                        "\" a second file");
    }
    fed.push_back(input.module);
    return module;
  };
  for (const PatchOptions::InputFile& input : options_.midiInFiles) {
    const int32_t module = moduleFor(input, "--midi-in", "midi-in");
    try {
      // The file is read at the patch's rate and cut to its length, so readSettings() must have
      // settled both. The module exists since readModules(), and moduleFor() has matched its kind.
      dynamic_cast<MidiInNode&>(engine.node(module))
          .play(readMidiFileMessages(input.path, patch.sampleRate,
                                     patch.totalSamples()));
    } catch (const FileError& error) {
      fail(nowhere, std::string("--midi-in: ") + error.what());
    }
    inputs_.push_back({"MIDI file of --midi-in", input.path, nowhere});
  }
  for (const PatchOptions::InputFile& input : options_.audioInFiles) {
    const int32_t module = moduleFor(input, "--audio-in", "audio-in");
    try {
      // The whole file is decoded and mixed down to mono here, before the engine starts, so
      // rendering reads from memory.
      dynamic_cast<AudioInNode&>(engine.node(module))
          .play(readMonoSoundFile(input.path, patch.sampleRate,
                                  patch.totalSamples()));
    } catch (const FileError& error) {
      fail(nowhere, std::string("--audio-in: ") + error.what());
    }
    inputs_.push_back({"sound file of --audio-in", input.path, nowhere});
  }
}

// Orders the modules (a loop of cables is an error at one of its cables)
// and starts the engine.
void PatchReader::finish(Engine& engine) const {
  try {
    // Called for its exception; the order it returns is not used here.
    engine.runOrder();
  } catch (const CycleError& error) {
    SourcePlace place{path_, 0, 0};
    // The error names modules and not cables, so the place is that of the first cable read that
    // goes into the first of those modules. If there is none, the message names the patch without
    // a line.
    for (const CablePlace& cable : cablePlaces_) {
      if (cable.to.module == error.modules.front()) {
        place = cable.place;
        break;
      }
    }
    fail(place, error.what());
  }
  try {
    engine.start();
  } catch (const std::exception& error) {
    // A failure to start belongs to no single line, so the patch alone is named.
    fail({path_, 0, 0}, std::string("the patch cannot start: ") + error.what());
  }
}

Patch PatchReader::read(std::string_view text) {
  checkPatchText(text, path_);  // what the parser cannot be handed
  toml::table root;
  try {
    root = toml::parse(text, path_);
  } catch (const toml::parse_error& error) {
    fail(placeOf(error.source()), std::string(error.description()));
  }
  // Refuses unknown names at the top level before anything is made, so that a misspelt table is
  // reported and not passed over.
  checkKeys(root, kPatchKeys, "at the top of the patch");

  Patch patch;
  patch.path = path_;
  // The default name is the file's without its extension, so lead.toml gives "lead"; a name in the
  // patch replaces it.
  patch.name = fs::path(path_).stem().string();
  readSettings(root, patch);
  // Must come before readModules(), which reads the changed tables. Settings at the top level are
  // out of its reach, as it changes entries under modules.
  applyOverrides(root);
  // Needs the final rate and block size from readSettings(), and must exist before readModules()
  // adds to it.
  patch.engine = std::make_unique<Engine>(static_cast<float>(patch.sampleRate),
                                          patch.blockSize);
  // Before any module is made or opened: the plug-ins draw from the C
  // library's generator (this process's, as they share its C library) for
  // their noise and their random orders.
  patch.seed = readSeed(root);
  // Without a seed the generator is left as it is. With one, the calls to rand() that follow in
  // this process start from the same point on each load.
  if (patch.seed) std::srand(*patch.seed);
  readModules(root, patch);
  if (const toml::node* cables = root.get("cables")) {
    if (!cables->is_table()) {
      fail(placeOf(*cables),
           "[cables] must be a table of "
           "\"module.Output\" = \"module.Input\"");
    }
    readCables(*cables->as_table(), *patch.engine);
  }
  if (const toml::node* output = root.get("output")) {
    if (!output->is_table()) {
      fail(placeOf(*output), "[output] must be a table");
    }
    readOutput(*output->as_table(), patch);
  }
  if (const toml::node* map = root.get("midi_map")) {
    if (!map->is_table()) {
      fail(placeOf(*map),
           "[midi_map] must be a table of \"cc NUMBER\" = \"module.Pin\"");
    }
    readMidiMap(*map->as_table(), *patch.engine);
  }
  // Comes after the modules, which it finds by name, and before finish(), which starts the engine.
  feedInputFiles(*patch.engine, patch);
  finish(*patch.engine);
  patch.inputs = std::move(inputs_);
  patch.warnings = std::move(warnings_);
  return patch;
}

}  // namespace

Patch loadPatchText(std::string_view text, const std::string& path,
                    const PatchOptions& options) {
  // A new reader for each patch, so no loaded files, cables or warnings carry over from one to the
  // next.
  return PatchReader(path, options).read(text);
}

// Checks one line against an existing engine and returns the change for the caller to apply; the
// engine itself is not altered.
SettingChange parseSetLine(const Engine& engine, std::string_view text,
                           const std::string& source, int lineNumber) {
  // Has no options and serves for its lookups, checks and messages. Warnings it collects go when
  // it does.
  PatchReader reader(source, {});
  // Turns an offset in the line into a place with columns counted from 1; leading blanks count, as
  // the offsets are those of the untrimmed text.
  auto at = [&](size_t offset) {
    return SourcePlace{source, lineNumber, static_cast<int>(offset) + 1};
  };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  const std::string_view usage = "set MODULE.PIN VALUE";
  size_t word = begin;
  while (word < end && !isBlank(text[word])) ++word;
  // An empty line ends up here too, with an empty word as the unknown command.
  if (text.substr(begin, word - begin) != "set") {
    reader.fail(at(begin), "unknown command \"" +
                               std::string(text.substr(begin, word - begin)) +
                               "\"; the commands are: " + std::string(usage) +
                               ", quit");
  }
  size_t labelBegin = word;
  while (labelBegin < end && isBlank(text[labelBegin])) ++labelBegin;
  // The pin: quoted, or up to the value, which is the last word or the
  // last quoted text.
  size_t labelEnd = labelBegin;
  // Equal to end as long as no value has been found; the check after both branches relies on that.
  size_t valueBegin = end;
  std::string label;
  if (labelBegin < end && text[labelBegin] == '"') {
    const size_t close = text.find('"', labelBegin + 1);
    if (close == std::string_view::npos || close >= end) {
      reader.fail(at(labelBegin), "the quoted pin name has no closing quote");
    }
    label = std::string(text.substr(labelBegin + 1, close - labelBegin - 1));
    labelEnd = close + 1;
    // After a quoted pin the whole rest of the line is the value, so a choice of two words such as
    // Pulse 1 needs no quotes of its own.
    valueBegin = labelEnd;
    while (valueBegin < end && isBlank(text[valueBegin])) ++valueBegin;
  } else {
    // A quoted text, a list or an inline table at the end runs from its
    // opening character after a blank: a text's last, a list's first.
    const char last = text[end - 1];
    const char open = last == '"'   ? '"'
                      : last == ']' ? '['
                      : last == '}' ? '{'
                                    : '\0';
    // In set osc.Wave "Pulse 1" the last character is a quote, so the value starts at the quote
    // after the blank. In set seq.Steps [1, [2, 3]] the search stops at the first bracket, as the
    // inner one would cut the list short.
    for (size_t i = labelBegin + 1; open != '\0' && i + 1 < end; ++i) {
      if (text[i] == open && isBlank(text[i - 1])) {
        valueBegin = i;
        if (open != '"') break;
      }
    }
    // Without such an opening character the value is the last word: set filter.Filter Cutoff 5
    // gives the pin filter.Filter Cutoff and the value 5.
    if (valueBegin == end) {
      while (valueBegin > labelBegin && !isBlank(text[valueBegin - 1])) {
        --valueBegin;
      }
    }
    labelEnd = valueBegin;
    while (labelEnd > labelBegin && isBlank(text[labelEnd - 1])) --labelEnd;
    label = std::string(text.substr(labelBegin, labelEnd - labelBegin));
  }
  // With a single word after set, the value search runs back to that word and leaves the label
  // empty, so a missing value is caught here.
  if (label.empty() || valueBegin >= end) {
    reader.fail(at(labelBegin), "a setting is written " + std::string(usage));
  }
  const PinRef pin = reader.pinOf(engine, label, at(labelBegin), "input");
  // The key is built from the pin's name in the engine, and is quoted below because a pin name may
  // contain blanks.
  const std::string pinName = engine.node(pin.module).pins()[pin.pin].name;

  // The value as the patch file writes it, or else as a bare word; read
  // as the one setting of a table, so that the patch's own rules apply.
  const std::string valueText(text.substr(valueBegin, end - valueBegin));
  // The same text settingTable() puts before the value; its length tells further down where the
  // value begins.
  const std::string key = tomlString(pinName) + " = ";
  toml::table table;
  try {
    table = settingTable(tomlString(pinName), valueText, source);
  } catch (const std::invalid_argument& error) {
    reader.fail(at(valueBegin), error.what());
  }
  // settingTable() lets through a table of exactly one entry, so the front is that entry.
  const auto entries = PatchReader::inOrder(table);
  try {
    return reader.settingOf(engine, pin.module, *entries.front().first,
                            *entries.front().second);
  } catch (const PatchError& error) {
    // Placed in the table read: its value starts after the key.
    const bool atValue = error.place().column > static_cast<int>(key.size());
    throw PatchError(at(atValue ? valueBegin : labelBegin), error.message());
  }
}

Patch loadPatch(const std::string& path, const PatchOptions& options) {
  // Read as binary so that the bytes and line ends reach the text check and the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PatchError({path, 0, 0}, "cannot read the patch file");
  }
  std::stringstream content;
  content << in.rdbuf();
  return loadPatchText(content.str(), path, options);
}

}  // namespace engine
