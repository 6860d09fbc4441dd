// The sound file of a render as it is written: libsndfile on the pending
// file, in the format chosen, with the render's dither applied to each
// chunk before it goes out. A stream (standard output, a pipe, a device)
// gets the same file, in order: WAV and AIFF headers are sent first with
// the sizes the render will have, since their length is known before it
// starts; FLAC and Ogg Vorbis are streams of their own.
#ifndef PATCHBAY_SOUND_WRITER_H
#define PATCHBAY_SOUND_WRITER_H

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pending_file.h"
#include "sound_format.h"

namespace patchbay {

class StreamSink;

class SoundWriter {
 public:
  // Opens the sound file for `frames` frames of `channels` channels; throws
  // std::runtime_error naming the file asked for.
  SoundWriter(PendingFile& file, const SoundFormat& format, double sampleRate,
              int channels, uint64_t frames);
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  // Dithers `frames` interleaved frames in place where the format has
  // dither, and writes them; throws on a failed write, or Stopped when a
  // stream's reader holds the write up and a stop is asked for.
  void write(float* samples, size_t frames);
  // Finishes the file (its header, the encoder's last frames); throws on
  // failure.
  void close();

 private:
  struct Closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
  };

  [[noreturn]] void failed(const char* what);

  std::string shownPath_;
  int channels_;
  std::unique_ptr<StreamSink> stream_;  // outlives the sound file
  std::unique_ptr<SNDFILE, Closer> sound_;
  std::optional<Dither> dither_;
};

// The header libsndfile writes for `frames` frames in `info`'s format,
// with its sizes as they will be when the file is closed: the bytes before
// the first sample.
std::string foreseenHeader(SF_INFO info, uint64_t frames);

}  // namespace patchbay

#endif  // PATCHBAY_SOUND_WRITER_H
