// A patch as an LV2 plug-in: its audio outputs (the patch's [output]), the
// inputs of its audio-in and midi-in built-ins, and a latency output when
// rendering it in whole blocks of the patch delays what comes in.
#ifndef KETRA_LV2_PATCH_MAP_H
#define KETRA_LV2_PATCH_MAP_H

#include <string>

#include "ketra_lv2/bundle.h"
#include "ketra_lv2/port_map.h"

namespace ketra_lv2 {

// The map of a patch entry of a bundle (the patch loaded from the bundle,
// its plug-in files searched there); throws MapError or engine::PatchError.
PluginMap mapPatchEntry(const std::string& bundleDir, const BundleEntry& entry);

}  // namespace ketra_lv2

#endif  // KETRA_LV2_PATCH_MAP_H
