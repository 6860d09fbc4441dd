#include "sound_writer.h"

#include <stdexcept>

namespace patchbay {

SoundWriter::SoundWriter(PendingFile& file, const SoundFormat& format,
                         double sampleRate, int channels)
    : shownPath_(file.path()), channels_(channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = channels;
  info.format = format.sndfileFormat;
  sound_.reset(sf_open(file.temporaryPath().c_str(), SFM_WRITE, &info));
  if (!sound_) {
    throw std::runtime_error("cannot write \"" + shownPath_ +
                             "\": " + sf_strerror(nullptr));
  }
  // No PEAK chunk: the summary has the peak, and without the chunk's time
  // stamp the same render writes the same file.
  sf_command(sound_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Integer samples past full scale are held there, not wrapped around.
  if (format.bits != 0) {
    sf_command(sound_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  }
  if (format.dither) dither_.emplace(format.bits);
}

void SoundWriter::write(float* samples, size_t frames) {
  if (dither_) dither_->apply(samples, frames * static_cast<size_t>(channels_));
  if (sf_writef_float(sound_.get(), samples, static_cast<sf_count_t>(frames)) !=
      static_cast<sf_count_t>(frames)) {
    throw std::runtime_error("cannot write \"" + shownPath_ +
                             "\": " + sf_strerror(sound_.get()));
  }
}

void SoundWriter::close() {
  if (sf_close(sound_.release()) != 0) {
    throw std::runtime_error("cannot finish \"" + shownPath_ + "\"");
  }
}

}  // namespace patchbay
