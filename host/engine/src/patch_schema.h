// The TOML schema of a patch file: the keys each table takes, the type and
// range of each value, and where each was written, so that every fault is a
// PatchError naming its line and column.
#ifndef ENGINE_SRC_PATCH_SCHEMA_H
#define ENGINE_SRC_PATCH_SCHEMA_H

#include <toml++/toml.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/builtin_registry.h"
#include "engine/patch.h"

namespace engine {

// The keys of the patch's top level and of its [output] table.
extern const std::vector<std::string> kPatchKeys;
extern const std::vector<std::string> kOutputKeys;

// "a table", "a list", "a text", "a whole number", ...
const char* typeName(const toml::node& node);

// Reads the values of one patch file.
class PatchSchema {
 public:
  explicit PatchSchema(std::string path);

  SourcePlace placeOf(const toml::source_region& region) const;
  SourcePlace placeOf(const toml::node& node) const;
  SourcePlace placeOf(const toml::key& key) const;
  [[noreturn]] void fail(const SourcePlace& place,
                         const std::string& message) const;

  // A finite number; above 0 for positive.
  double number(const toml::node& node, const std::string& what) const;
  double positive(const toml::node& node, const std::string& what) const;
  std::string text(const toml::node& node, const std::string& what) const;
  // A note number (0 to 127) or name.
  int32_t noteNumber(const toml::node& node) const;
  // Every key of `table` must be one of `keys`; `what` says where.
  void checkKeys(const toml::table& table, const std::vector<std::string>& keys,
                 const std::string& what) const;
  // The entries of a table in the order they were written.
  static std::vector<std::pair<const toml::key*, const toml::node*>> inOrder(
      const toml::table& table);
  // A file the patch names, beside the patch unless the name is absolute;
  // kept among the files the patch reads.
  std::string findFile(const toml::node& node, const std::string& what) const;

 protected:
  std::string path_;
  std::string folder_;
  // The files the patch reads, so that a render writes over none of them.
  mutable std::vector<PatchInput> inputs_;
};

// A built-in's settings from its table in a patch, or from an entry of one
// of its lists of tables.
class TableSettings final : public SettingReader {
 public:
  TableSettings(const PatchSchema& schema, const toml::table& table,
                const std::string& moduleName, const Patch& patch)
      : schema_(schema), table_(table), name_(moduleName), patch_(patch) {}

  const std::string& moduleName() const override { return name_; }
  double sampleRate() const override { return patch_.sampleRate; }
  double seconds() const override { return patch_.seconds; }
  uint64_t totalSamples() const override { return patch_.totalSamples(); }

  bool has(const char* key) const override;
  std::optional<double> number(const char* key) const override;
  std::optional<double> positive(const char* key) const override;
  std::optional<bool> flag(const char* key) const override;
  std::optional<size_t> choice(
      const char* key, const std::vector<std::string>& choices) const override;
  std::optional<int32_t> note(const char* key) const override;
  std::optional<std::vector<int32_t>> notes(const char* key,
                                            const char* what) const override;
  std::optional<std::string> file(const char* key,
                                  const char* what) const override;
  std::vector<std::unique_ptr<SettingReader>> tables(
      const char* key, const char* what, const char* each) const override;
  void allowOnly(const std::vector<std::string>& keys,
                 const char* where) const override;

 private:
  void throwAt(const char* key, const std::string& message) const override;

  const PatchSchema& schema_;
  const toml::table& table_;
  const std::string& name_;
  const Patch& patch_;
};

}  // namespace engine

#endif  // ENGINE_SRC_PATCH_SCHEMA_H
