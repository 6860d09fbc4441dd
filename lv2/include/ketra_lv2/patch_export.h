// A patch exported as an LV2 bundle of its own: the wrapper binary, the
// patch, every plug-in, sound and MIDI file it reads, an index naming the
// patch under its URI, and the descriptions.
//
//   ketra_lv2::exportPatch({"bass.toml", "urn:me:bass", "out/bass.lv2",
//                           wrapperPath});
#ifndef KETRA_LV2_PATCH_EXPORT_H
#define KETRA_LV2_PATCH_EXPORT_H

#include <string>
#include <vector>

#include "ketra_lv2/port_map.h"

namespace ketra_lv2 {

struct PatchExport {
  std::string patch;    // the patch file
  std::string uri;      // the plug-in's URI
  std::string bundle;   // the bundle folder to write ("x.lv2")
  std::string wrapper;  // the wrapper binary to copy in
};

struct ExportedBundle {
  PluginMap map;
  std::vector<std::string> files;  // written into the bundle, by name
};

// Loads the patch (engine::PatchError when it is bad), copies what it reads
// into the bundle under plain names, with the patch rewritten to name them
// so, and writes the index and descriptions. The folder is made when
// missing; an existing folder must be empty or a bundle written before
// (its plugins.toml there), so that no other folder's files are replaced.
// Throws MapError naming what could not be done.
ExportedBundle exportPatch(const PatchExport& request);

}  // namespace ketra_lv2

#endif  // KETRA_LV2_PATCH_EXPORT_H
