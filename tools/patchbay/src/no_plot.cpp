// A build without PLplot or FFTW: render works, --plot says why it cannot.
#include <stdexcept>

#include "plot.h"

namespace patchbay {

bool canPlot() { return false; }

std::string plotPicture(const std::string&,
                        const std::vector<std::vector<float>>&, double,
                        PlotFormat) {
  throw std::runtime_error("this build of patchbay cannot plot");
}

std::vector<double> spectrumDb(const std::vector<float>&, size_t) { return {}; }

}  // namespace patchbay
