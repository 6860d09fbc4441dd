// The voice kit's built-ins on their own, each fed as in a patch: the
// envelope and the step sequencer by a clock in sixteenth notes, the VCA by
// a constant and an envelope. "ns-sample" is the time of one sample of the
// whole small patch, the engine's loop included.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "engine/voice_kit.h"

namespace {

void countPerSample(benchmark::State& state, const engine::Engine& patch) {
  state.counters["ns-sample"] =
      benchmark::Counter(static_cast<double>(patch.blockSize()) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

engine::ClockSettings sixteenths() {
  engine::ClockSettings clock;
  clock.tempo = 120.0;
  clock.division = 4.0;
  return clock;
}

// A clock into the envelope's Gate: notes of 62.5 ms, as in a sequence.
void BM_Adsr(benchmark::State& state) {
  engine::Engine patch(44100.0f, static_cast<int32_t>(state.range(0)));
  patch.addModule("clock", std::make_unique<engine::ClockNode>(sixteenths()));
  patch.addModule("env", std::make_unique<engine::AdsrNode>(
                             engine::AdsrSettings{0.005, 0.03, 0.5, 0.02}));
  patch.connect({0, 0}, {1, 0});
  patch.start();
  for (auto _ : state) patch.renderBlock();
  countPerSample(state, patch);
}

void BM_Vca(benchmark::State& state) {
  engine::Engine patch(44100.0f, static_cast<int32_t>(state.range(0)));
  patch.addModule("tone", std::make_unique<engine::ConstantNode>(0.5f));
  patch.addModule("amp", std::make_unique<engine::VcaNode>(0.7f));
  patch.connect({0, 0}, {1, 0});
  patch.start();
  for (auto _ : state) patch.renderBlock();
  countPerSample(state, patch);
}

void BM_Noise(benchmark::State& state, engine::NoiseColour colour) {
  engine::Engine patch(44100.0f, static_cast<int32_t>(state.range(0)));
  patch.addModule("noise", std::make_unique<engine::NoiseNode>(
                               engine::NoiseSettings{colour, 0.5f, 1}));
  patch.start();
  for (auto _ : state) patch.renderBlock();
  countPerSample(state, patch);
}

void BM_StepSequencer(benchmark::State& state) {
  engine::Engine patch(44100.0f, static_cast<int32_t>(state.range(0)));
  patch.addModule("clock", std::make_unique<engine::ClockNode>(sixteenths()));
  patch.addModule(
      "steps",
      std::make_unique<engine::StepSequencerNode>(engine::StepSequencerSettings{
          {{45, true}, {0, false}, {48, true}, {52, true}}, true}));
  patch.connect({0, 0}, {1, 0});
  patch.start();
  for (auto _ : state) patch.renderBlock();
  countPerSample(state, patch);
}

void blockSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("block")->Arg(64)->Arg(1024);
}

BENCHMARK(BM_Adsr)->Apply(blockSizes);
BENCHMARK(BM_Vca)->Apply(blockSizes);
BENCHMARK_CAPTURE(BM_Noise, white, engine::NoiseColour::White)
    ->Apply(blockSizes);
BENCHMARK_CAPTURE(BM_Noise, pink, engine::NoiseColour::Pink)->Apply(blockSizes);
BENCHMARK(BM_StepSequencer)->Apply(blockSizes);

}  // namespace
