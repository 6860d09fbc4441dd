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
// time, a FAIL saying so.
Outcome runInChild(const std::function<Outcome()>& body, unsigned seconds);

}  // namespace validator

#endif  // VALIDATOR_CHILD_PROCESS_H
