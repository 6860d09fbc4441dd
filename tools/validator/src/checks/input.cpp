// Bad input: NaN, infinities, subnormals and +-1e30 on every audio input,
// alone and mixed with ordinary samples, with status changes; the module
// must not crash, and should recover once ordinary input comes back.
#include <cstring>
#include <limits>

#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

// Overwrites one audio input at a time with NaN, infinities, subnormals or huge values, runs the
// module over uneven block lengths, then checks whether its output recovers. A kind string picks
// the values in badValues, and checkBadInput runs feedBadValues once per audio input, each time
// with a new Harness and the same seed. Results come back as two scans: samples seen during the
// bad phases become notes, while those still wrong after recovery become warnings. A crash is not
// detected here: getting to the end of the run is what the "no crash" text rests on.
struct BadValues {
  const char* name;
  std::vector<float> values;
};

// Maps a kind to its display name and sample values. The list must not be empty, because
// feedBadValues takes an index modulo its size.
BadValues badValues(const std::string& kind) {
  const float inf = std::numeric_limits<float>::infinity();
  if (kind == "nan") {
    // The bit pattern has all exponent bits set, a non-zero mantissa and the top mantissa bit
    // clear, which makes it a signalling NaN. Copying the bytes avoids float arithmetic, which
    // could turn it into a quiet one.
    float signalling;
    const uint32_t bits = 0x7f800001u;
    std::memcpy(&signalling, &bits, sizeof signalling);
    return {"NaN",
            {std::numeric_limits<float>::quiet_NaN(),
             -std::numeric_limits<float>::quiet_NaN(), signalling}};
  }
  if (kind == "infinity") {
    return {"infinity", {inf, -inf}};
  }
  if (kind == "subnormal") {
    // Each of these lies below the smallest normal float, about 1.18e-38, and is still not zero.
    return {"subnormal",
            {1e-40f, -1e-41f, std::numeric_limits<float>::denorm_min()}};
  }
  // Whatever matches no kind above ends here, "huge" included. These values are finite, but
  // squaring one gives 1e60, far past the float maximum of about 3.4e38.
  return {"+-1e30", {1e30f, -1e30f}};
}

struct BadInputScan {
  OutputScan during;  // while the target carried bad values
  OutputScan after;   // once ordinary input came back
};

// Bad values only, then mixed with ordinary ones, then ordinary input
// again to see whether the module recovers (after a few blocks, so that a
// value held from before may run out).
BadInputScan feedBadValues(const PluginEntries& entries, uint32_t seed,
                           const BadValues& bad, const PinRoles& roles,
                           int32_t target) {
  constexpr int32_t kLength = 1024;
  // Block lengths cover a single sample, an empty block and the full buffer. No entry may exceed
  // kLength, which sizes the harness.
  const int32_t counts[] = {64, 1, 300, 64, 0, 1024, 64, 64};
  Random random(seed);
  Harness harness(entries, kLength);
  harness.setSampleRate(44100.0f);
  harness.setBlockSize(64);
  harness.open();
  BadInputScan scan;
  for (int phase = 0; phase < 3; ++phase) {
    for (size_t block = 0; block < std::size(counts); ++block) {
      const int32_t count = counts[block];
      prepareRestingBuffers(harness, roles, random);
      if (phase < 2) {
        float* samples = harness.buffer(target);
        // The guard samples on both sides of the buffer get bad values too, so indices start below
        // zero; adding kGuardSamples keeps the modulo operand non-negative.
        for (int32_t i = -kGuardSamples; i < kLength + kGuardSamples; ++i) {
          // Phase 0 replaces each sample; phase 1 replaces the even indices and leaves the odd
          // ones as prepareRestingBuffers set them.
          if (phase == 0 || (i & 1) == 0) {
            samples[i] = bad.values[static_cast<size_t>(i + kGuardSamples) %
                                    bad.values.size()];
          }
        }
        // Each status goes out before the block it applies to. The bad values stay in the buffer
        // under static and stopped as well, so the module meets them in each state.
        if (block == 0) harness.sendStatus(target, PIN_RUNNING);
        if (block == 2) harness.sendStatus(target, PIN_STATIC);
        if (block == 3) harness.sendStatus(target, PIN_STOPPED);
        if (block == 5) harness.sendStatus(target, PIN_RUNNING);
      } else if (block == 0) {
        harness.sendStatus(target, PIN_RUNNING);
      }
      harness.process(0, count);
      harness.record().midi.clear();
      if (phase < 2) {
        scanOutputs(harness, roles, 0, count, scan.during);
      } else if (block >= 4) {
        // Blocks 0 to 3 of the last phase are left out, giving the module 64 + 1 + 300 + 64 = 429
        // ordinary samples to flush what it held. Block 4 is empty, so block 5 is the first to
        // supply samples.
        scanOutputs(harness, roles, 0, count, scan.after);
      }
    }
  }
  return scan;
}

Outcome checkBadInput(const PluginEntries& entries, uint32_t seed,
                      const std::string& kind) {
  const BadValues bad = badValues(kind);
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.audioIn.empty()) {
    return skip("no audio input");
  }
  Findings findings;
  std::vector<std::string> notes;
  for (int32_t target : roles.audioIn) {
    const BadInputScan scan = feedBadValues(entries, seed, bad, roles, target);
    const std::string label = pinLabel(pins, target);
    // Bad output that outlasts the bad input is a warning, not a failure.
    if (scan.after.nonFinite > 0) {
      findings.warn("output stays non-finite after " + std::string(bad.name) +
                    " on " + label + " gave way to ordinary input");
    }
    if (scan.after.subnormal > 0) {
      findings.warn("subnormal output samples (costly in a host) go on after " +
                    std::string(bad.name) + " on " + label +
                    " gave way to ordinary input");
    }
    // Non-finite output takes precedence, so a pin gets at most one note even when both kinds were
    // seen.
    if (scan.during.nonFinite > 0) {
      notes.push_back("output non-finite while " + label + " carried it");
    } else if (scan.during.subnormal > 0) {
      notes.push_back("subnormal output while " + label + " carried it");
    }
  }
  std::string reason = std::string(bad.name) +
                       " on every audio input, with status changes: no crash";
  for (const std::string& note : notes) {
    reason += "; " + note;
  }
  return findings.outcome(reason);
}

Outcome checkNan(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "nan");
}
Outcome checkInfinity(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "infinity");
}
Outcome checkSubnormalInput(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "subnormal");
}
Outcome checkHugeInput(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "huge");
}

}  // namespace

std::vector<Check> inputChecks() {
  return {
      {"input.nan",
       "quiet and signalling NaN on every audio input: no crash, and "
       "ordinary output once ordinary input returns",
       &checkNan, Where::Child},
      {"input.infinity", "infinities on every audio input, as for NaN",
       &checkInfinity, Where::Child},
      {"input.subnormal", "subnormal samples on every audio input, as for NaN",
       &checkSubnormalInput, Where::Child},
      {"input.huge", "+-1e30 on every audio input, as for NaN", &checkHugeInput,
       Where::Child},
  };
}

}  // namespace validator
