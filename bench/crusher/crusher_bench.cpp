#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crusher_module.h"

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

// An opened crusher reading host buffers of `length` samples: a signal
// that changes at every sample, 8 bits (every taken value quantised) and a
// hold of 1.5 samples.
class OpenCrusher {
 public:
  explicit OpenCrusher(int32_t length)
      : module(new CrusherModule(&idleHost)),
        descriptor(&module->descriptor),
        signal(static_cast<size_t>(length)),
        bits(static_cast<size_t>(length), 0.8f),
        downsample(static_cast<size_t>(length), 0.15f),
        output(static_cast<size_t>(length)) {
    for (size_t i = 0; i < signal.size(); ++i) {
      signal[i] = static_cast<float>((i * 7919u) % 2001u) / 1000.0f - 1.0f;
    }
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

BENCHMARK_MAIN();
