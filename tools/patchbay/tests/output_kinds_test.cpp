// What render's outputs do to what is at their names: a regular file or a
// new name is replaced whole once the render is done; a link is followed
// and stays a link; a pipe, a device and standard output are written in
// order, as streams, and stay what they are. The sound that arrives is
// read back with libsndfile and compared with a render to a plain file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "run_patchbay.h"
#include "sound_files.h"
#include "sound_writer.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Stereo, two tones, a tenth of a second at 8000 Hz: 800 frames.
constexpr const char* kPatch = R"(
sample_rate = 8000
seconds = 0.1
[modules.low]
builtin = "lfo"
rate = 220
[modules.high]
builtin = "lfo"
rate = 330
[output]
wav = ["low.Output", "high.Output"]
)";

// Reads a pipe to its end on a thread of its own, from the moment it is
// made: a render's reader.
class PipeReader {
 public:
  explicit PipeReader(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
      return;
    }
    reader_ = std::thread([this, path] {
      const int descriptor = open(path.c_str(), O_RDONLY);
      if (descriptor < 0) return;
      char chunk[65536];
      ssize_t got = 0;
      while ((got = read(descriptor, chunk, sizeof chunk)) > 0) {
        bytes_.append(chunk, static_cast<size_t>(got));
      }
      close(descriptor);
    });
  }
  ~PipeReader() { finish(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // What came through, once the writer has closed the pipe.
  const std::string& finish() {
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  std::thread reader_;
  std::string bytes_;
};

// patchbay with its standard output and standard error apart: the sound
// on one and the messages on the other.
struct SplitOutcome {
  int status = -1;
  std::string out;
  std::string errors;
};

SplitOutcome runSplit(const std::vector<std::string>& arguments,
                      const std::string& errorFile,
                      const std::string& environment = "") {
  const Outcome run = runCommand(patchbayCommand(arguments, environment) +
                                 " 2>" + quoted(errorFile));
  return {run.status, run.output, bytesOf(errorFile)};
}

std::string kindOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return "nothing";
  if (S_ISLNK(status.st_mode)) return "link";
  if (S_ISFIFO(status.st_mode)) return "pipe";
  if (S_ISCHR(status.st_mode)) return "character device";
  if (S_ISREG(status.st_mode)) return "file";
  return "other";
}

struct TargetCase {
  const char* name;
  // Lays out the folder before the render; answers the -o argument.
  std::function<std::string(ScratchFolder&)> prepare;
  // What the render leaves: each entry's name and kind.
  std::vector<std::pair<std::string, std::string>> after;
  // The file to read the sound back from: "|" for the pipe's reader,
  // nothing for /dev/null.
  const char* readFrom;
};

class RenderTargetTest : public ::testing::TestWithParam<TargetCase> {};

// Each kind of target gets the very sound a plain file gets, and keeps its
// kind: nothing at the name is replaced but a regular file.
TEST_P(RenderTargetTest, GetsTheSoundAndKeepsItsKind) {
  const TargetCase& c = GetParam();
  ScratchFolder scratch;
  // The patch and the reference render, out of the way.
  fs::create_directory(scratch.file("ref"));
  const std::string patch = scratch.write("ref/p.toml", kPatch);
  const std::string referencePath = scratch.file("ref/reference.wav");
  const Sound expected = renderedSound(patch, referencePath);
  ASSERT_TRUE(expected.read);

  const std::string target = c.prepare(scratch);
  std::unique_ptr<PipeReader> reader;
  if (c.readFrom != nullptr && std::string(c.readFrom) == "|") {
    reader = std::make_unique<PipeReader>(scratch.file("pipe"));
  }
  const Outcome run = runPatchbay({"render", patch, "-o", target});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("; wrote " + target + " (WAV, float)"));
  if (c.readFrom == nullptr) {
    EXPECT_EQ(kindOf(target), "character device");
    return;
  }
  const std::string bytes =
      reader ? reader->finish() : bytesOf(scratch.file(c.readFrom));
  const Sound sound = soundOf(bytes);
  ASSERT_TRUE(sound.read) << "not a sound file libsndfile reads";
  EXPECT_EQ(sound.info.frames, 800);
  EXPECT_EQ(sound.info.channels, 2);
  EXPECT_EQ(sound.samples, expected.samples);
  EXPECT_EQ(bytes, bytesOf(referencePath));

  std::vector<std::pair<std::string, std::string>> left;
  for (const std::string& name : scratch.entries()) {
    if (name != "ref") left.emplace_back(name, kindOf(scratch.file(name)));
  }
  EXPECT_THAT(left, UnorderedElementsAreArray(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RenderTargetTest,
    ::testing::Values(
        TargetCase{"ANewName",
                   [](ScratchFolder& s) { return s.file("out.wav"); },
                   {{"out.wav", "file"}},
                   "out.wav"},
        TargetCase{"ARegularFile",
                   [](ScratchFolder& s) { return s.write("out.wav", "old"); },
                   {{"out.wav", "file"}},
                   "out.wav"},
        TargetCase{"ALinkToAFile",
                   [](ScratchFolder& s) {
                     s.write("real.wav", "old");
                     fs::create_symlink("real.wav", s.file("out.wav"));
                     return s.file("out.wav");
                   },
                   {{"out.wav", "link"}, {"real.wav", "file"}},
                   "real.wav"},
        TargetCase{"AChainOfLinksAcrossFolders",
                   [](ScratchFolder& s) {
                     fs::create_directory(s.file("sub"));
                     s.write("sub/real.wav", "old");
                     fs::create_symlink("sub/step.wav", s.file("out.wav"));
                     fs::create_symlink("real.wav", s.file("sub/step.wav"));
                     return s.file("out.wav");
                   },
                   {{"out.wav", "link"}, {"sub", "other"}},
                   "sub/real.wav"},
        TargetCase{"ALinkThatLeadsNowhere",
                   [](ScratchFolder& s) {
                     fs::create_symlink("made.wav", s.file("out.wav"));
                     return s.file("out.wav");
                   },
                   {{"out.wav", "link"}, {"made.wav", "file"}},
                   "made.wav"},
        TargetCase{"APipeWithAReader",
                   [](ScratchFolder& s) { return s.file("pipe"); },
                   {{"pipe", "pipe"}},
                   "|"},
        TargetCase{"ALinkToAPipe",
                   [](ScratchFolder& s) {
                     fs::create_symlink("pipe", s.file("out.wav"));
                     return s.file("out.wav");
                   },
                   {{"pipe", "pipe"}, {"out.wav", "link"}},
                   "|"},
        TargetCase{"DevNull",
                   [](ScratchFolder&) { return std::string("/dev/null"); },
                   {},
                   nullptr}),
    [](const auto& info) { return info.param.name; });

// A terminal (here a pseudo-terminal in raw mode, so that its bytes pass
// as they are) gets the sound as a pipe does, and stays a terminal.
TEST(RenderToATerminal, GetsTheSoundAsItIs) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kPatch);
  ASSERT_EQ(
      runPatchbay({"render", patch, "-o", scratch.file("ref.wav")}).status, 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  // Held open by the test too, so that the other end does not read the
  // end of the terminal before the render opens it.
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const size_t expected = bytesOf(scratch.file("ref.wav")).size();
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t got = 0;
    while (received.size() < expected &&
           (got = read(master, chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<size_t>(got));
    }
  });
  const Outcome run = runPatchbay({"render", patch, "-o", terminal});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(kindOf(terminal), "character device");
  if (run.status != 0) close(slave);  // nothing comes: the reader ends
  reader.join();
  if (run.status == 0) close(slave);
  close(master);
  EXPECT_EQ(received, bytesOf(scratch.file("ref.wav")));
}

// `-o -`, or standard output by its other name: the sound goes there, here
// a pipe, and the summary to standard error with the other messages.
TEST(RenderToStandardOutput, SendsTheSoundAndTellsTheSummaryOnStandardError) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kPatch);
  ASSERT_EQ(
      runPatchbay({"render", patch, "-o", scratch.file("ref.wav")}).status, 0);
  for (const std::string name : {"-", "/dev/stdout"}) {
    const SplitOutcome run =
        runSplit({"render", patch, "-o", name}, scratch.file("errors.txt"));
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_THAT(run.errors, HasSubstr("; wrote " + name + " (WAV, float)"));
    EXPECT_EQ(run.out, bytesOf(scratch.file("ref.wav"))) << name;
    const Sound sound = soundOf(run.out);
    EXPECT_TRUE(sound.read);
    EXPECT_EQ(sound.info.frames, 800);
  }
}

// --normalize to a stream: the unscaled copy waits in the temporary folder
// (there is no folder beside standard output) and is gone afterwards.
TEST(RenderToStandardOutput, NormalizesThroughACopyInTheTemporaryFolder) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kPatch);
  fs::create_directory(scratch.file("tmp"));
  ASSERT_EQ(runPatchbay({"render", patch, "--normalize=-3", "-o",
                         scratch.file("ref.wav")})
                .status,
            0);
  const SplitOutcome run =
      runSplit({"render", patch, "--normalize=-3", "-o", "-"},
               scratch.file("errors.txt"), "TMPDIR=" + scratch.file("tmp"));
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("to -3.0 dBFS"));
  EXPECT_EQ(run.out, bytesOf(scratch.file("ref.wav")));
  EXPECT_TRUE(fs::is_empty(scratch.file("tmp")));
}

// An RF64 float stream: its PEAK chunk, whose levels come only at the end,
// goes out as filler, and the header written at the end matches the one
// sent in every other byte.
TEST(SoundWriterStream, SendsRf64WithItsPeakChunkAsFiller) {
  ScratchFolder scratch;
  PipeReader reader(scratch.file("pipe"));
  {
    patchbay::PendingFile file(scratch.file("pipe"));
    ASSERT_TRUE(file.streamed());
    file.open();
    patchbay::SoundFormat format;
    format.sndfileFormat = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    patchbay::SoundWriter writer(file, format, 8000.0, 2, 800);
    std::vector<float> samples(1600);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.001f * static_cast<float>(i % 500);
    }
    std::vector<float> copy = samples;
    writer.write(copy.data(), 800);
    writer.close();
    file.commit();
    const std::string bytes = reader.finish();
    EXPECT_EQ(bytes.substr(0, 4), "RF64");
    EXPECT_EQ(bytes.find("PEAK"), std::string::npos);
    EXPECT_NE(bytes.find("JUNK"), std::string::npos);
    const Sound sound = soundOf(bytes);
    ASSERT_TRUE(sound.read);
    EXPECT_EQ(sound.info.frames, 800);
    EXPECT_EQ(sound.samples, samples);
  }
}

struct StreamFormatCase {
  const char* name;
  const char* extension;
  std::vector<std::string> bits;  // the --bits argument, if any
  bool lossless;
};

class StreamFormatTest : public ::testing::TestWithParam<StreamFormatCase> {};

// Through a pipe each format arrives whole and readable, its length in its
// header: the same samples as the file of the same render.
TEST_P(StreamFormatTest, ArrivesAsTheFileWouldBe) {
  const StreamFormatCase& c = GetParam();
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kPatch);
  const Sound expected = renderedSound(
      patch, scratch.file(std::string("ref") + c.extension), c.bits);
  ASSERT_TRUE(expected.read);

  const std::string pipe = scratch.file(std::string("pipe") + c.extension);
  PipeReader reader(pipe);
  const Outcome run = runRender(patch, pipe, c.bits);
  EXPECT_EQ(run.status, 0) << run.output;
  const Sound sound = soundOf(reader.finish());
  ASSERT_TRUE(sound.read) << run.output;
  EXPECT_EQ(sound.info.format, expected.info.format);
  EXPECT_EQ(sound.info.frames, 800);
  if (c.lossless) {
    EXPECT_EQ(sound.samples, expected.samples);
  } else {
    EXPECT_EQ(sound.samples.size(), expected.samples.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StreamFormatTest,
    ::testing::Values(
        StreamFormatCase{"Wav16", ".wav", {"--bits", "16"}, true},
        StreamFormatCase{"Wav24", ".wav", {"--bits", "24"}, true},
        StreamFormatCase{"Wav32", ".wav", {"--bits", "32"}, true},
        StreamFormatCase{"Aiff24", ".aiff", {}, true},
        StreamFormatCase{"AiffFloat", ".aiff", {"--bits", "float"}, true},
        StreamFormatCase{"Flac16", ".flac", {"--bits", "16"}, true},
        StreamFormatCase{"Flac24", ".flac", {}, true},
        StreamFormatCase{"OggVorbis", ".ogg", {}, false}),
    [](const auto& info) { return info.param.name; });

// --plot and --midi-out follow the same rules: a plot down a pipe, a MIDI
// file through a link that leads nowhere, a plot on standard output.
TEST(RenderSideOutputs, FollowTheSameRules) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", R"(
sample_rate = 8000
seconds = 0.5
[modules.notes]
builtin = "sequence"
notes = [{ note = "C4", start = 0, length = 0.25 }]
[modules.tone]
builtin = "lfo"
[output]
wav = "tone.Output"
midi = "notes.MIDI Out"
)");
  fs::create_symlink("made.mid", scratch.file("song.mid"));
  {
    PipeReader plot(scratch.file("picture"));
    const Outcome run = runPatchbay(
        {"render", patch, "-o", scratch.file("out.wav"), "--plot",
         scratch.file("picture"), "--midi-out", scratch.file("song.mid")});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(plot.finish().substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(kindOf(scratch.file("picture")), "pipe");
  EXPECT_EQ(kindOf(scratch.file("song.mid")), "link");
  EXPECT_EQ(bytesOf(scratch.file("made.mid")).substr(0, 4), "MThd");

  const SplitOutcome toStandardOutput =
      runSplit({"render", patch, "-o", "/dev/null", "--plot", "-"},
               scratch.file("errors.txt"));
  EXPECT_EQ(toStandardOutput.status, 0) << toStandardOutput.errors;
  EXPECT_EQ(toStandardOutput.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_THAT(toStandardOutput.errors, HasSubstr("; wrote /dev/null"));
}

struct StreamClashCase {
  const char* name;
  std::vector<std::string> outputs;  // arguments; "@" stands for the folder
  const char* message;
};

class StreamClashTest : public ::testing::TestWithParam<StreamClashCase> {};

// Two outputs down one stream would mix their bytes, and two through links
// to one file would lose one: a usage error, found before any stream is
// opened (a pipe with no reader is never waited for).
TEST_P(StreamClashTest, IsAUsageError) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kPatch);
  ASSERT_EQ(mkfifo(scratch.file("pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", scratch.file("link"));
  fs::create_symlink("made.wav", scratch.file("nowhere.wav"));
  std::vector<std::string> arguments = scratch.placed(GetParam().outputs);
  arguments.insert(arguments.begin(), {"render", patch});
  const SplitOutcome run = runSplit(arguments, scratch.file("errors.txt"));
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.errors, HasSubstr(GetParam().message));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(kindOf(scratch.file("pipe")), "pipe");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StreamClashTest,
    ::testing::Values(
        StreamClashCase{"BothOnStandardOutput",
                        {"-o", "-", "--plot", "-"},
                        "the WAV file and --plot are the same file"},
        StreamClashCase{"StandardOutputByItsOtherName",
                        {"-o", "-", "--plot", "/dev/stdout"},
                        "the WAV file and --plot are the same file"},
        StreamClashCase{
            "APipeAndALinkToIt",
            {"-o", "@/pipe.wav", "--midi-out", "@/pipe", "--plot", "@/link"},
            "--plot and --midi-out are the same file"}),
    [](const auto& info) { return info.param.name; });

// A minute at 8000 Hz: a render that is still writing when its reader
// goes away or a stop comes.
constexpr const char* kMinutePatch = R"(
sample_rate = 8000
seconds = 60
[modules.tone]
builtin = "lfo"
[output]
wav = "tone.Output"
)";

// A reader that goes away: the render fails, saying so, instead of dying of
// SIGPIPE with its pending files left behind.
TEST(RenderToAStream, AReaderThatGoesAwayFailsTheRender) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kMinutePatch);
  const std::string command =
      patchbayCommand(
          {"render", patch, "-o", "-", "--plot", scratch.file("out.png")}) +
      " 2>" + quoted(scratch.file("errors.txt")) +
      " | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}";
  const int status = std::system(("bash -c " + quoted(command)).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(bytesOf(scratch.file("errors.txt")),
              HasSubstr("patchbay: error: cannot write \"-\": Broken pipe"));
  EXPECT_THAT(scratch.entries(),
              ::testing::UnorderedElementsAre("p.toml", "errors.txt"));
}

// Whether the process waits to open a pipe that has no reader yet.
bool waitsForAReader(pid_t process) {
  std::ifstream wchan("/proc/" + std::to_string(process) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where == "wait_for_partner" || where == "fifo_open";
}

// A pipe whose reader never comes, or never reads: a stop still ends the
// render, which says its stream is incomplete.
TEST(RenderToAStream, AStopEndsARenderHeldUpByItsReader) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kMinutePatch);
  ASSERT_EQ(mkfifo(scratch.file("pipe.wav").c_str(), 0600), 0);
  {
    BackgroundPatchbay render({"render", patch, "-o", scratch.file("pipe.wav")},
                              scratch.file("output.txt"));
    EXPECT_TRUE(waitUntil([&] { return waitsForAReader(render.pid()); }, 10))
        << "never waited for a reader";
    ASSERT_TRUE(render.signalTaken(SIGINT));
    EXPECT_EQ(render.wait(10), 128 + SIGINT);
  }
  EXPECT_THAT(bytesOf(scratch.file("output.txt")),
              HasSubstr("render interrupted; no file written\n"));
  {
    // A reader that opens the pipe and reads nothing: the render fills the
    // pipe and waits to write more.
    BackgroundPatchbay render({"render", patch, "-o", scratch.file("pipe.wav")},
                              scratch.file("output.txt"));
    const int reader = open(scratch.file("pipe.wav").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    int waiting = 0;
    waitUntil(
        [&] {
          ioctl(reader, FIONREAD, &waiting);
          return waiting >= 60000;
        },
        10);
    EXPECT_GE(waiting, 60000) << "the pipe never filled";
    ASSERT_TRUE(render.signalTaken(SIGTERM));
    EXPECT_EQ(render.wait(10), 128 + SIGTERM);
    close(reader);
  }
  EXPECT_THAT(bytesOf(scratch.file("output.txt")),
              HasSubstr("render interrupted; no file written, and what went "
                        "to \"" +
                        scratch.file("pipe.wav") + "\" is incomplete"));
  EXPECT_EQ(kindOf(scratch.file("pipe.wav")), "pipe");
  EXPECT_THAT(scratch.entries(), ::testing::UnorderedElementsAre(
                                     "p.toml", "pipe.wav", "output.txt"));
}

struct HeaderCase {
  const char* name;
  int format;
};

class ForeseenHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The header a stream gets first is the one libsndfile writes when it
// closes a file of that length, whatever the channels and the frames (an
// odd count of 24-bit samples, whose data chunk gets a pad byte, too).
TEST_P(ForeseenHeaderTest, IsTheHeaderOfTheFinishedFile) {
  for (int channels : {1, 2, 3}) {
    for (uint64_t frames :
         {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{44101}}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " +
                   std::to_string(frames) + " frames");
      ScratchFolder scratch;
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = channels;
      info.format = GetParam().format;
      SF_INFO written = info;
      SNDFILE* file = sf_open(scratch.file("x").c_str(), SFM_WRITE, &written);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
      const std::vector<float> samples(
          static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.25f);
      sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
      sf_close(file);
      const std::string header = patchbay::foreseenHeader(info, frames);
      const std::string whole = bytesOf(scratch.file("x"));
      ASSERT_GE(whole.size(), header.size());
      EXPECT_EQ(whole.substr(0, header.size()), header);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ForeseenHeaderTest,
    ::testing::Values(HeaderCase{"WavFloat", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
                      HeaderCase{"Wav24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
                      HeaderCase{"Wav32", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32},
                      HeaderCase{"Rf64Of24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
                      HeaderCase{"Aiff24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                      HeaderCase{"AiffFloat",
                                 SF_FORMAT_AIFF | SF_FORMAT_FLOAT}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace patchbay_test
