// The sound file a render writes: its container from the file's extension,
// its sample format from --bits, and whether it is dithered.
#ifndef PATCHBAY_SOUND_FORMAT_H
#define PATCHBAY_SOUND_FORMAT_H

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace patchbay {

// A choice on the command line that cannot be written; a usage error.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SoundFormat {
  int sndfileFormat = 0;  // libsndfile's container | sample format
  std::string name;       // "WAV", "RF64", "FLAC", "Ogg Vorbis", "AIFF"
  std::string sample;     // "16-bit", "24-bit", "32-bit", "float"; "" for Ogg
  // Bits of the integer samples; 0 for float and Vorbis, which hold any
  // level and are neither clipped nor dithered.
  int bits = 0;
  bool dither = false;  // TPDF dither, for integer samples below 24 bits
};

// The format of `path` for `bits` ("16", "24", "32", "float", or none for
// the container's own default: float for WAV, 24-bit for FLAC and AIFF).
// A WAV whose samples would pass 4 GiB is written as RF64; an AIFF that
// large is refused. Throws FormatError naming the choices for an unknown
// extension, or the sample formats the container holds.
SoundFormat soundFormatFor(const std::string& path,
                           const std::optional<std::string>& bits, bool dither,
                           uint64_t frames, int channels);

// TPDF dither of one least significant bit of a `bits`-bit sample: the sum
// of two independent uniform values, from a generator seeded the same way
// every render so that a render stays reproducible.
class Dither {
 public:
  explicit Dither(int bits);
  // Adds the dither to n samples in place.
  void apply(float* samples, size_t n);

 private:
  // The same output on every platform, a multiply and an add a draw; each
  // draw gives a sample both of its values, from its upper 48 bits (the
  // lower bits of a generator modulo 2^64 repeat too soon).
  std::linear_congruential_engine<uint64_t, 6364136223846793005u,
                                  1442695040888963407u, 0>
      generator_;
  float scale_;  // one bit over 2^24, the range of each value
};

}  // namespace patchbay

#endif  // PATCHBAY_SOUND_FORMAT_H
