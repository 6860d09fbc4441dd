// Runs patchbay as a program, in a scratch folder of its own per test.
#ifndef PATCHBAY_TESTS_RUN_PATCHBAY_H
#define PATCHBAY_TESTS_RUN_PATCHBAY_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace patchbay_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;     // exit status
  std::string output;  // stdout and stderr together
};

// A scratch folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("patchbay-" + std::string(test->test_suite_name()) + "-" +
             test->name() + "-" + std::to_string(::getpid()));
    std::string name = path_.filename().string();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = path_.parent_path() / name;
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

// `environment` goes before the command, as NAME=value words.
inline Outcome runPatchbay(const std::vector<std::string>& arguments,
                           const std::string& environment = "") {
  // In the sanitizer build, leaks of the plot's font libraries are not ours.
  std::string command =
      environment + " LSAN_OPTIONS=print_suppressions=0:suppressions=" +
      quoted(PATCHBAY_LEAK_SUPPRESSIONS) + " " + quoted(PATCHBAY_EXECUTABLE);
  for (const std::string& argument : arguments) {
    command += " " + quoted(argument);
  }
  command += " 2>&1";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    run.output.append(chunk, got);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace patchbay_test

#endif  // PATCHBAY_TESTS_RUN_PATCHBAY_H
