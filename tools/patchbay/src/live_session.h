// A patch played live: its engine run one block per audio-server cycle, on
// the server's real-time thread. Nothing here knows the server; the JACK
// client (play.cpp) hands each cycle's buffers to process(), and a test
// does the same without a server.
//
//   patchbay::LiveLink link(2, 4 * 48000);    // outlives each session
//   patchbay::LiveSession session("keys.toml", 48000.0, 256, {});
//   ... each cycle, on the real-time thread:
//   session.pushMidi(0, frame, bytes, size);  // for each message that came
//   session.process(256, inputs, outputs, link);
//
// The real-time part (pushMidi, process) allocates nothing, takes no lock
// and does no input or output: changes come in through the link's queue,
// the recording and the callback's own news leave through the link's ring
// and counters, which threads of their own read.
#ifndef PATCHBAY_LIVE_SESSION_H
#define PATCHBAY_LIVE_SESSION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/patch.h"

namespace patchbay {

// What the real-time thread shares with the others, kept across sessions
// (a new buffer size makes a new session, not a new link).
struct LiveLink {
  // `recordChannels` interleaved channels of up to `recordFrames` frames
  // waiting for the recorder; 0 frames when nothing is recorded.
  LiveLink(size_t recordChannels, size_t recordFrames);

  // The callback's news, counted: the main thread says what changed.
  std::atomic<uint64_t> cycles{0};       // cycles begun
  std::atomic<uint64_t> cyclesDone{0};   // cycles ended
  std::atomic<uint64_t> wrongSizes{0};   // cycles of another buffer size
  std::atomic<uint64_t> framesLost{0};   // recorded frames with no room
  std::atomic<uint64_t> midiDropped{0};  // messages with no room
  std::atomic<uint64_t> renderFailures{0};
  std::atomic<uint64_t> worstNanoseconds{0};        // the longest cycle's work
  std::atomic<uint64_t> worstPeriodNanoseconds{0};  // that cycle's period

  // The recording: interleaved frames, written by the callback, read by
  // the recorder thread. A single writer and a single reader.
  size_t recordChannels;
  std::vector<float> ring;
  std::atomic<size_t> written{0};  // samples written, ever
  std::atomic<size_t> read{0};     // samples read, ever
  bool recording() const { return !ring.empty(); }
  // Copies up to `capacity` waiting samples into `into`; answers how many.
  size_t takeRecorded(float* into, size_t capacity);
};

class LiveSession {
 public:
  // Loads and starts the patch at the server's rate and buffer size (they
  // replace the patch's own). Throws engine::PatchError as render does.
  LiveSession(const std::string& patchPath, double sampleRate,
              int32_t blockSize, const engine::PatchOptions& options);

  engine::Patch& patch() { return patch_; }
  int32_t blockSize() const { return blockSize_; }
  double sampleRate() const { return sampleRate_; }
  // One name per output channel, "module.Pin", made unique.
  const std::vector<std::string>& outputNames() const { return outputNames_; }

  // The cycle's work, on the real-time thread: renders a block of
  // `frames` samples into `outputs` (one buffer per output channel), scaled
  // by the patch's gain. A cycle whose size is not the session's block
  // size is silent (the main thread makes a session of the new size) and
  // counted in the link; so is a block whose render failed.
  void process(uint32_t frames, float* const* outputs, LiveLink& link);

 private:
  engine::Patch patch_;
  double sampleRate_;
  int32_t blockSize_;
  std::vector<std::string> outputNames_;
  bool failed_ = false;
};

}  // namespace patchbay

#endif  // PATCHBAY_LIVE_SESSION_H
