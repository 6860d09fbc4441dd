// patchbay info and patchbay list: what a host learns from plug-in files.
#ifndef PATCHBAY_DESCRIBE_H
#define PATCHBAY_DESCRIBE_H

#include <ostream>
#include <string>
#include <vector>

namespace patchbay {

// Describes each file: edition, names, about text, frame version and the
// table of pins (or one JSON document). Returns the exit status: 1 when a
// file could not be described.
int describeFiles(const std::vector<std::string>& files, bool json,
                  std::ostream& out, std::ostream& errors);

// One line per plug-in file in the folders (the search path when empty).
int listPlugins(const std::vector<std::string>& folders, std::ostream& out,
                std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_DESCRIBE_H
