/*
 * Gathers the groups of built-ins into one table and searches it by kind name.
 */
#include "engine/builtin_registry.h"

namespace engine {

const std::vector<BuiltinKind>& builtinKinds() {
  // Built once, on the first call, and never changed after, so the pointers findBuiltin returns
  // stay valid.
  static const std::vector<BuiltinKind> kinds = [] {
    std::vector<BuiltinKind> all = signalBuiltins();
    for (BuiltinKind& kind : voiceKitBuiltins()) all.push_back(std::move(kind));
    for (BuiltinKind& kind : fileBuiltins()) all.push_back(std::move(kind));
    for (BuiltinKind& kind : liveBuiltins()) all.push_back(std::move(kind));
    return all;
  }();
  return kinds;
}

const BuiltinKind* findBuiltin(const std::string& kind) {
  for (const BuiltinKind& builtin : builtinKinds()) {
    // Should two groups share a name, the one added earlier wins.
    if (kind == builtin.kind) return &builtin;
  }
  return nullptr;
}

}  // namespace engine
