// Patch files: note names, the nearest-name suggestions, and what a patch of
// built-in modules turns into. Bad patches are tested end to end through
// patchbay.
#include "engine/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace engine_test {
namespace {

using ::testing::HasSubstr;

struct NoteCase {
  const char* text;
  std::optional<int32_t> note;
};

class NoteNameTest : public ::testing::TestWithParam<NoteCase> {};

TEST_P(NoteNameTest, ReadsScientificPitchNames) {
  EXPECT_EQ(engine::parseNoteName(GetParam().text), GetParam().note)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Names, NoteNameTest,
    ::testing::Values(
        NoteCase{"C4", 60}, NoteCase{"A4", 69}, NoteCase{"a4", 69},
        NoteCase{"C-1", 0}, NoteCase{"G9", 127}, NoteCase{"F#3", 54},
        NoteCase{"Eb5", 75}, NoteCase{"Cb4", 59}, NoteCase{"60", 60},
        NoteCase{"127", 127}, NoteCase{"128", std::nullopt},
        NoteCase{"G#9", std::nullopt}, NoteCase{"H4", std::nullopt},
        NoteCase{"C#", std::nullopt}, NoteCase{"C4.5", std::nullopt},
        NoteCase{"-3", std::nullopt}, NoteCase{"", std::nullopt}));

TEST(ClosestNames, PutsTheNearestSpellingFirstAndKeepsTiesInOrder) {
  const std::vector<std::string> pins = {"Pitch", "Sync", "Wave", "On/Off",
                                         "Output"};
  EXPECT_EQ(engine::closestNames("pich", pins).front(), "Pitch");
  EXPECT_EQ(engine::closestNames("Outptu", pins).front(), "Output");
  EXPECT_EQ(engine::closestNames("zzzzzz", {"b", "a"}),
            (std::vector<std::string>{"b", "a"}));
}

TEST(PatchText, BuildsAndStartsAPatchOfBuiltins) {
  const char* text = R"(
name = "Levels"
sample_rate = 1000
block_size = 10
seconds = 0.5

[modules.level]
builtin = "constant"
value = 5

[modules.notes]
builtin = "sequence"
tempo = 60
notes = [{ note = "A4", start = 0.1, length = 0.2 }]

[modules.pitch]
builtin = "midi-to-pitch"

[cables]
"notes.MIDI Out" = ["pitch.MIDI In"]

[output]
wav = ["level.Output", "pitch.Pitch"]
midi = "notes.MIDI Out"
gain = 0.5
)";
  engine::Patch patch = engine::loadPatchText(text, "levels.toml");
  EXPECT_EQ(patch.name, "Levels");
  EXPECT_EQ(patch.totalSamples(), 500u);
  EXPECT_EQ(patch.gain, 0.5f);
  EXPECT_EQ(patch.audioLabels,
            (std::vector<std::string>{"level.Output", "pitch.Pitch"}));
  ASSERT_TRUE(patch.engine->started());
  EXPECT_EQ(patch.engine->runOrder(), (std::vector<int32_t>{0, 1, 2}));
  for (int i = 0; i < 50; ++i) patch.engine->renderBlock();
  // The constant's 5 is the sample 0.5.
  EXPECT_EQ(patch.engine->outputBuffer(patch.audioOutputs[0])[0], 0.5f);
  ASSERT_EQ(patch.engine->recordedMidi().size(), 2u);
  EXPECT_EQ(patch.engine->recordedMidi()[0].time, 100u);
  EXPECT_EQ(patch.engine->recordedMidi()[0].message, MIDI_PACK(0x90, 69, 100));
}

TEST(PatchText, OptionsReplaceThePatchSettingsAndAreChecked) {
  const char* text = R"(
sample_rate = 1000
seconds = 2
[modules.level]
builtin = "constant"
)";
  engine::PatchOptions options;
  options.seconds = 0.25;
  options.sampleRate = 2000.0;
  EXPECT_EQ(engine::loadPatchText(text, "p.toml", options).totalSamples(),
            500u);
  options.blockSize = 0;
  try {
    engine::loadPatchText(text, "p.toml", options);
    FAIL() << "accepted a block size of 0";
  } catch (const engine::PatchError& error) {
    EXPECT_THAT(error.what(), HasSubstr("--block-size must lie from 1"));
  }
}

TEST(PatchText, ErrorsCarryTheLineAndColumnOfWhatIsWrong) {
  const char* text = "[modules.lfo]\nbuiltin = \"lfo\"\nshape = \"sqaure\"\n";
  try {
    engine::loadPatchText(text, "dir/p.toml");
    FAIL() << "accepted a misspelt shape";
  } catch (const engine::PatchError& error) {
    EXPECT_EQ(error.place().line, 3);
    EXPECT_EQ(error.place().column, 9);
    EXPECT_THAT(error.what(), HasSubstr("dir/p.toml:3:9: unknown shape "
                                        "\"sqaure\"; the choices are: square"));
  }
}

// The crusher example's slow LFO, written in the patch's tenths like every
// audio setting, moves the hold length between 1 and 15 samples: the
// Downsample input reads a tenth of the factor.
TEST(Examples, TheCrusherExampleHoldsFromOneToFifteenSamples) {
  const std::string path = std::string(KETRA_EXAMPLES_DIR) + "/crusher.toml";
  if (!std::filesystem::exists(path) ||
      !std::filesystem::exists(std::string(KETRA_PLUGIN_DIR) +
                               "/Dorn-Granor.sep")) {
    GTEST_SKIP() << "example or bit crusher plug-in not here";
  }
  engine::PatchOptions options;
  options.pluginFolders = {KETRA_PLUGIN_DIR};
  engine::Patch patch = engine::loadPatch(path, options);
  engine::Engine& engine = *patch.engine;
  const int32_t crusher = engine.findModule("crusher");
  ASSERT_GE(crusher, 0);
  const int32_t downsample =
      engine::findPin(engine.node(crusher), "Downsample");
  ASSERT_GE(downsample, 0);
  float lowest = 1e9f;
  float highest = -1e9f;
  while (engine.samplesRendered() < patch.totalSamples()) {
    engine.renderBlock();
    const float* samples = engine.node(crusher).buffer(downsample);
    const auto [low, high] =
        std::minmax_element(samples, samples + engine.blockSize());
    lowest = std::min(lowest, *low * 10.0f);
    highest = std::max(highest, *high * 10.0f);
  }
  EXPECT_NEAR(lowest, 1.0f, 0.05f);
  EXPECT_NEAR(highest, 15.0f, 0.05f);
}

}  // namespace
}  // namespace engine_test
