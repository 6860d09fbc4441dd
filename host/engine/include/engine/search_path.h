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

}  // namespace engine

#endif  // ENGINE_SEARCH_PATH_H
