// lv2-same-samples A B: exit 0 when two sound files hold the same frames,
// channels and samples to the bit (read as 32-bit floats, so the headers
// and the chunks around the samples do not count); 1 otherwise, saying
// where they first differ; 2 when a file cannot be read.
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool readAll(const char* path, SF_INFO& info, std::vector<float>& samples) {
  std::memset(&info, 0, sizeof info);
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "lv2-same-samples: %s: %s\n", path,
                 sf_strerror(nullptr));
    return false;
  }
  samples.resize(static_cast<size_t>(info.frames) *
                 static_cast<size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return read == info.frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lv2-same-samples A B\n");
    return 2;
  }
  SF_INFO a;
  SF_INFO b;
  std::vector<float> first;
  std::vector<float> second;
  if (!readAll(argv[1], a, first) || !readAll(argv[2], b, second)) return 2;
  if (a.frames != b.frames || a.channels != b.channels) {
    std::printf("%s: %lld frames of %d channels, %s: %lld of %d\n", argv[1],
                static_cast<long long>(a.frames), a.channels, argv[2],
                static_cast<long long>(b.frames), b.channels);
    return 1;
  }
  for (size_t k = 0; k < first.size(); ++k) {
    if (std::memcmp(&first[k], &second[k], sizeof(float)) != 0) {
      std::printf("sample %zu differs: %.9g and %.9g\n", k,
                  static_cast<double>(first[k]),
                  static_cast<double>(second[k]));
      return 1;
    }
  }
  std::printf("%lld frames of %d channels, the same to the bit\n",
              static_cast<long long>(a.frames), a.channels);
  return 0;
}
