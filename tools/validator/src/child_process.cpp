#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace validator {
namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    done += static_cast<size_t>(written);
  }
}

std::string signalName(int number) {
  const char* abbreviation = sigabbrev_np(number);
  std::string name = abbreviation != nullptr
                         ? std::string("SIG") + abbreviation
                         : "signal " + std::to_string(number);
  const char* description = strsignal(number);
  if (description != nullptr) {
    name += std::string(" (") + description + ")";
  }
  return name;
}

}  // namespace

Outcome runInChild(const std::function<Outcome()>& body, unsigned seconds) {
  int channel[2];
  if (pipe(channel) != 0) {
    return {Verdict::Fail,
            std::string("cannot create a pipe: ") + std::strerror(errno)};
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return {Verdict::Fail, std::string("cannot fork: ") + std::strerror(errno)};
  }
  if (child == 0) {
    close(channel[0]);
    // Whatever the plug-in prints must not mix with the report.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
    writeAll(channel[1], encodeOutcome(body()));
    close(channel[1]);
    _exit(0);
  }
  close(channel[1]);
  std::string message;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(channel[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    message.append(chunk, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    if (number == SIGALRM) {
      return {Verdict::Fail,
              "did not finish within " + std::to_string(seconds) + " s (hang)"};
    }
    return {Verdict::Fail, "crashed with " + signalName(number)};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    return {Verdict::Fail,
            "child process ended with exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                " before reporting (a sanitizer's report, or exit() in the "
                "plug-in)"};
  }
  if (std::optional<Outcome> outcome = decodeOutcome(message)) {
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
