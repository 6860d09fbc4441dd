// Where plug-in files are looked for.
#ifndef ENGINE_SEARCH_PATH_H
#define ENGINE_SEARCH_PATH_H

#include <string>
#include <vector>

namespace engine {

// Folders of the plug-in search path: each entry of KETRA_PLUGIN_PATH
// (separated by ':'), then the plug-in folder of this build.
std::vector<std::string> defaultPluginFolders();

// Finds a plug-in file by name (or relative path) in the folders, in order;
// an absolute path is taken as it is. Empty when it is nowhere.
std::string findPluginFile(const std::string& name,
                           const std::vector<std::string>& folders);

// The plug-in files (".sem", ".sep") directly in a folder, sorted by name.
std::vector<std::string> pluginFilesIn(const std::string& folder);

// A plug-in file found by one of the names a person knows it by.
struct PluginMatch {
  std::string path;  // empty when none matched
  // Otherwise: the plug-in files of the folders, closest to the name first,
  // each as "File Name.sem (Module Name)", for the message.
  std::vector<std::string> closest;
};

// Finds a plug-in file by its file name (or relative or absolute path, as
// findPluginFile), else by its file name without the extension ("Ketra
// Rennet"), else by the name of its module ("Ketra Biquad 1"), in the
// folders in order. Module names are read only when neither file name
// matched, each file loaded in a child first; a file that cannot be loaded
// matches by its file names alone.
PluginMatch findPluginByName(const std::string& name,
                             const std::vector<std::string>& folders);

}  // namespace engine

#endif  // ENGINE_SEARCH_PATH_H
