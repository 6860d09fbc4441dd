/*
 * The export command is declared and run here. The options fill a request during parsing, and the
 * export then checks the patch and the wrapper binary on disk before it hands all four paths and
 * names to the ketra_lv2 library. Failures become a message and an exit status, not an exception.
 */
#include "lv2_export.h"

#include <cstdlib>
#include <filesystem>

#include "engine/patch.h"
#include "ketra_lv2/patch_export.h"

namespace patchbay {

namespace {

// The wrapper binary that the bundle gets: KETRA_LV2_WRAPPER when set, or
// the one of the build's own bundle.
std::string wrapperPath() {
  // An empty variable counts as unset, so the build's own path is used then.
  if (const char* given = std::getenv("KETRA_LV2_WRAPPER")) {
    if (*given != '\0') return given;
  }
  return KETRA_PATCHBAY_LV2_WRAPPER;
}

}  // namespace

CLI::App* addLv2Command(CLI::App& app, Lv2Request& request) {
  CLI::App* lv2 = app.add_subcommand(
      "lv2",
      "Export a patch as an LV2 plug-in bundle: the wrapper, the patch and "
      "every file it reads");
  lv2->add_option("PATCH", request.patch, "the patch file (TOML)")->required();
  lv2->add_option("--uri", request.uri,
                  "the plug-in's URI, such as urn:me:bass")
      ->required();
  lv2->add_option("-o,--output", request.bundle,
                  "the bundle folder to write, such as ~/.lv2/bass.lv2")
      ->required();
  return lv2;
}

int exportLv2(const Lv2Request& request, std::ostream& out, std::ostream& err) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined reads as no
  // regular file and takes the same branch.
  if (!std::filesystem::is_regular_file(request.patch, error)) {
    err << "patchbay: error: no patch file " << request.patch << "\n";
    return 2;
  }
  const std::string wrapper = wrapperPath();
  if (!std::filesystem::is_regular_file(wrapper, error)) {
    err << "patchbay: error: no LV2 wrapper binary at " << wrapper
        << " (build the ketra_lv2 target, or set KETRA_LV2_WRAPPER)\n";
    return 1;
  }
  try {
    // The fields are filled by position, so their order must follow the library's struct: swapped
    // strings would still compile.
    const ketra_lv2::ExportedBundle bundle = ketra_lv2::exportPatch(
        {request.patch, request.uri, request.bundle, wrapper});
    size_t inputs = 0;
    size_t outputs = 0;
    for (const ketra_lv2::Port& port : bundle.map.ports) {
      // The latency port is left out of the summary: two inputs, two outputs and a latency port
      // are reported as 2 inputs and 2 outputs.
      if (port.role == ketra_lv2::Role::Latency) continue;
      (port.input ? inputs : outputs) += 1;
    }
    out << "wrote " << request.bundle << ": " << request.uri << " (\""
        << bundle.map.name << "\"), " << inputs << " input"
        << (inputs == 1 ? "" : "s") << " and " << outputs << " output"
        << (outputs == 1 ? "" : "s") << ", " << bundle.files.size()
        << " files\n";
    return 0;
  } catch (const std::exception& failure) {
    err << "patchbay: error: " << failure.what() << "\n";
    return 1;
  }
}

}  // namespace patchbay
