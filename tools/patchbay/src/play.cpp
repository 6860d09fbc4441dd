#include "play.h"

#include <jack/jack.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/names.h"
#include "engine/search_path.h"
#include "live_session.h"
#include "pending_file.h"
#include "sound_format.h"

namespace patchbay {

namespace {

// The signal that asked for a stop (SIGINT, SIGTERM, SIGHUP), or 0.
volatile sig_atomic_t stopSignal = 0;
void onStopSignal(int number) { stopSignal = number; }

// Ctrl-C, SIGTERM and a hang-up ask the main loop to stop; what was there
// before is put back at the end. A signal ignored at start stays ignored.
// They wait, blocked, until listen(): the threads started meanwhile (JACK's,
// the recorder, the command reader) keep them blocked, so that only the
// main thread takes them, and none comes in the middle of a call to the
// server.
class StopSignals {
 public:
  StopSignals() {
    stopSignal = 0;
    sigset_t held;
    sigemptyset(&held);
    for (int number : kSignals) sigaddset(&held, number);
    pthread_sigmask(SIG_BLOCK, &held, &previousMask_);
    for (size_t k = 0; k < kSignals.size(); ++k) {
      struct sigaction current {};
      sigaction(kSignals[k], nullptr, &current);
      if (current.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = onStopSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      installed_[k] = sigaction(kSignals[k], &action, &previous_[k]) == 0;
    }
  }
  ~StopSignals() {
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    for (size_t k = 0; k < kSignals.size(); ++k) {
      if (installed_[k]) sigaction(kSignals[k], &previous_[k], nullptr);
    }
  }
  // From now on this thread takes them.
  void listen() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int number : kSignals) sigaddset(&taken, number);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
  sigset_t previousMask_{};
};

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// What the client and its callbacks share. The callbacks run on JACK's
// threads and only read the session pointer and write atomics.
struct JackPlayer {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> outputs;
  std::vector<float*> outputBuffers;  // sized once; the callback fills it
  std::atomic<LiveSession*> session{nullptr};
  LiveLink* link = nullptr;
  std::atomic<uint32_t> bufferSize{0};
  std::atomic<uint64_t> xruns{0};
  std::atomic<bool> serverGone{false};
  std::atomic<uint64_t> framesPlayed{0};
  char shutdownReason[256] = {};

  ~JackPlayer() {
    if (client != nullptr) jack_client_close(client);
  }
};

int onProcess(jack_nframes_t frames, void* argument) {
  auto& player = *static_cast<JackPlayer*>(argument);
  player.link->cycles.fetch_add(1, std::memory_order_seq_cst);
  LiveSession* session = player.session.load(std::memory_order_seq_cst);
  for (size_t k = 0; k < player.outputs.size(); ++k) {
    player.outputBuffers[k] =
        static_cast<float*>(jack_port_get_buffer(player.outputs[k], frames));
  }
  session->process(frames, player.outputBuffers.data(), *player.link);
  player.framesPlayed.fetch_add(frames, std::memory_order_relaxed);
  player.link->cyclesDone.fetch_add(1, std::memory_order_seq_cst);
  return 0;
}

int onBufferSize(jack_nframes_t frames, void* argument) {
  static_cast<JackPlayer*>(argument)->bufferSize.store(frames);
  return 0;
}

int onXrun(void* argument) {
  static_cast<JackPlayer*>(argument)->xruns.fetch_add(1);
  return 0;
}

void onShutdown(jack_status_t, const char* reason, void* argument) {
  auto& player = *static_cast<JackPlayer*>(argument);
  std::snprintf(player.shutdownReason, sizeof player.shutdownReason, "%s",
                reason != nullptr ? reason : "");
  player.serverGone.store(true);
}

// The rate and block size the patch file asks for (the patch's defaults
// where it says nothing), to say what the server's replace.
struct WrittenTiming {
  double sampleRate = engine::Patch{}.sampleRate;
  int32_t blockSize = engine::Patch{}.blockSize;
};
WrittenTiming writtenTiming(const std::string& path) {
  WrittenTiming timing;
  try {
    const toml::table table = toml::parse_file(path);
    timing.sampleRate = table["sample_rate"].value_or(timing.sampleRate);
    timing.blockSize = table["block_size"].value_or(timing.blockSize);
  } catch (const toml::parse_error&) {
    // Loaded already, so it parses; nothing to say otherwise.
  }
  return timing;
}

void silentJackMessage(const char*) {}

std::string noServerMessage() {
  return "no JACK server is running. Start one first: `jackd -d alsa` to "
         "play through the sound card, `jackd -d dummy` to play without "
         "one, or on a PipeWire desktop run `pw-jack patchbay play ...`";
}

// The client's name: the one asked for, else the patch file's stem, cut to
// what JACK takes.
std::string clientNameFor(const PlayRequest& request) {
  std::string name = request.clientName.value_or(
      std::filesystem::path(request.patch).stem().string());
  if (name.empty()) name = "patchbay";
  const auto longest = static_cast<size_t>(jack_client_name_size() - 1);
  if (name.size() > longest) name.resize(longest);
  return name;
}

// The recorder: a thread that moves what the callback recorded into the
// sound file, and a last drain after the client has stopped.
class Recorder {
 public:
  Recorder(const std::string& path, int channels, double sampleRate,
           LiveLink& link)
      : file_(path), link_(link), channels_(channels) {
    const SoundFormat format =
        soundFormatFor(path, std::nullopt, false, 0, channels);
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = static_cast<int>(sampleRate);
    info.format = format.sndfileFormat;
    sound_ = sf_open(file_.temporaryPath().c_str(), SFM_WRITE, &info);
    if (sound_ == nullptr) {
      throw std::runtime_error("cannot write " + path + ": " +
                               sf_strerror(nullptr));
    }
    chunk_.resize(static_cast<size_t>(channels) * 4096);
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    finishing_ = true;
    if (thread_.joinable()) thread_.join();
    if (sound_ != nullptr) sf_close(sound_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stops the thread after it has written everything recorded, closes the
  // file and gives it its name; throws when a write failed.
  uint64_t finish() {
    finishing_ = true;
    if (thread_.joinable()) thread_.join();
    const int closed = sf_close(sound_);
    sound_ = nullptr;
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (closed != 0) {
      throw std::runtime_error("cannot finish " + file_.path() + ": " +
                               sf_error_number(closed));
    }
    file_.commit();
    return frames_;
  }

 private:
  void run() {
    for (;;) {
      const bool last = finishing_.load();
      size_t taken;
      while ((taken = link_.takeRecorded(chunk_.data(), chunk_.size())) > 0) {
        const auto frames = static_cast<sf_count_t>(taken / channels_);
        if (failure_.empty() &&
            sf_writef_float(sound_, chunk_.data(), frames) != frames) {
          failure_ =
              "cannot write " + file_.path() + ": " + sf_strerror(sound_);
        }
        frames_ += static_cast<uint64_t>(frames);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  PendingFile file_;
  LiveLink& link_;
  size_t channels_;
  SNDFILE* sound_ = nullptr;
  std::vector<float> chunk_;
  std::atomic<bool> finishing_{false};
  std::string failure_;
  uint64_t frames_ = 0;
  std::thread thread_;
};

// Standard input, a line at a time, on a thread of its own: `quit` asks
// for a stop; an empty line or a comment does nothing; anything else is
// handed to `handle`, which answers the error message or nothing. End of
// input leaves the patch playing (a player started in the background with
// its input closed).
class CommandReader {
 public:
  explicit CommandReader(std::ostream& errors) : errors_(errors) {
    thread_ = std::thread([this] { run(); });
  }
  ~CommandReader() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  bool quitAsked() const { return quit_.load(); }

 private:
  void run() {
    std::string pending;
    int lineNumber = 0;
    char bytes[4096];
    while (!done_.load()) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&input, 1, 50);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // end of input: keep playing
      pending.append(bytes, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        handle(line, ++lineNumber);
      }
    }
  }

  void handle(std::string line, int lineNumber) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return;
    const size_t last = line.find_last_not_of(" \t");
    const std::string command = line.substr(first, last - first + 1);
    if (command == "quit") {
      quit_ = true;
      return;
    }
    std::lock_guard<std::mutex> hold(printing_);
    errors_ << "patchbay: error: <stdin>:" << lineNumber
            << ": unknown command \"" << command
            << "\"; the commands: set MODULE.PIN VALUE, quit" << std::endl;
  }

  std::ostream& errors_;
  std::mutex printing_;
  std::atomic<bool> done_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The ports named, by what they are: audio inputs (the playback side) take
// the patch's outputs in order, a patch of one output going to each.
struct PortConnector {
  jack_client_t* client;
  const std::vector<jack_port_t*>& outputs;
  std::ostream& errors;
  bool ok = true;

  void connect(const std::string& from, const std::string& to) {
    const int result = jack_connect(client, from.c_str(), to.c_str());
    if (result != 0 && result != EEXIST) {
      errors << "patchbay: error: cannot connect " << from << " to " << to
             << "\n";
      ok = false;
    }
  }

  void connectAll(const std::vector<std::string>& names) {
    std::vector<std::string> playback;
    for (const std::string& name : names) {
      jack_port_t* port = jack_port_by_name(client, name.c_str());
      if (port == nullptr) {
        errors << "patchbay: error: no JACK port \"" << name << "\"";
        const std::vector<std::string> known = allPorts();
        if (!known.empty()) {
          errors << "; the closest: "
                 << engine::joinedNames(engine::closestNames(name, known));
        }
        errors << "\n";
        ok = false;
        continue;
      }
      const int flags = jack_port_flags(port);
      const std::string type = jack_port_type(port);
      if ((flags & JackPortIsInput) != 0 && type == JACK_DEFAULT_AUDIO_TYPE) {
        playback.push_back(name);
      } else {
        errors << "patchbay: error: " << name
               << " is not an audio input to send the patch's sound to\n";
        ok = false;
      }
    }
    for (size_t k = 0; k < playback.size(); ++k) {
      connect(jack_port_name(outputs[k % outputs.size()]), playback[k]);
    }
  }

  std::vector<std::string> allPorts() const {
    std::vector<std::string> names;
    if (const char** ports = jack_get_ports(client, nullptr, nullptr, 0)) {
      for (const char** port = ports; *port != nullptr; ++port) {
        names.emplace_back(*port);
      }
      jack_free(ports);
    }
    return names;
  }

  // The system's playback ports: a mono patch goes to the first two.
  std::vector<std::string> systemPlayback() const {
    std::vector<std::string> names;
    if (const char** ports =
            jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                           JackPortIsPhysical | JackPortIsInput)) {
      for (const char** port = ports; *port != nullptr; ++port) {
        names.emplace_back(*port);
      }
      jack_free(ports);
    }
    const size_t wanted = std::max<size_t>(outputs.size(), 2);
    if (names.size() > wanted) names.resize(wanted);
    return names;
  }
};

// Waits until no cycle that began before now is still running, so that
// what it used may go.
void waitForCycles(const LiveLink& link, const JackPlayer& player) {
  const uint64_t begun = link.cycles.load(std::memory_order_seq_cst);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (link.cyclesDone.load(std::memory_order_seq_cst) < begun &&
         !player.serverGone.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the callback counted since the last look, said by the main thread.
struct NewsReader {
  uint64_t xruns = 0;
  uint64_t lost = 0;
  uint64_t failures = 0;
  uint64_t dropped = 0;

  void report(const JackPlayer& player, const LiveLink& link,
              std::ostream& errors) {
    const uint64_t nowXruns = player.xruns.load();
    if (nowXruns != xruns) {
      errors << "patchbay: xrun (" << nowXruns << " so far)\n";
      xruns = nowXruns;
    }
    const uint64_t nowLost = link.framesLost.load();
    if (nowLost != lost) {
      errors << "patchbay: the recording fell behind; " << nowLost
             << " frames lost so far\n";
      lost = nowLost;
    }
    const uint64_t nowFailures = link.renderFailures.load();
    if (nowFailures != failures) {
      errors << "patchbay: error: a module failed while rendering; the "
                "patch is silent from here on\n";
      failures = nowFailures;
    }
    const uint64_t nowDropped = link.midiDropped.load();
    if (nowDropped != dropped) {
      errors << "patchbay: " << nowDropped - dropped
             << " MIDI messages dropped (more than a block holds)\n";
      dropped = nowDropped;
    }
  }
};

}  // namespace

CLI::App* addPlayCommand(CLI::App& app, PlayRequest& request) {
  CLI::App* play = app.add_subcommand(
      "play",
      "Play a patch live as a JACK client, at the server's rate and buffer "
      "size; reads `set MODULE.PIN VALUE` and `quit` lines on standard "
      "input");
  play->add_option("PATCH", request.patch, "the patch file (TOML)")
      ->required()
      ->check(CLI::ExistingFile);
  play->add_option("--name", request.clientName,
                   "the JACK client's name (default: the patch file's "
                   "name; JACK adds a number when it is taken)");
  play->add_option("--seconds", request.seconds,
                   "stop after this long (default: play until quit, Ctrl-C "
                   "or SIGTERM)")
      ->check(CLI::PositiveNumber);
  play->add_flag("--connect", request.connectSystem,
                 "connect the outputs to the system's playback ports");
  play->add_option("--connect-to", request.connectTo,
                   "connect the outputs to these ports, in order (a mono "
                   "patch to each)")
      ->expected(1, -1);
  play->add_option("--record", request.recordPath,
                   "also write what is played to this sound file (.wav, "
                   ".flac, ...)");
  return play;
}

int playPatch(const PlayRequest& request, std::ostream& out,
              std::ostream& errors) {
  try {
    StopSignals signals;
    // The server first: its rate and buffer size are the patch's.
    JackPlayer player;
    const std::string wantedName = clientNameFor(request);
    // libjack's own lines on a missing server say less than ours.
    jack_set_error_function(silentJackMessage);
    jack_status_t status{};
    player.client =
        jack_client_open(wantedName.c_str(), JackNoStartServer, &status);
    jack_set_error_function(nullptr);
    if (player.client == nullptr) {
      errors << "patchbay: error: " << noServerMessage() << "\n";
      return kPlayFailed;
    }
    const double rate = jack_get_sample_rate(player.client);
    const auto frames =
        static_cast<int32_t>(jack_get_buffer_size(player.client));
    player.bufferSize = static_cast<uint32_t>(frames);

    engine::PatchOptions options;
    options.pluginFolders = engine::defaultPluginFolders();
    auto session =
        std::make_unique<LiveSession>(request.patch, rate, frames, options);
    engine::Patch& patch = session->patch();
    if (patch.audioOutputs.empty()) {
      throw engine::PatchError(
          {patch.path, 0, 0},
          "the patch sends nothing to play; add [output] with "
          "wav = [\"module.Output\"]");
    }
    const size_t channels = patch.audioOutputs.size();
    for (const std::string& name : session->outputNames()) {
      jack_port_t* port =
          jack_port_register(player.client, name.c_str(),
                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      if (port == nullptr) {
        throw std::runtime_error("JACK refused the output port \"" + name +
                                 "\"");
      }
      player.outputs.push_back(port);
    }
    player.outputBuffers.assign(channels, nullptr);

    // Four seconds of room for the recorder, which takes it every 5 ms.
    LiveLink link(request.recordPath ? channels : 0,
                  static_cast<size_t>(rate) * 4);
    player.link = &link;
    std::unique_ptr<Recorder> recorder;
    if (request.recordPath) {
      recorder = std::make_unique<Recorder>(
          *request.recordPath, static_cast<int>(channels), rate, link);
    }

    player.session = session.get();
    jack_set_process_callback(player.client, onProcess, &player);
    jack_set_buffer_size_callback(player.client, onBufferSize, &player);
    jack_set_xrun_callback(player.client, onXrun, &player);
    jack_on_info_shutdown(player.client, onShutdown, &player);

    if (jack_activate(player.client) != 0) {
      throw std::runtime_error("JACK did not start the client");
    }
    const std::string clientName = jack_get_client_name(player.client);
    out << "patchbay: playing " << patch.name << " as JACK client \""
        << clientName << "\" at " << fixed(rate, 0) << " Hz, " << frames
        << " frames a block";
    const WrittenTiming written = writtenTiming(request.patch);
    if (rate != written.sampleRate || frames != written.blockSize) {
      out << " (the server's, in place of the patch's "
          << fixed(written.sampleRate, 0) << " Hz and " << written.blockSize
          << ")";
    }
    out << "\n";
    for (jack_port_t* port : player.outputs) {
      out << "  output " << jack_port_name(port) << "\n";
    }
    out << std::flush;

    PortConnector connector{player.client, player.outputs, errors};
    if (request.connectSystem) {
      connector.connectAll(connector.systemPlayback());
    }
    if (!request.connectTo.empty()) connector.connectAll(request.connectTo);
    if (!connector.ok) {
      jack_deactivate(player.client);
      return kPlayFailed;
    }

    CommandReader commands(errors);
    signals.listen();
    NewsReader news;
    int result = 0;
    std::string stopReason;
    const uint64_t framesWanted =
        request.seconds
            ? static_cast<uint64_t>(std::llround(*request.seconds * rate))
            : 0;
    float worstDspLoad = 0.0f;
    while (true) {
      news.report(player, link, errors);
      worstDspLoad = std::max(worstDspLoad, jack_cpu_load(player.client));
      if (stopSignal != 0) {
        stopReason =
            std::string("stopped by ") + (stopSignal == SIGINT    ? "Ctrl-C"
                                          : stopSignal == SIGTERM ? "SIGTERM"
                                                                  : "SIGHUP");
        break;
      }
      if (commands.quitAsked()) {
        stopReason = "quit";
        break;
      }
      if (framesWanted > 0 && player.framesPlayed.load() >= framesWanted) {
        stopReason = "--seconds " + fixed(*request.seconds, 1);
        break;
      }
      if (player.serverGone.load()) {
        errors << "patchbay: error: the JACK server went away"
               << (player.shutdownReason[0] != '\0'
                       ? std::string(" (") + player.shutdownReason + ")"
                       : std::string())
               << "\n";
        stopReason = "server gone";
        result = kPlayFailed;
        break;
      }
      const uint32_t size = player.bufferSize.load();
      if (static_cast<int32_t>(size) != session->blockSize() && size > 0) {
        // A new buffer size: the patch again, at the new size, while the
        // callback plays silence; the old one goes once no cycle uses it.
        auto resized = std::make_unique<LiveSession>(
            request.patch, rate, static_cast<int32_t>(size), options);
        player.session.store(resized.get(), std::memory_order_seq_cst);
        waitForCycles(link, player);
        session = std::move(resized);
        errors << "patchbay: the JACK buffer size is now " << size
               << " frames; the patch starts again at that block size\n";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    if (!player.serverGone.load()) jack_deactivate(player.client);
    news.report(player, link, errors);
    const uint64_t played = player.framesPlayed.load();
    out << "patchbay: " << stopReason << "; played "
        << fixed(static_cast<double>(played) / rate, 2) << " s, "
        << player.xruns.load() << " xruns; worst block "
        << fixed(static_cast<double>(link.worstNanoseconds.load()) / 1e6, 3)
        << " ms of "
        << fixed(static_cast<double>(link.worstPeriodNanoseconds.load()) / 1e6,
                 3)
        << " ms ("
        << fixed(link.worstPeriodNanoseconds.load() == 0
                     ? 0.0
                     : 100.0 *
                           static_cast<double>(link.worstNanoseconds.load()) /
                           static_cast<double>(
                               link.worstPeriodNanoseconds.load()),
                 1)
        << "% of the period), JACK's DSP load up to " << fixed(worstDspLoad, 1)
        << "%\n";
    if (recorder) {
      const uint64_t written = recorder->finish();
      out << "patchbay: recorded " << written << " frames to "
          << *request.recordPath << "\n";
    }
    return result;
  } catch (const std::exception& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return kPlayFailed;
  }
}

}  // namespace patchbay
