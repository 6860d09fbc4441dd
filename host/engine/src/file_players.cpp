#include "engine/file_players.h"

#include <algorithm>
#include <vector>

#include "engine/builtins.h"

#ifdef KETRA_ENGINE_WITH_SMF
// smf.h includes glib.h inside extern "C"; glib.h has to come first.
#include <glib.h>
#include <smf.h>
#endif
#ifdef KETRA_ENGINE_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace engine {

bool canReadMidiFiles() {
#ifdef KETRA_ENGINE_WITH_SMF
  return true;
#else
  return false;
#endif
}

bool canReadWavFiles() {
#ifdef KETRA_ENGINE_WITH_SNDFILE
  return true;
#else
  return false;
#endif
}

#ifdef KETRA_ENGINE_WITH_SMF

namespace {

class MidiFilePlayer : public MidiSourceNode {
 public:
  explicit MidiFilePlayer(std::vector<TimedMessage> messages)
      : MidiSourceNode("midi-file", {}) {
    schedule(std::move(messages));
  }
};

}  // namespace

std::unique_ptr<Node> makeMidiFilePlayer(const std::string& path) {
  smf_t* file = smf_load(path.c_str());
  if (file == nullptr) {
    throw FileError("cannot read MIDI file \"" + path +
                    "\": not a standard MIDI file, or unreadable");
  }
  std::vector<MidiFilePlayer::TimedMessage> messages;
  for (smf_event_t* event = smf_get_next_event(file); event != nullptr;
       event = smf_get_next_event(file)) {
    if (smf_event_is_metadata(event) || smf_event_is_sysex(event) ||
        event->midi_buffer_length < 1) {
      continue;
    }
    const unsigned char* bytes = event->midi_buffer;
    if (bytes[0] < 0x80 || bytes[0] >= 0xf0) continue;  // channel messages
    const int32_t data1 = event->midi_buffer_length > 1 ? bytes[1] : 0;
    const int32_t data2 = event->midi_buffer_length > 2 ? bytes[2] : 0;
    messages.push_back(
        {event->time_seconds, MIDI_PACK(bytes[0], data1, data2)});
  }
  smf_delete(file);
  return std::make_unique<MidiFilePlayer>(std::move(messages));
}

#else

std::unique_ptr<Node> makeMidiFilePlayer(const std::string& path) {
  throw FileError("cannot play MIDI file \"" + path +
                  "\": this build has no MIDI file library (libsmf)");
}

#endif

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
    for (int32_t i = 0; i < count; ++i) {
      if (position_ >= length && loop_ && length > 0) position_ = 0;
      if (position_ < length) {
        left[i] = left_[position_];
        right[i] = right_[position_];
        ++position_;
        if (position_ == length && !loop_) {
          const uint32_t time = blockStart + static_cast<uint32_t>(i) + 1;
          reports.push_back({time, 0, EventKind::Status, PIN_STATIC});
          reports.push_back({time, 1, EventKind::Status, PIN_STATIC});
        }
      } else {
        left[i] = 0.0f;
        right[i] = 0.0f;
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
                                        double sampleRate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    throw FileError("cannot read sound file \"" + path +
                    "\": " + sf_strerror(nullptr));
  }
  if (info.samplerate != static_cast<int>(sampleRate)) {
    sf_close(file);
    throw FileError("sound file \"" + path + "\" has a sample rate of " +
                    std::to_string(info.samplerate) + " Hz, the patch " +
                    std::to_string(static_cast<int>(sampleRate)) + " Hz");
  }
  const auto frames = static_cast<size_t>(std::max<sf_count_t>(0, info.frames));
  const auto channels = static_cast<size_t>(std::max(1, info.channels));
  std::vector<float> interleaved(frames * channels);
  const sf_count_t read =
      sf_readf_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  const auto got = static_cast<size_t>(std::max<sf_count_t>(0, read));
  std::vector<float> left(got);
  std::vector<float> right(got);
  for (size_t i = 0; i < got; ++i) {
    left[i] = interleaved[i * channels];
    right[i] = interleaved[i * channels + (channels > 1 ? 1 : 0)];
  }
  return std::make_unique<WavFilePlayer>(std::move(left), std::move(right),
                                         loop);
}

#else

std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool, double) {
  throw FileError("cannot play sound file \"" + path +
                  "\": this build has no sound file library (libsndfile)");
}

#endif

}  // namespace engine
