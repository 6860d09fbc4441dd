// Sound files read back with libsndfile, from a path or from bytes held in
// memory (what came down a pipe or a terminal), and the measures the tests
// take of their samples.
#ifndef PATCHBAY_TESTS_SOUND_FILES_H
#define PATCHBAY_TESTS_SOUND_FILES_H

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "run_patchbay.h"

namespace patchbay_test {

// A sound file as libsndfile reads it.
struct Sound {
  SF_INFO info{};              // its header: rate, channels, frames, format
  std::vector<float> samples;  // interleaved, as many as the header declares
  bool read = false;           // every frame the header declares was read
};

// A sound file held in memory, as libsndfile reads it.
class MemoryFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) {
      return static_cast<sf_count_t>(of(self).bytes_.size());
    };
    io.seek = [](sf_count_t offset, int whence, void* self) {
      MemoryFile& file = of(self);
      const sf_count_t base = whence == SEEK_SET ? 0
                              : whence == SEEK_CUR
                                  ? file.at_
                                  : static_cast<sf_count_t>(file.bytes_.size());
      file.at_ = base + offset;
      return file.at_;
    };
    io.read = [](void* out, sf_count_t n, void* self) {
      MemoryFile& file = of(self);
      const auto size = static_cast<sf_count_t>(file.bytes_.size());
      const sf_count_t count =
          std::max<sf_count_t>(0, std::min<sf_count_t>(n, size - file.at_));
      std::memcpy(out, file.bytes_.data() + file.at_,
                  static_cast<size_t>(count));
      file.at_ += count;
      return count;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.tell = [](void* self) { return of(self).at_; };
    return io;
  }

 private:
  static MemoryFile& of(void* self) { return *static_cast<MemoryFile*>(self); }
  std::string bytes_;
  sf_count_t at_ = 0;
};

// The samples of a file libsndfile has opened, which it closes.
inline void readAndClose(SNDFILE* file, Sound& sound) {
  sound.samples.resize(
      static_cast<size_t>(sound.info.frames * sound.info.channels));
  sound.read = sf_readf_float(file, sound.samples.data(), sound.info.frames) ==
               sound.info.frames;
  sf_close(file);
}

// The sound file at `path`; the test fails where libsndfile cannot open it.
inline Sound readSound(const std::string& path) {
  Sound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  readAndClose(file, sound);
  return sound;
}

// The sound file these bytes hold; nothing read where they hold none.
inline Sound soundOf(const std::string& bytes) {
  Sound sound;
  MemoryFile memory(bytes);
  SF_VIRTUAL_IO io = MemoryFile::io();
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &sound.info, &memory);
  if (file == nullptr) return sound;
  readAndClose(file, sound);
  return sound;
}

// The sound `patchbay render PATCH -o OUTPUT` and the further options
// write, read back from OUTPUT; the test fails where the render does (and
// nothing is read where it writes nothing).
inline Sound renderedSound(const std::string& patch, const std::string& output,
                           const std::vector<std::string>& options = {}) {
  const Outcome run = runRender(patch, output, options);
  EXPECT_EQ(run.status, 0) << run.output;
  if (run.status != 0) return {};
  return readSound(output);
}

// The largest magnitude of the `count` samples from `from` on.
inline float peakOf(const std::vector<float>& samples, size_t from = 0,
                    size_t count = SIZE_MAX) {
  float peak = 0.0f;
  const size_t available = samples.size() - std::min(from, samples.size());
  for (size_t k = from; k < from + std::min(count, available); ++k) {
    peak = std::max(peak, std::fabs(samples[k]));
  }
  return peak;
}

// The root mean square of the samples, summed in double.
inline double rmsOf(const std::vector<float>& samples) {
  double energy = 0.0;
  for (float sample : samples) energy += double{sample} * sample;
  return std::sqrt(energy / static_cast<double>(samples.size()));
}

}  // namespace patchbay_test

#endif  // PATCHBAY_TESTS_SOUND_FILES_H
