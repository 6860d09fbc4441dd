// patchbay info and patchbay list: what a host learns from plug-in files.
#ifndef PATCHBAY_DESCRIBE_H
#define PATCHBAY_DESCRIBE_H

#include <ostream>
#include <string>
#include <vector>

namespace patchbay {

// Describes each plug-in file: edition, names, about text, frame version
// and the table of pins (or one JSON document). A name that is no file is
// a built-in's kind ("lfo") or a plug-in file on the search path by its
// file name, its stem ("Ketra Rennet") or its module's name ("Ketra Biquad
// 1"). Returns the exit status: 1 when one could not be described.
int describeFiles(const std::vector<std::string>& names, bool json,
                  std::ostream& out, std::ostream& errors);

// One line per plug-in file in the folders (the search path when empty),
// or one JSON document.
int listPlugins(const std::vector<std::string>& folders, bool json,
                std::ostream& out, std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_DESCRIBE_H
