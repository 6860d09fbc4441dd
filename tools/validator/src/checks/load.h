// Loading a plug-in file for the checks: the steps that come before every
// other check and decide whether they can run.
#ifndef VALIDATOR_CHECKS_LOAD_H
#define VALIDATOR_CHECKS_LOAD_H

#include <string>
#include <vector>

#include "checks/check.h"

namespace validator {

struct NamedOutcome {
  std::string name;
  Outcome outcome;
};

// load.file and load.entry-points, as records for --list (they have no run
// function: loadPlugin runs them, whatever is selected).
const std::vector<Check>& loadingSteps();

// Loads the file in a child (which must survive it, within `seconds`), then
// in the validator, and resolves the edition's entry points. Adds a step to
// `steps` for each; false when the other checks cannot run.
bool loadPlugin(const std::string& path, double seconds, PluginEntries& entries,
                std::vector<NamedOutcome>& steps);

}  // namespace validator

#endif  // VALIDATOR_CHECKS_LOAD_H
