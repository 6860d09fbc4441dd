// The built-ins through which a patch hears the world outside the engine:
// "midi-in" sends on its "MIDI Out" the MIDI messages handed to it for the
// block about to be rendered, each at its frame in the block, and
// "audio-in" plays on its "Output" the samples written into it for that
// block. A live client (an audio server's callback) hands them over before
// each block, without allocating; an offline render feeds them a MIDI file
// or a sound file instead, so that it renders what was played.
//
//   auto* keys = engine::findMidiIn(engine, "keys");       // once, at set-up
//   auto* mic = engine::findAudioIn(engine, "mic");
//   ... each block:
//   keys->push(frame, bytes, size);                        // any number
//   std::copy_n(captured, engine.blockSize(), mic->fill());
//   engine.renderBlock();
#ifndef ENGINE_LIVE_INPUTS_H
#define ENGINE_LIVE_INPUTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/builtins.h"
#include "engine/engine.h"

namespace engine {

// "midi-in": channel messages handed in from outside, at their frame.
class MidiInNode : public BuiltinNode {
 public:
  // Messages a block holds; room reserved at construction.
  static constexpr int32_t kCapacity = 4096;

  MidiInNode();

  // Hands over a message for the next block, `frame` samples into it
  // (clamped into the block). Takes a channel message (status 0x80 to 0xEF
  // and its one or two data bytes, each below 0x80); answers false, and
  // drops it, for anything else (system messages, running status, a short
  // message) and when the block's room is full. Messages at the same frame
  // go out in the order they were handed over. Allocates nothing.
  bool push(int32_t frame, const uint8_t* bytes, size_t size);
  // The same for a message packed as MIDI_PACK(status, data1, data2).
  bool push(int32_t frame, int32_t message);
  // Messages dropped for want of room (counted since open).
  uint64_t dropped() const { return dropped_; }

  // Messages to send at their sample positions from the start of the
  // render, besides those pushed (an offline render of a MIDI file), after
  // those pushed for the same frame. Set before open.
  void play(std::vector<ScheduledMidi> messages);

  // The messages of the block about to render, in time order, frames from
  // its start: those pushed and those of `play` that fall into it. The
  // engine reads them before the block (for the MIDI map); render sends
  // them and empties the list.
  struct BlockMessage {
    int32_t frame;
    int32_t message;
  };
  const BlockMessage* blockMessages(int32_t count, int32_t* size);

  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  bool insert(int32_t frame, int32_t message);
  void takeScheduled(int32_t count);

  std::vector<BlockMessage> block_;  // kCapacity reserved
  std::vector<ScheduledMidi> scheduled_;
  size_t nextScheduled_ = 0;
  bool scheduledTaken_ = false;  // this block's share of scheduled_ is in
  uint64_t position_ = 0;        // samples rendered
  uint64_t dropped_ = 0;
};

// "audio-in": one channel of samples written from outside each block.
class AudioInNode : public BuiltinNode {
 public:
  AudioInNode();

  // The buffer the next block plays, blockSize samples, for the caller to
  // write into before the block renders. A block that nobody filled is
  // silent. Valid from open on; allocates nothing.
  float* fill();
  // Copies `count` samples (at most the block size) into the next block;
  // the rest of the block is silent.
  void write(const float* samples, int32_t count);

  // Samples played from the start of the render when no block is filled
  // (an offline render of a sound file); silent after their end. Set
  // before open.
  void play(std::vector<float> samples);

  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;

  std::vector<float> played_;
  size_t position_ = 0;
  bool filled_ = false;
};

// The midi-in or audio-in module of this name in `engine`; null when there
// is no such module or it is of another kind.
MidiInNode* findMidiIn(Engine& engine, const std::string& name);
AudioInNode* findAudioIn(Engine& engine, const std::string& name);

// A sound file as one channel, read as the wav-file module reads it (any
// format libsndfile reads, converted to `sampleRate`): a mono file as it
// is, a stereo file mixed down to the mean of its two channels (of a file
// with more, the first two). At most `maxFrames` are kept. Throws
// FileError.
std::vector<float> readMonoSoundFile(const std::string& path, double sampleRate,
                                     uint64_t maxFrames);
// The channel messages of a Standard MIDI File at their sample positions,
// up to `maxSamples` (with a second's margin). Throws FileError.
std::vector<ScheduledMidi> readMidiFileMessages(const std::string& path,
                                                double sampleRate,
                                                uint64_t maxSamples);

}  // namespace engine

#endif  // ENGINE_LIVE_INPUTS_H
