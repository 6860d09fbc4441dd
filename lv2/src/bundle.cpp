/*
 * Turns a bundle's index into checked entries and writes the Turtle files that describe its
 * plug-ins to an LV2 host. Index text passes through parseBundleIndex, which rejects bad entries
 * and gives every accepted one its own .ttl name; mapModuleEntry then loads a module entry's
 * plug-in file and yields its port map. writeDescriptions takes maps and entries together and
 * writes out the texts built by pluginTurtle, presetsTurtle and manifestTurtle. Maps and entries
 * are paired by position, so both lists must keep the same order. Faults found here in the index
 * or in writing are thrown as MapError.
 */
#include "ketra_lv2/bundle.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "toml_input.h"

namespace ketra_lv2 {

namespace {

// Both kinds of slash are refused on every platform, so "../x.sem" and "sub\x.sem" fail alike. A
// NUL is refused because a C file call would end the name there and open another file than the one
// checked.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "urn:ketra:patch:demo" -> "demo", "http://x.org/plugins/amp" -> "amp".
std::string stemOf(const std::string& uri) {
  // With no separator the whole URI is the stem; with one at the very end, as in "urn:a:", nothing
  // is left and the name becomes "plugin".
  size_t cut = uri.find_last_of(":/#");
  std::string stem = cut == std::string::npos ? uri : uri.substr(cut + 1);
  std::string clean;
  for (char c : stem) {
    // The cast keeps std::isalnum defined for bytes over 0x7F, and the range test keeps such bytes
    // out whatever the locale says. Replacement goes byte by byte: "amp.v2" gives "amp_v2", and a
    // two-byte UTF-8 letter gives "__".
    const auto u = static_cast<unsigned char>(c);
    clean +=
        (u < 0x80 && (std::isalnum(u) != 0 || c == '-' || c == '_')) ? c : '_';
  }
  return clean.empty() ? "plugin" : clean;
}

}  // namespace

std::vector<BundleEntry> parseBundleIndex(const std::string& text,
                                          const std::string& path) {
  const toml::table root = parseTable(text, path);
  std::vector<BundleEntry> entries;
  const toml::node* plugins = root.get("plugin");
  // The second test also turns away a single [plugin] table or a mixed array, so as_array and
  // as_table below cannot return null.
  if (plugins == nullptr || !plugins->is_array_of_tables()) {
    throw MapError(path + ": the index lists no [[plugin]]");
  }
  std::set<std::string> uris;
  std::set<std::string> ttls;
  for (const toml::node& node : *plugins->as_array()) {
    const toml::table& table = *node.as_table();
    BundleEntry entry;
    for (const auto& [key, value] : table) {
      const std::string name(key.str());
      const auto* textValue = value.as_string();
      if (textValue == nullptr) {
        throw MapError(placeOf(path, value) + ": '" + name +
                       "' must be a text");
      }
      const std::string given = textValue->get();
      if (name == "uri") {
        entry.uri = given;
      } else if (name == "file" || name == "overlay" || name == "patch") {
        // An empty text fails here too, so an empty file, overlay or patch field further down
        // means that the key was not given.
        if (!plainName(given)) {
          throw MapError(placeOf(path, value) + ": '" + name + "' is \"" +
                         given +
                         "\"; it names a file of the bundle itself, without "
                         "a folder");
        }
        (name == "file"      ? entry.file
         : name == "overlay" ? entry.overlay
                             : entry.patch) = given;
      } else {
        // A misspelt key such as 'overlays' stops the load instead of being dropped unnoticed.
        throw MapError(placeOf(path, value) + ": unknown key '" + name +
                       "' of a plug-in");
      }
    }
    // pluginTurtle and manifestTurtle put the URI between < and > unescaped, where these
    // characters would break the syntax. A missing 'uri' key leaves the field empty and is caught
    // here as well.
    if (entry.uri.empty() || entry.uri.find(':') == std::string::npos ||
        entry.uri.find_first_of("<>\" {}|\\^`") != std::string::npos) {
      throw MapError(placeOf(path, node) +
                     ": a plug-in needs a 'uri' such as \"urn:maker:name\"");
    }
    // Equal emptiness means both keys or neither, so an entry with two sources is refused just
    // like one with none.
    if (entry.file.empty() == entry.patch.empty()) {
      throw MapError(placeOf(path, node) + ": plug-in " + entry.uri +
                     " names either a 'file' or a 'patch'");
    }
    if (!entry.patch.empty() && !entry.overlay.empty()) {
      throw MapError(placeOf(path, node) + ": plug-in " + entry.uri +
                     " is a patch, which takes no overlay");
    }
    if (!uris.insert(entry.uri).second) {
      throw MapError(placeOf(path, node) + ": URI " + entry.uri +
                     " is listed twice");
    }
    // Different URIs can share a stem: "urn:a:demo" and "urn:b:demo" get demo.ttl and demo-2.ttl.
    // The two reserved names belong to files that writeDescriptions makes itself, so
    // "urn:a:manifest" becomes manifest-2.ttl. The suffix follows the order of the index, so
    // reordering entries can change the names.
    std::string stem = stemOf(entry.uri);
    entry.ttl = stem + ".ttl";
    for (int k = 2; ttls.count(entry.ttl) != 0 || entry.ttl == "manifest.ttl" ||
                    entry.ttl == "presets.ttl";
         ++k) {
      entry.ttl = stem + "-" + std::to_string(k) + ".ttl";
    }
    ttls.insert(entry.ttl);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<BundleEntry> readBundleIndex(const std::string& bundleDir) {
  const std::string path = bundleDir + "/" + kIndexFile;
  return parseBundleIndex(fileText(path, "the bundle's index"), path);
}

PluginMap mapModuleEntry(const std::string& bundleDir,
                         const BundleEntry& entry) {
  const std::string path = bundleDir + "/" + entry.file;
  // Declared ahead of the instance, so that the file is destroyed after it. The instance serves
  // only to list the pins and is neither opened nor run here.
  host::PluginFile file(path);
  const host::ModuleText text = host::describeModule(file);
  host::InstanceOptions options;
  options.recordRequests = false;
  host::Instance instance(file, options);
  // Must live until mapModule returns, which gets it by address; a null pointer stands for an
  // entry without an overlay.
  std::optional<Overlay> overlay;
  if (!entry.overlay.empty()) {
    overlay = readOverlay(bundleDir + "/" + entry.overlay);
  }
  return mapModule(entry.uri, text, instance.pins(),
                   overlay ? &*overlay : nullptr);
}

// ---- Turtle ----------------------------------------------------------------

std::string turtleString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // UTF-8 text passes unchanged. Without the cast, bytes from 0x80 up would be negative where
      // char is signed, and accented letters would be dropped.
      default:
        // Other control characters have no place in a name or a comment.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
        break;
    }
  }
  return out + "\"";
}

// Works from nine fixed places and trims: 2.500000000 becomes 2.5 and 440.000000000 becomes 440.0.
// A float shows its own rounding, 0.1f coming out as 0.100000001.
std::string turtleNumber(double value) {
  // A Turtle decimal has no form for NaN or infinity; both are written as 0.0.
  if (!std::isfinite(value)) value = 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", value);
  std::string number = text;
  // Trailing zeros go, one digit after the point stays.
  while (number.size() > 2 && number.back() == '0' &&
         number[number.size() - 2] != '.') {
    number.pop_back();
  }
  return number;
}

namespace {

// Heads the files made by pluginTurtle. A prefix used there or in portTurtle but not declared here
// would make the description unreadable to a Turtle parser.
constexpr const char* kPrefixes =
    "@prefix atom:   <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix midi:   <http://lv2plug.in/ns/ext/midi#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:   <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix time:   <http://lv2plug.in/ns/ext/time#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:   <http://lv2plug.in/ns/ext/urid#> .\n\n";

// Builds one port as a blank node in brackets. From the name on, every further statement carries
// its ';' in front, so an optional one can be left out without leaving a stray separator before
// the closing bracket.
std::string portTurtle(const Port& port) {
  std::ostringstream out;
  out << "[\n\t\ta ";
  switch (port.type) {
    case PortType::Audio:
      out << "lv2:AudioPort";
      break;
    case PortType::Cv:
      out << "lv2:CVPort";
      break;
    case PortType::Control:
      out << "lv2:ControlPort";
      break;
    case PortType::Atom:
      out << "atom:AtomPort";
      break;
  }
  out << " , " << (port.input ? "lv2:InputPort" : "lv2:OutputPort") << " ;\n";
  out << "\t\tlv2:index " << port.index << " ;\n";
  out << "\t\tlv2:symbol " << turtleString(port.symbol) << " ;\n";
  out << "\t\tlv2:name " << turtleString(port.name);
  if (port.type == PortType::Atom) {
    out << " ;\n\t\tatom:bufferType atom:Sequence ;\n\t\tatom:supports "
           "midi:MidiEvent";
    if (port.input && port.role != Role::PatchMidi) {
      // Clocked modules follow the host's transport through this port.
      out << " , time:Position";
    }
    if (port.input) out << " ;\n\t\tlv2:designation lv2:control";
  }
  if (port.role == Role::Latency) {
    out << " ;\n\t\tlv2:designation lv2:latency";
  }
  // Gathered first because they are the objects of a single lv2:portProperty statement, joined by
  // commas; an empty list writes no statement.
  std::vector<std::string> properties;
  if (port.integer) properties.emplace_back("lv2:integer");
  if (port.enumeration) properties.emplace_back("lv2:enumeration");
  if (port.toggled) properties.emplace_back("lv2:toggled");
  if (port.logarithmic) properties.emplace_back("pprops:logarithmic");
  if (port.optional) properties.emplace_back("lv2:connectionOptional");
  if (port.role == Role::Latency) {
    properties.emplace_back("lv2:reportsLatency");
  }
  if (!properties.empty()) {
    out << " ;\n\t\tlv2:portProperty ";
    for (size_t k = 0; k < properties.size(); ++k) {
      out << (k > 0 ? " , " : "") << properties[k];
    }
  }
  if (port.defaultValue) {
    out << " ;\n\t\tlv2:default " << turtleNumber(*port.defaultValue);
  }
  if (port.minimum) {
    out << " ;\n\t\tlv2:minimum " << turtleNumber(*port.minimum);
  }
  if (port.maximum) {
    out << " ;\n\t\tlv2:maximum " << turtleNumber(*port.maximum);
  }
  // The unit is joined to the prefix as it stands: "hz" gives units:hz.
  if (!port.unit.empty()) out << " ;\n\t\tunits:unit units:" << port.unit;
  for (size_t k = 0; k < port.scalePoints.size(); ++k) {
    out << (k == 0 ? " ;\n\t\tlv2:scalePoint " : " , ")
        << "[\n\t\t\trdfs:label " << turtleString(port.scalePoints[k].label)
        << " ;\n\t\t\trdf:value " << turtleNumber(port.scalePoints[k].value)
        << "\n\t\t]";
  }
  out << "\n\t]";
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a write that fails only then, as on a full
  // disk, is still reported. A file that could not be opened ends in the same error.
  out.close();
  if (!out) throw MapError(path + ": cannot write the description");
}

}  // namespace

std::string pluginTurtle(const PluginMap& map) {
  std::ostringstream out;
  out << kPrefixes;
  out << "<" << map.uri << ">\n\ta lv2:Plugin";
  // The base class is already written above, so only a more specific one is added.
  if (map.pluginClass != "Plugin") out << " , lv2:" << map.pluginClass;
  out << " ;\n\tdoap:name " << turtleString(map.name) << " ;\n";
  if (!map.about.empty()) {
    out << "\trdfs:comment " << turtleString(map.about) << " ;\n";
  }
  // Required, so a host without URID mapping must not load the plug-in; hardRTCapable below is
  // optional and merely informs the host.
  if (map.needsUridMap()) out << "\tlv2:requiredFeature urid:map ;\n";
  if (map.hardRealTime) out << "\tlv2:optionalFeature lv2:hardRTCapable ;\n";
  out << "\tlv2:port ";
  for (size_t k = 0; k < map.ports.size(); ++k) {
    out << (k > 0 ? " , " : "") << portTurtle(map.ports[k]);
  }
  out << " .\n";
  return out.str();
}

// Holds just what a host needs to discover the plug-ins and presets; rdfs:seeAlso sends it to the
// other files for the rest. All plug-ins of the bundle name the same binary, so the host tells
// them apart by URI.
std::string manifestTurtle(const std::vector<PluginMap>& maps,
                           const std::vector<BundleEntry>& entries) {
  std::ostringstream out;
  out << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (size_t k = 0; k < maps.size(); ++k) {
    out << "\n<" << maps[k].uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <"
        << kWrapperFile << "> ;\n\trdfs:seeAlso <" << entries[k].ttl << "> .\n";
  }
  for (const PluginMap& map : maps) {
    for (const Preset& preset : map.presets) {
      out << "\n<" << preset.uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <"
          << map.uri << "> ;\n\trdfs:seeAlso <presets.ttl> .\n";
    }
  }
  return out.str();
}

// Values are tied to ports by symbol, not by index, so a symbol changed in the map must change in
// its presets too.
std::string presetsTurtle(const std::vector<PluginMap>& maps) {
  std::ostringstream out;
  out << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const PluginMap& map : maps) {
    for (const Preset& preset : map.presets) {
      out << "\n<" << preset.uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <"
          << map.uri << "> ;\n\trdfs:label " << turtleString(preset.label);
      for (size_t k = 0; k < preset.values.size(); ++k) {
        out << (k == 0 ? " ;\n\tlv2:port " : " , ") << "[\n\t\tlv2:symbol "
            << turtleString(preset.values[k].first) << " ;\n\t\tpset:value "
            << turtleNumber(preset.values[k].second) << "\n\t]";
      }
      out << " .\n";
    }
  }
  return out.str();
}

void writeDescriptions(const std::string& bundleDir,
                       const std::vector<PluginMap>& maps,
                       const std::vector<BundleEntry>& entries) {
  for (size_t k = 0; k < maps.size(); ++k) {
    writeFile(bundleDir + "/" + entries[k].ttl, pluginTurtle(maps[k]));
  }
  // Written even when no map has a preset; the file then holds the prefixes alone.
  writeFile(bundleDir + "/presets.ttl", presetsTurtle(maps));
  // Comes last: a failure in any file above throws before the manifest is replaced, so a new
  // manifest never points to a description that failed to be written.
  writeFile(bundleDir + "/manifest.ttl", manifestTurtle(maps, entries));
}

}  // namespace ketra_lv2
