// The validator's checks, in the order they run and are reported.
#ifndef VALIDATOR_CHECKS_H
#define VALIDATOR_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "harness.h"

namespace validator {

struct Check {
  const char* name;
  // Runs against a loaded plug-in; called inside a child process unless
  // `inParent` is set (checks that read only the file).
  Outcome (*run)(const PluginEntries& entries, uint32_t seed);
  bool inParent;
};

const std::vector<Check>& allChecks();

}  // namespace validator

#endif  // VALIDATOR_CHECKS_H
