// patchbay play under a JACK server of each test's own (jackd's dummy
// backend, which runs in real time): what reaches the ports, recorded by
// JACK's own jack_rec, is what an offline render of the same patch at the
// same rate and block size gives, to the sample, from a whole block on;
// --record holds the same samples; stops, the server going away, several
// instances and a missing server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_testing/bits.h"
#include "host_testing/jack_server.h"
#include "run_patchbay.h"
#include "sound_files.h"

namespace patchbay_test {
namespace {

using host_testing::JackServer;
using ::testing::HasSubstr;

// A client name no test elsewhere on the machine uses: JACK keeps a
// client's socket under its name alone, so clients of one name on two
// servers at once get in each other's way.
std::string unique(const std::string& name) {
  return name + "-" + std::to_string(::getpid());
}

// A client of the test's own, to see the ports patchbay makes.
class Observer {
 public:
  Observer() {
    jack_status_t status{};
    client_ =
        jack_client_open("play-test-observer", JackNoStartServer, &status);
  }
  ~Observer() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Waits up to `seconds` for a port of this full name.
  bool waitForPort(const std::string& name, double seconds = 10.0) const {
    return client_ != nullptr &&
           waitUntil(
               [&] {
                 return jack_port_by_name(client_, name.c_str()) != nullptr;
               },
               seconds, std::chrono::milliseconds(5));
  }
  // The ports connected to this one, once there are `count` (or after
  // `seconds`).
  std::vector<std::string> connectionsOnce(const std::string& name,
                                           size_t count,
                                           double seconds = 5.0) const {
    std::vector<std::string> found;
    waitUntil(
        [&] {
          found = connections(name);
          return found.size() >= count;
        },
        seconds, std::chrono::milliseconds(5));
    return found;
  }
  // The ports connected to this one.
  std::vector<std::string> connections(const std::string& name) const {
    std::vector<std::string> names;
    jack_port_t* port = jack_port_by_name(client_, name.c_str());
    if (port == nullptr) return names;
    if (const char** linked = jack_port_get_all_connections(client_, port)) {
      for (const char** each = linked; *each != nullptr; ++each) {
        names.emplace_back(*each);
      }
      jack_free(linked);
    }
    return names;
  }

 private:
  jack_client_t* client_ = nullptr;
};

// A client of the test's own that keeps what reaches its input, with the
// server's frame time of each sample, from keep() on.
class Listener {
 public:
  explicit Listener(size_t frames) : samples_(frames) {
    jack_status_t status{};
    client_ = jack_client_open(unique("play-test-listener").c_str(),
                               JackNoStartServer, &status);
    if (client_ == nullptr) return;
    input_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE,
                                JackPortIsInput, 0);
    jack_set_process_callback(client_, onProcess, this);
    jack_activate(client_);
  }
  ~Listener() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listenTo(const std::string& port) {
    return client_ != nullptr &&
           jack_connect(client_, port.c_str(), jack_port_name(input_)) == 0;
  }
  void keep() { keeping_ = true; }
  jack_nframes_t now() const { return jack_frame_time(client_); }
  // The frame time of the first sample kept; the samples, once kept.
  jack_nframes_t firstFrame() const { return firstFrame_.load(); }
  std::vector<float> kept() const {
    return std::vector<float>(
        samples_.begin(), samples_.begin() + static_cast<long>(count_.load()));
  }

 private:
  static int onProcess(jack_nframes_t frames, void* argument) {
    auto& self = *static_cast<Listener*>(argument);
    if (!self.keeping_.load()) return 0;
    const auto* in =
        static_cast<const float*>(jack_port_get_buffer(self.input_, frames));
    size_t count = self.count_.load();
    if (count == 0) self.firstFrame_ = jack_last_frame_time(self.client_);
    for (jack_nframes_t k = 0; k < frames && count < self.samples_.size();
         ++k) {
      self.samples_[count++] = in[k];
    }
    self.count_.store(count);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* input_ = nullptr;
  std::vector<float> samples_;
  std::atomic<bool> keeping_{false};
  std::atomic<size_t> count_{0};
  std::atomic<jack_nframes_t> firstFrame_{0};
};

// A client of the test's own with a MIDI output that sends one message
// when asked, at the first frame of the next cycle, and says that cycle's
// frame time.
class MidiSender {
 public:
  MidiSender() {
    jack_status_t status{};
    client_ = jack_client_open(unique("play-test-sender").c_str(),
                               JackNoStartServer, &status);
    if (client_ == nullptr) return;
    output_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE,
                                 JackPortIsOutput, 0);
    jack_set_process_callback(client_, onProcess, this);
    jack_activate(client_);
  }
  ~MidiSender() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  MidiSender(const MidiSender&) = delete;
  MidiSender& operator=(const MidiSender&) = delete;

  std::string port() const {
    return client_ != nullptr ? jack_port_name(output_) : "";
  }
  void send(uint8_t status, uint8_t data1, uint8_t data2) {
    message_[0] = status;
    message_[1] = data1;
    message_[2] = data2;
    pending_ = true;
  }
  // The frame time of the cycle that carried it; 0 until then.
  jack_nframes_t sentAt() const { return sentAt_.load(); }

 private:
  static int onProcess(jack_nframes_t frames, void* argument) {
    auto& self = *static_cast<MidiSender*>(argument);
    void* events = jack_port_get_buffer(self.output_, frames);
    jack_midi_clear_buffer(events);
    if (self.pending_.exchange(false)) {
      jack_midi_event_write(events, 0, self.message_, 3);
      self.sentAt_ = jack_last_frame_time(self.client_);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* output_ = nullptr;
  jack_midi_data_t message_[3] = {};
  std::atomic<bool> pending_{false};
  std::atomic<jack_nframes_t> sentAt_{0};
};

std::string demoPatch() {
  return std::string(PATCHBAY_EXAMPLES_DIR) + "/demo.toml";
}

std::vector<std::string> play(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {PATCHBAY_EXECUTABLE, "play"});
  return arguments;
}

// The demo rendered offline as the server plays it, at 48 kHz in blocks
// of `block`, for `seconds`.
Sound offlineDemo(const ScratchFolder& scratch, size_t block,
                  const std::string& seconds) {
  return renderedSound(demoPatch(), scratch.file("offline.wav"),
                       {"--sample-rate", "48000", "--block-size",
                        std::to_string(block), "--seconds", seconds});
}

// The whole-block offset at which `part` runs inside `whole`, to a
// millionth (what 32-bit PCM keeps of a float sample), or none.
std::optional<size_t> blockOffsetOf(const std::vector<float>& part,
                                    const std::vector<float>& whole,
                                    size_t block) {
  for (size_t offset = 0; offset + part.size() <= whole.size();
       offset += block) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) {
      same = std::fabs(part[k] - whole[offset + k]) <= 1e-6f;
    }
    if (same) return offset;
  }
  return std::nullopt;
}

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
  }
  ScratchFolder scratch;
};

// The block size play says it took from the server.
size_t blockSizeSaid(const std::string& output) {
  const size_t at = output.find(" frames a block");
  if (at == std::string::npos) return 0;
  const size_t from = output.rfind(' ', at - 1);
  return std::stoul(output.substr(from + 1, at - from - 1));
}

// The words of a program run through `through` (pw-jack, or nothing).
std::vector<std::string> through(const std::vector<std::string>& prefix,
                                 std::vector<std::string> words) {
  words.insert(words.begin(), prefix.begin(), prefix.end());
  return words;
}

// The demo as the server plays it: jack_rec takes 2 s of the port from a
// cycle some time after the start; its blocks are found in an offline
// render at the server's rate and block size, a whole number of blocks in,
// to the sample; the --record file is the offline render itself from its
// first sample on.
// `prefix` runs the programs (pw-jack); `waitForPort` sees the port.
void checkDemoPlay(const ScratchFolder& scratch,
                   const std::vector<std::string>& prefix,
                   const std::function<bool(const std::string&)>& waitForPort) {
  const std::string port = unique("demo-test") + ":filter.Output";
  BackgroundProgram player(
      through(prefix, play({demoPatch(), "--seconds", "3", "--name",
                            unique("demo-test"), "--record",
                            scratch.file("recorded.wav")})),
      scratch.file("play.txt"));
  ASSERT_TRUE(waitForPort(port)) << player.output();
  BackgroundProgram recorder(
      through(prefix,
              {host_testing::findProgram("jack_rec"), "-f",
               scratch.file("jack_rec.wav"), "-d", "2", "-b", "32", port}),
      scratch.file("jack_rec.txt"));
  EXPECT_EQ(recorder.wait(15.0), 0) << recorder.output();
  ASSERT_EQ(player.wait(15.0), 0) << player.output();
  EXPECT_THAT(player.output(), HasSubstr(" 0 xruns"));
  EXPECT_THAT(player.output(), HasSubstr("in place of the patch's 44100 Hz"));
  const size_t block = blockSizeSaid(player.output());
  ASSERT_GT(block, 0u) << player.output();

  const Sound rendered = offlineDemo(scratch, block, "4");
  ASSERT_TRUE(rendered.read);
  const Sound heard = readSound(scratch.file("jack_rec.wav"));
  const Sound recorded = readSound(scratch.file("recorded.wav"));
  ASSERT_EQ(heard.info.samplerate, 48000);
  ASSERT_GE(heard.samples.size(), 48000u);
  EXPECT_GT(peakOf(heard.samples), 0.05f) << "the ports were silent";

  // Where the recording starts in the render: a whole number of blocks in,
  // found from a stretch of it (one a cycle missed under load may spoil is
  // passed over). Then block by block: a machine too busy to run every
  // cycle in time may spoil a few, but nine in ten are the render's.
  std::optional<size_t> offset;
  const size_t window = 4096;
  for (size_t from = 0; !offset && from + window <= heard.samples.size();
       from += 12000) {
    const std::vector<float> part(
        heard.samples.begin() + static_cast<long>(from),
        heard.samples.begin() + static_cast<long>(from + window));
    for (size_t at = 0; at + from + window <= rendered.samples.size();
         at += block) {
      if (std::equal(
              part.begin(), part.end(),
              rendered.samples.begin() + static_cast<long>(at + from),
              [](float a, float b) { return std::fabs(a - b) <= 1e-6f; })) {
        offset = at;
        break;
      }
    }
  }
  ASSERT_TRUE(offset.has_value())
      << "what jack_rec heard is nowhere in the offline render";
  size_t blocks = 0;
  size_t same = 0;
  for (size_t k = 0; (k + 1) * block <= heard.samples.size() &&
                     *offset + (k + 1) * block <= rendered.samples.size();
       ++k, ++blocks) {
    bool equal = true;
    for (size_t i = k * block; i < (k + 1) * block && equal; ++i) {
      equal =
          std::fabs(heard.samples[i] - rendered.samples[*offset + i]) <= 1e-6f;
    }
    same += equal ? 1 : 0;
  }
  EXPECT_GE(same * 10, blocks * 9)
      << same << " of " << blocks << " blocks are the render's\n"
      << player.output();
  EXPECT_GT(peakOf(rendered.samples, *offset, 48000), 0.05f);

  // --record: from the first block, every block the ports played.
  ASSERT_EQ(recorded.info.samplerate, 48000);
  ASSERT_GE(recorded.samples.size(), 3u * 48000u);
  ASSERT_LE(recorded.samples.size(), rendered.samples.size());
  const std::vector<float> start(
      rendered.samples.begin(),
      rendered.samples.begin() + static_cast<long>(recorded.samples.size()));
  EXPECT_EQ(host_testing::largestDifference(recorded.samples, start), 0.0f);
}

TEST_F(PlayTest, DemoOnThePortsIsTheOfflineRenderFromAWholeBlockOn) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  checkDemoPlay(scratch, {}, [&](const std::string& port) {
    return observer.waitForPort(port);
  });
}

// A PipeWire daemon of the test's own, with no session manager, in a
// runtime folder of its own: JACK clients reach it through pw-jack. Ended
// by its process id.
class PipewireDaemon {
 public:
  PipewireDaemon() {
    const std::string pipewire = host_testing::findProgram("pipewire");
    pwJack_ = host_testing::findProgram("pw-jack");
    if (pipewire.empty() || pwJack_.empty()) {
      failure_ = "pipewire or pw-jack (pipewire-jack) is not installed";
      return;
    }
    char folder[] = "/tmp/ketra-pipewire-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      failure_ = "no runtime folder";
      return;
    }
    folder_ = folder;
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
      previous_ = previous;
    }
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    daemon_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{pipewire}, folder_ + "/pipewire.log");
    // Its socket, unless it ends first.
    waitUntil(
        [&] {
          if (daemon_->wait(0.0)) return true;
          running_ = fs::exists(folder_ + "/pipewire-0");
          return running_;
        },
        5.0, std::chrono::milliseconds(20));
    if (!running_) {
      failure_ = "the pipewire daemon did not start:\n" + daemon_->output();
    }
  }
  ~PipewireDaemon() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait(5.0);
      daemon_.reset();  // SIGKILL if it is still there
    }
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  PipewireDaemon(const PipewireDaemon&) = delete;
  PipewireDaemon& operator=(const PipewireDaemon&) = delete;

  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }
  const std::string& pwJack() const { return pwJack_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string pwJack_;
  std::string folder_;
  std::optional<std::string> previous_;
  std::unique_ptr<BackgroundProgram> daemon_;
  bool running_ = false;
  std::string failure_;
};

// The same demo through PipeWire's JACK service, at its own quantum.
TEST(PlayThroughPipewire, DemoOnThePortsIsTheOfflineRender) {
  ScratchFolder scratch;
  PipewireDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << daemon.failure();
  const std::string jackLsp = host_testing::findProgram("jack_lsp");
  checkDemoPlay(scratch, {daemon.pwJack()}, [&](const std::string& port) {
    return waitUntil(
        [&] {
          BackgroundProgram list({daemon.pwJack(), jackLsp},
                                 scratch.file("lsp.txt"));
          list.wait(5.0);
          return list.output().find(port) != std::string::npos;
        },
        10.0, std::chrono::milliseconds(50));
  });
}

// One player's sound into another's audio-in port: the second plays it on
// unchanged in the same cycle, so what it records is the first's patch,
// rendered offline, from a whole block on.
TEST_F(PlayTest, AnAudioInPlaysWhatReachesItsPort) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  const std::string listener = unique("line-in");
  BackgroundProgram second(play({scratch.write("line.toml", R"(
[modules.line]
builtin = "audio-in"
[output]
wav = "line.Output"
)"),
                                 "--name", listener, "--seconds", "3",
                                 "--record", scratch.file("heard.wav")}),
                           scratch.file("second.txt"));
  ASSERT_TRUE(observer.waitForPort(listener + ":line")) << second.output();
  BackgroundProgram first(
      play({demoPatch(), "--name", unique("source"), "--seconds", "5",
            "--connect-to", listener + ":line"}),
      scratch.file("first.txt"), BackgroundProgram::Input::Pipe);
  EXPECT_EQ(second.wait(15.0), 0) << second.output();
  first.send("quit\n");
  EXPECT_EQ(first.wait(10.0), 0) << first.output();

  const Sound rendered = offlineDemo(scratch, 256, "4");
  ASSERT_TRUE(rendered.read);
  Sound heard = readSound(scratch.file("heard.wav"));
  // From the first block that sounds on (before the connection: silence).
  const auto sounding = std::find_if(heard.samples.begin(), heard.samples.end(),
                                     [](float x) { return x != 0.0f; });
  const size_t from =
      static_cast<size_t>(sounding - heard.samples.begin()) / 256 * 256;
  ASSERT_LT(from + 48000, heard.samples.size()) << "too little was heard";
  const std::vector<float> part(
      heard.samples.begin() + static_cast<long>(from),
      heard.samples.begin() + static_cast<long>(from + 48000));
  EXPECT_TRUE(blockOffsetOf(part, rendered.samples, 256).has_value())
      << "what the audio-in played is not the demo";
}

// A new buffer size mid-play: the patch starts again at that block size
// (silent meanwhile), and what --record holds from there on is the offline
// render at the new block size from its start.
TEST_F(PlayTest, ANewBufferSizeRestartsThePatchAtThatBlockSize) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  const std::string name = unique("resized");
  BackgroundProgram player(play({demoPatch(), "--seconds", "3", "--name", name,
                                 "--record", scratch.file("recorded.wav")}),
                           scratch.file("play.txt"));
  ASSERT_TRUE(observer.waitForPort(name + ":filter.Output"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  BackgroundProgram resize({host_testing::findProgram("jack_bufsize"), "128"},
                           scratch.file("bufsize.txt"));
  EXPECT_EQ(resize.wait(10.0), 0) << resize.output();
  ASSERT_EQ(player.wait(15.0), 0) << player.output();
  EXPECT_THAT(player.output(),
              HasSubstr("the JACK buffer size is now 128 frames"));

  const Sound rendered = offlineDemo(scratch, 128, "1");
  ASSERT_TRUE(rendered.read);
  const Sound recorded = readSound(scratch.file("recorded.wav"));
  const std::optional<size_t> restart =
      blockOffsetOf(rendered.samples, recorded.samples, 128);
  ASSERT_TRUE(restart.has_value())
      << "no restart at block size 128 in the recording";
  EXPECT_GT(*restart, 48000u / 4) << "the restart came before the resize";
}

// The MIDI notes a recording plays: the pitch of each 50 ms stretch that
// sounds steadily (a sine: its zero crossings, placed between samples),
// as the nearest note, kept when it lasts three stretches or more.
std::vector<int> notesPlayed(const std::vector<float>& samples, double rate) {
  const size_t stretch = static_cast<size_t>(rate / 20);
  std::map<int, int> stretches;
  for (size_t start = 0; start + stretch <= samples.size(); start += stretch) {
    if (peakOf(samples, start, stretch) < 0.05f) continue;
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (size_t k = start + 1; k < start + stretch; ++k) {
      const float a = samples[k - 1];
      const float b = samples[k];
      if (a < 0.0f && b >= 0.0f) {
        const double at = static_cast<double>(k - 1) + a / (a - b);
        if (first < 0) first = at;
        last = at;
        ++crossings;
      }
    }
    if (crossings < 3) continue;
    const double hertz = rate * (crossings - 1) / (last - first);
    ++stretches[static_cast<int>(
        std::lround(69 + 12 * std::log2(hertz / 440)))];
  }
  std::vector<int> notes;
  for (const auto& [note, count] : stretches) {
    if (count >= 3) notes.push_back(note);
  }
  return notes;
}

// A sine voice for MIDI from outside: the last key held sets the pitch,
// its gate the level.
constexpr const char* kSineKeys = R"(
name = "sine keys"
[modules.keys]
builtin = "midi-in"
[modules.voice]
builtin = "midi-to-pitch"
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Sine"
[modules.amp]
builtin = "vca"
[cables]
"keys.MIDI Out" = "voice.MIDI In"
"voice.Pitch" = "osc.Pitch"
"voice.Gate" = "amp.Control"
"osc.Output" = "amp.Signal"
[output]
wav = "amp.Output"
)";

// The notes jack_midiseq sends to the patch's MIDI port are the pitches on
// its output port: A3 and A4, each for 20000 of 48000 frames.
TEST_F(PlayTest, AMidiInPlaysTheNotesSentToItsPort) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  const std::string sequencer = unique("notes");
  BackgroundProgram notes({host_testing::findProgram("jack_midiseq"), sequencer,
                           "48000", "0", "57", "20000", "24000", "69", "20000"},
                          scratch.file("midiseq.txt"));
  ASSERT_TRUE(observer.waitForPort(sequencer + ":out")) << notes.output();
  const std::string name = unique("sine-keys");
  BackgroundProgram player(
      play({scratch.write("keys.toml", kSineKeys), "--name", name, "--seconds",
            "3", "--connect-to", sequencer + ":out"}),
      scratch.file("play.txt"));
  ASSERT_TRUE(observer.waitForPort(name + ":amp.Output")) << player.output();
  EXPECT_EQ(observer.connectionsOnce(name + ":keys", 1),
            std::vector<std::string>{sequencer + ":out"});
  BackgroundProgram recorder(
      {host_testing::findProgram("jack_rec"), "-f", scratch.file("heard.wav"),
       "-d", "2", "-b", "32", name + ":amp.Output"},
      scratch.file("jack_rec.txt"));
  EXPECT_EQ(recorder.wait(15.0), 0) << recorder.output();
  EXPECT_EQ(player.wait(15.0), 0) << player.output();
  const Sound heard = readSound(scratch.file("heard.wav"));
  EXPECT_EQ(notesPlayed(heard.samples, 48000.0), (std::vector<int>{57, 69}))
      << player.output();
}

// A sine held silent by a VCA until `set amp.Control 10` comes on
// standard input: the sound starts at the first sample of a block, and at
// most a block after the line was sent (and the reader thread woke up:
// half a block more).
TEST_F(PlayTest, SetOnStandardInputChangesTheSoundWithinABlock) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  const std::string name = unique("set-test");
  BackgroundProgram player(play({scratch.write("held.toml", R"(
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Sine"
[modules.amp]
builtin = "vca"
[cables]
"osc.Output" = "amp.Signal"
[output]
wav = "amp.Output"
)"),
                                 "--name", name}),
                           scratch.file("play.txt"),
                           BackgroundProgram::Input::Pipe);
  ASSERT_TRUE(observer.waitForPort(name + ":amp.Output")) << player.output();
  Listener listener(48000);
  ASSERT_TRUE(listener.listenTo(name + ":amp.Output"));
  listener.keep();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  player.send("set amp.Control 10\n");
  const jack_nframes_t sent = listener.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  player.send("quit\n");
  ASSERT_EQ(player.wait(10.0), 0) << player.output();

  const std::vector<float> heard = listener.kept();
  const auto sounding = std::find_if(heard.begin(), heard.end(),
                                     [](float x) { return x != 0.0f; });
  ASSERT_NE(sounding, heard.end()) << "the set changed nothing";
  const auto at = static_cast<jack_nframes_t>(sounding - heard.begin());
  EXPECT_EQ(at % 256, 0u) << "the change came inside a block";
  const jack_nframes_t change = listener.firstFrame() + at;
  EXPECT_LE(static_cast<int32_t>(sent - change), 0)
      << "the sound changed before the line was sent";
  EXPECT_LE(change - sent, 256u + 128u);
  EXPECT_GT(peakOf(heard, at, 4800), 0.3f);
}

// A controller the patch's [midi_map] maps to a pin acts in the cycle it
// arrives in: the VCA held shut opens from the first frame of that cycle.
TEST_F(PlayTest, AMappedControllerActsInTheCycleItArrives) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  MidiSender sender;
  ASSERT_FALSE(sender.port().empty());
  const std::string name = unique("mapped");
  BackgroundProgram player(
      play({scratch.write("mapped.toml", R"(
[modules.keys]
builtin = "midi-in"
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Sine"
[modules.amp]
builtin = "vca"
[cables]
"osc.Output" = "amp.Signal"
[midi_map]
"cc 7" = "amp.Control"
[output]
wav = "amp.Output"
)"),
            "--name", name, "--connect-to", sender.port()}),
      scratch.file("play.txt"), BackgroundProgram::Input::Pipe);
  ASSERT_TRUE(observer.waitForPort(name + ":amp.Output")) << player.output();
  ASSERT_EQ(observer.connectionsOnce(name + ":keys", 1).size(), 1u);
  Listener listener(48000);
  ASSERT_TRUE(listener.listenTo(name + ":amp.Output"));
  listener.keep();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sender.send(0xb0, 7, 127);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  player.send("quit\n");
  ASSERT_EQ(player.wait(10.0), 0) << player.output();

  ASSERT_NE(sender.sentAt(), 0u);
  const std::vector<float> heard = listener.kept();
  const auto sounding = std::find_if(heard.begin(), heard.end(),
                                     [](float x) { return x != 0.0f; });
  ASSERT_NE(sounding, heard.end()) << "the controller changed nothing";
  const auto at = static_cast<jack_nframes_t>(sounding - heard.begin());
  EXPECT_EQ(listener.firstFrame() + at, sender.sentAt());
  // The oscillator's sine peaks at 0.4: the VCA is open all the way.
  EXPECT_NEAR(peakOf(heard, at, 4800), 0.4f, 0.01f);
}

// Each way of asking for a stop ends the player with status 0 and its
// summary, without --seconds.
TEST_F(PlayTest, QuitCtrlCAndSigtermEndThePlayerWithStatusZero) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  struct Stop {
    const char* how;
    const char* said;
  };
  for (const Stop& stop : {Stop{"quit", "quit;"}, Stop{"SIGINT", "Ctrl-C"},
                           Stop{"SIGTERM", "SIGTERM"}}) {
    SCOPED_TRACE(stop.how);
    BackgroundProgram player(play({demoPatch(), "--name", unique("stop-test")}),
                             scratch.file("play.txt"),
                             BackgroundProgram::Input::Pipe);
    ASSERT_TRUE(observer.waitForPort(unique("stop-test") + ":filter.Output"))
        << player.output();
    const std::string how = stop.how;
    if (how == "quit") {
      player.send("\n# a comment, then quit\n  quit  \n");
    } else {
      player.signal(how == "SIGINT" ? SIGINT : SIGTERM);
    }
    EXPECT_EQ(player.wait(10.0), 0) << player.output();
    EXPECT_THAT(player.output(), HasSubstr(stop.said));
    EXPECT_THAT(player.output(), HasSubstr("xruns; worst block"));
  }
}

// Lines that are no command, or a set the patch refuses, are said as the
// patch file's errors are, with their line number, and the player goes on.
TEST_F(PlayTest, ALineInErrorIsSaidAndPlayGoesOn) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  BackgroundProgram player(
      play({demoPatch(), "--name", unique("command-test")}),
      scratch.file("play.txt"), BackgroundProgram::Input::Pipe);
  ASSERT_TRUE(observer.waitForPort(unique("command-test") + ":filter.Output"));
  player.send("louder\nset filter.Resonanse 3\nset filter.Resonance 3\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(player.wait(0.0).has_value()) << player.output();
  player.send("quit\n");
  EXPECT_EQ(player.wait(10.0), 0);
  EXPECT_THAT(player.output(),
              HasSubstr("<stdin>:1: unknown command \"louder\""));
  EXPECT_THAT(player.output(),
              HasSubstr("<stdin>:2:5: module \"filter\" (Ketra Biquad 1) has "
                        "no pin \"Resonanse\"; its pins, closest first: "
                        "Resonance"));
  EXPECT_THAT(player.output(), ::testing::Not(HasSubstr("<stdin>:3")));
}

// The server going away ends the player with a message and status 1.
TEST_F(PlayTest, TheServerGoingAwayEndsThePlayer) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  BackgroundProgram player(play({demoPatch(), "--name", unique("orphan")}),
                           scratch.file("play.txt"));
  {
    Observer observer;
    ASSERT_TRUE(observer.waitForPort(unique("orphan") + ":filter.Output"));
  }
  // The port is there before the player's callback runs; the server goes
  // away only once the player is heard, so that it leaves a player that is
  // playing rather than one still starting.
  {
    Listener listener(48000 * 10);
    ASSERT_TRUE(listener.listenTo(unique("orphan") + ":filter.Output"));
    listener.keep();
    const auto heard = [&] {
      const std::vector<float> kept = listener.kept();
      return std::any_of(kept.begin(), kept.end(),
                         [](float sample) { return sample != 0.0f; });
    };
    ASSERT_TRUE(waitUntil(heard, 10.0, std::chrono::milliseconds(10)))
        << player.output();
  }
  server.stop();
  EXPECT_EQ(player.wait(10.0), 1) << player.output();
  EXPECT_THAT(player.output(), HasSubstr("the JACK server went away"));
}

// Two players of one patch side by side: the first is named after the
// patch file, the second gets a name of its own.
TEST_F(PlayTest, TwoInstancesOfOnePatchHaveTheirOwnClientNames) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  const std::string stem = unique("twin");
  const std::string patch = scratch.file(stem + ".toml");
  fs::copy_file(demoPatch(), patch);
  BackgroundProgram first(play({patch, "--seconds", "2"}),
                          scratch.file("first.txt"));
  ASSERT_TRUE(observer.waitForPort(stem + ":filter.Output")) << first.output();
  BackgroundProgram second(play({patch, "--seconds", "1"}),
                           scratch.file("second.txt"));
  EXPECT_EQ(second.wait(10.0), 0) << second.output();
  EXPECT_EQ(first.wait(10.0), 0) << first.output();
  EXPECT_THAT(first.output(), HasSubstr("as JACK client \"" + stem + "\""));
  EXPECT_THAT(second.output(), HasSubstr("as JACK client \"" + stem + "-"));
}

// No connection unless asked; --connect takes the system's playback ports
// (a mono patch both), --connect-to the ports named; a port that does not
// exist is an error naming the closest ones.
TEST_F(PlayTest, ConnectsOnlyWhereAsked) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  Observer observer;
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> connected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--connect"}, {"system:playback_1", "system:playback_2"}},
      {{"--connect-to", "system:playback_2"}, {"system:playback_2"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.options));
    std::vector<std::string> arguments = {demoPatch(), "--name",
                                          unique("wired")};
    arguments.insert(arguments.end(), each.options.begin(), each.options.end());
    BackgroundProgram player(play(arguments), scratch.file("play.txt"),
                             BackgroundProgram::Input::Pipe);
    ASSERT_TRUE(observer.waitForPort(unique("wired") + ":filter.Output"));
    // Connections are made right after the ports appear; none is waited
    // for a while.
    std::vector<std::string> connected =
        observer.connectionsOnce(unique("wired") + ":filter.Output",
                                 std::max<size_t>(1, each.connected.size()),
                                 each.connected.empty() ? 0.3 : 5.0);
    std::sort(connected.begin(), connected.end());
    EXPECT_EQ(connected, each.connected);
    player.send("quit\n");
    EXPECT_EQ(player.wait(10.0), 0) << player.output();
  }
  BackgroundProgram wrong(
      play({demoPatch(), "--connect-to", "system:playbak_1"}),
      scratch.file("wrong.txt"));
  EXPECT_EQ(wrong.wait(10.0), 1);
  EXPECT_THAT(wrong.output(),
              HasSubstr("no JACK port \"system:playbak_1\"; the closest: "
                        "system:playback_1"));
}

// --record never writes over the patch it plays: a usage error, and the
// patch stays as it was.
TEST_F(PlayTest, RecordRefusesThePatchItself) {
  JackServer server(48000, 256);
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string patch = scratch.file("mine.toml");
  fs::copy_file(demoPatch(), patch);
  BackgroundProgram player(play({patch, "--name", unique("record-over"),
                                 "--record", patch, "--seconds", "1"}),
                           scratch.file("play.txt"));
  EXPECT_EQ(player.wait(10.0), 2) << player.output();
  EXPECT_THAT(player.output(), HasSubstr("is the patch"));
  EXPECT_EQ(bytesOf(patch), bytesOf(demoPatch()));
}

// At a 64-frame buffer the demo plays 10 s through without an xrun, and
// its longest block takes under half the period. The dummy backend runs
// in real time among whatever else the machine runs, and a server's own
// lateness counts as an xrun too. An xrun that the player causes needs a
// block that runs past the whole period, so a run whose blocks all stayed
// under half of it had its xruns from the machine (another program, or the
// virtual machine's host, held the processor): it is tried again, up to
// three runs, and where every run had such xruns the test is skipped,
// saying so. A block past half the period fails. The server runs at a
// real-time priority above other servers' defaults.
TEST_F(PlayTest, NoXrunOverTenSecondsAtA64FrameBuffer) {
  // Under a memory checker this process runs many times slower, and its
  // timing says nothing of the player's.
  if (const char* preload = std::getenv("LD_PRELOAD");
      preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) {
    GTEST_SKIP() << "timing is not measured under valgrind";
  }
#if defined(__SANITIZE_ADDRESS__)
  // Nor in the sanitizer build, whose player runs several times slower: at
  // a 64-frame period it loads the server close to its limit, and its xruns
  // say nothing of the real player's.
  GTEST_SKIP() << "timing is not measured in the sanitizer build";
#endif
  // Above other servers' threads on the machine (JACK's default is 10).
  host_testing::JackServerOptions options;
  options.period = 64;
  options.serverArguments = {"--realtime", "--realtime-priority", "70"};
  JackServer server(options);
  ASSERT_TRUE(server.running()) << server.failure();
  std::string runs;
  bool overran = false;  // a run had a block past half the period
  for (int attempt = 1; attempt <= 3; ++attempt) {
    BackgroundProgram player(play({demoPatch(), "--seconds", "10", "--name",
                                   unique("xrun-" + std::to_string(attempt))}),
                             scratch.file("play.txt"));
    ASSERT_EQ(player.wait(30.0), 0) << player.output();
    const std::string output = player.output();
    ASSERT_THAT(output, HasSubstr("64 frames a block"));
    ASSERT_THAT(output, HasSubstr("played 10.0"));
    runs += output;
    const size_t share = output.find("% of the period");
    ASSERT_NE(share, std::string::npos) << output;
    const size_t from = output.rfind('(', share);
    if (std::stod(output.substr(from + 1, share - from - 1)) >= 50.0) {
      overran = true;
    } else if (output.find(" 0 xruns") != std::string::npos) {
      return;
    }
  }
  if (!overran) {
    GTEST_SKIP() << "xruns in every run, while every block of the player "
                    "stayed under half the period: the machine, not the "
                    "player, missed the deadlines:\n"
                 << runs;
  }
  ADD_FAILURE() << "a block past half the period, or xruns, in each of "
                   "three runs:\n"
                << runs;
}

// Without a server the player says how to start one, with status 1. No
// jackd is needed: the server named does not exist.
TEST(PlayWithoutServer, SaysHowToStartOneAndFails) {
  ScratchFolder scratch;
  const Outcome run = runPatchbay(
      {"play", demoPatch(), "--seconds", "1"},
      "JACK_DEFAULT_SERVER=ketra-no-such-server-" + std::to_string(::getpid()));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("no JACK server is running"));
  EXPECT_THAT(run.output, HasSubstr("jackd -d dummy"));
  EXPECT_THAT(run.output, HasSubstr("pw-jack"));
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("Cannot connect")));
}

}  // namespace
}  // namespace patchbay_test
