// Nanoseconds per sample of "Ketra Rennet" through its process entry, beside
// a bare loop of the filter block (biquad_filter.h: cutoff, damping,
// cotangent and the five coefficients at every sample, then the
// recurrence), for block sizes 16, 64, 256 and 1024:
//   static   - Pitch and Resonance hold one value (unwired or static);
//   moving   - both change at every sample;
//   sweep    - Pitch changes at every sample, Resonance holds one value (the
//              demo's filter: a cutoff swept by an LFO);
//   decayed  - static controls, a loud input followed by exact zeros, with
//              the filter's state rung down into subnormal numbers;
//   decayed moving - the same with both controls changing every sample.
// After the runs a table gives the bare loop's time over the filter's, and
// the decayed figures over the normal ones.
//
// The plug-in file is the first "Ketra Rennet.sem" in the folders of
// KETRA_PLUGIN_PATH, else the build's own, so that one binary can time an
// older build of the plug-in beside the current one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "biquad_filter.h"
#include "common/per_sample_reporter.h"
#include "common/ratio_suite.h"
#include "host/host.h"

namespace {

constexpr float kSampleRate = 44100.0f;
constexpr int32_t kSignal = 0;
constexpr int32_t kPitch = 1;
constexpr int32_t kResonance = 2;
constexpr int32_t kType = 3;
constexpr int32_t kOutput = 4;
const int32_t kBlockSizes[] = {16, 64, 256, 1024};

enum class Case { Static, Moving, Sweep, Decayed, DecayedMoving };

const char* caseName(Case c) {
  switch (c) {
    case Case::Static:
      return "static";
    case Case::Moving:
      return "moving";
    case Case::Sweep:
      return "sweep";
    case Case::Decayed:
      return "decayed";
    case Case::DecayedMoving:
      return "decayed_moving";
  }
  return "";
}

const Case kCases[] = {Case::Static, Case::Moving, Case::Sweep, Case::Decayed,
                       Case::DecayedMoving};

bool movesPitch(Case c) {
  return c == Case::Moving || c == Case::Sweep || c == Case::DecayedMoving;
}

bool movesResonance(Case c) {
  return c == Case::Moving || c == Case::DecayedMoving;
}

// The inputs of one block.
struct Block {
  std::vector<float> signal, pitch, resonance;
  Block(int32_t length, Case c)
      : signal(static_cast<size_t>(length)),
        pitch(static_cast<size_t>(length)),
        resonance(static_cast<size_t>(length)) {
    for (int32_t i = 0; i < length; ++i) {
      const auto k = static_cast<size_t>(i);
      const float t = static_cast<float>(i) / static_cast<float>(length);
      signal[k] = 0.5f * std::sin(0.3f * static_cast<float>(i)) +
                  0.25f * std::sin(0.031f * static_cast<float>(i));
      const bool decayed = c == Case::Decayed || c == Case::DecayedMoving;
      if (decayed) {
        signal[k] = 0.0f;
      }
      pitch[k] = decayed ? 0.05f : 0.3f;
      resonance[k] = decayed ? 0.9f : 0.5f;
      if (movesPitch(c)) {
        pitch[k] += 0.02f * t;
      }
      if (movesResonance(c)) {
        resonance[k] += 0.05f * t;
      }
    }
  }
};

// ---- The bare loop: the filter block (biquad_filter.h), which computes the
// controls and coefficients of every sample afresh, nothing saved.
struct BareLoop {
  biquad::BiquadFilter filter{kSampleRate};

  void process(const float* signal, const float* pitch, const float* resonance,
               float* out, int32_t count) {
    filter.process(signal, pitch, resonance, biquad::kLowPass, out, count);
  }
};

double subnormalShare(const float* samples, int32_t count) {
  int32_t subnormal = 0;
  for (int32_t i = 0; i < count; ++i) {
    subnormal += std::fpclassify(samples[i]) == FP_SUBNORMAL ? 1 : 0;
  }
  return static_cast<double>(subnormal) / count;
}

void setSamplesCounter(benchmark::State& state, int32_t block) {
  // Seconds per sample; the console shows it with an SI prefix (n).
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(block) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void benchBareLoop(benchmark::State& state, Case c, int32_t block) {
  const Block in(block, c);
  std::vector<float> out(static_cast<size_t>(block));
  BareLoop filter;
  if (c == Case::Decayed || c == Case::DecayedMoving) {
    std::vector<float> loud(static_cast<size_t>(block));
    for (int32_t i = 0; i < block; ++i) {
      loud[static_cast<size_t>(i)] = std::sin(0.7f * static_cast<float>(i));
    }
    filter.process(loud.data(), in.pitch.data(), in.resonance.data(),
                   out.data(), block);
    for (int32_t n = 0; n < 20 * 44100 / block + 1; ++n) {
      filter.process(in.signal.data(), in.pitch.data(), in.resonance.data(),
                     out.data(), block);
      if (subnormalShare(out.data(), block) > 0.5) {
        break;
      }
    }
  }
  for (auto _ : state) {
    filter.process(in.signal.data(), in.pitch.data(), in.resonance.data(),
                   out.data(), block);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setSamplesCounter(state, block);
  if (c == Case::Decayed || c == Case::DecayedMoving) {
    state.counters["subnormal_share"] = subnormalShare(out.data(), block);
  }
}

// ---- The plug-in, loaded by the host library and called through the
// process entry in its descriptor.
std::string pluginPath() {
  const std::string name = "/Ketra Rennet.sem";
  if (const char* path = std::getenv("KETRA_PLUGIN_PATH")) {
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      if (!folder.empty() && std::ifstream(folder + name).good()) {
        return folder + name;
      }
    }
  }
  return std::string(KETRA_PLUGIN_DIR) + name;
}

void benchRennet(benchmark::State& state, Case c, int32_t block) {
  host::PluginFile file(pluginPath());
  host::InstanceOptions options;
  options.recordRequests = false;
  host::Instance instance(file, options);
  instance.setSampleRate(kSampleRate);
  instance.setBlockSize(block);
  instance.open();
  instance.setEnum(kType, 1);
  instance.sendStatus(kSignal, PIN_RUNNING);
  const Block in(block, c);
  std::copy(in.pitch.begin(), in.pitch.end(), instance.buffer(kPitch));
  std::copy(in.resonance.begin(), in.resonance.end(),
            instance.buffer(kResonance));
  float* signal = instance.buffer(kSignal);
  const float* out = instance.buffer(kOutput);
  const auto* descriptor =
      static_cast<const ModuleDescriptor*>(instance.descriptor());
  void* object = descriptor->object;
  const ProcessEntry entry = descriptor->processEntry;

  if (c == Case::Decayed || c == Case::DecayedMoving) {
    // Ring the filter with a loud block, then feed zeros until its output
    // has decayed into the subnormal range (about a second at 44.1 kHz).
    for (int32_t i = 0; i < block; ++i) {
      signal[i] = std::sin(0.7f * static_cast<float>(i));
    }
    entry(object, 0, block);
    std::fill(signal, signal + block, 0.0f);
    for (int32_t n = 0; n < 20 * 44100 / block + 1; ++n) {
      entry(object, 0, block);
      if (subnormalShare(out, block) > 0.5) {
        break;
      }
    }
  } else {
    std::copy(in.signal.begin(), in.signal.end(), signal);
  }
  for (auto _ : state) {
    entry(object, 0, block);
    benchmark::ClobberMemory();
  }
  setSamplesCounter(state, block);
  if (c == Case::Decayed || c == Case::DecayedMoving) {
    // What the timed blocks rendered: subnormal samples, still.
    state.counters["subnormal_share"] = subnormalShare(out, block);
  }
}

// Prints the ratios once every benchmark has run.
class RatioReporter : public bench::PerSampleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nKetra Rennet: %s\n", pluginPath().c_str());
    std::printf(
        "ns per sample; speed-up = bare loop / Ketra Rennet (same run)\n");
    std::printf("%6s %-15s %10s %12s %9s\n", "block", "controls", "bare loop",
                "Ketra Rennet", "speed-up");
    for (int32_t block : kBlockSizes) {
      for (Case c : kCases) {
        const double bare = figure(bench::kBareLoop, c, block);
        const double rennet = figure("rennet", c, block);
        std::printf("%6d %-15s %10.2f %12.2f %8.2fx\n", block, caseName(c),
                    bare, rennet, bare / rennet);
      }
    }
    std::printf("\ndecayed into subnormals / normal range, Ketra Rennet\n");
    std::printf("%6s %10s %10s\n", "block", "static", "moving");
    for (int32_t block : kBlockSizes) {
      std::printf("%6d %9.2fx %9.2fx\n", block,
                  figure("rennet", Case::Decayed, block) /
                      figure("rennet", Case::Static, block),
                  figure("rennet", Case::DecayedMoving, block) /
                      figure("rennet", Case::Moving, block));
    }
  }

 private:
  double figure(const char* subject, Case c, int32_t block) const {
    return nsPerSample(bench::runName(subject, caseName(c), block));
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::registerBesideBareLoop("rennet", kBlockSizes, kCases, caseName,
                                benchBareLoop, benchRennet);
  RatioReporter reporter;
  return bench::runSuite(argc, argv, reporter);
}
