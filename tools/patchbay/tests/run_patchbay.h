// Runs patchbay as a program, in a scratch folder of its own per test: to
// its end, or in the background to be signalled, fed and waited for.
#ifndef PATCHBAY_TESTS_RUN_PATCHBAY_H
#define PATCHBAY_TESTS_RUN_PATCHBAY_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace patchbay_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;     // exit status
  std::string output;  // stdout and stderr together
};

// Asks `done` every `pause` until it answers yes, for up to `seconds`:
// whether it did.
template <typename Done>
bool waitUntil(Done done, double seconds,
               std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// A scratch folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's names hold slashes, which would make folders.
    std::string name = "patchbay-" + std::string(test->test_suite_name()) +
                       "-" + test->name() + "-" + std::to_string(::getpid());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return file(name);
  }
  // The arguments, with a leading "@" standing for the folder's path.
  std::vector<std::string> placed(
      const std::vector<std::string>& arguments) const {
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
      words.push_back(argument.rfind('@', 0) == 0
                          ? path_.string() + argument.substr(1)
                          : argument);
    }
    return words;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  fs::path path_;
};

// The bytes of a file; none where it cannot be read.
inline std::string bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Quotes an argument for the shell.
inline std::string quoted(const std::string& argument) {
  std::string text = "'";
  for (char c : argument) {
    if (c == '\'') {
      text += "'\\''";
    } else {
      text += c;
    }
  }
  return text + "'";
}

// The shell's words for patchbay with these arguments; `environment` goes
// before the command, as NAME=value words. In the sanitizer build, leaks of
// the plot's font libraries are not ours.
inline std::string patchbayCommand(const std::vector<std::string>& arguments,
                                   const std::string& environment = "") {
  std::string command =
      environment + " LSAN_OPTIONS=print_suppressions=0:suppressions=" +
      quoted(PATCHBAY_LEAK_SUPPRESSIONS) + " " + quoted(PATCHBAY_EXECUTABLE);
  for (const std::string& argument : arguments) {
    command += " " + quoted(argument);
  }
  return command;
}

// A shell command run to its end: its exit status and what it wrote on
// its standard output.
inline Outcome runCommand(const std::string& command) {
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[65536];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    run.output.append(chunk, got);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// patchbay run to its end, its standard output and standard error
// together; `environment` as for patchbayCommand.
inline Outcome runPatchbay(const std::vector<std::string>& arguments,
                           const std::string& environment = "") {
  return runCommand(patchbayCommand(arguments, environment) + " 2>&1");
}

// `patchbay render PATCH -o OUTPUT` and the further options, run to its
// end.
inline Outcome runRender(const std::string& patch, const std::string& output,
                         const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments = {"render", patch, "-o", output};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return runPatchbay(arguments);
}

// A program started in the background with SIGINT, SIGTERM and SIGHUP at
// their defaults (or ignored, as listed), under a file size limit if one is
// given, its output (standard output and standard error) in a file, its
// standard input from /dev/null or on a pipe that send() writes; in the
// sanitizer build, leaks of the JACK and plot libraries are left out of
// its report. Ended by the process id it was given, and reaped, at the
// latest when the object goes.
class BackgroundProgram {
 public:
  enum class Input { None, Pipe };

  BackgroundProgram(std::vector<std::string> words, std::string outputFile,
                    Input input = Input::None,
                    const std::vector<int>& ignored = {},
                    rlim_t fileSizeLimit = RLIM_INFINITY)
      : outputFile_(std::move(outputFile)) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The child's environment is made here, before the fork: between fork
    // and exec in a process with other threads (the JACK tests' clients),
    // only calls that take no lock are safe.
    std::vector<std::string> variables = {
        std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") +
        PATCHBAY_LEAK_SUPPRESSIONS};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "LSAN_OPTIONS=", 13) != 0) {
        variables.emplace_back(*variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    if (input == Input::Pipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
      for (int number : ignored) ::signal(number, SIG_IGN);
      if (fileSizeLimit != RLIM_INFINITY) {
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      const int output =
          open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
      dup2(input == Input::Pipe ? pipeEnds[0] : open("/dev/null", O_RDONLY),
           STDIN_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (input == Input::Pipe) {
      close(pipeEnds[0]);
      input_ = pipeEnds[1];
    }
  }
  ~BackgroundProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes the text to its standard input, where that is a pipe.
  void send(const std::string& text) const {
    if (input_ >= 0) {
      EXPECT_EQ(write(input_, text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
    }
  }
  void signal(int number) const {
    if (pid_ > 0 && !status_) kill(pid_, number);
  }
  // Sends the signal and waits up to `seconds` until the process has taken
  // it (it is no longer pending), so that a second one is not merged into
  // the first; false if it is still pending then.
  bool signalTaken(int number, double seconds = 10.0) const {
    signal(number);
    const uint64_t bit = uint64_t{1} << (number - 1);
    return waitUntil(
        [&] {
          std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
          bool pending = false;
          bool read = false;
          for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigPnd:", 0) == 0 ||
                line.rfind("ShdPnd:", 0) == 0) {
              read = true;
              pending |= (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
            }
          }
          return !read || !pending;  // not read: it has ended, been reaped
        },
        seconds);
  }
  // Waits up to `seconds` for it to end: its exit status, or 128 + the
  // signal that ended it; nothing while it still runs.
  std::optional<int> wait(double seconds) {
    if (pid_ <= 0) return status_;
    waitUntil(
        [&] {
          if (status_) return true;
          int raw = 0;
          const pid_t ended = waitpid(pid_, &raw, WNOHANG);
          if (ended == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return ended != 0;  // ended, or not a child to wait for
        },
        seconds, std::chrono::milliseconds(5));
    return status_;
  }
  // What it has written so far.
  std::string output() const { return bytesOf(outputFile_); }

 private:
  std::string outputFile_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

// patchbay started in the background with these arguments, as above.
class BackgroundPatchbay : public BackgroundProgram {
 public:
  BackgroundPatchbay(const std::vector<std::string>& arguments,
                     const std::string& outputFile,
                     const std::vector<int>& ignored = {},
                     rlim_t fileSizeLimit = RLIM_INFINITY)
      : BackgroundProgram(withPatchbay(arguments), outputFile, Input::None,
                          ignored, fileSizeLimit) {}

 private:
  static std::vector<std::string> withPatchbay(
      const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {PATCHBAY_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
};

// Waits up to `seconds` until a file in `folder` has a name containing
// `part` and at least `size` bytes.
inline bool waitForFile(const fs::path& folder, const std::string& part,
                        std::uintmax_t size = 0, double seconds = 30.0) {
  return waitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
          if (entry.path().filename().string().find(part) !=
                  std::string::npos &&
              entry.file_size(error) >= size && !error) {
            return true;
          }
        }
        return false;
      },
      seconds, std::chrono::milliseconds(2));
}

}  // namespace patchbay_test

#endif  // PATCHBAY_TESTS_RUN_PATCHBAY_H
