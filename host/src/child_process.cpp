#include "host/child_process.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// How often a parent whose channel stays open looks whether the child has
// ended.
constexpr int kLookMilliseconds = 10;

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

[[noreturn]] void runChild(const std::function<std::string()>& body,
                           int channel) {
  setpgid(0, 0);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM}) {
    signal(number, SIG_DFL);
  }
  // The text is framed by its length, so that a text cut short (a child
  // that ends while writing) is told from a whole one.
  const std::string text = body();
  const std::string length = std::to_string(text.size()) + "\n";
  writeAll(channel, length + text);
  close(channel);
  _exit(0);
}

// Moves whatever the channel holds into `received`; false at its end.
bool drain(int fd, std::string& received) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      received.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool reap(pid_t child, int& status, bool wait) {
  for (;;) {
    const pid_t done = waitpid(child, &status, wait ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    return done == child;
  }
}

}  // namespace

ChildEnd runInChildProcess(const std::function<std::string()>& body,
                           double seconds) {
  ChildEnd end;
  int channel[2];
  if (pipe(channel) != 0) {
    end.message = std::string("cannot create a pipe: ") + std::strerror(errno);
    return end;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    end.message = std::string("cannot fork: ") + std::strerror(errno);
    close(channel[0]);
    close(channel[1]);
    return end;
  }
  if (child == 0) {
    close(channel[0]);
    runChild(body, channel[1]);
  }
  end.started = true;
  // Set on both sides, so that the group exists whichever runs first.
  setpgid(child, child);
  close(channel[1]);
  fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
  fcntl(channel[0], F_SETFD, FD_CLOEXEC);

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, seconds)));
  std::string received;
  bool open = true;
  bool ended = false;
  int status = 0;
  for (;;) {
    if (open) {
      open = drain(channel[0], received);
    }
    ended = reap(child, status, false);
    if (ended) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) {
      break;
    }
    // While the channel is open its data or its end wake the parent, and
    // the child's end is looked for at intervals (something the child
    // started may hold the channel). Once the channel has ended the child
    // is about to end too.
    pollfd wait{channel[0], POLLIN, 0};
    const int interval = open ? kLookMilliseconds : 1;
    poll(&wait, open ? 1 : 0,
         static_cast<int>(std::min<long long>(left, interval)));
  }
  if (!ended) {
    end.timedOut = true;
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    reap(child, status, true);
  } else if (open) {
    drain(channel[0], received);
  }
  // Whatever the child left behind in its group goes with it.
  kill(-child, SIGKILL);
  close(channel[0]);

  if (!end.timedOut) {
    if (WIFSIGNALED(status)) {
      end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      end.exitStatus = WEXITSTATUS(status);
    }
  }
  const size_t newline = received.find('\n');
  if (end.exitStatus == 0 && newline != std::string::npos) {
    const std::string length = received.substr(0, newline);
    if (length == std::to_string(received.size() - newline - 1)) {
      end.reported = true;
      end.message = received.substr(newline + 1);
    }
  }
  return end;
}

std::string signalAbbreviation(int number) {
  const char* abbreviation = sigabbrev_np(number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(number);
}

std::string signalName(int number) {
  std::string name = signalAbbreviation(number);
  const char* description = strsignal(number);
  if (description != nullptr) {
    name += std::string(" (") + description + ")";
  }
  return name;
}

}  // namespace host

#endif  // !_WIN32
