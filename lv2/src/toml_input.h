// Reading the wrapper's TOML files (the bundle index, the overlays): the
// text of a file, its table, and the place of a node for messages, each
// failure a MapError that names the file.
#ifndef KETRA_LV2_TOML_INPUT_H
#define KETRA_LV2_TOML_INPUT_H

#include <toml++/toml.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ketra_lv2/port_map.h"

namespace ketra_lv2 {

// "PATH:LINE:COLUMN" of the node's first character.
inline std::string placeOf(const std::string& path, const toml::node& node) {
  const toml::source_position begin = node.source().begin;
  return path + ":" + std::to_string(begin.line) + ":" +
         std::to_string(begin.column);
}

// The whole file; MapError "PATH: cannot read WHAT" where it cannot be
// opened.
inline std::string fileText(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MapError(path + ": cannot read " + what);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text as TOML; MapError "PATH:LINE:COLUMN: what the parser found"
// where it is none.
inline toml::table parseTable(const std::string& text,
                              const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const toml::source_position begin = error.source().begin;
    throw MapError(path + ":" + std::to_string(begin.line) + ":" +
                   std::to_string(begin.column) + ": " +
                   std::string(error.description()));
  }
}

}  // namespace ketra_lv2

#endif  // KETRA_LV2_TOML_INPUT_H
