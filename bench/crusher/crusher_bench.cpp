// The crusher's hot paths, through its descriptor's process entry as a
// host calls it: blocks of 16 to 1024 samples beside a bare loop of the
// module's per-call and per-sample arithmetic on local state (a table of
// the ratios follows the runs), blocks with events, and queueing events in
// time order.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/per_sample_reporter.h"
#include "common/ratio_suite.h"
#include "crusher_module.h"
#include "exactmath/exact_math.h"

namespace {

using crusher::CrusherModule;
using eventframe::EventModuleDescriptor;

// Answers the pin count at open and nothing else.
intptr_t idleHost(void*, int32_t opcode, intptr_t, intptr_t, intptr_t,
                  intptr_t) {
  return opcode == eventframe::HOST_GET_TOTAL_PIN_COUNT ? crusher::kPinCount
                                                        : 0;
}

intptr_t dispatch(EventModuleDescriptor* descriptor, int32_t opcode,
                  void* ptr = nullptr) {
  return descriptor->dispatcher(descriptor, opcode, 0, 0, ptr, 0.0f);
}

// A signal that changes at every sample, in [-1, 1].
std::vector<float> testSignal(int32_t length) {
  std::vector<float> signal(static_cast<size_t>(length));
  for (size_t i = 0; i < signal.size(); ++i) {
    signal[i] = static_cast<float>((i * 7919u) % 2001u) / 1000.0f - 1.0f;
  }
  return signal;
}

// An opened crusher reading host buffers of `length` samples: the test
// signal, 8 bits (every taken value quantised) and a hold of 1.5 samples
// unless `downsampleValue` says otherwise.
class OpenCrusher {
 public:
  explicit OpenCrusher(int32_t length, float downsampleValue = 0.15f)
      : module(new CrusherModule(&idleHost)),
        descriptor(&module->descriptor),
        signal(testSignal(length)),
        bits(static_cast<size_t>(length), 0.8f),
        downsample(static_cast<size_t>(length), downsampleValue),
        output(static_cast<size_t>(length)) {
    module->signalIn = signal.data();
    module->bitsIn = bits.data();
    module->downsampleIn = downsample.data();
    module->output = output.data();
    descriptor->dispatcher(descriptor, eventframe::MOD_SET_BLOCK_SIZE, 0,
                           length, nullptr, 0.0f);
    dispatch(descriptor, eventframe::MOD_OPEN);
    queueStatus(0, crusher::kSignalPin);  // the Signal runs
    descriptor->processEntry(descriptor, 0, 0);
  }
  ~OpenCrusher() { dispatch(descriptor, eventframe::MOD_CLOSE); }
  OpenCrusher(const OpenCrusher&) = delete;
  OpenCrusher& operator=(const OpenCrusher&) = delete;

  void queueStatus(uint32_t time, int32_t pin) {
    eventframe::HostEvent event{time, eventframe::EVENT_PIN_STATUS,
                                eventframe::PIN_RUNNING, 0,
                                static_cast<uintptr_t>(pin)};
    dispatch(descriptor, eventframe::MOD_QUEUE_EVENT, &event);
  }

  CrusherModule* module;
  EventModuleDescriptor* descriptor;
  std::vector<float> signal, bits, downsample, output;
};

// One host block: the host queues the block's control events (spread
// evenly over it), then calls the process entry once.
void BM_CrusherBlock(benchmark::State& state) {
  const auto block = static_cast<int32_t>(state.range(0));
  const auto events = static_cast<int32_t>(state.range(1));
  OpenCrusher crusher(block);
  uint32_t blockStart = crusher.module->getSampleClock();
  for (auto _ : state) {
    for (int32_t k = 0; k < events; ++k) {
      crusher.queueStatus(
          blockStart + static_cast<uint32_t>((k * block) / events),
          crusher::kBitsPin);
    }
    crusher.descriptor->processEntry(crusher.descriptor, 0, block);
    blockStart += static_cast<uint32_t>(block);
    benchmark::DoNotOptimize(crusher.output.data());
    benchmark::ClobberMemory();
  }
  const double samples =
      static_cast<double>(state.iterations()) * static_cast<double>(block);
  // Seconds per sample, printed with its prefix (ns).
  state.counters["per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(samples));
}
// ---- Beside the bare loop ------------------------------------------------

const int32_t kBlockSizes[] = {16, 64, 256, 1024};

// Downsample values: a hold of 1.5 samples takes two values in three; a
// hold of 1 takes every sample, a hold of 2 every other one (the demo's).
struct HoldCase {
  const char* name;
  float downsample;
};
const HoldCase kHoldCases[] = {
    {"hold_1.5", 0.15f}, {"hold_1", 0.1f}, {"hold_2", 0.2f}};

// The module's arithmetic with nothing around it: the grid and the hold
// from the call's first Bits and Downsample samples, then the hold counter
// and the quantiser at every sample, the conversion left unguarded.
struct BareCrusher {
  float holdCounter = 0.0f;
  float heldValue = 0.0f;

  __attribute__((noinline)) void render(const float* signal, const float* bits,
                                        const float* downsample, float* out,
                                        int32_t count) {
    const float b = bits[0];
    const float levels = exactmath::powerOfTwo(10.0f * b - 1.0f);
    const float step = 1.0f / levels;
    const bool quantise = !(b >= 1.6f);
    float hold = downsample[0] * 10.0f;
    if (!(hold >= 1.0f)) {
      hold = 1.0f;
    }
    float counter = holdCounter;
    float held = heldValue;
    for (int32_t i = 0; i < count; ++i) {
      if (counter >= hold) {
        held = signal[i];
        counter -= hold;
        if (quantise) {
          held =
              static_cast<float>(static_cast<int32_t>(levels * held - 0.5f)) *
              step;
        }
      }
      counter += 1.0f;
      out[i] = held;
    }
    holdCounter = counter;
    heldValue = held;
  }
};

void setPerSample(benchmark::State& state, int32_t block) {
  // Seconds per sample, printed with its prefix (ns).
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(block),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void benchBareLoop(benchmark::State& state, HoldCase c, int32_t block) {
  const std::vector<float> signal = testSignal(block);
  const std::vector<float> bits(static_cast<size_t>(block), 0.8f);
  const std::vector<float> downsample(static_cast<size_t>(block), c.downsample);
  std::vector<float> output(static_cast<size_t>(block));
  BareCrusher crusher;
  for (auto _ : state) {
    crusher.render(signal.data(), bits.data(), downsample.data(), output.data(),
                   block);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  setPerSample(state, block);
}

void benchPlugin(benchmark::State& state, HoldCase c, int32_t block) {
  OpenCrusher crusher(block, c.downsample);
  for (auto _ : state) {
    crusher.descriptor->processEntry(crusher.descriptor, 0, block);
    benchmark::DoNotOptimize(crusher.output.data());
    benchmark::ClobberMemory();
  }
  setPerSample(state, block);
}

std::string holdName(const HoldCase& c) { return c.name; }

std::string runName(const char* subject, const HoldCase& c, int32_t block) {
  return bench::runName(subject, holdName(c), block);
}

// Prints the ratios once every benchmark has run (medians when repeated).
class RatioReporter : public bench::PerSampleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nns per sample; Dorn-Granor / bare loop (same run)\n");
    std::printf("%6s %-9s %10s %12s %8s\n", "block", "case", "bare loop",
                "Dorn-Granor", "ratio");
    for (int32_t block : kBlockSizes) {
      for (const HoldCase& c : kHoldCases) {
        const double bare = nsPerSample(runName(bench::kBareLoop, c, block));
        const double plugin = nsPerSample(runName("crusher", c, block));
        std::printf("%6d %-9s %10.3f %12.3f %7.3fx\n", block, c.name, bare,
                    plugin, plugin / bare);
      }
    }
  }
};

BENCHMARK(BM_CrusherBlock)
    ->ArgNames({"block", "events"})
    ->ArgsProduct({{16, 32, 64, 128, 256, 512, 1024}, {0, 1, 8, 64}});

// Queueing n events in time order, as a host sends them: each append
// should cost the same however long the queue already is.
void BM_QueueInTimeOrder(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  OpenCrusher crusher(64);
  for (auto _ : state) {
    uint32_t time = crusher.module->getSampleClock();
    for (uint32_t k = 0; k < count; ++k) {
      eventframe::HostEvent event{time + k / 4, eventframe::EVENT_MIDI, 0x90, 0,
                                  0};
      dispatch(crusher.descriptor, eventframe::MOD_QUEUE_EVENT, &event);
    }
    state.PauseTiming();
    // A call of count 0 handles and releases every queued event.
    crusher.descriptor->processEntry(crusher.descriptor, 0, 0);
    state.ResumeTiming();
  }
  state.SetComplexityN(static_cast<int64_t>(count));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(count));
}
BENCHMARK(BM_QueueInTimeOrder)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  bench::registerBesideBareLoop("crusher", kBlockSizes, kHoldCases, holdName,
                                benchBareLoop, benchPlugin);
  RatioReporter reporter;
  return bench::runSuite(argc, argv, reporter);
}
