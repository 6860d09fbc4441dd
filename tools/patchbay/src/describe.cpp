/*
 * Describes plug-in files in full, or lists those in a set of folders, as text or JSON. Each file
 * is probed and then loaded, and its details are gathered into a Description that no longer needs
 * the file, from which the text or the table is made. Names that are not files are looked up as
 * built-ins, then as plug-ins on the search path. A failure on one item is reported and the loop
 * goes on to the next. JSON is collected during the loop and written once at the end, so the
 * output is a single document.
 */
#include "describe.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "builtins_list.h"
#include "engine/builtin_registry.h"
#include "engine/names.h"
#include "engine/search_path.h"
#include "host/host.h"

namespace patchbay {

namespace {

const char* editionName(host::Edition edition) {
  return edition == host::Edition::Module ? "module frame (.sem)"
                                          : "event-queue frame (.sep)";
}

const char* directionName(int32_t direction) {
  // Any value other than PIN_OUTPUT reads as an input.
  return direction == PIN_OUTPUT ? "output" : "input";
}

// "Sine=1,Saw=2" for a list; "range 16,1,16,1" for a numeric input.
std::string choicesOrRange(const host::PinDescription& pin) {
  if (!pin.extraText) return "";
  if (pin.info.datatype == PIN_ENUM) {
    std::string text = *pin.extraText;
    std::string spaced;
    // A space after each comma makes the list easier to read: "Sine=1,Saw=2" becomes "Sine=1,
    // Saw=2". The JSON output keeps the text unspaced.
    for (char c : text) {
      spaced += c;
      if (c == ',') spaced += ' ';
    }
    return spaced;
  }
  return "range " + *pin.extraText;
}

// Everything printed about one plug-in, held by value so that it outlives the loaded file.
struct Description {
  std::string path;
  host::Edition edition;
  host::ModuleText text;
  std::vector<host::PinDescription> pins;
};

// Each file is loaded in a child first, so that one that crashes the
// loader is told as such and the others are still described.
Description describe(const std::string& path) {
  host::PluginFile::probe(path);
  host::PluginFile file(path);
  Description description{path, file.edition(), host::describeModule(file), {}};
  // Declared after the file, so it is destroyed before it: the instance must not outlast the
  // plug-in it was made from.
  host::Instance instance(file);
  description.pins = instance.pins();
  // Texts are copied before the file goes; the raw records are not kept.
  for (auto& pin : description.pins) {
    // Printing uses the copied name, defaultText and extraText beside info. Clearing the raw
    // pointers means a later use of them meets a null, not memory that went with the plug-in.
    pin.info.name = nullptr;
    pin.info.defaultText = nullptr;
    pin.info.extraText = nullptr;
    pin.info.variable = nullptr;
  }
  return description;
}

void printText(const Description& d, std::ostream& out) {
  out << d.path << "\n";
  out << "  edition        " << editionName(d.edition) << "\n";
  out << "  name           " << d.text.name << "\n";
  out << "  identifier     " << d.text.id << "\n";
  out << "  frame version  " << d.text.frameVersion << "\n";
  std::stringstream about(d.text.about);
  std::string line;
  bool first = true;
  // Later lines are indented 17 columns to line up under the first. An empty about text yields no
  // line at all, so the label is left out too.
  while (std::getline(about, line)) {
    out << (first ? "  about          " : "                 ") << line << "\n";
    first = false;
  }
  // Starts at 4, the length of the heading "name", so the column is never narrower than its title.
  // With a longest pin name of 11 the column is 13 wide, counting the gap of two.
  size_t nameWidth = 4;
  for (const auto& pin : d.pins)
    nameWidth = std::max(nameWidth, pin.name.size());
  out << "  pins\n";
  out << "    " << std::left << std::setw(6) << "index"
      << std::setw(nameWidth + 2) << "name" << std::setw(11) << "direction"
      << std::setw(9) << "datatype" << std::setw(9) << "default"
      << "choices or range\n";
  for (const auto& pin : d.pins) {
    // std::setw holds for one field only, so it is repeated for each and must match the heading's
    // widths. A longer value is not cut; it pushes the rest of its row to the right.
    out << "    " << std::left << std::setw(6) << pin.index
        << std::setw(nameWidth + 2) << pin.name << std::setw(11)
        << directionName(pin.info.direction) << std::setw(9)
        << host::datatypeName(pin.info.datatype) << std::setw(9)
        << pin.defaultText.value_or("-") << choicesOrRange(pin) << "\n";
  }
}

toml::table asTable(const Description& d) {
  toml::array pins;
  for (const auto& pin : d.pins) {
    // datatypeValue keeps the raw number beside the readable name. The flags are cast because TOML
    // integers are signed 64-bit.
    toml::table row{{"index", pin.index},
                    {"name", pin.name},
                    {"direction", directionName(pin.info.direction)},
                    {"datatype", host::datatypeName(pin.info.datatype)},
                    {"datatypeValue", pin.info.datatype},
                    {"flags", static_cast<int64_t>(pin.info.flags)}};
    if (pin.defaultText) row.insert("default", *pin.defaultText);
    if (pin.extraText) {
      // The same text goes under a different key by datatype, and neither key is present when the
      // pin has no such text.
      row.insert(pin.info.datatype == PIN_ENUM ? "choices" : "range",
                 *pin.extraText);
    }
    pins.push_back(std::move(row));
  }
  return toml::table{
      {"file", d.path},
      {"edition",
       d.edition == host::Edition::Module ? "module" : "event-queue"},
      {"name", d.text.name},
      {"identifier", d.text.id},
      {"about", d.text.about},
      {"frameVersion", d.text.frameVersion},
      {"pins", std::move(pins)}};
}

}  // namespace

int describeFiles(const std::vector<std::string>& names, bool json,
                  std::ostream& out, std::ostream& errors) {
  int status = 0;
  toml::array documents;
  toml::array builtins;
  bool firstText = true;
  auto separate = [&] {
    if (!firstText) out << "\n";
    firstText = false;
  };
  for (const std::string& name : names) {
    std::error_code missing;
    std::string path = name;
    // A path that exists wins over a built-in or plug-in of the same name. symlink_status does not
    // follow links, so a dangling link counts as a file and is reported as one that cannot be
    // described.
    if (!std::filesystem::exists(
            std::filesystem::symlink_status(name, missing))) {
      if (const engine::BuiltinKind* builtin = engine::findBuiltin(name)) {
        if (json) {
          builtins.push_back(builtinTable(*builtin));
        } else {
          separate();
          printBuiltin(*builtin, out);
        }
        continue;
      }
      const engine::PluginMatch match =
          engine::findPluginByName(name, engine::defaultPluginFolders());
      // An empty path means no match; closest then supplies the suggestions for the message.
      if (match.path.empty()) {
        std::vector<std::string> known;
        for (const engine::BuiltinKind& kind : engine::builtinKinds()) {
          known.push_back(kind.kind);
        }
        errors << "patchbay: error: no file, plug-in or built-in is named \""
               << name << "\"; the closest plug-ins: "
               << engine::joinedNames(match.closest) << "; built-ins: "
               << engine::joinedNames(engine::closestNames(name, known))
               << "\n";
        status = 1;
        continue;
      }
      path = match.path;
    }
    try {
      const Description description = describe(path);
      if (json) {
        documents.push_back(asTable(description));
      } else {
        separate();
        printText(description, out);
      }
    } catch (const std::exception& error) {
      errors << "patchbay: error: cannot describe \"" << path
             << "\": " << error.what() << "\n";
      // One failure makes the exit status 1 for the whole run, but the remaining names are still
      // described.
      status = 1;
    }
  }
  if (json) {
    toml::table document{{"plugins", std::move(documents)}};
    // "plugins" is present even when empty; "builtins" appears only when a name matched one.
    if (!builtins.empty()) document.insert("builtins", std::move(builtins));
    out << toml::json_formatter{document} << "\n";
  }
  return status;
}

int listPlugins(const std::vector<std::string>& folders, bool json,
                std::ostream& out, std::ostream& errors) {
  toml::array listed;
  const std::vector<std::string> searched =
      folders.empty() ? engine::defaultPluginFolders() : folders;
  int status = 0;
  size_t found = 0;
  for (const std::string& folder : searched) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      // Only a folder the caller named is an error when missing. The default folders are tried in
      // turn and passed over silently.
      if (!folders.empty()) {
        errors << "patchbay: error: \"" << folder << "\" is not a folder\n";
        status = 1;
      }
      continue;
    }
    for (const std::string& path : engine::pluginFilesIn(folder)) {
      // Counted before loading, so a file that cannot be loaded still prevents the "no plug-in
      // files" message.
      ++found;
      try {
        host::PluginFile::probe(path);
        host::PluginFile file(path);
        const host::ModuleText text = host::describeModule(file);
        const bool module = file.edition() == host::Edition::Module;
        if (json) {
          listed.push_back(
              toml::table{{"file", path},
                          {"edition", module ? "module" : "event-queue"},
                          {"name", text.name}});
          continue;
        }
        out << path << "  " << (module ? "sem" : "sep") << "  " << text.name
            << "\n";
      } catch (const std::exception& failure) {
        // A file that fails to load is listed in its place with the reason, and the exit status is
        // left as it is.
        if (json) {
          listed.push_back(
              toml::table{{"file", path}, {"error", failure.what()}});
          continue;
        }
        out << path << "  (cannot load: " << failure.what() << ")\n";
      }
    }
  }
  if (json) {
    out << toml::json_formatter{toml::table{{"plugins", std::move(listed)}}}
        << "\n";
  }
  // This goes to the error stream, so JSON output stays a valid document with an empty list, and
  // it does not change the status.
  if (found == 0) {
    errors << "patchbay: no plug-in files in:";
    for (const std::string& folder : searched) errors << " " << folder;
    errors << "\n";
  }
  return status;
}

}  // namespace patchbay
