// Patch files: note names, the nearest-name suggestions, and what a patch of
// built-in modules turns into. Bad patches are tested end to end through
// patchbay.
#include "engine/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "patch_text.h"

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

// Text the TOML parser cannot be handed: it recurses once for every part of
// a dotted key and every table, and trusts its input to be UTF-8.
std::string dottedKey(int parts) {
  std::string key = "x";
  for (int i = 1; i < parts; ++i) key += ".x";
  return key;
}

std::string nestedInlineTables(int levels, int partsEach) {
  std::string text = "a = ";
  for (int i = 0; i < levels; ++i) text += "{" + dottedKey(partsEach) + " = ";
  return text + "1" + std::string(static_cast<size_t>(levels), '}') + "\n";
}

struct HostileText {
  const char* name;
  std::string text;
  int line;
  int column;
  const char* message;  // part of it
};

class HostileTextTest : public ::testing::TestWithParam<HostileText> {};

TEST_P(HostileTextTest, IsRefusedAtItsPlaceBeforeTheParserSeesIt) {
  try {
    engine::loadPatchText(GetParam().text, "hostile.toml");
    FAIL() << "accepted";
  } catch (const engine::PatchError& error) {
    EXPECT_EQ(error.place().line, GetParam().line) << error.what();
    EXPECT_EQ(error.place().column, GetParam().column) << error.what();
    EXPECT_THAT(error.message(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileTextTest,
    ::testing::Values(
        // The stack overflowed at 20,000 parts in the sanitizer build.
        HostileText{"DottedKeyOf200000Parts", dottedKey(200000) + " = 1\n", 1,
                    1, "a dotted key of more than 32 parts"},
        HostileText{"HeaderOf20000Parts",
                    "name = \"x\"\n[" + dottedKey(20000) + "]\n", 2, 2,
                    "a dotted key of more than 32 parts"},
        HostileText{"QuotedPartsInAnInlineTable",
                    "a = { b = 1, \"q\"." + dottedKey(40) + " = 2 }\n", 1, 14,
                    "a dotted key of more than 32 parts"},
        HostileText{"KeyOf2000Bytes",
                    "[modules]\n" + std::string(2000, 'k') + " = 1\n", 2, 1,
                    "a key longer than 1024 bytes"},
        HostileText{"InlineTablesOf32PartKeys250Deep",
                    nestedInlineTables(250, 32), 1, 73,
                    "tables nested more than 64 deep"},
        HostileText{"KeyBelowADeepHeader",
                    "[[" + dottedKey(32) + "]]\n" + dottedKey(32) + " = 1\n", 2,
                    1, "tables nested more than 64 deep"},
        HostileText{"Arrays40Deep",
                    "a = " + std::string(40, '[') + std::string(40, ']') + "\n",
                    1, 37, "arrays and inline tables nested more than 32"},
        // [modules.café] written in Latin-1.
        HostileText{"Latin1ModuleName",
                    "[modules.caf\xe9]\nbuiltin = \"lfo\"\n", 1, 13,
                    "not UTF-8 text: byte 0xE9"},
        // The same in UTF-8, which TOML allows only in quotes: the parser
        // reached a point it marks as unreachable.
        HostileText{"Utf8ModuleNameOutsideQuotes",
                    "[modules.caf\xc3\xa9]\nbuiltin = \"lfo\"\n", 1, 13,
                    "\"\xc3\xa9\" (U+00E9) outside quotes"},
        HostileText{"CyrillicSignAfterAValue", "seconds = 1 \xd2\x87\n", 1, 13,
                    "(U+0487) outside quotes"},
        // Found by the fuzzer: the parser asks whether the first character
        // after a line-ending backslash is a blank.
        HostileText{"NonAsciiAfterALineEndingBackslash",
                    "name = \"\"\"a \\\n \xc3\x97 b\"\"\"\n", 2, 2,
                    "\"\xc3\x97\" (U+00D7) after a backslash in a multi-line "
                    "string; write it as \\u00D7"},
        HostileText{"NonAsciiEscaped",
                    "name = \"\"\"\\\xf0\x9f\x8e\xb9\"\"\"\n", 1, 12,
                    "write it as \\U0001F3B9"},
        // Found by the fuzzer: the parser reads a number up to a blank or a
        // bracket, across quotes and dots.
        HostileText{"NumberRunningIntoAQuote", "name = 2\"KKK\xd1\xbd\"\n", 1,
                    13, "(U+047D) outside quotes"},
        HostileText{"NumberRunningIntoADottedString",
                    "seconds = [1.\"\xc3\xa9\"]\n", 1, 15,
                    "(U+00E9) outside quotes"},
        HostileText{"Latin1InAString", "name = \"\xc3\xa9t\xe9\"\n", 1, 11,
                    "byte 0xE9"},
        HostileText{"TruncatedCharacterAtTheEnd", "name = 1 # \xe2\x82", 1, 12,
                    "byte 0xE2"},
        HostileText{"OverlongSlash", "name = \"\xc0\xaf\"\n", 1, 9,
                    "byte 0xC0"},
        HostileText{"Surrogate", "# \xed\xa0\x80\n", 1, 3, "byte 0xED"},
        HostileText{"BeyondU10FFFF", "\n\n# \xf4\x90\x80\x80\n", 3, 3,
                    "byte 0xF4"},
        HostileText{"StrayContinuationByte", "[modules.a]\n\x80", 2, 1,
                    "byte 0x80"},
        // Found by the fuzzer of live "set" lines: the parser takes a '}'
        // where a list's element belongs for a value it never meets.
        HostileText{"BraceForAListElement", "seconds = [1, }\n", 1, 15,
                    "'}' where the list needs a value or its closing ']'"},
        HostileText{"BraceOpeningAList", "a = {b = [\n}]}\n", 2, 1,
                    "'}' where the list needs a value"},
        // Found by the patch loader's fuzzer: a header's first name is read
        // as if it were there.
        HostileText{"HeaderOfNoName", "name = \"x\"\n[ !]\n", 2, 3,
                    "a table header names its table after the '['"},
        HostileText{"ArrayHeaderOfAControlCharacter", "[[\x0b]]\n", 1, 3,
                    "a table header names its table"},
        HostileText{"HeaderCutByTheLine", "[\nx = 1\n", 1, 2,
                    "a table header names its table"}),
    [](const auto& info) { return info.param.name; });

// What the scanner must not take for a long key, deep nesting or a stray
// character: dots, brackets and any character in strings and comments,
// numbers and times; and the examples.
TEST(PatchTextGuard, PassesWhatLooksDeepOnlyInsideStringsCommentsAndValues) {
  const std::string deep = dottedKey(100);
  const std::string brackets = std::string(100, '[') + std::string(100, '{');
  const std::vector<std::string> texts = {
      "\xef\xbb\xbf[" + dottedKey(32) + "]\nkey = 1\n",
      "name = \"" + deep + "\"\n",
      "name = '" + deep + "'\n",
      "name = \"\"\"\n" + deep + "\n\\\"\"\" [[[ " + deep + " \"\"\"\"\n",
      "name = '''" + deep + "\n" + brackets + "''''' # " + deep + "\n",
      "name = \"a\\\"" + deep + "\"\n",
      "# " + deep + " = " + brackets + "\n",
      "numbers = [1.5, 2.5e3, 07:32:00.25, 1979-05-27T07:32:00.999-07:00]\n",
      "\"" + std::string(1000, 'q') + "\" = \"" + std::string(5000, 'v') +
          "\"\n",
      "[a]\nb = [\n  [1, 2], # [[[[\n  [3, {c.d = 4}],\n]\n[[e.f]]\ng = 1\n",
      "name = \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9\"\n",
      "name = \"\"\"caf\xc3\xa9 \\\n  \\t\xc3\xa9 \\\\\xc3\xa9\"\"\" # "
      "\xc3\xa9\n",
      "name = '''\\\xc3\xa9'''\n",
      nestedInlineTables(2, 31),
      "a = " + std::string(32, '[') + std::string(32, ']') + "\n",
  };
  for (const std::string& text : texts) {
    EXPECT_NO_THROW(engine::checkPatchText(text, "p.toml"))
        << text.substr(0, 200);
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(KETRA_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NO_THROW(engine::checkPatchText(text, entry.path().string()));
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
