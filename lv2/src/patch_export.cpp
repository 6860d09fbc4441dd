/*
 * Turns a patch into a self-contained LV2 bundle: the patch, the files it reads, the wrapper
 * library and the descriptions a host looks for. The patch is both loaded by the engine, which
 * tells which files it reads and where it names them, and parsed as a TOML tree, in which those
 * names are replaced by names inside the bundle. Checks and renaming come first and the folder is
 * touched only after they succeed. At the end the written bundle is read back, and the port
 * descriptions are made from that copy. Failures found here are thrown as MapError.
 */
#include "ketra_lv2/patch_export.h"

#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/patch.h"
#include "engine/search_path.h"
#include "ketra_lv2/bundle.h"
#include "ketra_lv2/patch_map.h"

namespace fs = std::filesystem;

namespace ketra_lv2 {

namespace {

// Read as binary so that the text reaches the parser byte for byte; the places reported by the
// loader are matched against the lines and columns it finds.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MapError(path + ": cannot read the patch");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Closes before testing the stream, because buffered data may only reach the disk then and a full
// disk would otherwise go unnoticed.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw MapError(path.string() + ": cannot write it");
}

// The text node that begins at a place of the patch (where the loader says
// it read a file's name), or null.
toml::value<std::string>* textAt(toml::node& node,
                                 const engine::SourcePlace& place) {
  // Searches depth first and compares only where a string begins, not what it says, so two equal
  // file names in different places are told apart.
  if (auto* text = node.as_string()) {
    const toml::source_position begin = text->source().begin;
    const bool here = static_cast<int>(begin.line) == place.line &&
                      static_cast<int>(begin.column) == place.column;
    return here ? text : nullptr;
  }
  if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) {
      if (auto* found = textAt(value, place)) return found;
    }
  }
  if (auto* array = node.as_array()) {
    for (toml::node& value : *array) {
      if (auto* found = textAt(value, place)) return found;
    }
  }
  return nullptr;
}

// Makes the bundle's folder, or takes one that is empty or holds a bundle
// written before.
void prepareFolder(const fs::path& bundle) {
  // The index file is the mark of an earlier bundle: a folder with other content and no index is
  // refused, so that an export does not overwrite files in an unrelated folder.
  std::error_code error;
  if (!fs::exists(bundle, error)) {
    fs::create_directories(bundle, error);
    if (error) {
      throw MapError(bundle.string() +
                     ": cannot make the folder: " + error.message());
    }
    return;
  }
  if (!fs::is_directory(bundle, error)) {
    throw MapError(bundle.string() + " exists and is not a folder");
  }
  const bool empty = fs::is_empty(bundle, error);
  if (!empty && !fs::exists(bundle / kIndexFile, error)) {
    throw MapError(bundle.string() +
                   " holds files and no bundle index (plugins.toml); give "
                   "a new or empty folder, or one written by patchbay lv2");
  }
}

}  // namespace

ExportedBundle exportPatch(const PatchExport& request) {
  // The URI must be one the index takes; checked before anything is
  // written.
  toml::table index;
  toml::array plugins;
  toml::table entry;
  const std::string patchName = fs::path(request.patch).filename().string();
  entry.insert("uri", request.uri);
  entry.insert("patch", patchName);
  plugins.push_back(entry);
  index.insert("plugin", plugins);
  std::ostringstream indexText;
  indexText << "# Written by patchbay lv2: the patch " << patchName
            << " as the LV2 plug-in " << request.uri << ".\n"
            << index << "\n";
  // The index goes through the same parser that reads bundles, so a URI it rejects fails here. The
  // parsed entry also gives the name of the description file, reserved below.
  const std::vector<BundleEntry> planned =
      parseBundleIndex(indexText.str(), "--uri " + request.uri);

  // Loaded as patchbay render loads it: its plug-in files beside it, then
  // on the search path.
  engine::PatchOptions options;
  options.pluginFolders = engine::defaultPluginFolders();
  const engine::Patch patch = engine::loadPatch(request.patch, options);
  const std::string text = readText(request.patch);
  // This tree is the one edited and written out; the loaded patch serves only to list the inputs.
  toml::table root = toml::parse(text, request.patch);

  // Every file the patch reads goes into the bundle under its own name (a
  // number added where two share one), and the patch names it so.
  std::set<std::string> taken = {kIndexFile,     kWrapperFile,
                                 "manifest.ttl", "presets.ttl",
                                 patchName,      planned.front().ttl};
  std::map<std::string, std::string> names;  // canonical path -> bundle name
  std::vector<std::pair<std::string, std::string>> copies;  // from, name
  for (const engine::PatchInput& input : patch.inputs) {
    std::error_code error;
    // Files are told apart by canonical path, so one reached by two spellings, such as a.bin and
    // ./a.bin, is copied once under a single name.
    const std::string canonical =
        fs::weakly_canonical(input.path, error).string();
    auto known = names.find(canonical);
    std::string name;
    if (known != names.end()) {
      name = known->second;
    } else {
      const fs::path file = fs::path(input.path).filename();
      name = file.string();
      // Numbers start at 2 and go before the extension: a second, different lead.bin becomes
      // lead-2.bin and a third lead-3.bin. The bundle's own file names are in taken from the
      // start, so an input cannot replace one of them.
      for (int k = 2; taken.count(name) != 0; ++k) {
        name = file.stem().string() + "-" + std::to_string(k) +
               file.extension().string();
      }
      taken.insert(name);
      names.emplace(canonical, name);
      copies.emplace_back(input.path, name);
    }
    // Done for repeated inputs as well: each place that names the file has to be changed, even if
    // the file itself is copied once.
    toml::value<std::string>* written = textAt(root, input.place);
    if (written == nullptr) {
      throw MapError(request.patch + ":" + std::to_string(input.place.line) +
                     ": cannot find where the patch names " + input.path);
    }
    *written = name;
  }

  const fs::path bundle(request.bundle);
  prepareFolder(bundle);
  ExportedBundle exported;
  auto copy = [&](const std::string& from, const std::string& name) {
    std::error_code error;
    // Overwriting is needed when exporting again into a folder that holds an earlier bundle.
    fs::copy_file(from, bundle / name, fs::copy_options::overwrite_existing,
                  error);
    if (error) {
      throw MapError("cannot copy " + from + " into " + bundle.string() + ": " +
                     error.message());
    }
    exported.files.push_back(name);
  };
  copy(request.wrapper, kWrapperFile);
  for (const auto& [from, name] : copies) copy(from, name);
  std::ostringstream patchText;
  patchText << "# " << request.patch
            << " as patchbay lv2 exported it, naming the files of this "
               "bundle.\n"
            << root << "\n";
  // Prints the edited tree under the patch's own file name, the one the index entry gives.
  writeText(bundle / patchName, patchText.str());
  writeText(bundle / kIndexFile, indexText.str());
  exported.files.push_back(patchName);
  exported.files.push_back(kIndexFile);

  const std::vector<BundleEntry> entries = readBundleIndex(bundle.string());
  // Loads the patch again from the bundle with the bundle as its only plug-in folder, so a file
  // that cannot be found there shows up now and not in the host. The index written above has a
  // single plug-in, hence front().
  exported.map = mapPatchEntry(bundle.string(), entries.front());
  writeDescriptions(bundle.string(), {exported.map}, entries);
  for (const BundleEntry& written : entries)
    exported.files.push_back(written.ttl);
  exported.files.emplace_back("manifest.ttl");
  exported.files.emplace_back("presets.ttl");
  return exported;
}

}  // namespace ketra_lv2
