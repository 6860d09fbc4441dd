#include "engine/search_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace engine {

std::vector<std::string> defaultPluginFolders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("KETRA_PLUGIN_PATH")) {
    std::stringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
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
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string extension = entry->path().extension().string();
    if ((extension == ".sem" || extension == ".sep") &&
        entry->is_regular_file(error)) {
      files.push_back(entry->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace engine
