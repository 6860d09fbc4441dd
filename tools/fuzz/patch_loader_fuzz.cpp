// The patch loader on byte strings taken as patch text: checked, parsed,
// read into modules, settings and cables, and started; nothing is rendered.
// Plug-in files named by the patch are looked for on the search path (the
// build's plugins/ folder), files beside the patch in a folder that does
// not exist.
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/patch.h"
#include "engine/search_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const engine::PatchOptions options = [] {
    engine::PatchOptions made;
    made.pluginFolders = engine::defaultPluginFolders();
    return made;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    engine::Patch patch =
        engine::loadPatchText(text, "/nonexistent/fuzz/patch.toml", options);
  } catch (const engine::PatchError&) {
    // The answer to most inputs: a message naming the place.
  } catch (const std::exception&) {
    // Anything else the loader throws is also a defined result.
  }
  return 0;
}
