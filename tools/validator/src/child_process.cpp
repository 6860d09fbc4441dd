#include "child_process.h"

#include <cstdio>

#include "host/child_process.h"

namespace validator {

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

Outcome runInChild(const std::function<Outcome()>& body, double seconds) {
  const host::ChildEnd end =
      host::runInChildProcess([&] { return encodeOutcome(body()); }, seconds);
  if (!end.started) {
    return {Verdict::Fail, end.message};
  }
  if (end.timedOut) {
    return {Verdict::Fail,
            "did not finish within " + secondsText(seconds) + " (hang)"};
  }
  if (end.signal != 0) {
    return {Verdict::Fail, "crashed with " + host::signalName(end.signal)};
  }
  if (!end.reported) {
    return {Verdict::Fail,
            "child process ended with exit status " +
                std::to_string(end.exitStatus) +
                " before reporting (a sanitizer's report, or exit() in the "
                "plug-in)"};
  }
  if (std::optional<Outcome> outcome = decodeOutcome(end.message)) {
    return *outcome;
  }
  return {Verdict::Fail, "the child process sent a report that cannot be read"};
}

}  // namespace validator

#if defined(__SANITIZE_ADDRESS__)
// In sanitizer builds a plug-in's crash must still end the child with its
// signal, so that it is reported as the crash it is, instead of the
// sanitizer's own report ending the child with an exit status.
extern "C" __attribute__((visibility("default"), used)) const char*
__asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "handle_abort=0";
}
#endif
