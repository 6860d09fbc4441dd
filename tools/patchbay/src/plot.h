// The picture of a render: the whole waveform's envelope, a few cycles
// zoomed in, the spectrum in dB and a spectrogram, titled with the patch
// name. Each channel is drawn in its own colour, except in the
// spectrogram, which shows their mean.
#ifndef PATCHBAY_PLOT_H
#define PATCHBAY_PLOT_H

#include <string>
#include <vector>

namespace patchbay {

// Whether this build can draw plots (PLplot with its cairo driver, FFTW).
bool canPlot();

// A PNG of `channels` (one vector of samples each, all as long), drawn in
// memory, so that the caller writes it and sees every write fail; throws
// std::runtime_error saying what is missing or failed.
std::string plotPicture(const std::string& title,
                        const std::vector<std::vector<float>>& channels,
                        double sampleRate);

// The average magnitude spectrum in dB relative to a full-scale sine, of
// Hann-windowed frames of `frameSize` samples overlapping by half; bin k is
// k × sampleRate / frameSize Hz. Exposed for tests.
std::vector<double> spectrumDb(const std::vector<float>& samples,
                               size_t frameSize);

}  // namespace patchbay

#endif  // PATCHBAY_PLOT_H
