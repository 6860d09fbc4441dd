/*
 * Turns a plug-in's name into the path of a file, with cheap tests before costly ones: a path that
 * exists as given or under a folder, then a file's stem, and last the name the module itself
 * reports, for which files must be loaded. Within a test, folders win in the order given. A file
 * or folder that cannot be read counts as no match, and a name that fits nothing gives an empty
 * path with the closest names.
 */
#include "engine/search_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/names.h"
#include "host/host.h"

namespace fs = std::filesystem;

namespace engine {

std::vector<std::string> defaultPluginFolders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("KETRA_PLUGIN_PATH")) {
    std::stringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      // An empty entry, as between the colons of "/a::/b", would join to a path relative to the
      // working directory, so it is dropped.
      if (!entry.empty()) folders.push_back(entry);
    }
  }
  folders.push_back(KETRA_ENGINE_PLUGIN_DIR);
  return folders;
}

std::string findPluginFile(const std::string& name,
                           const std::vector<std::string>& folders) {
  std::error_code error;
  const fs::path wanted(name);
  // Joining an absolute path to a folder would discard the folder, so the folders play no part
  // here.
  if (wanted.is_absolute()) {
    return fs::is_regular_file(wanted, error) ? name : std::string();
  }
  for (const std::string& folder : folders) {
    const fs::path candidate = fs::path(folder) / wanted;
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  return {};
}

std::vector<std::string> pluginFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // With an error code, neither a missing folder nor a failed read throws; the loop ends with the
  // files found so far.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string extension = entry->path().extension().string();
    if ((extension == ".sem" || extension == ".sep") &&
        entry->is_regular_file(error)) {
      files.push_back(entry->path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the first match the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// The module name a file gives, or empty when it cannot be loaded.
std::string moduleNameOf(const std::string& path) {
  try {
    host::PluginFile::probe(path);
    host::PluginFile file(path);
    return host::describeModule(file).name;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

PluginMatch findPluginByName(const std::string& name,
                             const std::vector<std::string>& folders) {
  PluginMatch match;
  match.path = findPluginFile(name, folders);
  if (!match.path.empty()) return match;
  std::vector<std::string> files;
  for (const std::string& folder : folders) {
    for (std::string& file : pluginFilesIn(folder)) {
      files.push_back(std::move(file));
    }
  }
  // Stems from all the folders are compared before a module is loaded, so a stem in the last
  // folder beats a module name in the first.
  for (const std::string& file : files) {
    if (fs::path(file).stem().string() == name) {
      match.path = file;
      return match;
    }
  }
  // Each file by every name it goes by, for the closest names.
  std::vector<std::string> names;
  std::vector<size_t> fileOf;
  std::vector<std::string> shown;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string module = moduleNameOf(files[i]);
    if (!module.empty() && module == name) {
      match.path = files[i];
      return match;
    }
    const fs::path path(files[i]);
    shown.push_back(path.filename().string() +
                    (module.empty() ? "" : " (" + module + ")"));
    for (const std::string& known :
         {path.filename().string(), path.stem().string(), module}) {
      if (known.empty()) continue;
      names.push_back(known);
      fileOf.push_back(i);
    }
  }
  // The order closestNames gives the names, told by their positions.
  const std::vector<std::string> sorted = closestNames(name, names);
  std::vector<bool> taken(names.size(), false);
  std::vector<bool> listed(files.size(), false);
  for (const std::string& known : sorted) {
    // Files may share a name, so an entry claims the first position not yet taken. A file is
    // listed once, at the best rank of its names.
    for (size_t i = 0; i < names.size(); ++i) {
      if (taken[i] || names[i] != known) continue;
      taken[i] = true;
      if (!listed[fileOf[i]]) {
        listed[fileOf[i]] = true;
        match.closest.push_back(shown[fileOf[i]]);
      }
      break;
    }
  }
  return match;
}

}  // namespace engine
