// The JACK side of patchbay play: the client, its ports, the callbacks the
// server calls and the connections asked for. The process callback runs
// the LiveSession in place, which a new buffer size replaces (swap).
#ifndef PATCHBAY_JACK_PLAYER_H
#define PATCHBAY_JACK_PLAYER_H

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"

namespace patchbay {

// No server answered the client.
class NoJackServer : public std::runtime_error {
 public:
  NoJackServer();
};

class JackPlayer {
 public:
  // Opens a client of this name (JACK adds a number when it is taken); a
  // server is never started for it. Throws NoJackServer.
  explicit JackPlayer(const std::string& name);
  ~JackPlayer();
  JackPlayer(const JackPlayer&) = delete;
  JackPlayer& operator=(const JackPlayer&) = delete;

  std::string name() const;
  double sampleRate() const;
  uint32_t bufferSize() const;  // the latest the server announced

  // Registers the session's ports, and the callbacks, and starts playing
  // it; `link` stays valid until this player goes. Throws when JACK
  // refuses a port or the activation.
  void start(LiveSession& session, LiveLink& link);
  // Plays `next` from the next cycle on, and returns once no cycle uses the
  // session it replaces (the same patch, so the same ports).
  void swap(LiveSession& next);
  // Stops the callbacks (before the sessions go).
  void stop();

  // Connects the ports to the named ones, by what each named port is: the
  // patch's outputs go to audio inputs in order (a mono patch to each),
  // audio outputs feed the audio-in ports in order, MIDI outputs feed every
  // MIDI input. Says what it cannot connect on `errors`; answers whether
  // every connection was made.
  bool connect(const std::vector<std::string>& ports, std::ostream& errors);
  // The system's ports, for --connect: its first playback ports (two for a
  // mono patch), capture ports and MIDI sources.
  std::vector<std::string> systemPorts() const;

  std::vector<std::string> portNames() const;
  uint64_t xruns() const { return xruns_.load(); }
  bool serverGone() const { return serverGone_.load(); }
  std::string shutdownReason() const { return shutdownReason_; }
  float dspLoad() const;

 private:
  static int onProcess(jack_nframes_t frames, void* argument);
  static int onBufferSize(jack_nframes_t frames, void* argument);
  static int onXrun(void* argument);
  static void onShutdown(jack_status_t, const char* reason, void* argument);
  std::vector<std::string> allPorts() const;

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> outputs_;
  std::vector<jack_port_t*> midiInputs_;
  std::vector<jack_port_t*> audioInputs_;
  // Sized at start; the callback fills them with the cycle's buffers.
  std::vector<float*> outputBuffers_;
  std::vector<const float*> inputBuffers_;
  std::atomic<LiveSession*> session_{nullptr};
  LiveLink* link_ = nullptr;
  bool active_ = false;
  std::atomic<uint32_t> bufferSize_{0};
  std::atomic<uint64_t> xruns_{0};
  std::atomic<bool> serverGone_{false};
  char shutdownReason_[256] = {};
};

}  // namespace patchbay

#endif  // PATCHBAY_JACK_PLAYER_H
