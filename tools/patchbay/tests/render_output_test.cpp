// patchbay render end to end, what it writes and when it stops: outputs
// that cannot be written or would overwrite another file, names as long as
// the file system allows, a plot that fails, the summary's count of samples
// that are not numbers, and renders stopped by signals, which must leave no
// file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "run_patchbay.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;

// The lfo's sine as the sound file, at the patch's defaults.
constexpr const char* kLfoPatch =
    "[modules.lfo]\nbuiltin = \"lfo\"\n[output]\nwav = \"lfo.Output\"\n";

TEST(RenderOutput, AFolderThatCannotBeWrittenFailsBeforeRendering) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kLfoPatch);
  const Outcome run = runPatchbay(
      {"render", patch, "-o", scratch.file("missing/folder/out.wav")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("cannot write \"" +
                                    scratch.file("missing/folder/out.wav")));
}

// An output that names a folder is refused before anything is rendered,
// with or without the closing slash.
TEST(RenderOutput, AnOutputThatNamesAFolderIsRefused) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kLfoPatch);
  for (const std::string& folder :
       {scratch.path().string(), scratch.path().string() + "/"}) {
    const Outcome run = runPatchbay({"render", patch, "-o", folder});
    EXPECT_EQ(run.status, 1) << folder;
    EXPECT_THAT(run.output, HasSubstr("cannot write \"" + folder +
                                      "\": it names a folder, not a file"));
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"p.toml"});
  }
}

struct ClashCase {
  const char* name;
  std::vector<std::string> outputs;  // arguments; "@" stands for the folder
  const char* message;
};

class RenderClashTest : public ::testing::TestWithParam<ClashCase> {};

// Two of the files a render names that are one file are a usage error: the
// patch is not overwritten by its own render, nor one output by another.
TEST_P(RenderClashTest, IsAUsageErrorAndTouchesNothing) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kLfoPatch);
  std::vector<std::string> arguments = scratch.placed(GetParam().outputs);
  arguments.insert(arguments.begin(), {"render", patch});
  const Outcome run = runPatchbay(arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"p.toml"});
  EXPECT_EQ(bytesOf(patch), kLfoPatch);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RenderClashTest,
    ::testing::Values(ClashCase{"WavOverThePatch",
                                {"-o", "@/p.toml"},
                                "the patch and the WAV file are the same file"},
                      ClashCase{"PlotOverTheWav",
                                {"-o", "@/out.wav", "--plot", "@/./out.wav"},
                                "the WAV file and --plot are the same file"},
                      ClashCase{"MidiOverThePlot",
                                {"-o", "@/out.wav", "--plot", "@/x",
                                 "--midi-out", "@/sub/../x"},
                                "--plot and --midi-out are the same file"}),
    [](const auto& info) { return info.param.name; });

struct InputClashCase {
  const char* name;
  std::vector<std::string> outputs;  // arguments; "@" stands for the folder
  const char* message;               // "PATCH" stands for the patch's path
};

class RenderInputClashTest : public ::testing::TestWithParam<InputClashCase> {};

// An output that is a file the patch reads (a sound file, a MIDI file, a
// plug-in file), by its name or through a link, is a usage error: the
// render would destroy its own input.
TEST_P(RenderInputClashTest, IsAUsageErrorAndTouchesNothing) {
  ScratchFolder scratch;
  const Outcome made = runPatchbay({"render", scratch.write("make.toml", R"(
seconds = 0.1
[modules.notes]
builtin = "sequence"
notes = [{ note = "C4", start = 0, length = 0.1 }]
[modules.tone]
builtin = "lfo"
[output]
wav = "tone.Output"
midi = "notes.MIDI Out"
)"),
                                    "-o", scratch.file("in.wav"), "--midi-out",
                                    scratch.file("in.mid")});
  ASSERT_EQ(made.status, 0) << made.output;
  fs::remove(scratch.file("make.toml"));
  fs::copy_file(fs::path(PATCHBAY_EXECUTABLE).parent_path() / "plugins" /
                    "Ketra Rennet.sem",
                scratch.file("Ketra Rennet.sem"));
  fs::create_symlink("in.wav", scratch.file("alias.wav"));
  fs::create_directory(scratch.file("sub"));
  const std::string patch = scratch.write("p.toml", R"([modules.player]
builtin = "wav-file"
file = "in.wav"
[modules.song]
builtin = "midi-file"
file = "in.mid"
[modules.filter]
plugin = "Ketra Rennet.sem"
[cables]
"player.Left" = "filter.Signal"
[output]
wav = "filter.Output"
midi = "song.MIDI Out"
)");
  auto contents = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const std::string& name : scratch.entries()) {
      std::error_code error;
      files.emplace_back(name, fs::file_size(scratch.file(name), error));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = contents();
  std::vector<std::string> arguments = scratch.placed(GetParam().outputs);
  arguments.insert(arguments.begin(), {"render", patch});
  const Outcome run = runPatchbay(arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  std::string message = GetParam().message;
  message.replace(message.find("PATCH"), 5, patch);
  EXPECT_THAT(run.output, HasSubstr(message));
  EXPECT_EQ(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RenderInputClashTest,
    ::testing::Values(
        InputClashCase{"WavOverItsSoundFile",
                       {"-o", "@/in.wav"},
                       "the sound file at PATCH:3:8 and the WAV file are the "
                       "same file"},
        InputClashCase{"WavOverALinkToItsSoundFile",
                       {"-o", "@/alias.wav"},
                       "the sound file at PATCH:3:8 and the WAV file are the "
                       "same file"},
        InputClashCase{"PlotOverItsSoundFileByAnotherPath",
                       {"-o", "@/out.wav", "--plot", "@/sub/../in.wav"},
                       "the sound file at PATCH:3:8 and --plot are the same "
                       "file"},
        InputClashCase{"MidiOverItsMidiFile",
                       {"-o", "@/out.wav", "--midi-out", "@/in.mid"},
                       "the MIDI file at PATCH:6:8 and --midi-out are the same "
                       "file"},
        InputClashCase{"WavOverItsPluginFile",
                       {"-o", "@/Ketra Rennet.sem"},
                       "the plug-in file at PATCH:8:10 and the WAV file are "
                       "the same file"}),
    [](const auto& info) { return info.param.name; });

// Output names as long as the file system allows: the hidden temporary
// names beside them are cut short to fit.
TEST(RenderOutput, NamesOfUpTo255BytesAreWritten) {
  ScratchFolder scratch;
  const std::string patch =
      scratch.write("p.toml", "seconds = 0.1\n" + std::string(kLfoPatch));
  std::string accented;
  for (int i = 0; i < 123; ++i) accented += "\xc3\xa9";
  for (const std::string& name :
       {std::string(245, 'n') + ".wav", accented + ".wav",
        std::string(251, 'n') + ".wav"}) {
    const Outcome run =
        runPatchbay({"render", patch, "-o", scratch.file(name), "--plot",
                     scratch.file(name.substr(0, name.size() - 4) + ".png")});
    EXPECT_EQ(run.status, 0) << name.size() << " bytes: " << run.output;
    EXPECT_THAT(scratch.entries(),
                ::testing::UnorderedElementsAre(
                    "p.toml", name, name.substr(0, name.size() - 4) + ".png"));
    fs::remove(scratch.file(name));
    fs::remove(scratch.file(name.substr(0, name.size() - 4) + ".png"));
  }
}

// A disk that fills up while the plot is written (here a file size limit
// below the picture's size): the render fails naming the plot, and
// commits nothing.
TEST(RenderOutput, APlotThatCannotBeWrittenWhollyFailsTheRender) {
  ScratchFolder scratch;
  const std::string patch = scratch.write(
      "p.toml", "sample_rate = 1000\nseconds = 1\n" + std::string(kLfoPatch));
  BackgroundPatchbay render({"render", patch, "-o", scratch.file("out.wav"),
                             "--plot", scratch.file("out.png")},
                            scratch.file("output.txt"), {}, 16384);
  EXPECT_EQ(render.wait(60), 1);
  EXPECT_THAT(render.output(),
              HasSubstr("patchbay: error: cannot write \"" +
                        scratch.file("out.png") + "\": File too large"));
  EXPECT_THAT(scratch.entries(),
              ::testing::UnorderedElementsAre("p.toml", "output.txt"));
}

// The same for the sound file, whose space is reserved at its whole length
// before the render: a limit below that length still lets the render run
// until a write meets it, and the render fails naming the sound file.
TEST(RenderOutput, ASoundFileThatCannotBeWrittenWhollyFailsTheRender) {
  ScratchFolder scratch;
  const std::string patch = scratch.write(
      "p.toml", "sample_rate = 48000\nseconds = 1\n" + std::string(kLfoPatch));
  BackgroundPatchbay render({"render", patch, "-o", scratch.file("out.wav")},
                            scratch.file("output.txt"), {}, 65536);
  EXPECT_EQ(render.wait(60), 1);
  EXPECT_THAT(render.output(),
              HasSubstr("\"" + scratch.file("out.wav") + "\""));
  EXPECT_THAT(scratch.entries(),
              ::testing::UnorderedElementsAre("p.toml", "output.txt"));
}

// The WAV file waits under a hidden name until everything is written; when
// a later output cannot be made, that name goes too.
TEST(RenderOutput, AFailingPlotLeavesNoWavFileBehind) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kLfoPatch);
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("out.wav"), "--plot",
                   scratch.file("missing/out.png")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("cannot write"));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"p.toml"});
}

// A module whose output is partly not a number or infinite: the summary
// counts those samples and gives the peak of the others, instead of
// calling the render silent.
TEST(RenderSummary, CountsSamplesThatAreNotANumberOrInfinite) {
  ScratchFolder scratch;
  const std::string patch = scratch.write(
      "nan.toml", std::string("sample_rate = 1000\nseconds = 1\n") +
                      "[modules.bad]\nplugin = \"" + PATCHBAY_TEST_PLUGIN_DIR +
                      "/Render Test NaN.sem\"\n[output]\nwav = "
                      "\"bad.Output\"\n");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("nan.wav")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("peak -12.0 dBFS (0.250), and 200 of 1000 samples not "
                        "a number or infinite; wrote "));
}

// A render started in the background on a patch of its scratch folder,
// to be stopped by signals: afterwards nothing but the patch and the
// render's output text may be left.
class StoppedRender : public ::testing::Test {
 protected:
  // `patchbay render NAME.toml -o NAME.wav` (or another extension) and the
  // further arguments (names in the scratch folder), SIGINT, SIGTERM and
  // SIGHUP at their defaults but those in `ignored`.
  void start(const std::string& name, const std::string& patch,
             const std::vector<std::string>& more = {},
             const std::vector<int>& ignored = {},
             const std::string& extension = ".wav") {
    patchName_ = name + ".toml";
    std::vector<std::string> arguments = {
        "render", scratch_.write(patchName_, patch), "-o",
        scratch_.file(name + extension)};
    for (const std::string& argument : more) {
      arguments.push_back(argument[0] == '-' ? argument
                                             : scratch_.file(argument));
    }
    render_ = std::make_unique<BackgroundPatchbay>(
        arguments, scratch_.file("output.txt"), ignored);
    ASSERT_TRUE(render_->started());
  }

  // Fails the test unless the render ends within `seconds` with the exit
  // status a shell gives a program `signal` ended, 128 + its number (130
  // for Ctrl-C), and took its pending files with it.
  void expectStoppedLeavingNothing(int signal, double seconds) {
    EXPECT_EQ(render_->wait(seconds), 128 + signal);
    EXPECT_THAT(scratch_.entries(),
                ::testing::UnorderedElementsAre(patchName_, "output.txt"));
  }

  // A patch of one module whose process call never returns.
  static std::string stuckPatch() {
    return std::string("[modules.stuck]\nplugin = \"") +
           PATCHBAY_TEST_PLUGIN_DIR +
           "/Render Test Spin.sem\"\n[output]\nwav = \"stuck.Output\"\n";
  }

  ScratchFolder scratch_;
  std::unique_ptr<BackgroundPatchbay> render_;

 private:
  std::string patchName_;
};

// A day at 8000 Hz: long enough to be stopped while it runs. Written as
// FLAC, whose length is not known ahead: a day of WAV would first reserve
// its 2.8 GB on the disk, for each of the tests at once.
constexpr const char* kLongPatch = R"(
sample_rate = 8000
seconds = 86400
[modules.tone]
builtin = "lfo"
[output]
wav = "tone.Output"
)";

struct StopCase {
  const char* name;
  int signal;
};

class RenderStopTest : public StoppedRender,
                       public ::testing::WithParamInterface<StopCase> {};

// A render stopped from outside, by Ctrl-C, a closed terminal or a request
// to stop, fails and takes its pending files with it.
TEST_P(RenderStopTest, LeavesNoFileBehind) {
  start("long", kLongPatch, {}, {}, ".flac");
  // Stopped once the sound file is being written, under its hidden name.
  ASSERT_TRUE(waitForFile(scratch_.path(), ".partial", 1));
  render_->signal(GetParam().signal);
  expectStoppedLeavingNothing(GetParam().signal, 30);
}

// A module whose process call never returns: one signal once the block has
// run for over a second ends the render at once, and the handler removes
// the pending files. The second is the behaviour's own measure, so this
// test waits it out.
TEST_P(RenderStopTest, EndsARenderStuckInABlockAfterASecond) {
  start("stuck", stuckPatch(), {"--plot", "stuck.png"});
  ASSERT_TRUE(waitForFile(scratch_.path(), ".stuck.png.partial"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  render_->signal(GetParam().signal);
  expectStoppedLeavingNothing(GetParam().signal, 10);
}

INSTANTIATE_TEST_SUITE_P(Signals, RenderStopTest,
                         ::testing::Values(StopCase{"CtrlC", SIGINT},
                                           StopCase{"Hangup", SIGHUP},
                                           StopCase{"Terminate", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

// The second of two signals ends a render stuck in a block that has not
// yet run for a second.
TEST_F(StoppedRender, ASecondSignalEndsAStuckRenderAtOnce) {
  start("stuck", stuckPatch());
  ASSERT_TRUE(waitForFile(scratch_.path(), ".partial"));
  ASSERT_TRUE(render_->signalTaken(SIGINT));
  render_->signal(SIGINT);
  expectStoppedLeavingNothing(SIGINT, 10);
}

// Under nohup (SIGHUP ignored when patchbay starts) a closed terminal does
// not stop the render, even one stuck in a block, where a second hang-up
// would otherwise end it; a request to stop does.
TEST_F(StoppedRender, ASignalIgnoredAtTheStartStaysIgnored) {
  start("stuck", stuckPatch(), {}, {SIGHUP});
  ASSERT_TRUE(waitForFile(scratch_.path(), ".partial"));
  ASSERT_TRUE(render_->signalTaken(SIGHUP));
  ASSERT_TRUE(render_->signalTaken(SIGHUP));
  EXPECT_EQ(render_->wait(0.2), std::nullopt) << "a hang-up stopped the render";
  ASSERT_TRUE(render_->signalTaken(SIGTERM));
  render_->signal(SIGTERM);
  expectStoppedLeavingNothing(SIGTERM, 10);
}

// Whether the WAV file under `part` in `folder` is finished: its data
// chunk's size, which libsndfile writes when it closes the file, is set.
bool wavFinished(const fs::path& folder, const std::string& part) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().find(part) == std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    std::string header(512, '\0');
    file.read(header.data(), static_cast<std::streamsize>(header.size()));
    const size_t data = header.find("data");
    if (data == std::string::npos || data + 8 > header.size()) return false;
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
      size = size << 8 | static_cast<unsigned char>(header[data + 4 + i]);
    }
    return size != 0;
  }
  return false;
}

// A signal that comes while the plot is drawn, after the WAV file is
// complete, stops the render before anything is committed.
TEST_F(StoppedRender, ASignalWhileThePlotIsDrawnCommitsNothing) {
  // 900 s at 8000 Hz: the render takes a tenth of a second, the plot most
  // of a second.
  start("long", R"(
sample_rate = 8000
seconds = 900
[modules.tone]
builtin = "lfo"
rate = 440
[output]
wav = "tone.Output"
)",
        {"--plot", "long.png"});
  ASSERT_TRUE(waitUntil(
      [&] { return wavFinished(scratch_.path(), ".long.wav.partial"); }, 30));
  render_->signal(SIGTERM);
  expectStoppedLeavingNothing(SIGTERM, 30);
}

}  // namespace
}  // namespace patchbay_test
