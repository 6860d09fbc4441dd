// A check of the validator: a name ("area.what"), a line saying what it
// looks for, the function that runs it, and where it runs. Each area has a
// file in checks/ that lists its checks; registry.cpp puts the areas in the
// order they run and are reported.
//
// To add a check: write its function in its area's file, add a record to
// that file's list, and say in the README's validate section what it does.
#ifndef VALIDATOR_CHECKS_CHECK_H
#define VALIDATOR_CHECKS_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "outcome.h"

namespace validator {

enum class Where {
  Child,   // in a child process of its own: a crash or hang is its FAIL
  Parent,  // in the validator itself: checks that only read the file
};

struct Check {
  const char* name;
  const char* description;
  Outcome (*run)(const PluginEntries& entries, uint32_t seed);
  Where where;
};

// The checks of each area, in the order they run.
std::vector<Check> loadChecks();
std::vector<Check> pinChecks();
std::vector<Check> lifecycleChecks();
std::vector<Check> processChecks();
std::vector<Check> inputChecks();
std::vector<Check> eventChecks();
std::vector<Check> realtimeChecks();
std::vector<Check> costChecks();

// Every check, area by area.
const std::vector<Check>& allChecks();

// The checks that `only` and `exclude` leave, each of them naming checks or
// areas (the part of a name before its dot); an empty `only` keeps every
// check. Names that match no check or area are put in `unknown`.
std::vector<const Check*> selectChecks(const std::vector<std::string>& only,
                                       const std::vector<std::string>& exclude,
                                       std::vector<std::string>& unknown);

}  // namespace validator

#endif  // VALIDATOR_CHECKS_CHECK_H
