#include "engine/file_players.h"

#include <algorithm>
#include <vector>

#include "engine/builtin_registry.h"
#include "engine/builtins.h"
#include "midifile/midi_file.h"

#ifdef KETRA_ENGINE_WITH_SNDFILE
#include <sndfile.h>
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

ModulePin wavOutput(const char* name) {
  ModulePin pin;
  pin.name = name;
  pin.direction = PIN_OUTPUT;
  pin.datatype = PIN_AUDIO;
  return pin;
}

class WavFilePlayer : public BuiltinNode {
 public:
  WavFilePlayer(std::vector<float> left, std::vector<float> right, bool loop)
      : BuiltinNode("wav-file", {wavOutput("Left"), wavOutput("Right")}),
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

}  // namespace

std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool loop,
                                        double sampleRate, uint64_t maxFrames) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    throw FileError("cannot read sound file \"" + path +
                    "\": " + sf_strerror(nullptr));
  }
  struct Closer {
    void operator()(SNDFILE* open) const { sf_close(open); }
  };
  std::unique_ptr<SNDFILE, Closer> closer(file);
  if (info.samplerate != static_cast<int>(sampleRate)) {
    throw FileError("sound file \"" + path + "\" has a sample rate of " +
                    std::to_string(info.samplerate) + " Hz, the patch " +
                    std::to_string(static_cast<int>(sampleRate)) + " Hz");
  }
  // The frames the file really holds, up to what the render plays (a
  // looped file repeats only after its end): its header's count is not
  // trusted, so nothing is allocated before it has been decoded.
  const auto channels = static_cast<size_t>(std::max(1, info.channels));
  const size_t blockFrames = std::max<size_t>(1, (size_t{1} << 16) / channels);
  std::vector<float> block(blockFrames * channels);
  std::vector<float> left;
  std::vector<float> right;
  uint64_t got = 0;
  while (got < maxFrames) {
    const auto wanted = static_cast<sf_count_t>(
        std::min<uint64_t>(blockFrames, maxFrames - got));
    const sf_count_t read = sf_readf_float(file, block.data(), wanted);
    if (read <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(read); ++i) {
      left.push_back(block[i * channels]);
      right.push_back(block[i * channels + (channels > 1 ? 1 : 0)]);
    }
    got += static_cast<uint64_t>(read);
    if (read < wanted) break;
  }
  if (sf_error(file) != SF_ERR_NO_ERROR && got == 0) {
    throw FileError("cannot read sound file \"" + path +
                    "\": " + sf_strerror(file));
  }
  return std::make_unique<WavFilePlayer>(std::move(left), std::move(right),
                                         loop);
}

#else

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
