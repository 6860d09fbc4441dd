// Nanoseconds per sample of "Ketra Calder.sem", called through its
// descriptor's process entry as a host calls it, beside a bare loop of the
// same per-call and per-sample arithmetic on local state (one sample at a
// time), without and with hard sync; and the cost of one band-limited
// rebuild, through a Wave change and on the bank alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exactmath/exact_math.h"
#include "host/host.h"
#include "wavetable_bank.h"

namespace {

using oscillator::WavetableBank;

const std::string kPluginPath =
    std::string(KETRA_PLUGIN_DIR) + "/Ketra Calder.sem";

constexpr int32_t kPitchPin = 0;
constexpr int32_t kSyncPin = 1;
constexpr int32_t kWavePin = 2;
constexpr int32_t kOutputPin = 4;
constexpr float kSampleRate = 44100.0f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kTableScale = 40.336227f;

// Two pitches in the same range (3), so that a pitch change costs the
// frequency computation and nothing else.
constexpr float kPitch = 0.52f;
constexpr float kOtherPitch = 0.53f;

// A Sync input that rises through zero every 100 samples (a 441 Hz square
// wave), so that the synced loop restarts the cycle a few times a block.
constexpr int kSyncPeriod = 100;
void fillSync(float* sync, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    sync[k] = k % kSyncPeriod < kSyncPeriod / 2 ? -0.5f : 0.5f;
  }
}

// items_per_second counts samples; ns_per_sample is the inverted rate
// scaled to nanoseconds (the console prints it with a bare "s").
void setCounters(benchmark::State& state, int32_t blockSize) {
  state.SetItemsProcessed(state.iterations() * blockSize);
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(blockSize) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// An instance of the plug-in, opened and switched on, playing a saw.
struct RunningOscillator {
  explicit RunningOscillator(int32_t blockSize)
      : file(kPluginPath), instance(file) {
    instance.setSampleRate(kSampleRate);
    instance.setBlockSize(blockSize);
    instance.open();
    std::fill_n(instance.buffer(kPitchPin), blockSize, kPitch);
    instance.setEnum(kWavePin, 2);
    instance.sendStatus(kWavePin, PIN_STATIC);
    entry = instance.processEntry();
    object = static_cast<ModuleDescriptor*>(instance.descriptor())->object;
  }
  host::PluginFile file;
  host::Instance instance;
  ProcessEntry entry = nullptr;
  void* object = nullptr;
};

void pluginBlocks(benchmark::State& state, bool pitchChanges,
                  bool synced = false) {
  const auto blockSize = static_cast<int32_t>(state.range(0));
  RunningOscillator oscillator(blockSize);
  if (synced) {
    fillSync(oscillator.instance.buffer(kSyncPin), blockSize);
  }
  float* pitch = oscillator.instance.buffer(kPitchPin);
  const float* output = oscillator.instance.buffer(kOutputPin);
  bool other = false;
  for (auto _ : state) {
    if (pitchChanges) {
      other = !other;
      pitch[0] = other ? kOtherPitch : kPitch;
    }
    oscillator.entry(oscillator.object, 0, blockSize);
    benchmark::DoNotOptimize(output[blockSize - 1]);
    benchmark::ClobberMemory();
  }
  setCounters(state, blockSize);
}

// The same arithmetic with nothing around it: the pitch step of a call and
// the per-sample phase, sync and table read, on local state.
struct BareOscillator {
  const WavetableBank* bank = nullptr;
  float lastPitch = -20.0f;
  float phaseIncrement = 0.0f;
  float phase = 0.0f;
  float lastSync = 0.0f;
  int rangeIndex = 0;
  float radiansPerSample = (1.0f / kSampleRate) * kTwoPi;

  void render(const float* pitchIn, const float* syncIn, float* output,
              int32_t count) {
    const float pitch = pitchIn[0];
    if (pitch != lastPitch && !std::isnan(pitch)) {
      rangeIndex = pitch < 0.5f ? 2 : pitch < 0.55f ? 3 : 4;
      lastPitch = pitch > 0.9f ? 0.9f : pitch;
      phaseIncrement = 440.0f *
                       exactmath::powerOfTwo(10.0f * lastPitch - 5.0f) *
                       radiansPerSample;
    }
    const float* band = bank->bandTable(rangeIndex);
    const float* slope = bank->slopeTable(rangeIndex);
    const float increment = phaseIncrement;
    float phaseNow = phase;
    float previousSync = lastSync;
    for (int32_t k = 0; k < count; ++k) {
      phaseNow += increment;
      if (phaseNow >= kTwoPi) {
        phaseNow -= kTwoPi;
      }
      if (previousSync < 0.0f && syncIn[k] >= 0.0f) {
        phaseNow = 0.0f;
      }
      previousSync = syncIn[k];
      const float position = kTableScale * phaseNow;
      const auto i = static_cast<int32_t>(std::lrint(position));
      output[k] = band[i] + (position - static_cast<float>(i)) * slope[i];
    }
    phase = phaseNow;
    lastSync = previousSync;
  }
};

void bareBlocks(benchmark::State& state, bool pitchChanges,
                bool synced = false) {
  const auto blockSize = static_cast<int32_t>(state.range(0));
  auto bank = std::make_unique<WavetableBank>();
  bank->buildBasicTables();
  bank->buildBandLimitedTables(2);
  std::vector<float> pitch(static_cast<size_t>(blockSize), kPitch);
  std::vector<float> sync(static_cast<size_t>(blockSize), 0.0f);
  if (synced) {
    fillSync(sync.data(), blockSize);
  }
  std::vector<float> output(static_cast<size_t>(blockSize), 0.0f);
  BareOscillator oscillator;
  oscillator.bank = bank.get();
  bool other = false;
  for (auto _ : state) {
    if (pitchChanges) {
      other = !other;
      pitch[0] = other ? kOtherPitch : kPitch;
    }
    oscillator.render(pitch.data(), sync.data(), output.data(), blockSize);
    benchmark::DoNotOptimize(output[static_cast<size_t>(blockSize) - 1]);
    benchmark::ClobberMemory();
  }
  setCounters(state, blockSize);
}

void BM_PluginSteadyPitch(benchmark::State& state) {
  pluginBlocks(state, false);
}
void BM_BareLoopSteadyPitch(benchmark::State& state) {
  bareBlocks(state, false);
}
void BM_PluginPitchChangesEveryCall(benchmark::State& state) {
  pluginBlocks(state, true);
}
void BM_BareLoopPitchChangesEveryCall(benchmark::State& state) {
  bareBlocks(state, true);
}
void BM_PluginSyncedSteadyPitch(benchmark::State& state) {
  pluginBlocks(state, false, true);
}
void BM_BareLoopSyncedSteadyPitch(benchmark::State& state) {
  bareBlocks(state, false, true);
}
BENCHMARK(BM_PluginSteadyPitch)->RangeMultiplier(2)->Range(16, 1024);
BENCHMARK(BM_BareLoopSteadyPitch)->RangeMultiplier(2)->Range(16, 1024);
BENCHMARK(BM_PluginPitchChangesEveryCall)->RangeMultiplier(2)->Range(16, 1024);
BENCHMARK(BM_BareLoopPitchChangesEveryCall)
    ->RangeMultiplier(2)
    ->Range(16, 1024);
BENCHMARK(BM_PluginSyncedSteadyPitch)->Arg(64)->Arg(1024);
BENCHMARK(BM_BareLoopSyncedSteadyPitch)->Arg(64)->Arg(1024);

// The frequency step of a pitch change alone, 440 2^(10 p - 5) times the
// radians per sample, over pitches from -1 to 0.9: with the module's
// exact power of two and with the C library's exp2f, whose last bit
// differs between targets, for comparison. Each step waits for the one
// before, as a call's first samples wait for their increment.
template <float (*kPowerOfTwo)(float)>
void pitchSteps(benchmark::State& state) {
  std::vector<float> pitches(1024);
  for (size_t k = 0; k < pitches.size(); ++k) {
    pitches[k] = -1.0f + 1.9f * static_cast<float>(k) / 1024.0f;
  }
  const float radiansPerSample = (1.0f / kSampleRate) * kTwoPi;
  float increment = 0.0f;
  size_t k = 0;
  for (auto _ : state) {
    // increment * 0 is 0 but makes the next step wait for this one.
    const float pitch = pitches[k] + increment * 0.0f;
    increment = 440.0f * kPowerOfTwo(10.0f * pitch - 5.0f) * radiansPerSample;
    k = (k + 1) % pitches.size();
  }
  benchmark::DoNotOptimize(increment);
}

float exactPowerOfTwo(float x) { return exactmath::powerOfTwo(x); }
float libraryPowerOfTwo(float x) { return std::exp2f(x); }

void BM_PitchStepExactPowerOfTwo(benchmark::State& state) {
  pitchSteps<exactPowerOfTwo>(state);
}
void BM_PitchStepLibraryExp2f(benchmark::State& state) {
  pitchSteps<libraryPowerOfTwo>(state);
}
BENCHMARK(BM_PitchStepExactPowerOfTwo);
BENCHMARK(BM_PitchStepLibraryExp2f);

// A Wave change as the host delivers it: the status event, the moving
// averages, the smoothing pass and the slopes.
void BM_PluginWaveChangeRebuild(benchmark::State& state) {
  RunningOscillator oscillator(64);
  int16_t wave = 2;
  for (auto _ : state) {
    wave = wave == 2 ? 3 : 2;
    oscillator.instance.setEnum(kWavePin, wave);
    oscillator.instance.sendStatus(kWavePin, PIN_STATIC);
    oscillator.instance.clearRecord();
  }
}
BENCHMARK(BM_PluginWaveChangeRebuild)->Unit(benchmark::kMicrosecond);

void BM_BankBandLimitedBuild(benchmark::State& state) {
  auto bank = std::make_unique<WavetableBank>();
  bank->buildBasicTables();
  for (auto _ : state) {
    bank->buildBandLimitedTables(2);
    benchmark::DoNotOptimize(bank->bandTables[100]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BankBandLimitedBuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
