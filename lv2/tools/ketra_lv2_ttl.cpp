// ketra-lv2-ttl: writes the LV2 descriptions of a bundle of the wrapper.
//
//   ketra-lv2-ttl BUNDLE_DIR
//       reads BUNDLE_DIR/plugins.toml, loads each plug-in file (or patch) it
//       names through the host library and writes manifest.ttl, one .ttl
//       per plug-in and presets.ttl into the bundle;
//   ketra-lv2-ttl --plugin FILE --uri URI [--overlay OVERLAY]
//       prints the description of one plug-in file of the module format:
//       without an overlay, the plain mapping of its pins.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "ketra_lv2/bundle.h"
#include "ketra_lv2/patch_map.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ketra-lv2-ttl BUNDLE_DIR\n"
               "       ketra-lv2-ttl --plugin FILE --uri URI [--overlay "
               "OVERLAY]\n");
  return 2;
}

int writeBundle(const std::string& dir) {
  const std::vector<ketra_lv2::BundleEntry> entries =
      ketra_lv2::readBundleIndex(dir);
  std::vector<ketra_lv2::PluginMap> maps;
  for (const ketra_lv2::BundleEntry& entry : entries) {
    maps.push_back(entry.patch.empty() ? ketra_lv2::mapModuleEntry(dir, entry)
                                       : ketra_lv2::mapPatchEntry(dir, entry));
  }
  ketra_lv2::writeDescriptions(dir, maps, entries);
  return 0;
}

int printOne(const std::string& file, const std::string& uri,
             const std::string& overlayPath) {
  host::PluginFile plugin(file);
  const host::ModuleText text = host::describeModule(plugin);
  host::InstanceOptions options;
  options.recordRequests = false;
  host::Instance instance(plugin, options);
  std::optional<ketra_lv2::Overlay> overlay;
  if (!overlayPath.empty()) overlay = ketra_lv2::readOverlay(overlayPath);
  const ketra_lv2::PluginMap map = ketra_lv2::mapModule(
      uri, text, instance.pins(), overlay ? &*overlay : nullptr);
  std::cout << ketra_lv2::pluginTurtle(map);
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2 && argv[1][0] != '-') return writeBundle(argv[1]);
    std::string file;
    std::string uri;
    std::string overlay;
    for (int k = 1; k < argc; ++k) {
      const std::string option = argv[k];
      if (k + 1 >= argc) return usage();
      if (option == "--plugin") {
        file = argv[++k];
      } else if (option == "--uri") {
        uri = argv[++k];
      } else if (option == "--overlay") {
        overlay = argv[++k];
      } else {
        return usage();
      }
    }
    if (file.empty() || uri.empty()) return usage();
    return printOne(file, uri, overlay);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ketra-lv2-ttl: error: %s\n", error.what());
    return 1;
  }
}
