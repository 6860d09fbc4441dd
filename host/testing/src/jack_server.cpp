/*
 * Runs a jackd as a child process and probes it as a client until it answers. The constructor
 * prepares the arguments and the environment, then loops over launch, alive and answers; the child
 * writes to a log file, which output reads back for the failure messages. pid_ and reaped_
 * together tell whether there is still a process to signal or wait for. stop ends the process and
 * restores the environment, and the destructor calls it before removing the log and its folder.
 */
#include "host_testing/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace host_testing {

namespace {

void silentJackMessage(const char*) {}

// A name no other server on the machine has: the test's process id, a
// count within the process and the clock.
std::string uniqueServerName() {
  static std::atomic<int> count{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::ostringstream name;
  name << "ketra-test-" << getpid() << "-" << count++ << "-"
       << std::chrono::duration_cast<std::chrono::microseconds>(now).count() %
              1000000;
  return name.str();
}

}  // namespace

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH stands for the current directory.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    // Directories can pass the X_OK test too, so a candidate must also be a regular file.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

bool JackServer::installed() { return !findProgram("jackd").empty(); }

JackServer::JackServer(const JackServerOptions& options)
    : options_(options), name_(uniqueServerName()) {
  const std::string jackd = findProgram("jackd");
  if (jackd.empty()) {
    failure_ = "jackd is not installed (Debian's jackd2)";
    return;
  }
  char folder[] = "/tmp/ketra-jackd-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    failure_ =
        std::string("no folder for jackd's output: ") + std::strerror(errno);
    return;
  }
  logPath_ = std::string(folder) + "/jackd.log";

  std::vector<std::string> arguments = {jackd, "-n", name_};
  arguments.insert(arguments.end(), options_.serverArguments.begin(),
                   options_.serverArguments.end());
  // These come last because jackd hands the words after the driver's name to the driver.
  const std::vector<std::string> backend = {
      "-d", "dummy",
      "-r", std::to_string(options_.sampleRate),
      "-p", std::to_string(options_.period)};
  arguments.insert(arguments.end(), backend.begin(), backend.end());
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, so that vector must stay unchanged while launch
  // uses it.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) {
    previousDefault_ = previous;
  }
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  environmentSet_ = true;

  // JACK keeps a few servers a machine at most; while other tests hold
  // them all, this one waits for a place.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(options_.startTimeout);
  // A pass ends with an answer, a timeout or the end of jackd; only an end for lack of a place,
  // before the deadline, leads to another pass. The one deadline spans all passes, so retries do
  // not lengthen the wait. When fork fails, launch has already set failure_.
  while (launch(argv)) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (!alive()) break;
      if (answers()) {
        running_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string said = output();
    // The process has not been collected, so the inner loop ended on the deadline and jackd still
    // has to be stopped.
    if (!reaped_) {
      failure_ = "jackd did not answer within " +
                 std::to_string(options_.startTimeout) + " s:\n" + said;
      stop();
      return;
    }
    if (said.find("Too many servers") == std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      failure_ = "jackd ended at start:\n" + said;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool JackServer::launch(std::vector<char*>& argv) {
  // Everything the child needs is made before the fork: it only opens the
  // log, moves it onto its output and runs jackd.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call would trigger no signal; the changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);  // the test ended before this line
    // O_TRUNC empties the log at each launch, so a retry is judged by its own output and not by
    // the last one's.
    const int log =
        ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  pid_ = child;
  reaped_ = false;
  return true;
}

JackServer::~JackServer() {
  stop();
  if (!logPath_.empty()) {
    ::unlink(logPath_.c_str());
    // rmdir removes only an empty folder, so the log has to go first.
    const std::string folder = logPath_.substr(0, logPath_.rfind('/'));
    ::rmdir(folder.c_str());
  }
}

bool JackServer::answers() const {
  // A refused client is the expected answer while the server starts; its
  // messages are left out.
  void (*previous)(const char*) = jack_error_callback;
  jack_set_error_function(silentJackMessage);
  jack_status_t status{};
  // JackNoStartServer keeps the library from starting a server itself, so an answer comes from one
  // already running under this name.
  jack_client_t* client = jack_client_open(
      "ketra-probe",
      static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
      name_.c_str());
  if (client != nullptr) jack_client_close(client);
  jack_set_error_function(previous);
  return client != nullptr;
}

std::string JackServer::output() const {
  std::ifstream log(logPath_);
  std::ostringstream text;
  text << log.rdbuf();
  return text.str();
}

bool JackServer::alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its id once it has ended. ECHILD means there is no
  // such child left to wait for, which counts as ended too.
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == pid_ || (ended < 0 && errno == ECHILD)) {
    reaped_ = true;
    running_ = false;
    return false;
  }
  return true;
}

void JackServer::stop(double graceSeconds) {
  // Once the process is reaped the system may reuse its id, so no signal is sent then.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(graceSeconds);
    while (alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (alive()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  running_ = false;
  if (environmentSet_) {
    // Cleared so that a second stop leaves alone whatever the variable holds by then.
    environmentSet_ = false;
    if (previousDefault_) {
      ::setenv("JACK_DEFAULT_SERVER", previousDefault_->c_str(), 1);
    } else {
      ::unsetenv("JACK_DEFAULT_SERVER");
    }
  }
}

}  // namespace host_testing
