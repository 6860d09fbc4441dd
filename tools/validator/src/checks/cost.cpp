// Cost: nanoseconds per sample of one instance at 44100 Hz in blocks of
// 64, reported and not judged (the machine decides the figure).
#include <chrono>
#include <cstdio>

#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

// The first 200 blocks run untimed, so start-up work stays out of the figure. Only a failure to
// make an instance fails this check.
Outcome checkCost(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  constexpr int32_t kBlock = 64;
  Harness harness(entries, kBlock);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.setSampleRate(44100.0f);
  harness.setBlockSize(kBlock);
  harness.open();
  const PinRoles roles = rolesOf(harness.pins());
  prepareRestingBuffers(harness, roles, random);
  for (int block = 0; block < 200; ++block) {
    harness.run(kBlock);
    harness.record().midi.clear();
  }
  using Clock = std::chrono::steady_clock;
  int64_t blocks = 0;
  const auto begin = Clock::now();
  auto now = begin;
  // The clock is read once per 64 blocks, which keeps its own cost small. `now` is taken after the
  // blocks are counted, so time and count cover the same work, and at least one group runs.
  while (now - begin < std::chrono::milliseconds(200)) {
    for (int block = 0; block < 64; ++block) {
      harness.run(kBlock);
    }
    harness.record().midi.clear();
    blocks += 64;
    now = Clock::now();
  }
  // For example, 6400 blocks in 200 ms are 409600 samples, or about 488.28 ns each.
  const double nanoseconds =
      std::chrono::duration<double, std::nano>(now - begin).count() /
      static_cast<double>(blocks * kBlock);
  char text[96];
  std::snprintf(text, sizeof text,
                "%.2f ns per sample at 44100 Hz, block size 64", nanoseconds);
  Outcome outcome = pass(text);
  // Also kept as a number, beside the text.
  outcome.measure = nanoseconds;
  return outcome;
}

}  // namespace

std::vector<Check> costChecks() {
  return {
      {"cost.per-sample",
       "nanoseconds per sample at 44100 Hz in blocks of 64 (reported, not "
       "judged)",
       &checkCost, Where::Child},
  };
}

}  // namespace validator
