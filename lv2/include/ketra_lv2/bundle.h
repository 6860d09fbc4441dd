// A bundle of the wrapper: its index (plugins.toml) names each plug-in's
// URI and the file in the bundle that it runs, a plug-in file of the module
// format with an optional overlay, or a patch. The TTL generator and the
// wrapper both read the index, so that a bundle copied anywhere, or written
// by `patchbay lv2`, describes and runs the same plug-ins.
//
//   [[plugin]]
//   uri = "urn:ketra:calder"
//   file = "Ketra Calder.sem"
//   overlay = "calder.toml"
//
//   [[plugin]]
//   uri = "urn:ketra:patch:demo"
//   patch = "demo.toml"
#ifndef KETRA_LV2_BUNDLE_H
#define KETRA_LV2_BUNDLE_H

#include <string>
#include <vector>

#include "ketra_lv2/port_map.h"

namespace ketra_lv2 {

// The index's name in a bundle, and the wrapper binary's.
inline constexpr const char* kIndexFile = "plugins.toml";
inline constexpr const char* kWrapperFile = "ketra_lv2.so";

struct BundleEntry {
  std::string uri;
  std::string file;     // a plug-in file of the module format, or empty
  std::string overlay;  // its overlay, or empty
  std::string patch;    // a patch, or empty
  std::string ttl;      // the name of its description: "calder.ttl"
};

// Reads DIR/plugins.toml. Every file it names is a plain name of a file in
// the bundle (no folder, no "..", so that an index never reaches outside
// its bundle); throws MapError naming the index, the line and the fault.
std::vector<BundleEntry> readBundleIndex(const std::string& bundleDir);
std::vector<BundleEntry> parseBundleIndex(const std::string& text,
                                          const std::string& path);

// The map of a module entry: the plug-in file loaded through the host
// library, its module text and pins, its overlay applied.
PluginMap mapModuleEntry(const std::string& bundleDir,
                         const BundleEntry& entry);

// The descriptions: one plug-in's, the manifest of them all (their
// presets listed too), and the presets of them all.
std::string pluginTurtle(const PluginMap& map);
std::string manifestTurtle(const std::vector<PluginMap>& maps,
                           const std::vector<BundleEntry>& entries);
std::string presetsTurtle(const std::vector<PluginMap>& maps);

// Writes manifest.ttl, one .ttl per plug-in and presets.ttl into the
// bundle; throws MapError when a file cannot be written.
void writeDescriptions(const std::string& bundleDir,
                       const std::vector<PluginMap>& maps,
                       const std::vector<BundleEntry>& entries);

// A text as a Turtle string literal, quotes included.
std::string turtleString(const std::string& text);
// A number as a Turtle decimal (always with a point, never an exponent).
std::string turtleNumber(double value);

}  // namespace ketra_lv2

#endif  // KETRA_LV2_BUNDLE_H
