// patchbay's commands as a person meets them: help, usage errors, info and
// list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "run_patchbay.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;

// Drives patchbay's commands through runPatchbay and checks the exit status and the text it
// printed. Status 0 stands for success, 1 for a plug-in file that info could not describe, and 2
// for a command line that is refused. Most checks look for a piece of the output, but two of the
// list tests compare it whole, so spacing and order count there. Tests that need special files
// build them in a ScratchFolder; the last three share crashingCopy and kCrashed to show what a
// plug-in that brings down the loader does to list, info and render.
const std::string kPlugins = KETRA_PLUGIN_DIR;
const std::string kOscillator = kPlugins + "/Ketra Calder.sem";
const std::string kCrusher = kPlugins + "/Dorn-Granor.sep";

class HelpTest : public ::testing::TestWithParam<const char*> {};

// An empty parameter adds no word, so that case runs --help on the program itself rather than on a
// command.
TEST_P(HelpTest, EveryCommandExplainsItself) {
  std::vector<std::string> arguments;
  if (*GetParam() != '\0') arguments.push_back(GetParam());
  arguments.push_back("--help");
  const Outcome run = runPatchbay(arguments);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Usage:"));
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpTest,
                         ::testing::Values("", "info", "list", "render",
                                           "validate", "builtins", "graph"));

// The name becomes the end of the test's name, so it has to be unique and made of letters and
// digits. The message need only be a part of the output.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwo) {
  const Outcome run = runPatchbay(GetParam().arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
}

// The render cases with a bad option name the demo patch, so that the option's value is what gets
// refused: 90000 seconds, for example, is above the limit of 86400. Several messages are cut short
// on purpose, and the comma after "render, " shows that further commands follow the closest one.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "A subcommand is required"},
        UsageCase{"UnknownCommand",
                  {"rendr", "x.toml"},
                  "unknown command \"rendr\"; the commands, closest first: "
                  "render, "},
        UsageCase{"RenderWithoutPatch", {"render"}, "PATCH is required"},
        UsageCase{"PatchNotThere",
                  {"render", "/nonexistent/patch.toml"},
                  "File does not exist: /nonexistent/patch.toml"},
        UsageCase{
            "BlockSizeZero",
            {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml", "--block-size", "0"},
            "--block-size"},
        UsageCase{
            "SecondsNegative",
            {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml", "--seconds", "-1"},
            "--seconds: must be a number above 0 and up to 86400, not "
            "-1"},
        UsageCase{"SecondsBeyondADay",
                  {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml", "--seconds",
                   "90000"},
                  "--seconds: must be a number above 0 and up to 86400"},
        UsageCase{
            "SecondsNotANumber",
            {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml", "--seconds", "4s"},
            "--seconds: must be a number above 0"},
        UsageCase{"SampleRateTooLow",
                  {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml",
                   "--sample-rate", "100"},
                  "--sample-rate: must be a whole number from 1000 to 768000, "
                  "not 100"},
        UsageCase{"SampleRateNotWhole",
                  {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml",
                   "--sample-rate", "44100.5"},
                  "--sample-rate: must be a whole number from 1000"},
        UsageCase{"InfoWithoutFile", {"info"}, "NAME is required"},
        UsageCase{"ValidateWithoutFile", {"validate"}, "no plug-in file given"},
        UsageCase{"ValidateUnknownCheck",
                  {"validate", "--only", "pins,proces", kOscillator},
                  "no check or area is named \"proces\"; --list shows them"}),
    [](const auto& info) { return info.param.name; });

// Both files go into one call, so one output has to describe both editions. The plain strings fix
// the spacing between label and value, while the " +" in the patterns lets the columns of the pin
// table change width.
TEST(Info, TellsEditionNamesAndThePinTable) {
  const Outcome run = runPatchbay({"info", kOscillator, kCrusher});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("edition        module frame (.sem)"));
  EXPECT_THAT(run.output, HasSubstr("edition        event-queue frame (.sep)"));
  EXPECT_THAT(run.output, HasSubstr("frame version  2120"));
  EXPECT_THAT(run.output, HasSubstr("frame version  1001"));
  EXPECT_THAT(run.output, HasSubstr("name           Dorn-Granor"));
  EXPECT_THAT(run.output,
              ::testing::ContainsRegex(
                  "2 +Wave +input +list +1 +Sine=1, Saw=2, Ramp=3"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex(
                              "1 +Bits +input +audio +16 +range 16,1,16,1"));
}

// The strings hold a space on each side of the colon, so a change in how the JSON is laid out
// fails here even if the facts stay the same. The frame version is a bare number, the range a
// quoted string.
TEST(Info, JsonCarriesTheSameFacts) {
  const Outcome run = runPatchbay({"info", "--json", kCrusher});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\"edition\" : \"event-queue\""));
  EXPECT_THAT(run.output, HasSubstr("\"frameVersion\" : 1001"));
  EXPECT_THAT(run.output, HasSubstr("\"name\" : \"Downsample\""));
  EXPECT_THAT(run.output, HasSubstr("\"range\" : \"1,40,1,40\""));
}

// The bad file comes first: finding the oscillator's name afterwards shows that info went on,
// though the status still reports the failure.
TEST(Info, AFileThatIsNoPluginFailsWithOneAndSaysWhy) {
  ScratchFolder scratch;
  const std::string fake = scratch.write("Fake.sem", "not a library");
  const Outcome run = runPatchbay({"info", fake, kOscillator});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output,
              HasSubstr("patchbay: error: cannot describe \"" + fake + "\""));
  EXPECT_THAT(run.output, HasSubstr("name           Ketra Calder"));
}

TEST(Validate, ListsItsChecksAndRunsTheChosenOnes) {
  const Outcome list = runPatchbay({"validate", "--list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_THAT(list.output, ::testing::ContainsRegex(
                               "process.span +child +spans of 0 to 4096"));
  // --only picks the pins area and one load check, then --exclude, given after the file, takes
  // that check out again. The 3 passed are what is left, so a check added to the pins area changes
  // this number.
  const Outcome run = runPatchbay({"validate", "--only", "pins,load.exports",
                                   kOscillator, "--exclude", "load.exports"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("PASS  pins.enumeration"));
  EXPECT_THAT(run.output, HasSubstr("3 passed, 0 warnings, 0 failed"));
}

// The files are copied in the opposite order to the one expected, and the whole output is
// compared, so a line for notes.txt or an unsorted listing fails.
TEST(List, ShowsEveryPluginFileOfAFolderOnALine) {
  ScratchFolder scratch;
  std::filesystem::copy_file(kOscillator, scratch.file("Ketra Calder.sem"));
  std::filesystem::copy_file(kCrusher, scratch.file("Dorn-Granor.sep"));
  scratch.write("notes.txt", "not a plug-in");
  const Outcome run = runPatchbay({"list", scratch.path().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            scratch.file("Dorn-Granor.sep") + "  sep  Dorn-Granor\n" +
                scratch.file("Ketra Calder.sem") + "  sem  Ketra Calder\n");
}

TEST(List, WithoutFoldersSearchesTheBuildsPlugins) {
  const Outcome run = runPatchbay({"list"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(kOscillator + "  sem  Ketra Calder\n"));
}

// The folder in the variable is searched in addition to the build's own: its line has to open the
// output, and the oscillator, which is not in it, still has to appear.
TEST(List, SearchesThePluginPathBeforeTheBuildsFolder) {
  ScratchFolder scratch;
  std::filesystem::copy_file(kCrusher, scratch.file("Dorn-Granor.sep"));
  const Outcome run =
      runPatchbay({"list"}, "KETRA_PLUGIN_PATH=" + quoted(scratch.path()));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string first =
      scratch.file("Dorn-Granor.sep") + "  sep  Dorn-Granor\n";
  EXPECT_EQ(run.output.substr(0, first.size()), first);
  EXPECT_THAT(run.output, HasSubstr(kOscillator + "  sem  Ketra Calder\n"));
}

// The oscillator's file with its first loadable segment made a null one:
// no check of the headers can tell, and the system's loader crashes on it.
std::string crashingCopy(const ScratchFolder& scratch,
                         const std::string& name) {
  std::string bytes = bytesOf(kOscillator);
  // The headers are copied out with memcpy because the string's bytes need not be aligned for
  // these structs. ElfW picks the layout of this test's own word size, which the plug-in has to
  // share.
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    // Entries follow each other from e_phoff: with a table at 64 and entries of 56 bytes, entry 2
    // starts at 64 + 2 * 56 = 176.
    const size_t at = header.e_phoff + i * sizeof(ElfW(Phdr));
    ElfW(Phdr) segment;
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD) {
      // A loader ignores a null entry, so this part of the file is never mapped. The entry keeps
      // its size and place, and the loop stops here to leave later segments as they are.
      segment.p_type = PT_NULL;
      std::memcpy(&bytes[at], &segment, sizeof segment);
      break;
    }
  }
  return scratch.write(name, bytes);
}

constexpr const char* kCrashed = "the plug-in crashed while loading (SIGSEGV)";

// Each file is loaded in a child first: one that crashes the loader is
// told as such, and the listing goes on with the next file.
TEST(List, AFileThatCrashesTheLoaderIsToldAndTheListingGoesOn) {
  ScratchFolder scratch;
  std::filesystem::copy_file(kOscillator, scratch.file("A.sem"));
  const std::string crashing = crashingCopy(scratch, "B Crashes.sem");
  std::filesystem::copy_file(kCrusher, scratch.file("C.sep"));
  const Outcome run = runPatchbay({"list", scratch.path().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, scratch.file("A.sem") + "  sem  Ketra Calder\n" +
                            crashing +
                            "  (cannot load: cannot load plug-in file '" +
                            crashing + "': " + kCrashed + ")\n" +
                            scratch.file("C.sep") + "  sep  Dorn-Granor\n");
}

TEST(Info, FilesThatCannotBeLoadedAreToldWithoutEndingTheCommand) {
  ScratchFolder scratch;
  const std::string crashing = crashingCopy(scratch, "Crashes.sem");
  const std::string fifo = scratch.file("Fifo.sem");
  // Opening a FIFO to read normally blocks until something opens it to write, and nothing here
  // does; the file's type has to be found out before it is opened.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Outcome run = runPatchbay({"info", crashing, fifo, kOscillator});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(crashing + "': " + kCrashed));
  EXPECT_THAT(run.output, HasSubstr(fifo + "': not a regular file (a FIFO)"));
  EXPECT_THAT(run.output, HasSubstr("name           Ketra Calder"));
}

// The patch names the plug-in without a folder, and the copy lies beside the patch. The crash
// message shows that this copy was found and tried, since a missing file would also give a status
// other than 0.
TEST(Render, APluginFileThatCrashesTheLoaderIsAnError) {
  ScratchFolder scratch;
  crashingCopy(scratch, "Crashes.sem");
  const std::string patch = scratch.write("crash.toml", R"(
seconds = 0.1
[modules.osc]
plugin = "Crashes.sem"
[output]
wav = "osc.Output"
)");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("crash.wav")});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(kCrashed));
  // A render that fails this way leaves no sound file behind.
  EXPECT_FALSE(std::filesystem::exists(scratch.file("crash.wav")));
}

}  // namespace
}  // namespace patchbay_test
