// A console reporter that also keeps each benchmark's time per sample, so
// that a suite can print a table of its module against a bare loop of the
// same arithmetic once every benchmark has run.
//
// A benchmark reports its cost per sample in the "per_sample" counter (a
// rate counter inverted: seconds per sample). When runs are repeated, the
// median is kept; the single runs and the other aggregates are passed by.
#ifndef BENCH_COMMON_PER_SAMPLE_REPORTER_H
#define BENCH_COMMON_PER_SAMPLE_REPORTER_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bench {

class PerSampleReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("per_sample");
      if (found == run.counters.end() || run.error_occurred) {
        continue;
      }
      if (run.aggregate_name.empty() || run.aggregate_name == "median") {
        nsPerSample_[run.run_name.function_name] = found->second.value * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // Nanoseconds per sample of the benchmark registered under `name`; NaN
  // when it did not run (filtered out, or failed).
  double nsPerSample(const std::string& name) const {
    const auto found = nsPerSample_.find(name);
    return found != nsPerSample_.end() ? found->second : std::nan("");
  }

 private:
  std::map<std::string, double> nsPerSample_;
};

}  // namespace bench

#endif  // BENCH_COMMON_PER_SAMPLE_REPORTER_H
