#include "engine/file_players.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "engine/builtin_registry.h"
#include "engine/builtins.h"
#include "midifile/midi_file.h"

#ifdef KETRA_ENGINE_WITH_SNDFILE
#include <sndfile.h>
#endif
#ifdef KETRA_ENGINE_WITH_SOXR
#include <soxr.h>
#endif

namespace engine {

bool canReadMidiFiles() { return true; }

bool canReadWavFiles() {
#ifdef KETRA_ENGINE_WITH_SNDFILE
  return true;
#else
  return false;
#endif
}

namespace {

class MidiFilePlayer : public MidiSourceNode {
 public:
  explicit MidiFilePlayer(std::vector<TimedMessage> messages)
      : MidiSourceNode("midi-file", {}) {
    schedule(std::move(messages));
  }
};

}  // namespace

std::unique_ptr<Node> makeMidiFilePlayer(const std::string& path,
                                         double untilSeconds) {
  midifile::File file;
  try {
    file = midifile::read(path);
  } catch (const midifile::Error& error) {
    throw FileError(error.what());
  }
  std::vector<MidiFilePlayer::TimedMessage> messages;
  for (const midifile::Event& event : file.events) {
    if (event.kind != midifile::EventKind::Channel) continue;
    // Past the render's end a message is never heard; a second of margin
    // keeps those that round into its last sample.
    if (!(event.seconds < untilSeconds + 1.0)) break;  // in time order
    messages.push_back(
        {event.seconds, MIDI_PACK(event.status, event.data1, event.data2)});
  }
  return std::make_unique<MidiFilePlayer>(std::move(messages));
}

#ifdef KETRA_ENGINE_WITH_SNDFILE

namespace {

class WavFilePlayer : public BuiltinNode {
 public:
  WavFilePlayer(std::vector<float> left, std::vector<float> right, bool loop)
      : BuiltinNode("wav-file", {audioOutput("Left"), audioOutput("Right")}),
        left_(std::move(left)),
        right_(std::move(right)),
        loop_(loop) {}

  void render(uint32_t blockStart, int32_t count, const std::vector<PinEvent>&,
              std::vector<PinEvent>& reports) override {
    float* left = buffer(0);
    float* right = buffer(1);
    const size_t length = left_.size();
    // Copied a stretch at a time: up to the file's end, then from its start
    // again (looped) or silence.
    for (int32_t i = 0; i < count;) {
      if (position_ >= length && loop_ && length > 0) position_ = 0;
      if (position_ >= length) {
        std::fill(left + i, left + count, 0.0f);
        std::fill(right + i, right + count, 0.0f);
        break;
      }
      const auto n = static_cast<int32_t>(
          std::min(static_cast<size_t>(count - i), length - position_));
      std::copy_n(left_.data() + position_, n, left + i);
      std::copy_n(right_.data() + position_, n, right + i);
      position_ += static_cast<size_t>(n);
      i += n;
      if (position_ == length && !loop_) {
        // Static from the sample after the last one played.
        const uint32_t time = blockStart + static_cast<uint32_t>(i);
        reports.push_back({time, 0, EventKind::Status, PIN_STATIC});
        reports.push_back({time, 1, EventKind::Status, PIN_STATIC});
      }
    }
  }

 private:
  void opened(std::vector<PinEvent>& reports) override {
    position_ = 0;
    const int32_t status = left_.empty() ? PIN_STATIC : PIN_RUNNING;
    reports.push_back({0, 0, EventKind::Status, status});
    reports.push_back({0, 1, EventKind::Status, status});
  }

  std::vector<float> left_;
  std::vector<float> right_;
  bool loop_;
  size_t position_ = 0;
};

struct SoundFileCloser {
  void operator()(SNDFILE* open) const { sf_close(open); }
};

// What the player will hold: left and right, up to the render's length.
struct PlayerChannels {
  std::vector<float> left;
  std::vector<float> right;
  uint64_t limit = 0;

  bool full() const { return left.size() >= limit; }

  // Frames of two interleaved channels, those past the limit left out.
  void append(const float* stereo, size_t frames) {
    const uint64_t room = limit - std::min<uint64_t>(limit, left.size());
    const auto taken = static_cast<size_t>(std::min<uint64_t>(frames, room));
    for (size_t i = 0; i < taken; ++i) {
      left.push_back(stereo[2 * i]);
      right.push_back(stereo[2 * i + 1]);
    }
  }
};

#ifdef KETRA_ENGINE_WITH_SOXR

struct ResamplerDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

// The file's frames at the patch's rate, converted as they are decoded:
// linear phase (the filter's delay is taken out, so the sound starts where
// the file does) at 28-bit precision, computed in double precision on one
// thread, so the same file gives the same samples in every render.
class Resampler {
 public:
  Resampler(const std::string& path, double fileRate, double patchRate)
      : path_(path), converted_(2 * kChunkFrames) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    resampler_.reset(
        soxr_create(fileRate, patchRate, 2, &error, &io, &quality, &runtime));
    if (error != nullptr || resampler_ == nullptr) {
      throw FileError("cannot convert sound file \"" + path + "\" from " +
                      rateText(fileRate) + " to " + rateText(patchRate) + ": " +
                      (error != nullptr ? error : "no resampler"));
    }
  }

  // Converts `frames` interleaved stereo frames into `out`.
  void convert(const float* stereo, size_t frames, PlayerChannels& out) {
    size_t used = 0;
    size_t made = 0;
    do {
      size_t taken = 0;
      process(stereo + 2 * used, frames - used, &taken, &made);
      if (taken == 0 && made == 0) break;  // it takes no more
      used += taken;
      out.append(converted_.data(), made);
    } while ((used < frames || made == kChunkFrames) && !out.full());
  }

  // The end of the file: what the filter still holds.
  void finish(PlayerChannels& out) {
    size_t made = 0;
    do {
      process(nullptr, 0, nullptr, &made);
      out.append(converted_.data(), made);
    } while (made > 0 && !out.full());
  }

 private:
  static constexpr size_t kChunkFrames = 4096;

  static std::string rateText(double rate) {
    std::ostringstream text;
    text << rate << " Hz";
    return text.str();
  }

  void process(const float* input, size_t frames, size_t* taken, size_t* made) {
    const soxr_error_t error =
        soxr_process(resampler_.get(), input, frames, taken, converted_.data(),
                     kChunkFrames, made);
    if (error != nullptr) {
      throw FileError("cannot convert sound file \"" + path_ + "\": " + error);
    }
  }

  std::string path_;
  std::unique_ptr<soxr, ResamplerDeleter> resampler_;
  std::vector<float> converted_;
};

#endif

}  // namespace

bool canResampleSoundFiles() {
#ifdef KETRA_ENGINE_WITH_SOXR
  return true;
#else
  return false;
#endif
}

std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool loop,
                                        double sampleRate, uint64_t maxFrames) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    throw FileError("cannot read sound file \"" + path +
                    "\": " + sf_strerror(nullptr));
  }
  std::unique_ptr<SNDFILE, SoundFileCloser> closer(file);
  const auto fileRate = static_cast<double>(info.samplerate);
  if (!(fileRate > 0.0)) {
    throw FileError("sound file \"" + path + "\" declares a sample rate of " +
                    std::to_string(info.samplerate) + " Hz");
  }
  // A file at the patch's rate is played as it is, sample for sample.
  const bool converted = fileRate != sampleRate;
#ifdef KETRA_ENGINE_WITH_SOXR
  std::optional<Resampler> resampler;
  if (converted) resampler.emplace(path, fileRate, sampleRate);
#else
  if (converted) {
    throw FileError("sound file \"" + path + "\" has a sample rate of " +
                    std::to_string(info.samplerate) + " Hz, the patch " +
                    std::to_string(static_cast<int>(sampleRate)) +
                    " Hz, and this build has no resampler (libsoxr)");
  }
#endif
  // The frames the file really holds, up to what the render plays (a
  // looped file repeats only after its end): its header's count is not
  // trusted, so nothing is allocated before it has been decoded. A
  // converted file is read a little past the render's end, so that its
  // last samples have the file's sound after them, as inside the file.
  PlayerChannels channels;
  channels.limit = maxFrames;
  uint64_t inputLimit = maxFrames;
  if (converted) {
    const double needed =
        std::ceil(static_cast<double>(maxFrames) * fileRate / sampleRate) +
        4096.0;
    inputLimit = needed < 1.8e19 ? static_cast<uint64_t>(needed)
                                 : std::numeric_limits<uint64_t>::max();
  }
  const auto fileChannels = static_cast<size_t>(std::max(1, info.channels));
  const size_t blockFrames =
      std::max<size_t>(1, (size_t{1} << 16) / fileChannels);
  std::vector<float> block(blockFrames * fileChannels);
  std::vector<float> stereo(2 * blockFrames);
  uint64_t got = 0;
  while (got < inputLimit && !channels.full()) {
    const auto wanted = static_cast<sf_count_t>(
        std::min<uint64_t>(blockFrames, inputLimit - got));
    const sf_count_t read = sf_readf_float(file, block.data(), wanted);
    if (read <= 0) break;
    // The first two channels; a mono file on both.
    const size_t second = fileChannels > 1 ? 1 : 0;
    for (size_t i = 0; i < static_cast<size_t>(read); ++i) {
      stereo[2 * i] = block[i * fileChannels];
      stereo[2 * i + 1] = block[i * fileChannels + second];
    }
#ifdef KETRA_ENGINE_WITH_SOXR
    if (resampler) {
      resampler->convert(stereo.data(), static_cast<size_t>(read), channels);
    } else {
      channels.append(stereo.data(), static_cast<size_t>(read));
    }
#else
    channels.append(stereo.data(), static_cast<size_t>(read));
#endif
    got += static_cast<uint64_t>(read);
    if (read < wanted) break;
  }
  if (sf_error(file) != SF_ERR_NO_ERROR && got == 0) {
    throw FileError("cannot read sound file \"" + path +
                    "\": " + sf_strerror(file));
  }
#ifdef KETRA_ENGINE_WITH_SOXR
  if (resampler) resampler->finish(channels);
#endif
  return std::make_unique<WavFilePlayer>(std::move(channels.left),
                                         std::move(channels.right), loop);
}

#else

bool canResampleSoundFiles() { return false; }

std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool, double,
                                        uint64_t) {
  throw FileError("cannot play sound file \"" + path +
                  "\": this build has no sound file library (libsndfile)");
}

#endif

// ---- the registry's records -------------------------------------------------

namespace {

// A player stops without its file.
void requireFile(const SettingReader& settings, const char* kind) {
  if (!settings.has("file")) {
    settings.fail(nullptr, std::string("the ") + kind + " module \"" +
                               settings.moduleName() +
                               "\" needs file = \"NAME\"");
  }
}

std::unique_ptr<Node> makeMidiFile(const SettingReader& settings) {
  requireFile(settings, "midi-file");
  const std::string path = *settings.file("file", "MIDI file");
  try {
    return makeMidiFilePlayer(path, settings.seconds());
  } catch (const FileError& error) {
    settings.fail("file", error.what());
  }
}

std::unique_ptr<Node> makeWavFile(const SettingReader& settings) {
  requireFile(settings, "wav-file");
  const bool loop = settings.flag("loop").value_or(false);
  const std::string path = *settings.file("file", "sound file");
  try {
    return makeWavFilePlayer(path, loop, settings.sampleRate(),
                             settings.totalSamples());
  } catch (const FileError& error) {
    settings.fail("file", error.what());
  }
}

}  // namespace

std::vector<BuiltinKind> fileBuiltins() {
  return {
      {"midi-file", {"file"}, {"MIDI Out"}, &makeMidiFile},
      {"wav-file", {"file", "loop"}, {"Left", "Right"}, &makeWavFile},
  };
}

}  // namespace engine
