/*
 * Turns toml++ nodes into checked C++ values and reports a bad one as a PatchError that carries
 * its source position. PatchSchema knows the patch's path and does the type and range checks;
 * TableSettings looks a key up in one table, returns an empty result when it is absent and
 * otherwise hands the node to the schema or checks it itself. A failed check ends in fail(), which
 * throws, so the code after it can rely on the value. File lookups also append to inputs_, which
 * is mutable, so they change even a const schema.
 */
#include "patch_schema.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/names.h"

namespace fs = std::filesystem;

namespace engine {

// A namespace-scope const is private to its source file by default; the extern declarations in the
// header are what make these two lists linkable from elsewhere.
const std::vector<std::string> kPatchKeys = {
    "name",   "sample_rate", "block_size", "seconds", "modules",
    "cables", "output",      "midi_map",   "seed"};
const std::vector<std::string> kOutputKeys = {"wav", "midi", "gain"};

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

// ---- PatchSchema ------------------------------------------------------------

PatchSchema::PatchSchema(std::string path) : path_(std::move(path)) {
  // A bare name such as "song.toml" has an empty parent path, which becomes "." so that joined
  // paths and the "searched:" message still name a folder.
  folder_ = fs::path(path_).parent_path().string();
  if (folder_.empty()) folder_ = ".";
}

// A region without a path counts as part of the patch file. Line and column are 0 for a value from
// another source.
SourcePlace PatchSchema::placeOf(const toml::source_region& region) const {
  // A value given from outside the file (--set) is placed by what gave it.
  if (region.path && *region.path != path_) return {*region.path, 0, 0};
  return {path_, static_cast<int>(region.begin.line),
          static_cast<int>(region.begin.column)};
}

SourcePlace PatchSchema::placeOf(const toml::node& node) const {
  return placeOf(node.source());
}

SourcePlace PatchSchema::placeOf(const toml::key& key) const {
  return placeOf(key.source());
}

// Never returns, which is why noteNumber can end in a call to it without a return value.
void PatchSchema::fail(const SourcePlace& place,
                       const std::string& message) const {
  throw PatchError(place, message);
}

double PatchSchema::number(const toml::node& node,
                           const std::string& what) const {
  if (!node.is_number()) {
    fail(placeOf(node),
         what + " must be a number, not " + std::string(typeName(node)));
  }
  const double value = node.value<double>().value_or(0.0);
  // TOML can spell inf and nan as floats, so the type check alone would let them through.
  if (!std::isfinite(value)) fail(placeOf(node), what + " must be finite");
  return value;
}

double PatchSchema::positive(const toml::node& node,
                             const std::string& what) const {
  const double value = number(node, what);
  if (!(value > 0.0)) {
    fail(placeOf(node),
         what + " must be above 0, not " + std::to_string(value));
  }
  return value;
}

std::string PatchSchema::text(const toml::node& node,
                              const std::string& what) const {
  if (!node.is_string()) {
    fail(placeOf(node),
         what + " must be a text, not " + std::string(typeName(node)));
  }
  return node.value<std::string>().value_or("");
}

// Stops at the first unknown key. toml++ keeps a table sorted by key, so of several unknown keys
// the first by name is reported, not the first written.
void PatchSchema::checkKeys(const toml::table& table,
                            const std::vector<std::string>& keys,
                            const std::string& what) const {
  for (auto&& [key, value] : table) {
    const std::string name(key.str());
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
      fail(placeOf(key),
           "unknown setting \"" + name + "\" " + what +
               "; expected one of: " + joinedNames(closestNames(name, keys)));
    }
  }
}

// The pointers lead into `table` itself, so they hold only while it lives and its entries stay in
// place.
std::vector<std::pair<const toml::key*, const toml::node*>>
PatchSchema::inOrder(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  // Iteration gives key order, so the written order is rebuilt from positions: 3:5 comes before
  // 3:9, and both before 4:1. Entries with equal positions stay in key order.
  std::stable_sort(
      entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
      });
  return entries;
}

std::string PatchSchema::findFile(const toml::node& node,
                                  const std::string& what) const {
  const std::string name = text(node, "file");
  const fs::path wanted(name);
  const fs::path candidate =
      wanted.is_absolute() ? wanted : fs::path(folder_) / wanted;
  std::error_code error;
  // With the error_code overload a failed file query throws no filesystem exception; it ends in
  // the same PatchError as a missing file. A folder is refused too.
  if (!fs::is_regular_file(candidate, error)) {
    fail(placeOf(node),
         "cannot find " + what + " \"" + name +
             "\" (searched: " + (wanted.is_absolute() ? name : folder_) + ")");
  }
  // Recorded only once the file is found. A file named twice is listed twice, each time with its
  // own place.
  inputs_.push_back({what, candidate.string(), placeOf(node)});
  return candidate.string();
}

int32_t PatchSchema::noteNumber(const toml::node& node) const {
  if (node.is_integer()) {
    const int64_t note = node.value<int64_t>().value_or(-1);
    // The range is tested in 64 bits before narrowing; otherwise 4294967356 would wrap to note 60.
    // The fallback of -1 also falls outside the range.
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

// ---- TableSettings ----------------------------------------------------------

bool TableSettings::has(const char* key) const {
  return table_.get(key) != nullptr;
}

// Absent and wrong are kept apart: a missing key gives nullopt, so the caller can choose a
// default, while a bad value throws. The key also serves as the subject of the error message.
std::optional<double> TableSettings::number(const char* key) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  return schema_.number(*node, key);
}

std::optional<double> TableSettings::positive(const char* key) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  return schema_.positive(*node, key);
}

std::optional<bool> TableSettings::flag(const char* key) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_boolean()) {
    schema_.fail(schema_.placeOf(*node),
                 std::string(key) + " must be true or false");
  }
  return node->value<bool>().value_or(false);
}

// Returns the position in `choices`, so the order of that list matters to the caller: with
// {"sine", "saw"}, "saw" gives 1. The match is exact, including case.
std::optional<size_t> TableSettings::choice(
    const char* key, const std::vector<std::string>& choices) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  const std::string chosen = schema_.text(*node, key);
  const auto found = std::find(choices.begin(), choices.end(), chosen);
  if (found == choices.end()) {
    schema_.fail(schema_.placeOf(*node),
                 "unknown " + std::string(key) + " \"" + chosen +
                     "\"; the choices are: " +
                     joinedNames(closestNames(chosen, choices)));
  }
  return static_cast<size_t>(found - choices.begin());
}

std::optional<int32_t> TableSettings::note(const char* key) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  return schema_.noteNumber(*node);
}

std::optional<std::vector<int32_t>> TableSettings::notes(
    const char* key, const char* what) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  // The type test must come first, because as_array() is null for other nodes. Refusing an empty
  // list means a returned vector holds at least one note.
  if (!node->is_array() || node->as_array()->empty()) {
    schema_.fail(schema_.placeOf(*node), what);
  }
  std::vector<int32_t> notes;
  for (const toml::node& member : *node->as_array()) {
    notes.push_back(schema_.noteNumber(member));
  }
  return notes;
}

std::optional<std::string> TableSettings::file(const char* key,
                                               const char* what) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  return schema_.findFile(*node, what);
}

// A missing key and an empty list both give an empty vector; has() tells them apart.
std::vector<std::unique_ptr<SettingReader>> TableSettings::tables(
    const char* key, const char* what, const char* each) const {
  std::vector<std::unique_ptr<SettingReader>> entries;
  const toml::node* node = table_.get(key);
  if (node == nullptr) return entries;
  if (!node->is_array()) {
    schema_.fail(schema_.placeOf(*node), what);
  }
  for (const toml::node& entry : *node->as_array()) {
    if (!entry.is_table()) {
      schema_.fail(schema_.placeOf(entry),
                   std::string(each) + ", not " + std::string(typeName(entry)));
    }
    // The new reader keeps references to the entry's table, the schema, the module name and the
    // patch, so those must outlive it. It does not refer to this reader.
    entries.push_back(std::make_unique<TableSettings>(
        schema_, *entry.as_table(), name_, patch_));
  }
  return entries;
}

void TableSettings::allowOnly(const std::vector<std::string>& keys,
                              const char* where) const {
  schema_.checkKeys(table_, keys, where);
}

// A null or absent key places the error at the table itself, so a missing setting can still be
// reported with a position.
void TableSettings::throwAt(const char* key, const std::string& message) const {
  const toml::node* node = key != nullptr ? table_.get(key) : nullptr;
  schema_.fail(
      node != nullptr ? schema_.placeOf(*node) : schema_.placeOf(table_),
      message);
}

}  // namespace engine
