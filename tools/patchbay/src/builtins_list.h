// patchbay builtins, and patchbay info of a built-in: each built-in's
// settings and pins.
#ifndef PATCHBAY_BUILTINS_LIST_H
#define PATCHBAY_BUILTINS_LIST_H

#include <toml++/toml.h>

#include <ostream>

#include "engine/builtin_registry.h"

namespace patchbay {

// The built-in's kind, its settings and its pins, as text or as a table
// for JSON.
void printBuiltin(const engine::BuiltinKind& builtin, std::ostream& out);
toml::table builtinTable(const engine::BuiltinKind& builtin);

// Every built-in, or one JSON document of them. Returns the exit status.
int listBuiltins(bool json, std::ostream& out);

}  // namespace patchbay

#endif  // PATCHBAY_BUILTINS_LIST_H
