// The sound file of a render as it is written: libsndfile on the pending
// file, in the format chosen, with the render's dither applied to each
// chunk before it goes out.
#ifndef PATCHBAY_SOUND_WRITER_H
#define PATCHBAY_SOUND_WRITER_H

#include <sndfile.h>

#include <memory>
#include <optional>
#include <string>

#include "pending_file.h"
#include "sound_format.h"

namespace patchbay {

class SoundWriter {
 public:
  // Opens the sound file for `frames` frames of `channels` channels; throws
  // std::runtime_error naming the file asked for.
  SoundWriter(PendingFile& file, const SoundFormat& format, double sampleRate,
              int channels);

  // Dithers `frames` interleaved frames in place where the format has
  // dither, and writes them; throws on a failed write.
  void write(float* samples, size_t frames);
  // Finishes the file (its header, the encoder's last frames); throws on
  // failure.
  void close();

 private:
  struct Closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
  };

  std::string shownPath_;
  int channels_;
  std::unique_ptr<SNDFILE, Closer> sound_;
  std::optional<Dither> dither_;
};

}  // namespace patchbay

#endif  // PATCHBAY_SOUND_WRITER_H
