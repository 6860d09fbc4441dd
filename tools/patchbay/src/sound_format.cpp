/*
 * Turns an output path and the requested sample format into the libsndfile format code to write
 * with, and makes the noise that hides rounding to few bits. The path's extension picks a row of a
 * constant table, and that row supplies the default sample format and the container code. Requests
 * that cannot be met end in a FormatError. The dither flag set here is true only for 16-bit
 * output; the noise itself is a separate object that carries its generator from call to call.
 */
#include "sound_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

namespace patchbay {

namespace {

struct Container {
  const char* extension;
  const char* name;
  int format;
  // Null marks a container without a choice of sample format, which makes soundFormatFor return
  // early.
  const char* defaultBits;
  const char* bitsHeld;  // the --bits it takes, for the error message
};

constexpr Container kContainers[] = {
    {".wav", "WAV", SF_FORMAT_WAVEX, "float", "16, 24, 32 or float"},
    {".flac", "FLAC", SF_FORMAT_FLAC, "24", "16 or 24"},
    {".ogg", "Ogg Vorbis", SF_FORMAT_OGG, nullptr, ""},
    {".aiff", "AIFF", SF_FORMAT_AIFF, "24", "16, 24, 32 or float"},
    {".aif", "AIFF", SF_FORMAT_AIFF, "24", "16, 24, 32 or float"},
};

// The most a WAV or AIFF file's 32-bit sizes let its samples take, with
// room for the headers.
constexpr uint64_t kLargestPlainData = 0xffffffffu - 4096u;

}  // namespace

SoundFormat soundFormatFor(const std::string& path,
                           const std::optional<std::string>& bits, bool dither,
                           uint64_t frames, int channels) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // non-ASCII path bytes can be.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const Container* container = nullptr;
  for (const Container& c : kContainers) {
    if (extension == c.extension) container = &c;
  }
  if (container == nullptr) {
    throw FormatError("cannot tell the sound format of \"" + path +
                      "\"; end its name in .wav, .flac, .ogg or .aiff");
  }
  SoundFormat format;
  format.name = container->name;
  if (container->defaultBits == nullptr) {  // Vorbis has no sample format
    if (bits) {
      throw FormatError("--bits " + *bits + ": " + format.name +
                        " has no sample format to choose; use .wav, .flac "
                        "or .aiff for one");
    }
    format.sndfileFormat = container->format | SF_FORMAT_VORBIS;
    return format;
  }
  const std::string wanted = bits.value_or(container->defaultBits);
  int subtype = 0;
  int bytes = 0;
  if (wanted == "16") {
    subtype = SF_FORMAT_PCM_16;
    format.bits = 16;
    bytes = 2;
  } else if (wanted == "24") {
    subtype = SF_FORMAT_PCM_24;
    format.bits = 24;
    bytes = 3;
  } else if (wanted == "32") {
    subtype = SF_FORMAT_PCM_32;
    format.bits = 32;
    bytes = 4;
  } else if (wanted == "float") {
    subtype = SF_FORMAT_FLOAT;
    bytes = 4;
  } else {
    throw FormatError("--bits " + wanted +
                      ": the sample formats are 16, 24, "
                      "32 and float");
  }
  // Gives "16-bit" or "float": bits stays 0 for float, and the dither test below relies on that
  // too.
  format.sample = format.bits != 0 ? wanted + "-bit" : wanted;
  int major = container->format;
  // 16-bit mono and stereo WAV keep the plain header every reader knows;
  // the rest say what they hold in the extensible one.
  if (major == SF_FORMAT_WAVEX && format.bits == 16 && channels <= 2) {
    major = SF_FORMAT_WAV;
  }
  // Stereo float takes 8 bytes a frame, so 536,870,399 frames still fit a plain WAV and one more
  // switches to RF64.
  const uint64_t dataBytes =
      frames * static_cast<uint64_t>(channels) * static_cast<uint64_t>(bytes);
  if (major != SF_FORMAT_FLAC && dataBytes > kLargestPlainData) {
    if (major == SF_FORMAT_AIFF) {
      throw FormatError(
          "\"" + path + "\" would hold " + std::to_string(dataBytes >> 20) +
          " MiB of samples, more than an AIFF file can (4 GiB); write .wav "
          "(as RF64) or .flac");
    }
    major = SF_FORMAT_RF64;
    format.name = "RF64";
  }
  format.sndfileFormat = major | subtype;
  // Checked last, once the container is final, so that libsndfile decides which pairs exist: FLAC
  // with "float" fails here. The rate is just a filler for the check.
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = format.sndfileFormat;
  if (!sf_format_check(&info)) {
    throw FormatError("--bits " + wanted + ": " + format.name + " holds " +
                      container->bitsHeld);
  }
  format.dither = dither && format.bits != 0 && format.bits < 24;
  return format;
}

// The fixed seed repeats the same noise in every run. For 16 bits the scale is 2^-15 / 2^24, so a
// difference of 2^24 would be one 16-bit step.
Dither::Dither(int bits)
    : generator_(0x4b657472u),
      scale_(std::ldexp(1.0f, -(bits - 1)) / 16777216.0f) {}

void Dither::apply(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Two uniform values in [0, 2^24) from one draw: their difference is
    // triangular over (-1, 1) bit.
    const uint64_t draw = generator_();
    // Bits 40-63 and 16-39 do not overlap, and the difference fits a float exactly.
    const auto a = static_cast<int32_t>(draw >> 40);
    const auto b = static_cast<int32_t>((draw >> 16) & 0xffffffu);
    samples[i] += static_cast<float>(a - b) * scale_;
  }
}

}  // namespace patchbay
