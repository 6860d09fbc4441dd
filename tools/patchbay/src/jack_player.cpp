/*
 * Runs a live session as a JACK client: registers a port for each of the session's inputs and
 * outputs, hands JACK's buffers and MIDI events to the session every cycle, and connects the ports
 * to others. JACK calls the static callbacks on its own threads, so what they share with the rest
 * is atomic or set before the client is activated. start must come before swap and connect, since
 * it sets the link and makes the ports. swap replaces the session during playback, using two cycle
 * counters to tell when the old one is no longer in use.
 */
#include "jack_player.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/names.h"

namespace patchbay {

namespace {

void silentJackMessage(const char*) {}

// Copies the names out of an array allocated by JACK and frees it. jack_get_ports returns null
// when nothing matches, which gives an empty list here.
std::vector<std::string> portList(const char** ports) {
  std::vector<std::string> names;
  if (ports == nullptr) return names;
  for (const char** port = ports; *port != nullptr; ++port) {
    names.emplace_back(*port);
  }
  jack_free(ports);
  return names;
}

}  // namespace

NoJackServer::NoJackServer()
    : std::runtime_error(
          "no JACK server is running. Start one first: `jackd -d alsa` to "
          "play through the sound card, `jackd -d dummy` to play without "
          "one, or on a PipeWire desktop run `pw-jack patchbay play ...`") {}

JackPlayer::JackPlayer(const std::string& name) {
  // libjack's own lines on a missing server say less than ours.
  jack_set_error_function(silentJackMessage);
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  // The default handler is restored before the throw, so later JACK errors are printed again
  // whether or not the client opened.
  jack_set_error_function(nullptr);
  if (client_ == nullptr) throw NoJackServer();
  bufferSize_ = jack_get_buffer_size(client_);
}

JackPlayer::~JackPlayer() {
  stop();
  jack_client_close(client_);
}

// Asked of JACK because the server may change a requested name that is already taken.
std::string JackPlayer::name() const { return jack_get_client_name(client_); }

double JackPlayer::sampleRate() const { return jack_get_sample_rate(client_); }

uint32_t JackPlayer::bufferSize() const { return bufferSize_.load(); }

float JackPlayer::dspLoad() const { return jack_cpu_load(client_); }

// The session and link are kept by address and used from JACK's thread, so both must outlive
// playback, or in the session's case last until swap has replaced it.
void JackPlayer::start(LiveSession& session, LiveLink& link) {
  auto add = [&](const std::string& port, const char* type,
                 unsigned long flags) {
    jack_port_t* made =
        jack_port_register(client_, port.c_str(), type, flags, 0);
    if (made == nullptr) {
      throw std::runtime_error("JACK refused the port \"" + port + "\"");
    }
    return made;
  };
  // Ports are added in the session's own order, because onProcess passes a port's position as its
  // index.
  for (const std::string& port : session.outputNames()) {
    outputs_.push_back(add(port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput));
  }
  for (const std::string& port : session.midiInputNames()) {
    midiInputs_.push_back(add(port, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput));
  }
  for (const std::string& port : session.audioInputNames()) {
    audioInputs_.push_back(add(port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput));
  }
  // Sized here so that the process callback only fills the slots and does not allocate.
  outputBuffers_.assign(outputs_.size(), nullptr);
  inputBuffers_.assign(audioInputs_.size(), nullptr);
  link_ = &link;
  session_ = &session;
  jack_set_process_callback(client_, onProcess, this);
  jack_set_buffer_size_callback(client_, onBufferSize, this);
  jack_set_xrun_callback(client_, onXrun, this);
  jack_on_info_shutdown(client_, onShutdown, this);
  // Callbacks may run as soon as this is called, so the ports, buffers, link and session must all
  // be in place by now. If it fails, active_ stays false and stop will not deactivate.
  if (jack_activate(client_) != 0) {
    throw std::runtime_error("JACK did not start the client");
  }
  active_ = true;
}

// Makes next the playing session and waits for cycles that may hold the old one. If cycles reads 7
// and cyclesDone 6 after the store, one cycle may still be using the old session, and the wait
// ends when cyclesDone reaches 7.
void JackPlayer::swap(LiveSession& next) {
  session_.store(&next, std::memory_order_seq_cst);
  // Every cycle that may still hold the old session began before the store
  // and is counted in `begun`.
  const uint64_t begun = link_->cycles.load(std::memory_order_seq_cst);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The wait also ends when the server has gone, as no more cycles will finish, or after two
  // seconds, so that a stalled server cannot hang the caller.
  while (link_->cyclesDone.load(std::memory_order_seq_cst) < begun &&
         !serverGone_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void JackPlayer::stop() {
  // A second call does nothing, so the destructor can call this after an explicit stop.
  if (active_ && !serverGone_.load()) jack_deactivate(client_);
  active_ = false;
}

int JackPlayer::onProcess(jack_nframes_t frames, void* argument) {
  auto& player = *static_cast<JackPlayer*>(argument);
  // Must come before the session is loaded. swap stores the session and then reads this counter,
  // so a cycle that loaded the old session is sure to be counted there.
  player.link_->cycles.fetch_add(1, std::memory_order_seq_cst);
  LiveSession* session = player.session_.load(std::memory_order_seq_cst);
  for (size_t k = 0; k < player.midiInputs_.size(); ++k) {
    void* events = jack_port_get_buffer(player.midiInputs_[k], frames);
    const uint32_t count = jack_midi_get_event_count(events);
    for (uint32_t e = 0; e < count; ++e) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, events, e) == 0) {
        // event.time is the frame offset within this cycle. Events are pushed before process runs,
        // so they belong to the block about to be rendered.
        session->pushMidi(k, event.time, event.buffer, event.size);
      }
    }
  }
  for (size_t k = 0; k < player.audioInputs_.size(); ++k) {
    // Buffers are fetched afresh every cycle, because JACK does not promise the same address from
    // one cycle to the next.
    player.inputBuffers_[k] = static_cast<const float*>(
        jack_port_get_buffer(player.audioInputs_[k], frames));
  }
  for (size_t k = 0; k < player.outputs_.size(); ++k) {
    player.outputBuffers_[k] =
        static_cast<float*>(jack_port_get_buffer(player.outputs_[k], frames));
  }
  session->process(frames, player.inputBuffers_.data(),
                   player.outputBuffers_.data(), *player.link_);
  // Must stay after the last use of the session: once this is counted, swap may return and the
  // caller may let the old session go.
  player.link_->cyclesDone.fetch_add(1, std::memory_order_seq_cst);
  return 0;
}

int JackPlayer::onBufferSize(jack_nframes_t frames, void* argument) {
  static_cast<JackPlayer*>(argument)->bufferSize_.store(frames);
  return 0;
}

int JackPlayer::onXrun(void* argument) {
  static_cast<JackPlayer*>(argument)->xruns_.fetch_add(1);
  return 0;
}

void JackPlayer::onShutdown(jack_status_t, const char* reason, void* argument) {
  auto& player = *static_cast<JackPlayer*>(argument);
  // The reason is written before the flag is set, so a thread that sees serverGone_ also sees the
  // whole text. A reason longer than the buffer is cut and still terminated.
  std::snprintf(player.shutdownReason_, sizeof player.shutdownReason_, "%s",
                reason != nullptr ? reason : "");
  player.serverGone_.store(true);
}

std::vector<std::string> JackPlayer::portNames() const {
  std::vector<std::string> names;
  for (const auto* ports : {&outputs_, &midiInputs_, &audioInputs_}) {
    for (jack_port_t* port : *ports) names.emplace_back(jack_port_name(port));
  }
  return names;
}

std::vector<std::string> JackPlayer::allPorts() const {
  return portList(jack_get_ports(client_, nullptr, nullptr, 0));
}

std::vector<std::string> JackPlayer::systemPorts() const {
  // A sound card's playback ports are inputs as JACK sees them, since they take in audio; its
  // capture ports are outputs.
  std::vector<std::string> playback =
      portList(jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                              JackPortIsPhysical | JackPortIsInput));
  // At least two playback ports are kept if the card has them, so a patch with one output is heard
  // on both sides. With 6 outputs and 8 ports, 6 are kept.
  playback.resize(
      std::min(playback.size(), std::max<size_t>(outputs_.size(), 2)));
  std::vector<std::string> capture =
      portList(jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                              JackPortIsPhysical | JackPortIsOutput));
  // One capture port for each audio input and no more, since connect uses each input once.
  capture.resize(std::min(capture.size(), audioInputs_.size()));
  std::vector<std::string> midi =
      portList(jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                              JackPortIsPhysical | JackPortIsOutput));
  if (midiInputs_.empty()) midi.clear();
  playback.insert(playback.end(), capture.begin(), capture.end());
  playback.insert(playback.end(), midi.begin(), midi.end());
  return playback;
}

// Each named port is wired according to its type and direction. A port that cannot be connected is
// reported and the rest are still tried. JACK connects only ports of active clients, so this comes
// after start.
bool JackPlayer::connect(const std::vector<std::string>& ports,
                         std::ostream& errors) {
  bool connectedAll = true;
  auto wire = [&](const std::string& from, const std::string& to) {
    const int result = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means the two ports are already connected, which is the result wanted.
    if (result != 0 && result != EEXIST) {
      errors << "patchbay: error: cannot connect " << from << " to " << to
             << "\n";
      connectedAll = false;
    }
  };
  size_t playback = 0;
  size_t capture = 0;
  for (const std::string& name : ports) {
    jack_port_t* port = jack_port_by_name(client_, name.c_str());
    if (port == nullptr) {
      errors << "patchbay: error: no JACK port \"" << name
             << "\"; the closest: "
             << engine::joinedNames(engine::closestNames(name, allPorts()))
             << "\n";
      connectedAll = false;
      continue;
    }
    const bool input = (jack_port_flags(port) & JackPortIsInput) != 0;
    const std::string type = jack_port_type(port);
    if (type == JACK_DEFAULT_AUDIO_TYPE && input && !outputs_.empty()) {
      // Outputs are reused in turn: two outputs and three ports give first, second, first.
      wire(jack_port_name(outputs_[playback++ % outputs_.size()]), name);
    } else if (type == JACK_DEFAULT_AUDIO_TYPE && !input &&
               capture < audioInputs_.size()) {
      // Audio inputs are not reused: a source beyond the last one falls through to the error
      // below.
      wire(name, jack_port_name(audioInputs_[capture++]));
    } else if (type == JACK_DEFAULT_MIDI_TYPE && !input &&
               !midiInputs_.empty()) {
      // One MIDI source feeds all the patch's MIDI inputs.
      for (jack_port_t* keys : midiInputs_) wire(name, jack_port_name(keys));
    } else {
      errors << "patchbay: error: nothing of the patch to connect to " << name
             << " (" << (input ? "an input" : "an output") << " of "
             << (type == JACK_DEFAULT_MIDI_TYPE ? "MIDI" : "audio") << ")\n";
      connectedAll = false;
    }
  }
  return connectedAll;
}

}  // namespace patchbay
