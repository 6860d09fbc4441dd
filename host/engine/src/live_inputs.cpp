/*
 * Two source nodes bring outside material into the engine, one as MIDI messages and one as mono
 * audio, either from a sequence given to play() or from data handed over block by block. MIDI
 * messages gather in block_ until render() reports and clears them; samples put into the output
 * buffer set filled_, which makes the next render() leave them alone. Both nodes keep a position_
 * that opened() sets back to zero. The free functions find the nodes by module name, turn files
 * into the sequences play() takes, and give the registry its two records.
 */
#include "engine/live_inputs.h"

#include <algorithm>
#include <cmath>

#include "engine/builtin_registry.h"
#include "engine/file_players.h"
#include "midifile/midi_file.h"

namespace engine {

namespace {

// The number of data bytes a channel message of this status carries: one
// for program change and channel pressure, two for the rest.
size_t dataBytesOf(uint8_t status) {
  // The low four bits are the channel: 0xc5 becomes 0xc0 and carries one data byte, 0x93 becomes
  // 0x90 and carries two.
  const uint8_t kind = status & 0xf0;
  return kind == 0xc0 || kind == 0xd0 ? 1 : 2;
}

}  // namespace

// ---- midi-in --------------------------------------------------------------

MidiInNode::MidiInNode() : BuiltinNode("midi-in", {midiOutput("MIDI Out")}) {
  // insert() refuses messages beyond kCapacity, so this one allocation is enough for block_.
  block_.reserve(kCapacity);
}

// Positions count samples from opening. Sorting lets takeScheduled() stop at the first message not
// yet due, and a stable sort keeps messages of one position in the order given.
void MidiInNode::play(std::vector<ScheduledMidi> messages) {
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ScheduledMidi& a, const ScheduledMidi& b) {
                     return a.position < b.position;
                   });
  scheduled_ = std::move(messages);
}

// Starts again at sample 0 with the schedule kept; messages pushed before this call are discarded.
void MidiInNode::opened(std::vector<PinEvent>&) {
  block_.clear();
  nextScheduled_ = 0;
  scheduledTaken_ = false;
  position_ = 0;
  dropped_ = 0;
}

bool MidiInNode::insert(int32_t frame, int32_t message) {
  if (static_cast<int32_t>(block_.size()) >= kCapacity) {
    ++dropped_;
    return false;
  }
  // With a blockSize_ of 64, frame 100 becomes 63 and frame -5 becomes 0. The inner max() keeps
  // the upper bound from falling below the lower one, which std::clamp() requires.
  frame = std::clamp(frame, 0, std::max(0, blockSize_ - 1));
  // After every message of the same frame or earlier: the order handed over.
  auto at = block_.end();
  while (at != block_.begin() && (at - 1)->frame > frame) --at;
  block_.insert(at, {frame, message});  // within the room reserved
  return true;
}

// Takes exactly one whole channel message: a status from 0x80 to 0xef and its data bytes, each
// below 0x80. Data without a status byte and system messages return false and are not counted in
// dropped_.
bool MidiInNode::push(int32_t frame, const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size == 0) return false;
  const uint8_t status = bytes[0];
  if (status < 0x80 || status >= 0xf0) return false;
  const size_t data = dataBytesOf(status);
  if (size != data + 1) return false;
  for (size_t i = 1; i <= data; ++i) {
    if (bytes[i] >= 0x80) return false;
  }
  return insert(frame, MIDI_PACK(status, bytes[1], data > 1 ? bytes[2] : 0));
}

// Unpacks the status from the lowest byte and passes on as many bytes as it calls for, so the
// overload above does the checking for both forms.
bool MidiInNode::push(int32_t frame, int32_t message) {
  const auto bytes =
      std::array<uint8_t, 3>{static_cast<uint8_t>(message & 0xff),
                             static_cast<uint8_t>((message >> 8) & 0xff),
                             static_cast<uint8_t>((message >> 16) & 0xff)};
  return push(frame, bytes.data(), 1 + dataBytesOf(bytes[0]));
}

// Both blockMessages() and render() call this; scheduledTaken_ makes the second call of a block do
// nothing until render() clears it.
void MidiInNode::takeScheduled(int32_t count) {
  if (scheduledTaken_) return;
  scheduledTaken_ = true;
  // The end is exclusive: at position_ 256 with a count of 128, a message at 383 goes to frame 127
  // and one at 384 waits for the next block.
  const uint64_t end = position_ + static_cast<uint64_t>(count);
  for (; nextScheduled_ < scheduled_.size() &&
         scheduled_[nextScheduled_].position < end;
       ++nextScheduled_) {
    const ScheduledMidi& due = scheduled_[nextScheduled_];
    // A position already passed goes to frame 0, as the unsigned difference would wrap.
    const uint64_t frame =
        due.position > position_ ? due.position - position_ : 0;
    insert(static_cast<int32_t>(frame), due.message);
  }
}

// Shows the block's messages before render() sends them. The pointer leads into block_, whose
// content changes with the next push() or render(), and count should be that of the coming
// render(), as the first call decides what is taken.
const MidiInNode::BlockMessage* MidiInNode::blockMessages(int32_t count,
                                                          int32_t* size) {
  takeScheduled(count);
  *size = static_cast<int32_t>(block_.size());
  return block_.data();
}

void MidiInNode::render(uint32_t blockStart, int32_t count,
                        const std::vector<PinEvent>&,
                        std::vector<PinEvent>& reports) {
  takeScheduled(count);
  // insert() bounds frames by the full block size; a shorter block bounds them again, so frame 60
  // in a block of 32 goes out at 31.
  const int32_t last = std::max(0, count - 1);
  for (const BlockMessage& message : block_) {
    const auto frame = static_cast<uint32_t>(std::min(message.frame, last));
    reports.push_back({blockStart + frame, 0, EventKind::Midi,
                       releaseAsZeroVelocity(message.message)});
  }
  block_.clear();
  scheduledTaken_ = false;
  // position_ counts samples since opening, for the schedule, while the reports are timed on the
  // caller's blockStart.
  position_ += static_cast<uint64_t>(count);
}

// ---- audio-in -------------------------------------------------------------

AudioInNode::AudioInNode() : BuiltinNode("audio-in", {audioOutput("Output")}) {}

void AudioInNode::play(std::vector<float> samples) {
  played_ = std::move(samples);
}

void AudioInNode::opened(std::vector<PinEvent>& reports) {
  position_ = 0;
  filled_ = false;
  reports.push_back({0, 0, EventKind::Status, PIN_RUNNING});
}

// Hands out the output buffer for direct writing. The block counts as filled from here on, so
// render() plays nothing from played_ for it and position_ stays put.
float* AudioInNode::fill() {
  filled_ = true;
  return buffer(0);
}

// Given 100 samples at a block size of 128, this adds 28 zeros; samples beyond the block size are
// not kept.
void AudioInNode::write(const float* samples, int32_t count) {
  float* out = fill();
  const int32_t n = std::clamp(count, 0, blockSize_);
  std::copy_n(samples, n, out);
  std::fill(out + n, out + blockSize_, 0.0f);
}

void AudioInNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                         std::vector<PinEvent>&) {
  float* out = buffer(0);
  if (filled_) {
    filled_ = false;  // the next block is silent unless filled again
    return;
  }
  // Past the end this is 0, not a wrapped difference, and the block is silent. With 1000 samples
  // at position_ 900 and a count of 128, 100 are copied and 28 are zeros.
  const size_t left =
      position_ < played_.size() ? played_.size() - position_ : 0;
  const auto n = static_cast<int32_t>(
      std::min(left, static_cast<size_t>(std::max(0, count))));
  std::copy_n(played_.data() + position_, n, out);
  std::fill(out + n, out + count, 0.0f);
  position_ += static_cast<size_t>(n);
}

// ---- finding them and feeding them files ------------------------------------

MidiInNode* findMidiIn(Engine& engine, const std::string& name) {
  const int32_t module = engine.findModule(name);
  if (module < 0) return nullptr;
  // Null both for an unknown name and for a module of another type.
  return dynamic_cast<MidiInNode*>(&engine.node(module));
}

AudioInNode* findAudioIn(Engine& engine, const std::string& name) {
  const int32_t module = engine.findModule(name);
  if (module < 0) return nullptr;
  return dynamic_cast<AudioInNode*>(&engine.node(module));
}

std::vector<ScheduledMidi> readMidiFileMessages(const std::string& path,
                                                double sampleRate,
                                                uint64_t maxSamples) {
  midifile::File file;
  try {
    file = midifile::read(path);
  } catch (const midifile::Error& error) {
    throw FileError(error.what());
  }
  std::vector<ScheduledMidi> messages;
  // Keeps one second beyond the length asked for: 96000 samples at 48000 Hz read events up to 3
  // seconds.
  const double until = static_cast<double>(maxSamples) / sampleRate + 1.0;
  for (const midifile::Event& event : file.events) {
    if (event.kind != midifile::EventKind::Channel) continue;
    // The negated comparison also stops at a time that is not a number.
    if (!(event.seconds < until)) break;  // in time order
    const auto at = static_cast<uint64_t>(
        std::llround(std::max(0.0, event.seconds) * sampleRate));
    messages.push_back({at, MIDI_PACK(event.status, event.data1, event.data2)});
  }
  return messages;
}

// Played through the wav-file player, which reads every format and
// converts the rate: its two outputs mixed down until it reports its end.
std::vector<float> readMonoSoundFile(const std::string& path, double sampleRate,
                                     uint64_t maxFrames) {
  const std::unique_ptr<Node> player =
      makeWavFilePlayer(path, false, sampleRate, maxFrames);
  constexpr int32_t kBlock = 4096;
  std::vector<PinEvent> reports;
  player->open(static_cast<float>(sampleRate), kBlock, reports);
  const float* left = player->buffer(0);
  const float* right = player->buffer(1);
  bool ended = false;
  // The end may be reported by open() already; then no block is rendered and the result is empty.
  for (const PinEvent& report : reports) {
    ended = ended || (report.kind == EventKind::Status && report.pin == 0 &&
                      report.value == PIN_STATIC);
  }
  std::vector<float> mono;
  for (uint32_t clock = 0; !ended && mono.size() < maxFrames; clock += kBlock) {
    reports.clear();
    player->render(clock, kBlock, {}, reports);
    auto take = static_cast<size_t>(kBlock);
    for (const PinEvent& report : reports) {
      if (report.kind == EventKind::Status && report.pin == 0 &&
          report.value == PIN_STATIC) {
        // The report's time is on the clock given to render(): an end at 8292 in the block from
        // 8192 keeps 100 samples.
        take = std::min<size_t>(take, report.time - clock);
        ended = true;
      }
    }
    // With maxFrames at 10000, the third block gives 10000 - 8192 = 1808 samples.
    take = std::min<size_t>(take, maxFrames - mono.size());
    for (size_t i = 0; i < take; ++i) {
      mono.push_back(0.5f * (left[i] + right[i]));
    }
  }
  return mono;
}

// ---- the registry's records -------------------------------------------------

namespace {

std::unique_ptr<Node> makeMidiIn(const SettingReader&) {
  return std::make_unique<MidiInNode>();
}

std::unique_ptr<Node> makeAudioIn(const SettingReader&) {
  return std::make_unique<AudioInNode>();
}

}  // namespace

std::vector<BuiltinKind> liveBuiltins() {
  return {
      {"midi-in", {}, {"MIDI Out"}, &makeMidiIn},
      {"audio-in", {}, {"Output"}, &makeAudioIn},
  };
}

}  // namespace engine
