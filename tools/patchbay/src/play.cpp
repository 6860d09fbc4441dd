#include "play.h"

#include <pthread.h>
#include <signal.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/search_path.h"
#include "jack_player.h"
#include "live_session.h"
#include "live_threads.h"

namespace patchbay {

namespace {

constexpr int kPlayUsageError = 2;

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

// --record must not write over the patch or a file it reads (it would be
// replaced by the recording): what it would replace, or nothing.
std::optional<std::string> recordClash(const PlayRequest& request,
                                       const engine::Patch& patch) {
  if (!request.recordPath) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> read = {
      {"the patch", request.patch}};
  for (const engine::PatchInput& input : patch.inputs) {
    read.emplace_back("the " + input.what + " the patch reads", input.path);
  }
  for (const auto& [what, path] : read) {
    std::error_code error;
    if (std::filesystem::equivalent(*request.recordPath, path, error)) {
      return "--record " + *request.recordPath + " is " + what + " (" + path +
             "); choose another file";
    }
  }
  return std::nullopt;
}

// What the callback said since the last look, printed by the main thread.
void reportNotes(LiveLink& link, std::ostream& errors) {
  LiveNote note{};
  while (link.notes.pop(note)) {
    switch (note.kind) {
      case LiveNote::kWrongBlockSize:
        break;  // the buffer size change is said when the patch restarts
      case LiveNote::kRenderFailed:
        errors << "patchbay: error: a module failed while rendering; the "
                  "patch is silent from here on\n";
        break;
      case LiveNote::kRecordingLost:
        errors << "patchbay: error: the recording fell behind; " << note.count
               << " frames lost\n";
        break;
      case LiveNote::kMidiDropped:
        errors << "patchbay: " << note.count
               << " MIDI messages dropped (more than a block holds)\n";
        break;
      case LiveNote::kChangeIgnored:
        errors << "patchbay: a setting change was not taken\n";
        break;
    }
  }
}

// The settings changed so far, by the command reader, for a session made
// for a new buffer size to start with; and the session they are read
// against. The reader and the main thread share them under `lock`.
struct SessionSettings {
  std::mutex lock;
  LiveSession* session = nullptr;
  std::vector<engine::SettingChange> changes;
};

// A `set` line from standard input: read against the session's patch,
// queued for the callback and kept for a later session.
std::string setFromLine(SessionSettings& settings, LiveLink& link,
                        const std::string& line, int lineNumber) {
  std::lock_guard<std::mutex> hold(settings.lock);
  try {
    const engine::SettingChange change = engine::parseSetLine(
        settings.session->engine(), line, "<stdin>", lineNumber);
    if (!link.changes.push(change)) {
      return "<stdin>:" + std::to_string(lineNumber) +
             ": too many changes at once; this one was not taken";
    }
    settings.changes.push_back(change);
    return {};
  } catch (const engine::PatchError& error) {
    return error.what();
  }
}

// The summary at the end: how long, xruns, the worst block against its
// period and JACK's DSP load.
std::string summary(const std::string& reason, const LiveLink& link,
                    const JackPlayer& player, double rate, float dspLoad) {
  const auto worst = static_cast<double>(link.worstNanoseconds.load());
  const auto period = static_cast<double>(link.worstPeriodNanoseconds.load());
  std::ostringstream text;
  text << "patchbay: " << reason << "; played "
       << fixed(static_cast<double>(link.framesPlayed.load()) / rate, 2)
       << " s, " << player.xruns() << " xruns; worst block "
       << fixed(worst / 1e6, 3) << " ms of " << fixed(period / 1e6, 3)
       << " ms (" << fixed(period > 0 ? 100.0 * worst / period : 0.0, 1)
       << "% of the period), JACK's DSP load up to " << fixed(dspLoad, 1)
       << "%";
  if (link.notesLost.load() > 0) {
    text << "; " << link.notesLost.load() << " notes of the callback lost";
  }
  return text.str();
}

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
                 "connect to the system's ports: the outputs to its playback "
                 "ports (a mono patch to two), its capture ports to the "
                 "audio-in ports, its MIDI sources to the midi-in ports");
  play->add_option("--connect-to", request.connectTo,
                   "connect to these ports, each by what it is: an audio "
                   "input takes the next output (a mono patch's one), an "
                   "audio output feeds the next audio-in, a MIDI output "
                   "every midi-in")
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
    JackPlayer player(clientNameFor(request));
    const double rate = player.sampleRate();
    engine::PatchOptions options;
    options.pluginFolders = engine::defaultPluginFolders();
    auto session = std::make_unique<LiveSession>(
        request.patch, rate, static_cast<int32_t>(player.bufferSize()),
        options);
    engine::Patch& patch = session->patch();
    if (patch.audioOutputs.empty()) {
      throw engine::PatchError(
          {patch.path, 0, 0},
          "the patch sends nothing to play; add [output] with "
          "wav = [\"module.Output\"]");
    }
    const size_t channels = patch.audioOutputs.size();

    if (const auto clash = recordClash(request, patch)) {
      errors << "patchbay: error: " << *clash << "\n";
      return kPlayUsageError;
    }
    // Four seconds of room for the recorder, which empties it every 5 ms.
    LiveLink link(request.recordPath ? channels : 0,
                  static_cast<size_t>(rate) * 4);
    std::unique_ptr<Recorder> recorder;
    if (request.recordPath) {
      recorder = std::make_unique<Recorder>(
          *request.recordPath, static_cast<int>(channels), rate, link);
    }
    player.start(*session, link);
    // However this function ends, the callbacks stop before the session,
    // the link and the recorder go.
    struct StopFirst {
      JackPlayer& player;
      ~StopFirst() { player.stop(); }
    } stopFirst{player};

    const WrittenTiming written = writtenTiming(request.patch);
    out << "patchbay: playing " << patch.name << " as JACK client \""
        << player.name() << "\" at " << fixed(rate, 0) << " Hz, "
        << session->blockSize() << " frames a block";
    if (rate != written.sampleRate ||
        session->blockSize() != written.blockSize) {
      out << " (the server's, in place of the patch's "
          << fixed(written.sampleRate, 0) << " Hz and " << written.blockSize
          << ")";
    }
    out << "\n";
    for (const std::string& port : player.portNames()) {
      out << "  port " << port << "\n";
    }
    out << std::flush;

    bool connected = true;
    if (request.connectSystem) {
      connected = player.connect(player.systemPorts(), errors) && connected;
    }
    if (!request.connectTo.empty()) {
      connected = player.connect(request.connectTo, errors) && connected;
    }
    if (!connected) return kPlayFailed;

    SessionSettings settings;
    settings.session = session.get();
    CommandReader commands(
        [&](const std::string& line, int lineNumber) {
          return setFromLine(settings, link, line, lineNumber);
        },
        errors);
    signals.listen();
    uint64_t xrunsSaid = 0;
    float worstDspLoad = 0.0f;
    int result = 0;
    std::string reason;
    const uint64_t framesWanted =
        request.seconds
            ? static_cast<uint64_t>(std::llround(*request.seconds * rate))
            : 0;
    while (reason.empty()) {
      reportNotes(link, errors);
      if (player.xruns() != xrunsSaid) {
        xrunsSaid = player.xruns();
        errors << "patchbay: xrun (" << xrunsSaid << " so far)\n";
      }
      worstDspLoad = std::max(worstDspLoad, player.dspLoad());
      const uint32_t size = player.bufferSize();
      if (stopSignal != 0) {
        reason =
            std::string("stopped by ") + (stopSignal == SIGINT    ? "Ctrl-C"
                                          : stopSignal == SIGTERM ? "SIGTERM"
                                                                  : "SIGHUP");
      } else if (commands.quitAsked()) {
        reason = "quit";
      } else if (framesWanted > 0 && link.framesPlayed.load() >= framesWanted) {
        reason = "--seconds " + fixed(*request.seconds, 1);
      } else if (player.serverGone()) {
        const std::string why = player.shutdownReason();
        errors << "patchbay: error: the JACK server went away"
               << (why.empty() ? "" : " (" + why + ")") << "\n";
        reason = "the server went away";
        result = kPlayFailed;
      } else if (size > 0 &&
                 static_cast<int32_t>(size) != session->blockSize()) {
        // A new buffer size: the patch again at that size, with the settings
        // changed so far, while the callback plays silence; the old session
        // goes once no cycle uses it.
        std::lock_guard<std::mutex> hold(settings.lock);
        auto resized = std::make_unique<LiveSession>(
            request.patch, rate, static_cast<int32_t>(size), options);
        for (const engine::SettingChange& change : settings.changes) {
          resized->patch().engine->applyChange(change);
        }
        player.swap(*resized);
        session = std::move(resized);
        settings.session = session.get();
        errors << "patchbay: the JACK buffer size is now " << size
               << " frames; the patch starts again at that block size\n";
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    player.stop();
    reportNotes(link, errors);
    out << summary(reason, link, player, rate, worstDspLoad) << "\n";
    if (recorder) {
      const uint64_t frames = recorder->finish();
      out << "patchbay: recorded " << frames << " frames to "
          << *request.recordPath << "\n";
    }
    return result;
  } catch (const NoJackServer& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return kPlayFailed;
  } catch (const std::exception& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return kPlayFailed;
  }
}

}  // namespace patchbay
