// What playing live adds: the keyboard instrument of examples/played.toml
// rendered block after block with notes and mapped controllers handed to
// its midi-in before each block (its realtime factor, against the same
// patch hearing nothing), and the queues between the audio thread and the
// rest (nanoseconds an item, a frame).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/live_inputs.h"
#include "engine/spsc_queue.h"
#ifdef KETRA_ENGINE_WITH_PATCHES
#include "engine/patch.h"
#endif

namespace {

#ifdef KETRA_ENGINE_WITH_PATCHES
// Arguments: the block size, and the messages a block (half of them notes
// pressed and released, half the cutoff's controller).
void BM_PlayedPatch(benchmark::State& state) {
  engine::PatchOptions options;
  options.blockSize = static_cast<int32_t>(state.range(0));
  options.pluginFolders = {ENGINE_BENCH_PLUGIN_DIR};
  engine::Patch patch = engine::loadPatch(ENGINE_BENCH_PLAYED_PATCH, options);
  engine::Engine& engine = *patch.engine;
  engine::MidiInNode& keys = *engine::findMidiIn(engine, "keys");
  const auto messages = static_cast<int32_t>(state.range(1));
  const int32_t block = engine.blockSize();
  int32_t step = 0;
  for (auto _ : state) {
    for (int32_t i = 0; i < messages; ++i, ++step) {
      const int32_t frame = i * block / (messages > 0 ? messages : 1);
      const int32_t note = 48 + step % 24;
      const int32_t message =
          i % 2 == 0 ? MIDI_PACK(step % 4 == 0 ? 0x90 : 0x80, note, 100)
                     : MIDI_PACK(0xb0, 74, step % 128);
      keys.push(frame, message);
    }
    engine.renderBlock();
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(block) / engine.sampleRate(),
                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlayedPatch)
    ->ArgNames({"block", "messages"})
    ->Args({64, 0})
    ->Args({64, 4})
    ->Args({256, 0})
    ->Args({256, 4})
    ->Args({256, 64});
#endif

// One change in and out of the queue, as a control change crosses from the
// input thread to the audio thread.
void BM_SpscQueue(benchmark::State& state) {
  engine::SpscQueue<engine::SettingChange> queue(256);
  engine::SettingChange change;
  engine::SettingChange taken;
  for (auto _ : state) {
    queue.push(change);
    queue.pop(taken);
    benchmark::DoNotOptimize(taken);
  }
  state.counters["ns-item"] =
      benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpscQueue);

// A block of stereo frames through the recorder's ring: written from the
// two channels' buffers, read back interleaved.
void BM_FrameRing(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  engine::FrameRing ring(frames * 8, 2);
  std::vector<float> left(frames, 0.25f);
  std::vector<float> right(frames, -0.25f);
  std::vector<float> out(frames * 2);
  const float* channels[] = {left.data(), right.data()};
  for (auto _ : state) {
    ring.writeChannels(channels, frames);
    benchmark::DoNotOptimize(ring.read(out.data(), frames));
  }
  state.counters["ns-frame"] =
      benchmark::Counter(static_cast<double>(frames) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameRing)->ArgName("frames")->Arg(64)->Arg(256)->Arg(1024);

}  // namespace
