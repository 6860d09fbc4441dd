// The MIDI file writer and reader on files of range(0) notes (a press and
// a release each, a sixteenth apart, as render writes an arpeggio). The
// time per event stays the same as the files grow.
#include <benchmark/benchmark.h>

#include <vector>

#include "midifile/midi_file.h"

namespace {

std::vector<midifile::ChannelMessage> notes(int64_t count) {
  std::vector<midifile::ChannelMessage> messages;
  for (int64_t i = 0; i < count; ++i) {
    const auto note = static_cast<uint8_t>(48 + i % 24);
    const auto tick = static_cast<uint64_t>(i) * 240;
    messages.push_back({tick, 0x90, note, 100});
    messages.push_back({tick + 120, 0x90, note, 0});
  }
  return messages;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<midifile::ChannelMessage> messages = notes(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> bytes = midifile::encode(messages, 960);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(900000);

void BM_Parse(benchmark::State& state) {
  const std::vector<uint8_t> bytes =
      midifile::encode(notes(state.range(0)), 960);
  for (auto _ : state) {
    midifile::File file = midifile::parse(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(file.events.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(900000);

}  // namespace

BENCHMARK_MAIN();
