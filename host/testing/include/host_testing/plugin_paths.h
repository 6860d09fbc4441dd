// Where the build puts the plug-in files the tests load.
#ifndef HOST_TESTING_PLUGIN_PATHS_H
#define HOST_TESTING_PLUGIN_PATHS_H

#include <string>

namespace host_testing {

// The four product plug-in files, by file name.
inline constexpr const char* kOscillatorFile = "Ketra Calder.sem";
inline constexpr const char* kBiquadFile = "Ketra Rennet.sem";
inline constexpr const char* kArpeggiatorFile = "Ketra Marrow Arpeggiator.sem";
inline constexpr const char* kCrusherFile = "Dorn-Granor.sep";

// The build's plug-in folder (build/<preset>/plugins), and a file in it.
std::string pluginDir();
std::string pluginPath(const std::string& file);

}  // namespace host_testing

#endif  // HOST_TESTING_PLUGIN_PATHS_H
