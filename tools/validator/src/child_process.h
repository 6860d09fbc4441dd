// Runs one check in a child process of its own, so that a crash or a hang
// in the plug-in becomes the check's FAIL and not the end of the run.
#ifndef VALIDATOR_CHILD_PROCESS_H
#define VALIDATOR_CHILD_PROCESS_H

#include <functional>
#include <string>

#include "outcome.h"

namespace validator {

// Runs `body` in a forked child with `seconds` to finish. A child killed
// by a signal gives a FAIL naming the signal; one that does not finish in
// time, a FAIL saying so. The deadline is kept by the parent, which kills
// the child's whole process group (see host::runInChildProcess), so no
// plug-in can outlast it, whatever it does with its signals or children.
Outcome runInChild(const std::function<Outcome()>& body, double seconds);

// "10 s", "0.5 s".
std::string secondsText(double seconds);

}  // namespace validator

#endif  // VALIDATOR_CHILD_PROCESS_H
