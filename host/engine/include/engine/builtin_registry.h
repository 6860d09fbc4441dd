// The registry of built-in modules: for each kind, the settings a patch may
// give it, the pins it has and the factory that makes it from them. Each
// built-in's record lives beside the built-in itself (builtins.cpp,
// voice_kit.cpp, file_players.cpp, live_inputs.cpp); a patch file, or any other
// source of settings, reaches the factories through SettingReader.
//
// To add a built-in: write its node, give it a record in the list of its
// file (kind, settings, pins, factory), and add a row to the README's table
// of built-ins.
#ifndef ENGINE_BUILTIN_REGISTRY_H
#define ENGINE_BUILTIN_REGISTRY_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/node.h"

namespace engine {

// A built-in's settings as its factory reads them. Each getter answers
// nullopt for a setting that is not given; a setting of the wrong type or
// out of its range stops with an error that names where it was written
// (for a patch file, a PatchError at its line).
class SettingReader {
 public:
  virtual ~SettingReader() = default;

  // The module's name in the patch, and what the patch renders.
  virtual const std::string& moduleName() const = 0;
  virtual double sampleRate() const = 0;
  virtual double seconds() const = 0;
  virtual uint64_t totalSamples() const = 0;

  virtual bool has(const char* key) const = 0;
  virtual std::optional<double> number(const char* key) const = 0;
  // A number above 0.
  virtual std::optional<double> positive(const char* key) const = 0;
  virtual std::optional<bool> flag(const char* key) const = 0;
  // A text that must be one of `choices`; answers its index.
  virtual std::optional<size_t> choice(
      const char* key, const std::vector<std::string>& choices) const = 0;
  // A note number (0 to 127) or name ("C4", "F#3").
  virtual std::optional<int32_t> note(const char* key) const = 0;
  // A list of notes; `what` says what it must be when it is none.
  virtual std::optional<std::vector<int32_t>> notes(const char* key,
                                                    const char* what) const = 0;
  // A file the module reads, found beside the patch; `what` names it in
  // messages ("sound file").
  virtual std::optional<std::string> file(const char* key,
                                          const char* what) const = 0;
  // A list of tables, each read by a reader of its own. `what` says what
  // the list must be, `each` what each entry must be.
  virtual std::vector<std::unique_ptr<SettingReader>> tables(
      const char* key, const char* what, const char* each) const = 0;
  // Only these keys may be given (for the entries of a list of tables).
  virtual void allowOnly(const std::vector<std::string>& keys,
                         const char* where) const = 0;

  // Stops with `message` placed at the setting `key`, or at the module (or
  // entry) itself when `key` is null or not given.
  [[noreturn]] void fail(const char* key, const std::string& message) const {
    throwAt(key, message);
    throw std::logic_error("a setting reader returned from throwAt");
  }

 protected:
  // Throws the reader's own error for `fail`.
  virtual void throwAt(const char* key, const std::string& message) const = 0;
};

struct BuiltinKind {
  const char* kind;                   // what `builtin = "..."` names
  std::vector<std::string> settings;  // what it takes besides `builtin`
  std::vector<std::string> pins;      // its pins, in order
  std::unique_ptr<Node> (*make)(const SettingReader& settings);
};

// Every built-in, in the order the README lists them.
const std::vector<BuiltinKind>& builtinKinds();
// The record of a kind; null when there is no such built-in.
const BuiltinKind* findBuiltin(const std::string& kind);

// The records kept beside the built-ins.
std::vector<BuiltinKind> signalBuiltins();    // builtins.cpp
std::vector<BuiltinKind> voiceKitBuiltins();  // voice_kit.cpp
std::vector<BuiltinKind> fileBuiltins();      // file_players.cpp
std::vector<BuiltinKind> liveBuiltins();      // live_inputs.cpp

}  // namespace engine

#endif  // ENGINE_BUILTIN_REGISTRY_H
