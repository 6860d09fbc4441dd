// patchbay's command line as a new user meets it: the version, the one form
// of every error, settings and seeds given on the command line, warnings of
// settings a module does not document, and --quiet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_patchbay.h"
#include "sound_files.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Version, NamesTheProgramAndItsVersion) {
  const Outcome run = runPatchbay({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.output,
              ::testing::MatchesRegex("patchbay [0-9]+\\.[0-9]+\n"));
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* message;  // what follows "patchbay: error: "
};

class ErrorFormTest : public ::testing::TestWithParam<ErrorCase> {};

// The command line parser's errors, patchbay's usage errors and a failed
// render alike.
TEST_P(ErrorFormTest, BeginsWithPatchbayError) {
  const Outcome run = runPatchbay(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_THAT(run.output,
              ::testing::StartsWith(std::string("patchbay: error: ") +
                                    GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorFormTest,
    ::testing::Values(
        ErrorCase{"NoCommand", {}, 2, "A subcommand is required"},
        ErrorCase{"UnknownCommand", {"rendr"}, 2, "unknown command \"rendr\""},
        ErrorCase{"PatchNotThere",
                  {"render", "/nonexistent/patch.toml"},
                  2,
                  "PATCH: File does not exist: /nonexistent/patch.toml"},
        ErrorCase{"UnknownOption",
                  {"render", "--colour", PATCHBAY_EXAMPLES_DIR "/demo.toml"},
                  2,
                  "The following argument was not expected: --colour"},
        ErrorCase{
            "SeedNegative",
            {"render", PATCHBAY_EXAMPLES_DIR "/demo.toml", "--seed", "-1"},
            2,
            "--seed: must be a whole number from 0 to 4294967295, not "
            "-1"},
        ErrorCase{"MidiOutWithoutMidiOutput",
                  {"render", PATCHBAY_EXAMPLES_DIR "/oscillator.toml", "-o",
                   "/nonexistent/o.wav", "--midi-out", "/nonexistent/o.mid"},
                  2,
                  PATCHBAY_EXAMPLES_DIR
                  "/oscillator.toml: --midi-out needs a MIDI output in the "
                  "patch"},
        ErrorCase{"SettingOfAnUnknownModule",
                  {"render", PATCHBAY_EXAMPLES_DIR "/oscillator.toml", "-o",
                   "/nonexistent/o.wav", "--set", "oss.Wave=Saw"},
                  1,
                  "--set oss.Wave=Saw: unknown module \"oss\"; the modules "
                  "are, closest first: osc, "},
        ErrorCase{
            "ValidateWithoutFile", {"validate"}, 2, "no plug-in file given"}),
    [](const auto& info) { return info.param.name; });

TEST(SampleRateOption, TakesWhatItsHelpSays) {
  const Outcome help = runPatchbay({"render", "--help"});
  EXPECT_THAT(help.output,
              HasSubstr("--sample-rate HZ            samples a second: a "
                        "whole number from 1000 to 768000"));
  ScratchFolder scratch;
  const std::string patch = scratch.write(
      "p.toml",
      "seconds = 0.01\n[modules.lfo]\nbuiltin = \"lfo\"\n[output]\nwav = "
      "\"lfo.Output\"\n");
  for (const char* rate : {"1000", "768000", "48000.0"}) {
    const Outcome run = runPatchbay(
        {"render", patch, "-o", scratch.file("o.wav"), "--sample-rate", rate});
    EXPECT_EQ(run.status, 0) << rate << ": " << run.output;
  }
}

TEST(RenderHelp, PointsToThePatchFormat) {
  const Outcome run = runPatchbay({"render", "--help"});
  EXPECT_THAT(run.output, HasSubstr("the README's \"Patches\" section"));
  EXPECT_THAT(run.output, HasSubstr("`patchbay builtins` lists the built-ins"));
}

constexpr const char* kOscillatorPatch = R"(
sample_rate = 8000
seconds = 0.05
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Sine"
Pitch = 4
[output]
wav = "osc.Output"
)";

// --set gives a plug-in's pin or a built-in's setting as the patch would,
// over the patch's own: the render is the one of the patch so written.
TEST(SetOption, RendersAsThePatchWrittenSoWould) {
  ScratchFolder scratch;
  const std::string given = scratch.write("given.toml", kOscillatorPatch);
  std::string text = kOscillatorPatch;
  text.replace(text.find("\"Sine\""), 6, "\"Saw\"");
  text.replace(text.find("Pitch = 4"), 9, "Pitch = 3.5");
  const std::string written = scratch.write("written.toml", text);
  const Sound set =
      renderedSound(given, scratch.file("a.wav"),
                    {"--set", "osc.Wave=Saw", "--set", "osc.Pitch=3.5"});
  ASSERT_TRUE(set.read);
  const Sound asWritten = renderedSound(written, scratch.file("b.wav"));
  ASSERT_TRUE(asWritten.read);
  const Sound unset = renderedSound(given, scratch.file("c.wav"));
  ASSERT_TRUE(unset.read);
  EXPECT_EQ(set.samples, asWritten.samples);
  EXPECT_NE(set.samples, unset.samples);
}

// Values the modules take without documenting them render, with a warning
// naming the place, the pin, the value and what the pin documents.
TEST(SettingWarnings, NameThePinTheValueAndTheChoicesOrRange) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", R"(sample_rate = 8000
seconds = 0.05
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = 9
[modules.crush]
plugin = "Dorn-Granor.sep"
Downsample = 50
[cables]
"osc.Output" = "crush.Signal"
[output]
wav = "crush.Output"
)");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("o.wav")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("patchbay: warning: " + patch +
                        ":5:8: osc.Wave = 9 is none of its choices: Sine=1, "
                        "Saw=2, Ramp=3, Triangle=4, Square=5, Pulse 1=6, "
                        "Pulse 2=7\n"));
  EXPECT_THAT(run.output,
              HasSubstr("patchbay: warning: " + patch +
                        ":8:14: crush.Downsample = 50 lies outside its "
                        "range, 1 to 40\n"));
  EXPECT_THAT(run.output, HasSubstr("; wrote " + scratch.file("o.wav")));
}

// The oscillator's noise table is drawn from the C library's generator when
// the module opens: a seed changes it on purpose, the same seed gives the
// same render, and an unseeded render is the same every time.
TEST(Seed, ChangesTheNoiseOnPurposeAndOnlyThen) {
  ScratchFolder scratch;
  const std::string noise = R"(sample_rate = 8000
seconds = 0.05
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = 8
[output]
wav = "osc.Output"
)";
  const std::string patch = scratch.write("noise.toml", noise);
  const std::string seeded = scratch.write("seeded.toml", "seed = 5\n" + noise);
  auto render = [&](const std::string& patchFile, const std::string& name,
                    std::vector<std::string> options = {}) {
    options.push_back("-q");
    return renderedSound(patchFile, scratch.file(name), options).samples;
  };
  const std::vector<float> unseeded = render(patch, "a.wav");
  ASSERT_FALSE(unseeded.empty());
  EXPECT_EQ(render(patch, "b.wav"), unseeded);
  const std::vector<float> five = render(patch, "c.wav", {"--seed", "5"});
  EXPECT_NE(five, unseeded);
  EXPECT_EQ(render(seeded, "d.wav"), five);
  EXPECT_NE(render(seeded, "e.wav", {"--seed", "6"}), five);
}

TEST(QuietOption, LeavesOutTheSummaryButNotTheWarnings) {
  ScratchFolder scratch;
  std::string text = kOscillatorPatch;
  text.replace(text.find("\"Sine\""), 6, "9");
  const std::string patch = scratch.write("p.toml", text);
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("o.wav"), "--quiet"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("patchbay: warning: "));
  EXPECT_THAT(run.output, Not(HasSubstr("rendered")));
  EXPECT_FALSE(readSound(scratch.file("o.wav")).samples.empty());
}

}  // namespace
}  // namespace patchbay_test
