// What the suites that time a module beside a bare loop of its arithmetic
// share: the names of their runs, the registration of each pair of runs for
// every block size and case, and a main that runs them with the suite's
// reporter (which prints the table of the two once all have run).
#ifndef BENCH_COMMON_RATIO_SUITE_H
#define BENCH_COMMON_RATIO_SUITE_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace bench {

// The subject of the bare loop's runs.
inline constexpr char kBareLoop[] = "bare_loop";

// "subject/case/block", or "subject/block" for a suite without cases.
inline std::string runName(const std::string& subject,
                           const std::string& caseName, int32_t block) {
  return subject + "/" + (caseName.empty() ? "" : caseName + "/") +
         std::to_string(block);
}

// For each block size and, within it, each case: the bare loop
// (`bare(state, case, block)`) under kBareLoop's name and the module
// (`module(state, case, block)`) under `subject`'s, each named by
// runName with `caseName(case)`.
template <class Blocks, class Cases, class CaseName, class Bare, class Module>
void registerBesideBareLoop(const std::string& subject, const Blocks& blocks,
                            const Cases& cases, CaseName caseName, Bare bare,
                            Module module) {
  for (int32_t block : blocks) {
    for (const auto& c : cases) {
      benchmark::RegisterBenchmark(
          runName(kBareLoop, caseName(c), block).c_str(),
          [bare, c, block](benchmark::State& state) { bare(state, c, block); });
      benchmark::RegisterBenchmark(runName(subject, caseName(c), block).c_str(),
                                   [module, c, block](benchmark::State& state) {
                                     module(state, c, block);
                                   });
    }
  }
}

// The same for a suite whose runs differ only by block size:
// `bare(state, block)` and `module(state, block)`.
template <class Blocks, class Bare, class Module>
void registerBesideBareLoop(const std::string& subject, const Blocks& blocks,
                            Bare bare, Module module) {
  registerBesideBareLoop(
      subject, blocks, std::initializer_list<int>{0},
      [](int) { return std::string(); },
      [bare](benchmark::State& state, int, int32_t block) {
        bare(state, block);
      },
      [module](benchmark::State& state, int, int32_t block) {
        module(state, block);
      });
}

// A suite's main once its runs are registered: the command line, then every
// run it selects, reported through `reporter`.
inline int runSuite(int argc, char** argv,
                    benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_COMMON_RATIO_SUITE_H
