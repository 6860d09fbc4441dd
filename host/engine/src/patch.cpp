#include "engine/patch.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/builtins.h"
#include "engine/file_players.h"
#include "engine/plugin_node.h"
#include "engine/search_path.h"
#include "host/host.h"
#include "patch_text.h"

namespace fs = std::filesystem;

namespace engine {

PatchError::PatchError(const SourcePlace& place, const std::string& message)
    : std::runtime_error(place.file +
                         (place.line > 0
                              ? ":" + std::to_string(place.line) + ":" +
                                    std::to_string(place.column)
                              : std::string()) +
                         ": " + message),
      place_(place),
      message_(message) {}

uint64_t Patch::totalSamples() const {
  return static_cast<uint64_t>(std::llround(seconds * sampleRate));
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> closestNames(const std::string& wanted,
                                      std::vector<std::string> names) {
  const std::string key = lower(wanted);
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) {
                     return editDistance(key, lower(a)) <
                            editDistance(key, lower(b));
                   });
  return names;
}

std::optional<int32_t> parseNoteName(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t at = 0;
  int32_t semitone = 0;
  const char letter =
      static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  const bool plainNumber = std::isdigit(static_cast<unsigned char>(letter));
  if (!plainNumber) {
    static const std::map<char, int32_t> kLetters = {
        {'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}};
    auto found = kLetters.find(letter);
    if (found == kLetters.end()) return std::nullopt;
    semitone = found->second;
    at = 1;
    if (at < text.size() && (text[at] == '#' || text[at] == 'b')) {
      semitone += text[at] == '#' ? 1 : -1;
      ++at;
    }
  }
  // The octave (or the plain number): digits, and a minus sign for the
  // octave below 0.
  const std::string number = text.substr(at);
  const size_t digitsFrom = !plainNumber && !number.empty() && number[0] == '-';
  if (number.size() <= digitsFrom || number.size() > 3) return std::nullopt;
  for (size_t i = digitsFrom; i < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) {
      return std::nullopt;
    }
  }
  const int32_t value = std::stoi(number);
  const int32_t note = plainNumber ? value : (value + 1) * 12 + semitone;
  if (note < 0 || note > 127) return std::nullopt;
  return note;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

const char* typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::string:
      return "a text";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    default:
      return "a date or time";
  }
}

const std::vector<std::string> kBuiltinKinds = {
    "constant",      "lfo",       "clock",   "sequence",
    "midi-to-pitch", "midi-file", "wav-file"};

// What a built-in takes, besides `builtin`.
const std::map<std::string, std::vector<std::string>> kBuiltinSettings = {
    {"constant", {"value"}},
    {"lfo", {"shape", "rate", "level", "offset", "phase"}},
    {"clock", {"tempo", "division", "duty"}},
    {"sequence", {"tempo", "channel", "velocity", "notes"}},
    {"midi-to-pitch", {}},
    {"midi-file", {"file"}},
    {"wav-file", {"file", "loop"}},
};

class PatchReader {
 public:
  PatchReader(std::string path, const PatchOptions& options)
      : path_(std::move(path)), options_(options) {
    folder_ = fs::path(path_).parent_path().string();
    if (folder_.empty()) folder_ = ".";
  }

  Patch read(std::string_view text);

 private:
  SourcePlace placeOf(const toml::source_region& region) const {
    return {path_, static_cast<int>(region.begin.line),
            static_cast<int>(region.begin.column)};
  }
  SourcePlace placeOf(const toml::node& node) const {
    return placeOf(node.source());
  }
  SourcePlace placeOf(const toml::key& key) const {
    return placeOf(key.source());
  }
  [[noreturn]] void fail(const SourcePlace& place,
                         const std::string& message) const {
    throw PatchError(place, message);
  }

  double number(const toml::node& node, const std::string& what) const;
  double positive(const toml::node& node, const std::string& what) const;
  std::string text(const toml::node& node, const std::string& what) const;
  void checkKeys(const toml::table& table, const std::vector<std::string>& keys,
                 const std::string& what) const;
  // The entries of a table in the order they were written.
  static std::vector<std::pair<const toml::key*, const toml::node*>> inOrder(
      const toml::table& table);

  void readSettings(const toml::table& root, Patch& patch) const;
  std::unique_ptr<Node> makeModule(const std::string& name,
                                   const toml::table& table,
                                   const Patch& patch);
  std::unique_ptr<Node> makeBuiltin(const std::string& name,
                                    const toml::node& kindNode,
                                    const toml::table& table,
                                    const Patch& patch) const;
  SequenceSettings sequenceSettings(const toml::table& table) const;
  int32_t noteNumber(const toml::node& node) const;
  void applySetting(Engine& engine, int32_t module, const toml::key& key,
                    const toml::node& value) const;
  PinRef pinOf(const Engine& engine, const std::string& label,
               const SourcePlace& place, const char* role) const;
  void readCables(const toml::table& cables, Engine& engine);
  void readOutput(const toml::table& output, Patch& patch) const;
  std::string findFile(const toml::node& node, const std::string& what) const;

  std::string path_;
  std::string folder_;
  PatchOptions options_;
  std::map<std::string, std::shared_ptr<host::PluginFile>> loaded_;
  // Where each cable was written, for messages about loops.
  struct CablePlace {
    PinRef from;
    PinRef to;
    SourcePlace place;
  };
  std::vector<CablePlace> cablePlaces_;
  // The files the patch reads, so that a render writes over none of them.
  mutable std::vector<PatchInput> inputs_;
};

double PatchReader::number(const toml::node& node,
                           const std::string& what) const {
  if (!node.is_number()) {
    fail(placeOf(node),
         what + " must be a number, not " + std::string(typeName(node)));
  }
  const double value = node.value<double>().value_or(0.0);
  if (!std::isfinite(value)) fail(placeOf(node), what + " must be finite");
  return value;
}

double PatchReader::positive(const toml::node& node,
                             const std::string& what) const {
  const double value = number(node, what);
  if (!(value > 0.0)) {
    fail(placeOf(node),
         what + " must be above 0, not " + std::to_string(value));
  }
  return value;
}

std::string PatchReader::text(const toml::node& node,
                              const std::string& what) const {
  if (!node.is_string()) {
    fail(placeOf(node),
         what + " must be a text, not " + std::string(typeName(node)));
  }
  return node.value<std::string>().value_or("");
}

void PatchReader::checkKeys(const toml::table& table,
                            const std::vector<std::string>& keys,
                            const std::string& what) const {
  for (auto&& [key, value] : table) {
    const std::string name(key.str());
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
      fail(placeOf(key),
           "unknown setting \"" + name + "\" " + what +
               "; expected one of: " + joined(closestNames(name, keys)));
    }
  }
}

std::vector<std::pair<const toml::key*, const toml::node*>>
PatchReader::inOrder(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(
      entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
      });
  return entries;
}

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
    patch.blockSize =
        static_cast<int32_t>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
    blockAt = placeOf(*node);
  }
  if (const toml::node* node = root.get("seconds")) {
    patch.seconds = number(*node, "seconds");
    secondsAt = placeOf(*node);
  }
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
  using limits = PatchLimits;
  if (!(patch.sampleRate >= limits::kLowestRate &&
        patch.sampleRate <= limits::kHighestRate) ||
      patch.sampleRate != std::floor(patch.sampleRate)) {
    fail(rateAt, rateFrom + " must be a whole number of Hz from " +
                     std::to_string(std::lround(limits::kLowestRate)) + " to " +
                     std::to_string(std::lround(limits::kHighestRate)) +
                     ", not " + std::to_string(patch.sampleRate));
  }
  if (patch.blockSize < limits::kSmallestBlock ||
      patch.blockSize > limits::kLargestBlock) {
    fail(blockAt, blockFrom + " must lie from " +
                      std::to_string(limits::kSmallestBlock) + " to " +
                      std::to_string(limits::kLargestBlock) + ", not " +
                      std::to_string(patch.blockSize));
  }
  if (!(patch.seconds > 0.0 && patch.seconds <= limits::kLongestSeconds)) {
    fail(secondsAt, secondsFrom + " must lie above 0 and up to " +
                        std::to_string(std::lround(limits::kLongestSeconds)) +
                        " seconds, not " + std::to_string(patch.seconds));
  }
  if (patch.totalSamples() == 0) {
    fail(secondsAt, secondsFrom + " is shorter than half a sample at " +
                        std::to_string(std::llround(patch.sampleRate)) +
                        " Hz; nothing would be rendered");
  }
}

std::string PatchReader::findFile(const toml::node& node,
                                  const std::string& what) const {
  const std::string name = text(node, "file");
  const fs::path wanted(name);
  const fs::path candidate =
      wanted.is_absolute() ? wanted : fs::path(folder_) / wanted;
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) {
    fail(placeOf(node),
         "cannot find " + what + " \"" + name +
             "\" (searched: " + (wanted.is_absolute() ? name : folder_) + ")");
  }
  inputs_.push_back({what, candidate.string(), placeOf(node)});
  return candidate.string();
}

int32_t PatchReader::noteNumber(const toml::node& node) const {
  if (node.is_integer()) {
    const int64_t note = node.value<int64_t>().value_or(-1);
    if (note < 0 || note > 127) {
      fail(placeOf(node),
           "a note number must lie from 0 to 127, not " + std::to_string(note));
    }
    return static_cast<int32_t>(note);
  }
  if (node.is_string()) {
    const std::string name = node.value<std::string>().value_or("");
    if (auto note = parseNoteName(name)) return *note;
    fail(placeOf(node), "\"" + name +
                            "\" is not a note; write a number from 0 to 127 "
                            "or a name such as C4, F#3 or Eb5");
  }
  fail(placeOf(node), "a note must be a number or a name such as C4, not " +
                          std::string(typeName(node)));
}

SequenceSettings PatchReader::sequenceSettings(const toml::table& table) const {
  SequenceSettings settings;
  int32_t velocity = 100;
  if (const toml::node* node = table.get("tempo")) {
    settings.tempo = positive(*node, "tempo");
  }
  if (const toml::node* node = table.get("channel")) {
    const double channel = number(*node, "channel");
    if (channel < 1 || channel > 16 || channel != std::floor(channel)) {
      fail(placeOf(*node), "channel must be a whole number from 1 to 16");
    }
    settings.channel = static_cast<int32_t>(channel) - 1;
  }
  if (const toml::node* node = table.get("velocity")) {
    const double value = number(*node, "velocity");
    if (value < 1 || value > 127) {
      fail(placeOf(*node), "velocity must lie from 1 to 127");
    }
    velocity = static_cast<int32_t>(value);
  }
  const toml::node* notes = table.get("notes");
  if (notes == nullptr) return settings;
  if (!notes->is_array()) {
    fail(placeOf(*notes),
         "notes must be a list of tables such as "
         "{ chord = [\"C4\", \"E4\"], start = 0, length = 1 }");
  }
  for (const toml::node& entry : *notes->as_array()) {
    if (!entry.is_table()) {
      fail(placeOf(entry),
           "each of the notes must be a table such as "
           "{ note = \"C4\", start = 0, length = 1 }, not " +
               std::string(typeName(entry)));
    }
    const toml::table& step = *entry.as_table();
    checkKeys(step, {"note", "chord", "start", "length", "velocity"},
              "in a sequence step");
    SequenceStep parsed;
    parsed.velocity = velocity;
    const toml::node* note = step.get("note");
    const toml::node* chord = step.get("chord");
    if ((note == nullptr) == (chord == nullptr)) {
      fail(placeOf(entry), "a sequence step needs either note or chord");
    }
    if (note != nullptr) parsed.notes.push_back(noteNumber(*note));
    if (chord != nullptr) {
      if (!chord->is_array() || chord->as_array()->empty()) {
        fail(placeOf(*chord), "chord must be a list of notes");
      }
      for (const toml::node& member : *chord->as_array()) {
        parsed.notes.push_back(noteNumber(member));
      }
    }
    const toml::node* start = step.get("start");
    if (start == nullptr) fail(placeOf(entry), "a sequence step needs a start");
    parsed.start = number(*start, "start");
    if (parsed.start < 0) fail(placeOf(*start), "start must not be negative");
    if (const toml::node* length = step.get("length")) {
      parsed.length = positive(*length, "length");
    }
    if (const toml::node* value = step.get("velocity")) {
      const double v = number(*value, "velocity");
      if (v < 1 || v > 127) {
        fail(placeOf(*value), "velocity must lie from 1 to 127");
      }
      parsed.velocity = static_cast<int32_t>(v);
    }
    settings.steps.push_back(std::move(parsed));
  }
  return settings;
}

std::unique_ptr<Node> PatchReader::makeBuiltin(const std::string& name,
                                               const toml::node& kindNode,
                                               const toml::table& table,
                                               const Patch& patch) const {
  const std::string kind = text(kindNode, "builtin");
  auto settings = kBuiltinSettings.find(kind);
  if (settings == kBuiltinSettings.end()) {
    fail(placeOf(kindNode), "unknown built-in module \"" + kind +
                                "\"; the built-ins are: " +
                                joined(closestNames(kind, kBuiltinKinds)));
  }
  std::vector<std::string> keys = settings->second;
  keys.push_back("builtin");
  checkKeys(table, keys, "for the " + kind + " module \"" + name + "\"");
  auto get = [&](const char* key) { return table.get(key); };

  if (kind == "constant") {
    const toml::node* value = get("value");
    return std::make_unique<ConstantNode>(
        value ? host::sampleFromTenths(number(*value, "value")) : 0.0f);
  }
  if (kind == "lfo") {
    LfoSettings lfo;
    if (const toml::node* node = get("shape")) {
      const std::string shape = text(*node, "shape");
      const std::vector<std::string> shapes = {"sine", "triangle", "saw",
                                               "square"};
      auto found = std::find(shapes.begin(), shapes.end(), shape);
      if (found == shapes.end()) {
        fail(placeOf(*node),
             "unknown shape \"" + shape +
                 "\"; the choices are: " + joined(closestNames(shape, shapes)));
      }
      lfo.shape = static_cast<LfoShape>(found - shapes.begin());
    }
    if (const toml::node* node = get("rate"))
      lfo.rate = positive(*node, "rate");
    if (const toml::node* node = get("level")) {
      lfo.level = host::sampleFromTenths(number(*node, "level"));
    } else {
      lfo.level = 0.1f;
    }
    if (const toml::node* node = get("offset")) {
      lfo.offset = host::sampleFromTenths(number(*node, "offset"));
    }
    if (const toml::node* node = get("phase")) {
      lfo.phase = number(*node, "phase");
    }
    return std::make_unique<LfoNode>(lfo);
  }
  if (kind == "clock") {
    ClockSettings clock;
    if (const toml::node* node = get("tempo")) {
      clock.tempo = positive(*node, "tempo");
    }
    if (const toml::node* node = get("division")) {
      clock.division = positive(*node, "division");
    }
    if (const toml::node* node = get("duty")) {
      clock.duty = number(*node, "duty");
      if (clock.duty < 0.0 || clock.duty > 1.0) {
        fail(placeOf(*node), "duty must lie from 0 to 1");
      }
    }
    if (patch.sampleRate * 60.0 / (clock.tempo * clock.division) < 2.0) {
      fail(placeOf(table), "the clock of module \"" + name +
                               "\" runs faster than one pulse per two samples");
    }
    return std::make_unique<ClockNode>(clock);
  }
  if (kind == "sequence") {
    return std::make_unique<SequenceNode>(sequenceSettings(table));
  }
  if (kind == "midi-to-pitch") return std::make_unique<MidiToPitchNode>();
  const toml::node* file = get("file");
  if (file == nullptr) {
    fail(placeOf(table),
         "the " + kind + " module \"" + name + "\" needs file = \"NAME\"");
  }
  try {
    if (kind == "midi-file") {
      return makeMidiFilePlayer(findFile(*file, "MIDI file"), patch.seconds);
    }
    bool loop = false;
    if (const toml::node* node = get("loop")) {
      if (!node->is_boolean()) {
        fail(placeOf(*node), "loop must be true or false");
      }
      loop = node->value<bool>().value_or(false);
    }
    return makeWavFilePlayer(findFile(*file, "sound file"), loop,
                             patch.sampleRate, patch.totalSamples());
  } catch (const FileError& error) {
    fail(placeOf(*file), error.what());
  }
}

std::unique_ptr<Node> PatchReader::makeModule(const std::string& name,
                                              const toml::table& table,
                                              const Patch& patch) {
  const toml::node* plugin = table.get("plugin");
  const toml::node* builtin = table.get("builtin");
  if ((plugin == nullptr) == (builtin == nullptr)) {
    fail(placeOf(table), "module \"" + name +
                             "\" needs either plugin = \"FILE\" or builtin = "
                             "\"KIND\" (one of: " +
                             joined(kBuiltinKinds) + ")");
  }
  if (builtin != nullptr) return makeBuiltin(name, *builtin, table, patch);

  const std::string file = text(*plugin, "plugin");
  std::vector<std::string> folders = {folder_};
  folders.insert(folders.end(), options_.pluginFolders.begin(),
                 options_.pluginFolders.end());
  const std::string found = findPluginFile(file, folders);
  if (found.empty()) {
    fail(placeOf(*plugin), "cannot find plug-in file \"" + file +
                               "\" (searched: " + joined(folders) + ")");
  }
  inputs_.push_back({"plug-in file", found, placeOf(*plugin)});
  std::error_code error;
  const std::string key = fs::weakly_canonical(found, error).string();
  try {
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

void PatchReader::applySetting(Engine& engine, int32_t module,
                               const toml::key& key,
                               const toml::node& value) const {
  Node& node = engine.node(module);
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
                           joined(closestNames(pinName, names)));
  }
  const ModulePin& described = node.pins()[pin];
  const std::string label = moduleName + "." + pinName;
  if (!described.isInput()) {
    fail(placeOf(key), label + " is an output; only inputs take settings");
  }
  try {
    switch (described.datatype) {
      case PIN_AUDIO:
        engine.setAudioValue({module, pin},
                             host::sampleFromTenths(number(value, label)));
        return;
      case PIN_ENUM: {
        if (value.is_string()) {
          const host::ListChoices list =
              host::parseListChoices(described.extraText.value_or(""));
          const std::string wanted = value.value<std::string>().value_or("");
          if (const auto chosen = list.valueOf(wanted)) {
            engine.setControlValue({module, pin}, *chosen);
            return;
          }
          const std::vector<std::string> names = list.labels();
          fail(placeOf(value),
               label + " has no choice \"" + wanted + "\"; the choices are: " +
                   (names.empty() ? std::string("(none listed)")
                                  : joined(closestNames(wanted, names))) +
                   (list.wellFormed() ? std::string()
                                      : "; its list text is malformed: " +
                                            joined(list.problems)));
        }
        if (!value.is_integer()) {
          fail(placeOf(value), label +
                                   " takes a choice by label or value, not " +
                                   std::string(typeName(value)));
        }
        const int64_t chosen = value.value<int64_t>().value_or(0);
        if (chosen < INT16_MIN || chosen > INT16_MAX) {
          fail(placeOf(value), label + " takes values from -32768 to 32767");
        }
        engine.setControlValue({module, pin}, static_cast<int32_t>(chosen));
        return;
      }
      case PIN_BOOL:
        if (!value.is_boolean()) {
          fail(placeOf(value), label + " takes true or false, not " +
                                   std::string(typeName(value)));
        }
        engine.setControlValue({module, pin},
                               value.value<bool>().value_or(false) ? 1 : 0);
        return;
      case PIN_INT: {
        if (!value.is_integer()) {
          fail(placeOf(value), label + " takes a whole number, not " +
                                   std::string(typeName(value)));
        }
        const int64_t whole = value.value<int64_t>().value_or(0);
        if (whole < INT32_MIN || whole > INT32_MAX) {
          fail(placeOf(value), label + " takes a 32-bit whole number");
        }
        engine.setControlValue({module, pin}, static_cast<int32_t>(whole));
        return;
      }
      case PIN_MIDI:
        fail(placeOf(key),
             label + " is a MIDI input; it takes a cable, not a setting");
      default:
        fail(placeOf(key), label + " is of a datatype that takes no setting");
    }
  } catch (const WiringError& error) {
    fail(placeOf(key), error.what());
  }
}

PinRef PatchReader::pinOf(const Engine& engine, const std::string& label,
                          const SourcePlace& place, const char* role) const {
  const size_t dot = label.find('.');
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
                    joined(closestNames(moduleName, names)));
  }
  Engine& mutableEngine = const_cast<Engine&>(engine);
  Node& node = mutableEngine.node(module);
  const int32_t pin = findPin(node, pinName);
  if (pin < 0) {
    std::vector<std::string> names;
    for (const ModulePin& described : node.pins()) {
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
                    joined(closestNames(pinName, names)));
  }
  return {module, pin};
}

void PatchReader::readCables(const toml::table& cables, Engine& engine) {
  for (const auto& [key, value] : inOrder(cables)) {
    const std::string fromLabel(key->str());
    const PinRef from = pinOf(engine, fromLabel, placeOf(*key), "output");
    std::vector<const toml::node*> targets;
    if (value->is_string()) {
      targets.push_back(value);
    } else if (value->is_array() && !value->as_array()->empty()) {
      for (const toml::node& target : *value->as_array()) {
        targets.push_back(&target);
      }
    } else {
      fail(placeOf(*value), "the cable from " + fromLabel +
                                " must go to \"module.Pin\" or a list of them");
    }
    for (const toml::node* target : targets) {
      const std::string toLabel = text(*target, "a cable's input");
      const PinRef to = pinOf(engine, toLabel, placeOf(*target), "input");
      try {
        engine.connect(from, to);
      } catch (const WiringError& error) {
        fail(placeOf(*target), error.what());
      }
      cablePlaces_.push_back({from, to, placeOf(*target)});
    }
  }
}

void PatchReader::readOutput(const toml::table& output, Patch& patch) const {
  checkKeys(output, {"wav", "midi", "gain"}, "in [output]");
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
      if (described.isInput() || described.datatype != PIN_AUDIO) {
        fail(place, label + " is not an audio output");
      }
      patch.audioOutputs.push_back(pin);
      patch.audioLabels.push_back(label);
    }
  }
  if (const toml::node* midi = output.get("midi")) {
    for (const auto& [label, place] : labels(*midi, "midi")) {
      const PinRef pin = pinOf(*patch.engine, label, place, "output");
      try {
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

Patch PatchReader::read(std::string_view text) {
  checkPatchText(text, path_);  // what the parser cannot be handed
  toml::table root;
  try {
    root = toml::parse(text, path_);
  } catch (const toml::parse_error& error) {
    fail(placeOf(error.source()), std::string(error.description()));
  }
  checkKeys(root,
            {"name", "sample_rate", "block_size", "seconds", "modules",
             "cables", "output"},
            "at the top of the patch");

  Patch patch;
  patch.path = path_;
  patch.name = fs::path(path_).stem().string();
  readSettings(root, patch);
  patch.engine = std::make_unique<Engine>(static_cast<float>(patch.sampleRate),
                                          patch.blockSize);
  Engine& engine = *patch.engine;

  const toml::node* modules = root.get("modules");
  if (modules == nullptr || !modules->is_table() ||
      modules->as_table()->empty()) {
    fail(modules ? placeOf(*modules) : SourcePlace{path_, 1, 1},
         "the patch has no modules; add a [modules.NAME] table for each");
  }
  for (const auto& [key, value] : inOrder(*modules->as_table())) {
    const std::string name(key->str());
    if (name.find('.') != std::string::npos || name.empty()) {
      fail(placeOf(*key), "module name \"" + name + "\" must not contain '.'");
    }
    if (!value->is_table()) {
      fail(placeOf(*value), "module \"" + name + "\" must be a table, not " +
                                std::string(typeName(*value)));
    }
    const toml::table& table = *value->as_table();
    const int32_t index =
        engine.addModule(name, makeModule(name, table, patch));
    if (table.contains("plugin")) {
      for (const auto& [settingKey, setting] : inOrder(table)) {
        if (settingKey->str() != "plugin") {
          applySetting(engine, index, *settingKey, *setting);
        }
      }
    }
  }
  if (const toml::node* cables = root.get("cables")) {
    if (!cables->is_table()) {
      fail(placeOf(*cables),
           "[cables] must be a table of "
           "\"module.Output\" = \"module.Input\"");
    }
    readCables(*cables->as_table(), engine);
  }
  if (const toml::node* output = root.get("output")) {
    if (!output->is_table()) {
      fail(placeOf(*output), "[output] must be a table");
    }
    readOutput(*output->as_table(), patch);
  }

  try {
    engine.runOrder();
  } catch (const CycleError& error) {
    SourcePlace place{path_, 0, 0};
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
    fail({path_, 0, 0}, std::string("the patch cannot start: ") + error.what());
  }
  patch.inputs = std::move(inputs_);
  return patch;
}

}  // namespace

Patch loadPatchText(std::string_view text, const std::string& path,
                    const PatchOptions& options) {
  return PatchReader(path, options).read(text);
}

Patch loadPatch(const std::string& path, const PatchOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PatchError({path, 0, 0}, "cannot read the patch file");
  }
  std::stringstream content;
  content << in.rdbuf();
  return loadPatchText(content.str(), path, options);
}

}  // namespace engine
