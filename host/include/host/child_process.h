// Running a piece of work in a child process with a deadline (POSIX), so
// that a plug-in that crashes or hangs ends the child and not the caller.
// The validator runs each check this way; the host library opens plug-in
// files this way before it loads them in-process (probeLoad).
#ifndef HOST_CHILD_PROCESS_H
#define HOST_CHILD_PROCESS_H

#include <functional>
#include <string>

namespace host {

// How a child process ended.
struct ChildEnd {
  bool started = false;   // false: no pipe or no fork; `message` says why
  bool reported = false;  // the body returned and its text arrived whole
  bool timedOut = false;  // still running at the deadline, and killed
  int signal = 0;         // the signal that ended it, or 0
  int exitStatus = -1;    // its exit status when it exited, or -1
  std::string message;    // the body's text when reported
};

// Runs `body` in a forked child, in a process group of its own, and
// returns what it returned. The parent keeps the deadline: when `seconds`
// have passed the child's whole group is killed and reaped, whatever the
// child does with its signals, and a child that has ended is noticed even
// when something it started still holds the channel open. Anything left
// of the group when the child ends is killed too. In the child, standard
// output goes to standard error, so that nothing it prints mixes with the
// caller's report, and crash signals have their default action, so that
// a crash ends it with its signal.
ChildEnd runInChildProcess(const std::function<std::string()>& body,
                           double seconds);

// "SIGSEGV" and the system's description: "SIGSEGV (Segmentation fault)".
std::string signalName(int number);
// "SIGSEGV" alone.
std::string signalAbbreviation(int number);

}  // namespace host

#endif  // HOST_CHILD_PROCESS_H
