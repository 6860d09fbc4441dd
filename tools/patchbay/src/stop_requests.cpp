#include "stop_requests.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace patchbay {

namespace {

// What the handler reads: lock-free atomics only.
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

constexpr int64_t kStepLimit = 1000000000;  // ns a step may run first

volatile std::sig_atomic_t stopWasAsked = 0;  // the signal's number
std::atomic<int64_t> stepBegan{0};  // monotonic ns; 0 when no step runs
std::array<std::atomic<const char*>, 8> pendingFiles{};

// A step begins every block, and the limit is a second: the clock the
// kernel updates at its tick (a few milliseconds) is fine enough, and
// reading it costs a fifth of reading the precise one.
int64_t monotonicNow() {
  timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void say(const char* text, size_t length) {
  [[maybe_unused]] const ssize_t shown = write(STDERR_FILENO, text, length);
}

[[noreturn]] void endAtOnce(int signal) {
  bool removed = false;
  for (auto& entry : pendingFiles) {
    if (const char* path = entry.load()) removed |= unlink(path) == 0;
  }
  // Once the files are committed there is nothing left to remove.
  static const char kStopped[] = "\npatchbay: render interrupted";
  static const char kNoFile[] = "; no file written";
  say(kStopped, sizeof kStopped - 1);
  if (removed) say(kNoFile, sizeof kNoFile - 1);
  say("\n", 1);
  _exit(128 + signal);
}

// Async-signal-safe: clock_gettime, unlink, write and _exit only.
void onStopSignal(int signal) {
  const int savedErrno = errno;
  const int64_t began = stepBegan.load();
  if (stopWasAsked != 0 ||
      (began != 0 && monotonicNow() - began > kStepLimit)) {
    endAtOnce(signal);
  }
  stopWasAsked = signal;
  errno = savedErrno;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopRequests::StopRequests() {
  stopWasAsked = 0;
  stepBegan.store(0);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_mask = stopSignals();  // one handler at a time
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
    const bool ignored = (previous_[i].sa_flags & SA_SIGINFO) == 0 &&
                         previous_[i].sa_handler == SIG_IGN;
    if (ignored) continue;
    installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < kFailedWrites.size(); ++i) {
    failedWriteIgnored_[i] =
        sigaction(kFailedWrites[i], &ignore, &previousFailedWrite_[i]) == 0;
  }
}

StopRequests::~StopRequests() {
  stepBegan.store(0);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  for (size_t i = 0; i < kFailedWrites.size(); ++i) {
    if (failedWriteIgnored_[i]) {
      sigaction(kFailedWrites[i], &previousFailedWrite_[i], nullptr);
    }
  }
}

bool StopRequests::requested() const { return stopAsked(); }

bool stopAsked() { return stopWasAsked != 0; }

int StopRequests::status() const { return 128 + stopWasAsked; }

// A step begins at every block. The time is only ever read by the handler
// and nothing else is published with it, so a relaxed store (a plain move)
// does: a sequentially consistent one is an exchange, which waits for every
// store of the block before it and costs more than the clock read.
void StopRequests::stepBegins() {
  stepBegan.store(monotonicNow(), std::memory_order_relaxed);
}

void StopRequests::stepsOver() { stepBegan.store(0); }

void watchPendingFile(const char* path) {
  for (auto& entry : pendingFiles) {
    const char* empty = nullptr;
    if (entry.compare_exchange_strong(empty, path)) return;
  }
}

void forgetPendingFile(const char* path) {
  for (auto& entry : pendingFiles) {
    const char* watched = path;
    if (entry.compare_exchange_strong(watched, nullptr)) return;
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace patchbay
