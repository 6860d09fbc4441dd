// The runner of a bundle's entry, by its URI.
#include "runner.h"

#include "ketra_lv2/bundle.h"

namespace ketra_lv2 {

// The first index entry with exactly this URI decides: a non-empty patch makes a patch runner, an
// empty one a module runner. Without a match it throws instead of returning null.
std::unique_ptr<Runner> makeRunner(const std::string& bundleDir,
                                   const std::string& uri, double sampleRate,
                                   LV2_URID_Map* map) {
  for (const BundleEntry& entry : readBundleIndex(bundleDir)) {
    if (entry.uri != uri) continue;
    if (!entry.patch.empty()) {
      return makePatchRunner(bundleDir, entry, sampleRate, map);
    }
    return makeModuleRunner(bundleDir, entry, sampleRate, map);
  }
  throw MapError(bundleDir + "/" + kIndexFile + " lists no plug-in " + uri);
}

}  // namespace ketra_lv2
