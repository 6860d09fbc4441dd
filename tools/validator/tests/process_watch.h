// Whether a process the tests know by its id has ended.
#ifndef VALIDATOR_TESTS_PROCESS_WATCH_H
#define VALIDATOR_TESTS_PROCESS_WATCH_H

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace validator_test {

// True once process `pid` has ended (gone, or a zombie left for its new
// parent to reap), looked for during up to five seconds.
inline bool endsSoon(int pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    if (name != std::string::npos && name + 2 < line.size() &&
        (line[name + 2] == 'Z' || line[name + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace validator_test

#endif  // VALIDATOR_TESTS_PROCESS_WATCH_H
