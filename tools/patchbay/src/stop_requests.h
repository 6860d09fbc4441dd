// Ctrl-C, a closed terminal and a request to stop (SIGINT, SIGHUP, SIGTERM)
// while a render runs. The first such signal asks the render to stop after
// the step it is in (a block, the MIDI file, the plot), so that it removes
// its pending files and fails. A second one, or one that comes when the step
// has run for over a second (a module that never returns, say), ends the
// process at once: the handler removes the pending files itself, with
// nothing but unlink, write and _exit. A signal that was ignored when
// patchbay started (nohup, a background job) stays ignored. Meanwhile a
// file size limit (ulimit -f) makes a write fail, which the render reports,
// instead of ending the process with SIGXFSZ, and so does a pipe whose
// reader has gone, instead of SIGPIPE.
#ifndef PATCHBAY_STOP_REQUESTS_H
#define PATCHBAY_STOP_REQUESTS_H

#include <signal.h>

#include <array>

namespace patchbay {

// Thrown where a step finds that a stop was asked for: the render ends
// there, and its pending files go with it.
struct Stopped {};

// Whether a signal asked the render in progress to stop.
bool stopAsked();

class StopRequests {
 public:
  StopRequests();   // installs the handlers
  ~StopRequests();  // puts back what was there before
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Whether a signal asked the render to stop.
  bool requested() const;
  // The exit status of a render it stopped: 128 + the signal's number, as
  // a shell reports a program the signal ended (130 for Ctrl-C).
  int status() const;
  // A step begins now: a signal that comes over a second later ends the
  // process at once.
  void stepBegins();
  // No step runs (the files are being committed, or the render is over).
  void stepsOver();

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
  static constexpr std::array<int, 2> kFailedWrites = {SIGXFSZ, SIGPIPE};
  std::array<struct sigaction, 2> previousFailedWrite_{};
  std::array<bool, 2> failedWriteIgnored_{};
};

// A pending file the handler removes if it ends the process; `path` stays
// valid until forgotten. Up to 8 at a time; further ones are not watched.
void watchPendingFile(const char* path);
void forgetPendingFile(const char* path);

// While one exists, SIGINT, SIGTERM and SIGHUP wait: a pending file is made
// and watched, or the files are committed, as one step.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace patchbay

#endif  // PATCHBAY_STOP_REQUESTS_H
