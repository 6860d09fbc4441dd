// sound-measure: what the real-host tests need to know about a recording.
//
//   sound-measure FILE [--channel N] [--skip SECONDS]
//
// Prints, one "key value" line each: frames, rms, peak, frequency (the
// strongest partial of the Hann-windowed spectrum, refined between bins by
// a parabola through the log magnitudes; 0 for a silent file) and rises
// (how often the signal rises to half its peak, the start not counted: the
// pulses of a pulse train). --skip
// leaves out the start, where a host may still be connecting ports. Exit
// status: 0 measured, 1 the file could not be read, 2 usage error.

#include <fftw3.h>
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Measures {
  double rms = 0.0;
  double peak = 0.0;
  double frequency = 0.0;
  std::size_t rises = 0;
};

// The frequency of the strongest bin above DC, in Hz.
double strongestPartial(const std::vector<double>& samples, double sampleRate) {
  const std::size_t n = samples.size();
  if (n < 4) {
    return 0.0;
  }
  std::vector<double> windowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann =
        0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) /
                             static_cast<double>(n - 1));
    windowed[i] = samples[i] * hann;
  }
  const std::size_t bins = n / 2 + 1;
  auto* spectrum =
      static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
  if (spectrum == nullptr) {
    return 0.0;
  }
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), windowed.data(),
                                        spectrum, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);

  std::vector<double> magnitude(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    magnitude[k] = std::hypot(spectrum[k][0], spectrum[k][1]);
  }
  fftw_free(spectrum);

  // Bins 0 and 1 hold DC and the window's leakage of it.
  std::size_t best = 2;
  for (std::size_t k = 3; k + 1 < bins; ++k) {
    if (magnitude[k] > magnitude[best]) {
      best = k;
    }
  }
  if (magnitude[best] <= 0.0) {
    return 0.0;
  }
  double offset = 0.0;
  if (best + 1 < bins && magnitude[best - 1] > 0.0 &&
      magnitude[best + 1] > 0.0) {
    const double a = std::log(magnitude[best - 1]);
    const double b = std::log(magnitude[best]);
    const double c = std::log(magnitude[best + 1]);
    const double denominator = a - 2.0 * b + c;
    if (denominator < 0.0) {
      offset = 0.5 * (a - c) / denominator;
    }
  }
  return (static_cast<double>(best) + offset) * sampleRate /
         static_cast<double>(n);
}

Measures measure(const std::vector<double>& samples, double sampleRate) {
  Measures result;
  double sumOfSquares = 0.0;
  for (double sample : samples) {
    sumOfSquares += sample * sample;
    result.peak = std::max(result.peak, std::fabs(sample));
  }
  if (!samples.empty()) {
    result.rms = std::sqrt(sumOfSquares / static_cast<double>(samples.size()));
  }
  if (result.peak > 0.0) {
    result.frequency = strongestPartial(samples, sampleRate);
    const double half = result.peak / 2.0;
    bool high = !samples.empty() && samples.front() >= half;
    for (double sample : samples) {
      if (!high && sample >= half) {
        ++result.rises;
      }
      high = sample >= half;
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures a recording: frames, rms, peak and frequency"};
  std::string path;
  int channel = 1;
  double skip = 0.0;
  app.add_option("file", path, "sound file to measure")->required();
  app.add_option("--channel", channel, "channel to measure, from 1")
      ->check(CLI::PositiveNumber);
  app.add_option("--skip", skip, "seconds to leave out at the start")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(
      sf_open(path.c_str(), SFM_READ, &info), sf_close);
  if (!file) {
    std::fprintf(stderr, "sound-measure: %s: %s\n", path.c_str(),
                 sf_strerror(nullptr));
    return 1;
  }
  if (channel > info.channels) {
    std::fprintf(stderr, "sound-measure: %s has %d channel(s), not %d\n",
                 path.c_str(), info.channels, channel);
    return 1;
  }
  const auto skipFrames = static_cast<sf_count_t>(skip * info.samplerate);
  std::vector<double> interleaved(static_cast<std::size_t>(info.frames) *
                                  static_cast<std::size_t>(info.channels));
  const sf_count_t read =
      sf_readf_double(file.get(), interleaved.data(), info.frames);
  if (read != info.frames) {
    std::fprintf(stderr, "sound-measure: %s: read %lld of %lld frames\n",
                 path.c_str(), static_cast<long long>(read),
                 static_cast<long long>(info.frames));
    return 1;
  }
  std::vector<double> samples;
  for (sf_count_t frame = skipFrames; frame < read; ++frame) {
    samples.push_back(
        interleaved[static_cast<std::size_t>(frame * info.channels) +
                    static_cast<std::size_t>(channel - 1)]);
  }
  const Measures result = measure(samples, info.samplerate);
  std::printf("frames %zu\nrms %.6g\npeak %.6g\nfrequency %.3f\nrises %zu\n",
              samples.size(), result.rms, result.peak, result.frequency,
              result.rises);
  return 0;
}
