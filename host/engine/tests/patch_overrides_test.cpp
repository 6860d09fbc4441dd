// What patchbay's command line lays over a patch (settings, a seed), and
// the warnings of settings a module takes without documenting them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/patch.h"
#include "host_testing/plugin_paths.h"

namespace engine_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPlugins = R"(
sample_rate = 1000
block_size = 10
seconds = 0.1
[modules.osc]
plugin = "Ketra Calder.sem"
[modules.crush]
plugin = "Dorn-Granor.sep"
[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
[modules.level]
builtin = "constant"
value = 2
[cables]
"level.Output" = "crush.Signal"
)";

engine::PatchOptions withPlugins() {
  engine::PatchOptions options;
  options.pluginFolders = {host_testing::pluginDir()};
  return options;
}

engine::Patch loadWith(const std::string& text,
                       const engine::PatchOptions& options = withPlugins()) {
  return engine::loadPatchText(text, "p.toml", options);
}

// The warnings of a patch name the place of the value, for list values no
// choice has and numbers past a pin's range alike; values within both are
// not warned of.
TEST(PatchWarnings, NameThePlaceThePinTheValueAndWhatItDocuments) {
  const std::string text = std::string(kPlugins) +
                           "[modules.osc2]\nplugin = \"Ketra Calder.sem\"\n"
                           "Wave = 9\nPitch = 4\n"
                           "[modules.crush2]\nplugin = \"Dorn-Granor.sep\"\n"
                           "Downsample = 50\nBits = 8\n";
  const engine::Patch patch = loadWith(text);
  ASSERT_EQ(patch.warnings.size(), 2u);
  EXPECT_THAT(patch.warnings[0],
              HasSubstr("p.toml:18:8: osc2.Wave = 9 is none of its choices: "
                        "Sine=1, "));
  EXPECT_THAT(patch.warnings[1],
              HasSubstr("p.toml:22:14: crush2.Downsample = 50 lies outside "
                        "its range, 1 to 40"));
}

struct OverrideCase {
  const char* name;
  std::vector<std::string> settings;
  const char* fault;  // the error's whole text begins so; empty: none
};

class PatchOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(PatchOverrideTest, ErrorsNameTheSettingGiven) {
  engine::PatchOptions options = withPlugins();
  options.settings = GetParam().settings;
  try {
    loadWith(kPlugins, options);
    FAIL() << "accepted " << GetParam().settings.front();
  } catch (const engine::PatchError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith(GetParam().fault));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PatchOverrideTest,
    ::testing::Values(
        OverrideCase{"UnknownChoice",
                     {"osc.Wave=Sawx"},
                     "--set osc.Wave=Sawx: osc.Wave has no choice \"Sawx\"; "
                     "the choices are: Saw, "},
        OverrideCase{"UnknownModule",
                     {"osc.Wave=Saw", "crash.Bits=4"},
                     "--set crash.Bits=4: unknown module \"crash\"; the "
                     "modules are, closest first: crush, "},
        OverrideCase{"UnknownPin",
                     {"osc.Pich=4"},
                     "--set osc.Pich=4: module \"osc\" (Ketra Calder) has no "
                     "pin \"Pich\""},
        OverrideCase{"BuiltinSettingOfTheWrongType",
                     {"level.value=high"},
                     "--set level.value=high: value must be a number"},
        OverrideCase{"UnknownBuiltinSetting",
                     {"level.valeu=1"},
                     "--set level.valeu=1: unknown setting \"valeu\" for the "
                     "constant module \"level\"; expected one of: value"},
        OverrideCase{"TheModulesKind",
                     {"osc.plugin=Dorn-Granor.sep"},
                     "--set osc.plugin=Dorn-Granor.sep: --set changes "
                     "settings"},
        OverrideCase{"NoValue",
                     {"osc.Wave"},
                     "--set osc.Wave: a setting must be written module.Pin "
                     "Name=value"}),
    [](const auto& info) { return info.param.name; });

// An override wins over the patch's setting, for a plug-in's pin and for a
// built-in's setting alike, and warns as the patch would.
TEST(PatchOverride, ReplacesThePatchsSettingAndWarnsAsThePatchWould) {
  engine::PatchOptions options = withPlugins();
  options.settings = {"level.value=3", "osc.Wave=Saw", "osc.Wave=9",
                      "arp.Mode=Random2"};
  const std::string text =
      std::string(kPlugins) + "[output]\nwav = \"level.Output\"\n";
  engine::Patch patch = loadWith(text, options);
  patch.engine->renderBlock();
  EXPECT_EQ(patch.engine->outputBuffer(patch.audioOutputs[0])[0], 0.3f);
  ASSERT_EQ(patch.warnings.size(), 1u);
  EXPECT_EQ(patch.warnings[0],
            "--set osc.Wave=9: osc.Wave = 9 is none of its choices: Sine=1, "
            "Saw=2, Ramp=3, Triangle=4, Square=5, Pulse 1=6, Pulse 2=7");
}

// The seed is given to the C library's generator before the modules are
// made: what it draws next is what that seed draws first (none of these
// modules draws while it opens).
TEST(PatchSeed, SeedsTheCLibrarysGeneratorTheCommandLineOverTheFile) {
  auto firstDraw = [](unsigned seed) {
    std::srand(seed);
    return std::rand();
  };
  const int firstOfSeven = firstDraw(7);
  const int firstOfNinetyNine = firstDraw(99);
  const char* text = "seed = 7\n[modules.level]\nbuiltin = \"constant\"\n";
  std::srand(1);
  EXPECT_EQ(engine::loadPatchText(text, "p.toml").seed, 7u);
  EXPECT_EQ(std::rand(), firstOfSeven);

  engine::PatchOptions options;
  options.seed = 99;
  std::srand(1);
  EXPECT_EQ(engine::loadPatchText(text, "p.toml", options).seed, 99u);
  EXPECT_EQ(std::rand(), firstOfNinetyNine);
}

// The seed reaches the plug-ins, which draw from the same C library's
// generator: the oscillator's noise table, drawn when it opens, follows it.
TEST(PatchSeed, ReachesThePluginsGenerator) {
  auto noise = [](const std::string& seed) {
    const std::string text = seed + R"(
sample_rate = 8000
block_size = 256
seconds = 0.032
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = 8
[output]
wav = "osc.Output"
)";
    engine::Patch patch = loadWith(text);
    patch.engine->renderBlock();
    const float* block = patch.engine->outputBuffer(patch.audioOutputs[0]);
    return std::vector<float>(block, block + 256);
  };
  const std::vector<float> five = noise("seed = 5");
  EXPECT_EQ(noise("seed = 5"), five);
  EXPECT_NE(noise("seed = 6"), five);
  // Unseeded, the generator runs on from where it is; seed 1 is where a
  // program that never seeds it starts.
  std::srand(1);
  const std::vector<float> unseeded = noise("");
  EXPECT_EQ(unseeded, noise("seed = 1"));
}

TEST(PatchSeed, IsAWholeNumberAnUnsignedIntHolds) {
  for (const char* seed : {"-1", "4294967296", "1.5", "\"7\""}) {
    const std::string text = std::string("seed = ") + seed +
                             "\n[modules.level]\nbuiltin = \"constant\"\n";
    try {
      engine::loadPatchText(text, "p.toml");
      FAIL() << "accepted seed = " << seed;
    } catch (const engine::PatchError& error) {
      EXPECT_THAT(error.what(),
                  HasSubstr("p.toml:1:8: seed must be a whole number from 0 "
                            "to 4294967295"));
    }
  }
}

}  // namespace
}  // namespace engine_test
