// The wrapper's one export, lv2_descriptor, and the C entries of every
// plug-in it describes.
//
// The plug-ins are those of the index (plugins.toml) of the bundle the
// wrapper binary lies in: lv2_descriptor is called without the bundle's
// path, so the wrapper finds its own file through the dynamic loader and
// reads the index beside it, once. instantiate reads the index of the
// bundle_path the host gives, loads the plug-in file or patch from there and
// builds the same port map as the TTL generator, so a bundle works wherever
// it is copied.
#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ketra_lv2/bundle.h"
#include "runner.h"

namespace ketra_lv2 {

namespace {

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate,
                       const char* bundlePath,
                       const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
    if (std::strcmp(features[k]->URI, LV2_URID__map) == 0) {
      map = static_cast<LV2_URID_Map*>(features[k]->data);
    }
  }
  if (descriptor == nullptr || bundlePath == nullptr || !(sampleRate > 0.0)) {
    return nullptr;
  }
  try {
    return makeRunner(withoutTrailingSlash(bundlePath), descriptor->URI,
                      sampleRate, map)
        .release();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ketra_lv2: %s: %s\n", descriptor->URI, error.what());
  } catch (...) {
    std::fprintf(stderr, "ketra_lv2: %s: instantiation failed\n",
                 descriptor->URI);
  }
  return nullptr;
}

void connectPort(LV2_Handle instance, uint32_t port, void* data) {
  static_cast<Runner*>(instance)->connect(port, data);
}

void activate(LV2_Handle instance) {
  static_cast<Runner*>(instance)->activate();
}

void run(LV2_Handle instance, uint32_t samples) {
  static_cast<Runner*>(instance)->run(samples);
}

void deactivate(LV2_Handle instance) {
  static_cast<Runner*>(instance)->deactivate();
}

void cleanup(LV2_Handle instance) { delete static_cast<Runner*>(instance); }

const void* extensionData(const char*) { return nullptr; }

// The plug-ins of the bundle this binary lies in, read at the first call
// and kept until the binary is unloaded.
struct Known {
  std::vector<std::string> uris;
  std::vector<LV2_Descriptor> descriptors;
};

const Known& known() {
  static const Known list = [] {
    Known found;
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (dladdr(reinterpret_cast<void*>(&instantiate), &info) == 0 ||
        info.dli_fname == nullptr) {
      return found;
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash);
    try {
      for (const BundleEntry& entry : readBundleIndex(dir)) {
        found.uris.push_back(entry.uri);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "ketra_lv2: %s\n", error.what());
      found.uris.clear();
    }
    for (const std::string& uri : found.uris) {
      LV2_Descriptor descriptor;
      descriptor.URI = uri.c_str();
      descriptor.instantiate = instantiate;
      descriptor.connect_port = connectPort;
      descriptor.activate = activate;
      descriptor.run = run;
      descriptor.deactivate = deactivate;
      descriptor.cleanup = cleanup;
      descriptor.extension_data = extensionData;
      found.descriptors.push_back(descriptor);
    }
    return found;
  }();
  return list;
}

}  // namespace

}  // namespace ketra_lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(
    uint32_t index) {
  const ketra_lv2::Known& list = ketra_lv2::known();
  return index < list.descriptors.size() ? &list.descriptors[index] : nullptr;
}
