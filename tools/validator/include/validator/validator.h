// patchbay validate: a conformance and robustness checker for plug-in files
// of either edition (".sem" on the module frame, ".sep" on the event-queue
// frame). Every check prints PASS, WARN, FAIL or SKIP with a one-line reason
// and a line for each further finding; each check that calls into the
// plug-in runs in a child process of its own, so a crash or a hang is
// reported as a FAIL of that check.
#ifndef VALIDATOR_VALIDATOR_H
#define VALIDATOR_VALIDATOR_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace validator {

// Time each check may take before it counts as hung. A plug-in that hangs
// in every call is reported in under four minutes.
constexpr double kDefaultCheckSeconds = 10.0;
// The longest time a check may be given (--timeout).
constexpr double kLongestCheckSeconds = 3600.0;

struct Options {
  bool json = false;  // one JSON document instead of text lines
  uint32_t seed = 1;  // seeds block sizes, offsets, rates, inputs and rand()
  // Checks to run, by name ("process.span") or area ("process"); empty runs
  // every check. The loading steps run whatever is chosen.
  std::vector<std::string> only;
  std::vector<std::string> exclude;            // checks or areas not to run
  double checkSeconds = kDefaultCheckSeconds;  // per check, then a hang
  // What usage errors begin with: the program's name, as its other errors.
  std::string errorPrefix = "validate: ";
};

// Validates every file and writes the report to `out`. Returns the exit
// status: 0 when no check failed, 1 when any check failed or a file could
// not be loaded, 2 when no file was given or `only` or `exclude` names no
// check or area (the message then goes to `out`).
int validateFiles(const std::vector<std::string>& files, const Options& options,
                  std::ostream& out);

// Every check in the order they run: its name, where it runs and what it
// looks for; one JSON document when `json` is set.
void listChecks(bool json, std::ostream& out);

}  // namespace validator

#endif  // VALIDATOR_VALIDATOR_H
