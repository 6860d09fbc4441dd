#include "plot.h"

#include <fftw3.h>
#include <plplot/plplot.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace patchbay {

namespace {

constexpr double kPi = 3.141592653589793;
// Levels at or below this are the analysis' floor (a magnitude of 1e-12 is
// -240 dB): nothing sounds.
constexpr double kSilentDb = -200.0;

const char* deviceOf(PlotFormat format) {
  switch (format) {
    case PlotFormat::Svg:
      return "svgcairo";
    case PlotFormat::Pdf:
      return "pdfcairo";
    case PlotFormat::Png:
      break;
  }
  return "pngcairo";
}

bool cairoDriverPresent(const char* device = "pngcairo") {
  // PLplot fills arrays of the caller's, up to the count given.
  std::vector<const char*> menu(128, nullptr);
  std::vector<const char*> names(128, nullptr);
  const char** menuEntries = menu.data();
  const char** deviceNames = names.data();
  int count = static_cast<int>(names.size());
  plgFileDevs(&menuEntries, &deviceNames, &count);
  for (int i = 0; i < count && i < static_cast<int>(names.size()); ++i) {
    if (names[static_cast<size_t>(i)] != nullptr &&
        std::strcmp(names[static_cast<size_t>(i)], device) == 0) {
      return true;
    }
  }
  return false;
}

// A few cycles from the middle of the render: four periods of the
// fundamental as its zero crossings tell it, between 2 and 50 ms.
std::pair<size_t, size_t> zoomWindow(const std::vector<float>& samples,
                                     double sampleRate) {
  const size_t middle = samples.size() / 2;
  const size_t span =
      std::min(samples.size() / 2, static_cast<size_t>(0.1 * sampleRate));
  std::vector<size_t> rises;
  for (size_t i = middle + 1; i < middle + span && i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) rises.push_back(i);
  }
  double length = 0.02 * sampleRate;
  size_t start = middle;
  if (rises.size() >= 3) {
    const double period = static_cast<double>(rises.back() - rises.front()) /
                          static_cast<double>(rises.size() - 1);
    length = std::clamp(4.0 * period, 0.002 * sampleRate, 0.05 * sampleRate);
    start = rises.front();
  }
  const size_t count =
      std::min(static_cast<size_t>(length),
               samples.size() - std::min(start, samples.size()));
  return {start, count};
}

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

void frameBox(double xMin, double xMax, double yMin, double yMax,
              const char* xOptions, const char* xLabel, const char* yLabel,
              const std::string& title) {
  plcol0(15);
  plwind(xMin, xMax, yMin, yMax);
  plbox(xOptions, 0.0, 0, "bcnstv", 0.0, 0);
  pllab(xLabel, yLabel, title.c_str());
}

// An empty panel saying "silent": a picture of nothing would show the
// floor of its scale as if it were sound.
void silentPanel(double xMin, double xMax, const char* xLabel,
                 const char* yLabel, const std::string& title) {
  plcol0(15);
  plwind(xMin, xMax, 0.0, 1.0);
  plbox("bc", 0.0, 0, "bc", 0.0, 0);  // no scale: there is nothing on it
  pllab(xLabel, yLabel, title.c_str());
  plschr(0.0, 2.0);
  plptex(0.5 * (xMin + xMax), 0.5, 1.0, 0.0, 0.5, "silent");
  plschr(0.0, 1.1);
}

}  // namespace

bool canPlot() { return cairoDriverPresent(); }

namespace {

// Power spectra of Hann-windowed frames of one signal, through one FFTW
// plan.
class FrameAnalyser {
 public:
  FrameAnalyser(const std::vector<float>& samples, size_t frameSize)
      : samples_(samples),
        frameSize_(frameSize),
        window_(frameSize),
        frame_(fftw_alloc_real(frameSize)),
        spectrum_(fftw_alloc_complex(bins())) {
    for (size_t i = 0; i < frameSize; ++i) {
      window_[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) /
                                        static_cast<double>(frameSize));
      windowSum_ += window_[i];
    }
    plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(frameSize), frame_, spectrum_,
                                 FFTW_ESTIMATE);
  }
  ~FrameAnalyser() {
    fftw_destroy_plan(plan_);
    fftw_free(spectrum_);
    fftw_free(frame_);
  }
  FrameAnalyser(const FrameAnalyser&) = delete;
  FrameAnalyser& operator=(const FrameAnalyser&) = delete;

  size_t bins() const { return frameSize_ / 2 + 1; }

  // Adds the power of each bin of the frame from `start` (zeros past the
  // end) to `power`.
  void addPower(size_t start, std::vector<double>& power) {
    for (size_t i = 0; i < frameSize_; ++i) {
      const size_t at = start + i;
      frame_[i] = at < samples_.size() ? samples_[at] * window_[i] : 0.0;
    }
    fftw_execute(plan_);
    for (size_t k = 0; k < bins(); ++k) {
      power[k] +=
          spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
    }
  }

  // dB of a bin's mean power over `frames` frames; a full-scale sine of the
  // bin's frequency reads 0 dB.
  double decibels(double power, size_t frames) const {
    const double magnitude =
        2.0 * std::sqrt(power / static_cast<double>(frames)) / windowSum_;
    return 20.0 * std::log10(std::max(magnitude, 1e-12));
  }

 private:
  const std::vector<float>& samples_;
  size_t frameSize_;
  std::vector<double> window_;
  double windowSum_ = 0.0;
  double* frame_;
  fftw_complex* spectrum_;
  fftw_plan plan_;
};

}  // namespace

std::vector<double> spectrumDb(const std::vector<float>& samples,
                               size_t frameSize) {
  FrameAnalyser analyser(samples, frameSize);
  std::vector<double> power(analyser.bins(), 0.0);
  size_t frames = 0;
  for (size_t start = 0; frames == 0 || start + frameSize <= samples.size();
       start += frameSize / 2) {
    analyser.addPower(start, power);
    ++frames;
  }
  std::vector<double> db(power.size());
  for (size_t k = 0; k < db.size(); ++k) {
    db[k] = analyser.decibels(power[k], frames);
  }
  return db;
}

namespace {

// Time across, frequency up to half the sample rate upwards, level as
// colour over the 90 dB below the loudest; "silent" where nothing is louder
// than the analysis' floor.
void drawSpectrogram(const std::vector<float>& samples, double sampleRate,
                     const std::string& title) {
  const size_t frameSize = 2048;
  FrameAnalyser analyser(samples, frameSize);
  const double binWidth = sampleRate / static_cast<double>(frameSize);
  const size_t rows = analyser.bins();  // 0 Hz to half the sample rate
  const size_t columns = std::max<size_t>(
      1, std::min<size_t>(600, samples.size() / (frameSize / 4)));
  const size_t hop =
      samples.size() > frameSize ? (samples.size() - frameSize) / columns : 0;
  std::vector<std::vector<double>> image(columns, std::vector<double>(rows));
  std::vector<double> power(analyser.bins());
  double loudest = -240.0;
  for (size_t c = 0; c < columns; ++c) {
    std::fill(power.begin(), power.end(), 0.0);
    analyser.addPower(c * hop, power);
    for (size_t r = 0; r < rows; ++r) {
      image[c][r] = analyser.decibels(power[r], 1);
      loudest = std::max(loudest, image[c][r]);
    }
  }
  const double seconds = static_cast<double>(samples.size()) / sampleRate;
  pladv(0);
  plvpor(0.08, 0.97, 0.2, 0.86);
  if (loudest <= kSilentDb) {
    silentPanel(0.0, seconds, "time (s)", "frequency (kHz)", title);
    return;
  }
  // Below the floor reads as the floor, not as a hole in the picture.
  for (auto& column : image) {
    for (double& level : column) level = std::max(level, loudest - 90.0);
  }
  std::vector<const double*> columnsOf(columns);
  for (size_t c = 0; c < columns; ++c) columnsOf[c] = image[c].data();

  const PLFLT position[] = {0.0, 0.45, 1.0};
  const PLFLT red[] = {0.05, 0.75, 1.0};
  const PLFLT green[] = {0.03, 0.2, 0.95};
  const PLFLT blue[] = {0.2, 0.3, 0.6};
  plscmap1l(1, 3, position, red, green, blue, nullptr);
  // Each row is a bin's band, centred on its frequency.
  const double kilohertz = sampleRate / 2000.0;
  const double halfRow = binWidth / 2000.0;
  plwind(0.0, seconds, 0.0, kilohertz);
  plimage(columnsOf.data(), static_cast<PLINT>(columns),
          static_cast<PLINT>(rows), 0.0, seconds, -halfRow, kilohertz + halfRow,
          loudest - 90.0, loudest, 0.0, seconds, 0.0, kilohertz);
  plcol0(15);
  plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  pllab("time (s)", "frequency (kHz)", title.c_str());
}

// Each channel's colour in the waveform panels and in the spectrum: one
// channel keeps the waveform's blue and the spectrum's red, several take
// the same colour per channel on every panel.
int waveformColour(size_t channel, size_t channels) {
  return channels == 1 ? 1 : 3 + static_cast<int>(channel % 4);
}
int spectrumColour(size_t channel, size_t channels) {
  return channels == 1 ? 2 : 3 + static_cast<int>(channel % 4);
}

std::string channelName(size_t channel, size_t channels) {
  if (channels == 2) return channel == 0 ? "left" : "right";
  return "channel " + std::to_string(channel + 1);
}

// The channels' names in their colours along the top right of the panel,
// when there is more than one.
void channelLegend(size_t channels) {
  if (channels < 2) return;
  for (size_t c = 0; c < channels; ++c) {
    plcol0(waveformColour(c, channels));
    const double position = 1.0 - 0.08 * static_cast<double>(channels - 1 - c);
    plmtex("t", 1.0, position, 1.0, channelName(c, channels).c_str());
  }
}

// The lowest and highest sample of each of `columns` columns, as a closed
// outline: highs from left to right, then lows back.
void envelope(const std::vector<float>& samples, double sampleRate,
              size_t columns, std::vector<double>& x, std::vector<double>& y) {
  x.assign(2 * columns, 0.0);
  y.assign(2 * columns, 0.0);
  for (size_t c = 0; c < columns; ++c) {
    const size_t from = c * samples.size() / columns;
    const size_t to = std::max(from + 1, (c + 1) * samples.size() / columns);
    const auto [low, high] =
        std::minmax_element(samples.begin() + static_cast<long>(from),
                            samples.begin() + static_cast<long>(to));
    const double time = static_cast<double>(from) / sampleRate;
    x[c] = time;
    y[c] = *high;
    x[2 * columns - 1 - c] = time;
    y[2 * columns - 1 - c] = *low;
  }
}

}  // namespace

std::string plotPicture(const std::string& title,
                        const std::vector<std::vector<float>>& channels,
                        double sampleRate, PlotFormat format) {
  if (channels.empty() || channels.front().empty()) {
    throw std::runtime_error("nothing to plot");
  }
  const size_t length = channels.front().size();
  for (const auto& channel : channels) {
    if (channel.size() != length) {
      throw std::runtime_error("the channels to plot differ in length");
    }
  }
  const char* device = deviceOf(format);
  if (!cairoDriverPresent(device)) {
    throw std::runtime_error("PLplot's cairo driver (" + std::string(device) +
                             ", Debian package plplot-driver-cairo) is not "
                             "installed");
  }
  const size_t count = channels.size();
  const double seconds = static_cast<double>(length) / sampleRate;
  float peak = 0.0f;
  for (const auto& channel : channels) {
    for (float sample : channel) peak = std::max(peak, std::fabs(sample));
  }
  const double range = std::max(0.05, 1.1 * static_cast<double>(peak));

  // PLplot writes into a stream in memory and closes it at plend, which
  // leaves the picture in `bytes`.
  char* bytes = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&bytes, &size);
  if (stream == nullptr) {
    throw std::runtime_error(std::string("cannot draw the plot: ") +
                             std::strerror(errno));
  }
  // The cairo driver draws its sans-serif text in the family this names,
  // read when the stream starts.
  setenv("PLPLOT_FREETYPE_SANS_FAMILY", plotFontFamily(title).c_str(), 1);
  plsdev(device);
  plsfile(stream);
  plspage(0.0, 0.0, 1400, 1600, 0, 0);
  plscolbg(255, 255, 255);
  plscol0(15, 0, 0, 0);     // frames and labels
  plscol0(1, 31, 90, 160);  // waveform
  plscol0(2, 200, 70, 30);  // spectrum
  // Channels, when there are several.
  plscol0(3, 31, 90, 160);
  plscol0(4, 210, 110, 20);
  plscol0(5, 40, 150, 70);
  plscol0(6, 150, 50, 160);
  plinit();
  plssub(1, 4);
  plschr(0.0, 1.1);

  // 1: the whole envelope, the lowest and highest sample of each column;
  // several channels are filled see-through, one over the other.
  pladv(0);
  plvpor(0.08, 0.97, 0.2, 0.86);
  frameBox(0.0, seconds, -range, range, "bcnst", "time (s)", "level",
           title + ": waveform");
  const size_t columns = std::min<size_t>(1200, length);
  std::vector<double> x;
  std::vector<double> y;
  for (size_t c = 0; c < count; ++c) {
    envelope(channels[c], sampleRate, columns, x, y);
    const int colour = waveformColour(c, count);
    PLINT red = 0;
    PLINT green = 0;
    PLINT blue = 0;
    plgcol0(colour, &red, &green, &blue);
    plscol0a(colour, red, green, blue, count == 1 ? 1.0 : 0.45);
    plcol0(colour);
    plfill(static_cast<PLINT>(x.size()), x.data(), y.data());
    plscol0a(colour, red, green, blue, 1.0);
    plcol0(colour);
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
  }
  channelLegend(count);

  // 2: a few cycles from the middle, timed by the first channel.
  const auto [start, span] = zoomWindow(channels.front(), sampleRate);
  // Its axis counts from the window's start, which the label gives: times
  // far into a render would otherwise need more digits than the ticks show.
  pladv(0);
  plvpor(0.08, 0.97, 0.2, 0.86);
  const double zoomSpan =
      static_cast<double>(std::max<size_t>(span, 2)) / sampleRate * 1000.0;
  const std::string zoomLabel =
      "time (ms) from " + fixed(static_cast<double>(start) / sampleRate, 3) +
      " s";
  frameBox(0.0, zoomSpan, -range, range, "bcnst", zoomLabel.c_str(), "level",
           "a few cycles from the middle");
  std::vector<double> zx(span);
  std::vector<double> zy(span);
  plwidth(2.0);
  for (size_t c = 0; c < count; ++c) {
    for (size_t i = 0; i < span; ++i) {
      zx[i] = static_cast<double>(i) / sampleRate * 1000.0;
      zy[i] = channels[c][start + i];
    }
    plcol0(waveformColour(c, count));
    plline(static_cast<PLINT>(span), zx.data(), zy.data());
  }
  plwidth(1.0);
  channelLegend(count);

  // 3: each channel's spectrum, on a logarithmic frequency axis.
  const size_t frameSize = 8192;
  std::vector<std::vector<double>> fx(count);
  std::vector<std::vector<double>> fy(count);
  double top = -240.0;
  for (size_t c = 0; c < count; ++c) {
    const std::vector<double> db = spectrumDb(channels[c], frameSize);
    for (size_t k = 1; k < db.size(); ++k) {
      const double frequency =
          static_cast<double>(k) * sampleRate / static_cast<double>(frameSize);
      if (frequency < 20.0) continue;
      fx[c].push_back(std::log10(frequency));
      fy[c].push_back(std::max(db[k], -140.0));
      top = std::max(top, db[k]);
    }
  }
  const double dbTop = 10.0 * std::ceil(std::max(top, -120.0) / 10.0 + 0.05);
  const size_t lines = top <= kSilentDb ? 0 : count;  // none when silent
  pladv(0);
  plvpor(0.08, 0.97, 0.2, 0.86);
  const std::string spectrumTitle =
      "spectrum (dB relative to a full-scale sine)";
  if (top <= kSilentDb) {
    silentPanel(std::log10(20.0), std::log10(sampleRate / 2.0),
                "frequency (Hz)", "level (dB)", spectrumTitle);
  } else {
    frameBox(std::log10(20.0), std::log10(sampleRate / 2.0), dbTop - 110.0,
             dbTop, "bclnst", "frequency (Hz)", "level (dB)", spectrumTitle);
  }
  for (size_t c = 0; c < lines; ++c) {
    plcol0(spectrumColour(c, count));
    plline(static_cast<PLINT>(fx[c].size()), fx[c].data(), fy[c].data());
  }
  channelLegend(lines);

  // 4: how the spectrum changes over time.
  const std::string levels = "the 90 dB below the loudest, dark to light";
  if (count == 1) {
    drawSpectrogram(channels.front(), sampleRate,
                    "spectrogram (" + levels + ")");
  } else {
    std::vector<float> mean(length, 0.0f);
    for (const auto& channel : channels) {
      for (size_t i = 0; i < length; ++i) mean[i] += channel[i];
    }
    for (float& sample : mean) sample /= static_cast<float>(count);
    drawSpectrogram(mean, sampleRate,
                    "spectrogram of the mean of the channels (" + levels + ")");
  }
  plend();
  std::string picture(bytes != nullptr ? bytes : "", size);
  std::free(bytes);
  if (picture.empty()) throw std::runtime_error("PLplot drew no picture");
  return picture;
}

}  // namespace patchbay
