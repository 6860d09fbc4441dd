// The dither of 16-bit output per sample, and the writes of a chunk of
// stereo frames to a sound file in memory-backed /dev/null, in each sample
// format render offers for WAV, as a file and as a stream.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <vector>

#include "pending_file.h"
#include "sound_format.h"
#include "sound_writer.h"

namespace {

constexpr size_t kFrames = 16384;  // render's chunk of 64 KB a channel

std::vector<float> tone(size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = 0.5f * std::sin(0.0314f * static_cast<float>(i));
  }
  return out;
}

void BM_Dither(benchmark::State& state) {
  std::vector<float> samples = tone(2 * kFrames);
  patchbay::Dither dither(16);
  for (auto _ : state) {
    dither.apply(samples.data(), samples.size());
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_Dither);

// Stereo chunks written as render writes them, dither included where the
// format has it.
void BM_WriteChunk(benchmark::State& state, const char* bits) {
  const patchbay::SoundFormat format =
      patchbay::soundFormatFor("bench.wav", std::string(bits), true, 0, 2);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = format.sndfileFormat;
  SNDFILE* file = sf_open("/dev/null", SFM_WRITE, &info);
  if (file == nullptr) {
    state.SkipWithError("cannot open /dev/null as a sound file");
    return;
  }
  if (format.bits != 0) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const std::vector<float> source = tone(2 * kFrames);
  std::vector<float> samples(source.size());
  patchbay::Dither dither(16);
  for (auto _ : state) {
    samples = source;
    if (format.dither) dither.apply(samples.data(), samples.size());
    sf_writef_float(file, samples.data(), kFrames);
  }
  sf_close(file);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(samples.size()));
}
BENCHMARK_CAPTURE(BM_WriteChunk, float, "float");
BENCHMARK_CAPTURE(BM_WriteChunk, pcm24, "24");
BENCHMARK_CAPTURE(BM_WriteChunk, pcm16_dithered, "16");

// The same chunks through the writer render uses, to /dev/null as a stream:
// in order through libsndfile's virtual I/O, 64 KB a write, after the
// header foreseen for the render's length.
void BM_WriteChunkToAStream(benchmark::State& state, const char* bits) {
  const patchbay::SoundFormat format =
      patchbay::soundFormatFor("bench.wav", std::string(bits), true, 0, 2);
  patchbay::PendingFile file("/dev/null");
  if (!file.streamed()) {
    state.SkipWithError("/dev/null is not a stream here");
    return;
  }
  file.open();
  constexpr uint64_t kLength = uint64_t{1} << 26;  // frames foreseen
  patchbay::SoundWriter writer(file, format, 44100.0, 2, kLength);
  const std::vector<float> source = tone(2 * kFrames);
  std::vector<float> samples(source.size());
  for (auto _ : state) {
    samples = source;
    writer.write(samples.data(), kFrames);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(samples.size()));
}
BENCHMARK_CAPTURE(BM_WriteChunkToAStream, float, "float");
BENCHMARK_CAPTURE(BM_WriteChunkToAStream, pcm24, "24");
BENCHMARK_CAPTURE(BM_WriteChunkToAStream, pcm16_dithered, "16");

}  // namespace

BENCHMARK_MAIN();
