// The sound file player's start: ten seconds of a stereo 44.1 kHz float WAV
// decoded into the player, as it is at the file's own rate and converted to
// another. "ns-frame" is the time of one frame the render plays.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_players.h"

namespace {

constexpr int kFileRate = 44100;
constexpr int kSeconds = 10;

// The file, written once and removed when the program ends.
class TestSound {
 public:
  TestSound()
      : path_("/tmp/file-player-bench-" + std::to_string(::getpid()) + ".wav") {
    SF_INFO info{};
    info.samplerate = kFileRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return;
    std::vector<float> frames(2 * kFileRate);
    for (int second = 0; second < kSeconds; ++second) {
      for (int i = 0; i < kFileRate; ++i) {
        const double t = second + static_cast<double>(i) / kFileRate;
        frames[2 * i] = static_cast<float>(0.5 * std::sin(6283.185 * t));
        frames[2 * i + 1] = static_cast<float>(0.5 * std::sin(1570.796 * t));
      }
      sf_writef_float(file, frames.data(), kFileRate);
    }
    sf_close(file);
  }
  ~TestSound() { std::remove(path_.c_str()); }
  TestSound(const TestSound&) = delete;
  TestSound& operator=(const TestSound&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const TestSound& testSound() {
  static const TestSound sound;
  return sound;
}

void BM_WavFilePlayerStart(benchmark::State& state) {
  const auto patchRate = static_cast<double>(state.range(0));
  if (patchRate != kFileRate && !engine::canResampleSoundFiles()) {
    state.SkipWithError("this build converts no sample rates");
    return;
  }
  const auto frames = static_cast<uint64_t>(patchRate * kSeconds);
  for (auto _ : state) {
    auto player =
        engine::makeWavFilePlayer(testSound().path(), false, patchRate, frames);
    benchmark::DoNotOptimize(player.get());
  }
  state.counters["ns-frame"] =
      benchmark::Counter(static_cast<double>(frames) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_WavFilePlayerStart)
    ->ArgName("patch-rate")
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(22050)
    ->Unit(benchmark::kMillisecond);

}  // namespace
