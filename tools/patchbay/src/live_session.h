// A patch played live: its engine run one block per audio-server cycle, on
// the server's real-time thread. Nothing here knows the server; the JACK
// client (play.cpp) hands each cycle's buffers to process(), and a test
// does the same without a server.
//
//   patchbay::LiveLink link(2, 4 * 48000);    // outlives each session
//   patchbay::LiveSession session("keys.toml", 48000.0, 256, {});
//   ... each cycle, on the real-time thread:
//   session.pushMidi(0, frame, bytes, size);  // each message that came
//   session.process(256, inputs, outputs, link);
//
// The real-time part (pushMidi, process) allocates nothing, takes no lock
// and does no input or output: setting changes come in through the link's
// queue; the recording, the callback's news and its worst time leave
// through the link's ring, queue and counters, which other threads read.
#ifndef PATCHBAY_LIVE_SESSION_H
#define PATCHBAY_LIVE_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/live_inputs.h"
#include "engine/patch.h"
#include "engine/spsc_queue.h"

namespace patchbay {

// Something the real-time thread has to say, for the main thread to print.
struct LiveNote {
  enum Kind : int32_t {
    kWrongBlockSize,  // a cycle of `count` frames, not the session's
    kRenderFailed,    // a module threw; the patch is silent from here
    kRecordingLost,   // `count` frames found no room in the recorder's ring
    kMidiDropped,     // `count` messages found no room in a block
    kChangeIgnored,   // a setting change the engine did not take
  };
  Kind kind;
  uint64_t count;
};

// What the real-time thread shares with the others, kept across sessions
// (a new buffer size makes a new session, not a new link).
struct LiveLink {
  // A recorder ring of `recordFrames` frames of `recordChannels` channels;
  // 0 channels when nothing is recorded.
  LiveLink(size_t recordChannels, size_t recordFrames);

  engine::SpscQueue<engine::SettingChange> changes{256};  // in
  engine::SpscQueue<LiveNote> notes{256};                 // out
  engine::FrameRing recording;  // out, to the recorder thread
  bool recorded;

  std::atomic<uint64_t> cycles{0};      // cycles begun
  std::atomic<uint64_t> cyclesDone{0};  // cycles ended
  std::atomic<uint64_t> framesPlayed{0};
  // The longest cycle's work, and that cycle's period, in nanoseconds.
  std::atomic<uint64_t> worstNanoseconds{0};
  std::atomic<uint64_t> worstPeriodNanoseconds{0};
  // Notes that found the queue full (said at the end).
  std::atomic<uint64_t> notesLost{0};

  void note(LiveNote::Kind kind, uint64_t count);
};

class LiveSession {
 public:
  // Loads and starts the patch at the server's rate and buffer size (they
  // replace the patch's own). Throws engine::PatchError as render does.
  LiveSession(const std::string& patchPath, double sampleRate,
              int32_t blockSize, const engine::PatchOptions& options);

  engine::Patch& patch() { return patch_; }
  const engine::Engine& engine() const { return *patch_.engine; }
  int32_t blockSize() const { return blockSize_; }
  double sampleRate() const { return sampleRate_; }

  // Port names, in the order process() takes their buffers: one output
  // per channel of [output] ("module.Pin", made unique), one MIDI input
  // per midi-in module and one audio input per audio-in module (the
  // module's name).
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  const std::vector<std::string>& midiInputNames() const {
    return midiInputNames_;
  }
  const std::vector<std::string>& audioInputNames() const {
    return audioInputNames_;
  }

  // Real-time: a MIDI message for the next block, `frame` samples into it,
  // on the MIDI input `port`. Messages that are no channel message (clock,
  // system exclusive) are left out.
  void pushMidi(size_t port, uint32_t frame, const uint8_t* bytes, size_t size);

  // Real-time: the cycle's work. Takes the changes waiting in the link,
  // plays `audioInputs` (one buffer per audio input) into the audio-in
  // modules, renders a block of `frames` samples into `outputs` (one
  // buffer per output channel) scaled by the patch's gain, and hands them
  // to the link's recording. A cycle whose size is not the session's block
  // size is silent (the main thread makes a session of the new size), as
  // is every cycle after a render that failed.
  void process(uint32_t frames, const float* const* audioInputs,
               float* const* outputs, LiveLink& link);

 private:
  engine::Patch patch_;
  double sampleRate_;
  int32_t blockSize_;
  std::vector<std::string> outputNames_;
  std::vector<std::string> midiInputNames_;
  std::vector<std::string> audioInputNames_;
  std::vector<engine::MidiInNode*> midiIns_;
  std::vector<engine::AudioInNode*> audioIns_;
  uint64_t midiDropped_ = 0;
  bool failed_ = false;
};

}  // namespace patchbay

#endif  // PATCHBAY_LIVE_SESSION_H
