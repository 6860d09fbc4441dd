// Lines typed to a live session, "set MODULE.PIN VALUE", read against a
// patch of every kind of input (audio, list, wired, MIDI) and the changes
// they make applied between blocks: each line is a change or a PatchError,
// and no change read can make the engine misbehave. The patch's plug-ins
// come from the search path (the build's plugins/ folder); without them
// the patch is of built-ins only.
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "engine/patch.h"
#include "engine/search_path.h"

namespace {

engine::Patch* livePatch() {
  static std::unique_ptr<engine::Patch> patch = [] {
    engine::PatchOptions options;
    options.pluginFolders = engine::defaultPluginFolders();
    const std::string builtins =
        "block_size = 16\n"
        "[modules.keys]\nbuiltin = \"midi-in\"\n"
        "[modules.pitch]\nbuiltin = \"midi-to-pitch\"\n"
        "[modules.mix]\nbuiltin = \"mixer\"\n"
        "[cables]\n\"keys.MIDI Out\" = \"pitch.MIDI In\"\n"
        "\"pitch.Pitch\" = \"mix.Input 1\"\n"
        "[output]\nwav = \"mix.Output\"\n";
    const std::string withPlugins =
        builtins +
        "[modules.osc]\nplugin = \"Ketra Calder.sem\"\n"
        "[modules.filter]\nplugin = \"Ketra Rennet.sem\"\n"
        "[midi_map]\n\"cc 1\" = \"filter.Type\"\n";
    try {
      return std::make_unique<engine::Patch>(engine::loadPatchText(
          withPlugins, "/nonexistent/fuzz/live.toml", options));
    } catch (const std::exception&) {
      return std::make_unique<engine::Patch>(engine::loadPatchText(
          builtins, "/nonexistent/fuzz/live.toml", options));
    }
  }();
  return patch.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::Patch& patch = *livePatch();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  int line = 1;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    try {
      const engine::SettingChange change = engine::parseSetLine(
          *patch.engine, text.substr(start, end - start), "<fuzz>", line);
      patch.engine->applyChange(change);
    } catch (const engine::PatchError&) {
      // A line that asks for nothing the patch has, or in the wrong form.
    }
    start = end + 1;
    ++line;
  }
  patch.engine->renderBlock();
  return 0;
}
