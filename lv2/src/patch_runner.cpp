// A patch behind an LV2 instance.
#include "ketra_lv2/bundle.h"
#include "runner.h"

namespace ketra_lv2 {

std::unique_ptr<Runner> makePatchRunner(const std::string&,
                                        const BundleEntry& entry, double,
                                        LV2_URID_Map*) {
  throw MapError(entry.uri + ": patches are not run yet");
}

}  // namespace ketra_lv2

#include "ketra_lv2/patch_map.h"

namespace ketra_lv2 {
PluginMap mapPatchEntry(const std::string&, const BundleEntry& entry) {
  throw MapError(entry.uri + ": patches are not mapped yet");
}
}  // namespace ketra_lv2
