// The picture of a render (PNG, SVG or PDF): the whole waveform's envelope, a
// few cycles zoomed in, the spectrum in dB and a spectrogram, titled with the
// patch name. Each channel is drawn in its own colour, except in the
// spectrogram, which shows their mean.
#ifndef PATCHBAY_PLOT_H
#define PATCHBAY_PLOT_H

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace patchbay {

enum class PlotFormat { Png, Svg, Pdf };

// The format a plot file's extension asks for (.png, .svg, .pdf, in any
// case), or none.
inline std::optional<PlotFormat> plotFormatFor(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return std::nullopt;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (extension == "png") return PlotFormat::Png;
  if (extension == "svg") return PlotFormat::Svg;
  if (extension == "pdf") return PlotFormat::Pdf;
  return std::nullopt;
}

// Whether this build can draw plots (PLplot with its cairo driver, FFTW).
bool canPlot();

// A picture of `channels` (one vector of samples each, all as long) in
// `format`, drawn in memory, so that the caller writes it and sees every
// write fail; throws std::runtime_error saying what is missing or failed.
std::string plotPicture(const std::string& title,
                        const std::vector<std::vector<float>>& channels,
                        double sampleRate, PlotFormat format = PlotFormat::Png);

// The font family the plot's text is drawn in: the sans-serif font that
// fontconfig prefers among those that have every character of `text` (the
// patch name: accented Latin, Greek, CJK, ...) and of the axes' labels;
// without one, the font that has the most of them.
std::string plotFontFamily(const std::string& text);

// The average magnitude spectrum in dB relative to a full-scale sine, of
// Hann-windowed frames of `frameSize` samples overlapping by half; bin k is
// k × sampleRate / frameSize Hz. Exposed for tests.
std::vector<double> spectrumDb(const std::vector<float>& samples,
                               size_t frameSize);

}  // namespace patchbay

#endif  // PATCHBAY_PLOT_H
