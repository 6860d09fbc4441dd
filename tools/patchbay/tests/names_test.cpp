// The names a person knows modules by: a plug-in by its file name, its
// stem or its module's name, in a patch and for info; the built-ins and
// their pins; the listing as JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "run_patchbay.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Kept as a std::string so that `kPlugins + "/name"` builds a path. The info test looks for such a
// path word for word in the output, so the folder must be spelt as patchbay prints it.
const std::string kPlugins = KETRA_PLUGIN_DIR;

// The parameter is the text that goes between the quotes of `plugin = "..."`. It is pasted in
// unescaped, so a name with a quote or a backslash would break the TOML.
class PluginNameTest : public ::testing::TestWithParam<const char*> {};

// Each name finds the biquad's file; the render is the same whatever the
// name.
TEST_P(PluginNameTest, FindsThePluginFile) {
  ScratchFolder scratch;
  // `seconds` has to come before `[modules.f]`: in TOML a key after a table header belongs to that
  // table.
  const std::string patch = scratch.write(
      "p.toml", std::string("seconds = 0.01\n[modules.f]\nplugin = \"") +
                    GetParam() +
                    "\"\nSignal = 3\n[output]\nwav = \"f.Output\"\n");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("o.wav")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("; wrote "));
}

// The file name, its stem and the module's name, in that order. With no name generator, gtest
// numbers the cases, so a failure on the module's name is reported as `/2`.
INSTANTIATE_TEST_SUITE_P(Names, PluginNameTest,
                         ::testing::Values("Ketra Rennet.sem", "Ketra Rennet",
                                           "Ketra Biquad 1"));

TEST(PluginName, AMisspeltNameSuggestsThePluginsByEveryName) {
  ScratchFolder scratch;
  // "Ketra Biquad" is only the start of the module's name "Ketra Biquad 1": a prefix must not
  // count as a match.
  const std::string patch = scratch.write(
      "p.toml",
      "[modules.f]\nplugin = \"Ketra Biquad\"\n[output]\nwav = \"f.Output\"\n");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("o.wav")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(
      run.output,
      HasSubstr(patch + ":2:10: cannot find plug-in file \"Ketra Biquad\" "
                        "(searched: "));
  // The file name is nothing like what was typed, so coming first depends on the module's name in
  // brackets being compared too. The final comma needs at least one more plug-in to follow.
  EXPECT_THAT(run.output, HasSubstr("; the plug-ins, closest first: Ketra "
                                    "Rennet.sem (Ketra Biquad 1), "));
}

TEST(Builtins, ListsEachWithItsSettingsAndPins) {
  const Outcome run = runPatchbay({"builtins"});
  ASSERT_EQ(run.status, 0) << run.output;
  // Matched as one run of lines, so a setting or pin added to adsr, or a change in their order,
  // fails here.
  EXPECT_THAT(run.output,
              HasSubstr("adsr (built-in)\n"
                        "  settings  attack, decay, sustain, release\n"
                        "  inputs    Gate (audio), Retrigger (audio)\n"
                        "  outputs   Output (audio)\n"));
  EXPECT_THAT(run.output,
              HasSubstr("midi-to-pitch (built-in)\n"
                        "  settings  (none)\n"
                        "  inputs    MIDI In (MIDI)\n"
                        "  outputs   Pitch (audio), Gate (audio)\n"));
  // A file player cannot be made without its file: its pins by name.
  EXPECT_THAT(run.output, HasSubstr("wav-file (built-in)\n"
                                    "  settings  file, loop\n"
                                    "  pins      Left, Right\n"));
}

TEST(Builtins, AsJson) {
  const Outcome run = runPatchbay({"builtins", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  // The spaces around the colon are part of the match, so a change in the JSON's layout fails here
  // as well.
  EXPECT_THAT(run.output, HasSubstr("\"builtin\" : \"vca\""));
  EXPECT_THAT(run.output, HasSubstr("\"direction\" : \"input\""));
}

// info takes a built-in's kind, and a plug-in on the search path by its
// module's name or its stem, among files; one it cannot place is an error
// that names the closest.
TEST(InfoName, DescribesBuiltinsAndPluginsByTheirNames) {
  const Outcome run =
      runPatchbay({"info", "noise", "Ketra Biquad 1", "Dorn-Granor"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("noise (built-in)\n  settings  colour, "
                                    "level, seed\n"));
  // Shows that the module's name "Ketra Biquad 1" was traced to its file in the plug-in folder.
  EXPECT_THAT(run.output, HasSubstr(kPlugins + "/Ketra Rennet.sem\n"));
  EXPECT_THAT(run.output, HasSubstr("name           Ketra Biquad 1\n"));
  EXPECT_THAT(run.output, HasSubstr("name           Dorn-Granor\n"));

  const Outcome json = runPatchbay({"info", "--json", "lfo", "Ketra Calder"});
  ASSERT_EQ(json.status, 0) << json.output;
  EXPECT_THAT(json.output, HasSubstr("\"builtin\" : \"lfo\""));
  EXPECT_THAT(json.output, HasSubstr("\"name\" : \"Ketra Calder\""));

  const Outcome unknown = runPatchbay({"info", "nosie"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.output,
              HasSubstr("patchbay: error: no file, plug-in or built-in is "
                        "named \"nosie\"; the closest plug-ins: "));
  // "nosie" is "noise" with two letters swapped, so noise must lead the built-ins.
  EXPECT_THAT(unknown.output, HasSubstr("; built-ins: noise, "));
}

TEST(List, AsJsonNamesEachFileItsEditionAndModuleOrWhyItCannotLoad) {
  ScratchFolder scratch;
  std::filesystem::copy_file(kPlugins + "/Dorn-Granor.sep",
                             scratch.file("Dorn-Granor.sep"));
  // It has a plug-in's extension but no library inside. The listing must report it as an entry of
  // its own and still exit with 0.
  scratch.write("Fake.sem", "not a library");
  const Outcome run = runPatchbay({"list", "--json", scratch.path().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // The three keys must stand on consecutive lines in this order; a key printed between them would
  // break the match.
  EXPECT_THAT(run.output, HasSubstr("\"edition\" : \"event-queue\",\n"
                                    "            \"file\" : \"" +
                                    scratch.file("Dorn-Granor.sep") +
                                    "\",\n            \"name\" : "
                                    "\"Dorn-Granor\""));
  EXPECT_THAT(run.output, HasSubstr("\"error\" : \"cannot load plug-in file"));
  EXPECT_THAT(run.output,
              HasSubstr("\"file\" : \"" + scratch.file("Fake.sem")));
}

// A file that is there but is no plug-in: validate says what is wrong with
// it, in the loader's words, as info does.
TEST(ValidateName, AFileThatIsNoPluginIsToldWhy) {
  ScratchFolder scratch;
  // Long enough to hold a whole ELF header. glibc's loader calls a shorter file too short and
  // never gets as far as "invalid ELF header".
  const std::string text = scratch.write("notes.sem", std::string(4096, 'x'));
  const Outcome validate = runPatchbay({"validate", text});
  EXPECT_EQ(validate.status, 1);
  EXPECT_THAT(validate.output, HasSubstr("invalid ELF header"));
  EXPECT_THAT(validate.output, Not(HasSubstr("No such file")));
  const Outcome info = runPatchbay({"info", text});
  EXPECT_THAT(info.output, HasSubstr("invalid ELF header"));
}

}  // namespace
}  // namespace patchbay_test

namespace patchbay_test {
namespace {

// A patch whose names use what DOT and its records read as syntax.
constexpr const char* kAwkwardNames = R"(
name = "Say \"hi\" \\ there"
[modules."a|b {c} <d>"]
builtin = "lfo"
[modules.osc]
plugin = "Ketra Calder.sem"
[modules.mix]
builtin = "mixer"
[cables]
"a|b {c} <d>.Output" = ["osc.Pitch", "mix.Input 2"]
"osc.Output" = "mix.Input 1"
[output]
wav = ["mix.Output", "osc.Output"]
)";

TEST(Graph, HasEveryModuleEveryCableAndWhereTheOutputsGo) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("p.toml", kAwkwardNames);
  const Outcome run = runPatchbay({"graph", patch});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("digraph \"Say \\\"hi\\\" \\\\ there\" {"));
  // Characters from the name are escaped, while the braces, bars and `<o0>` that shape the record
  // are not. An lfo has no inputs, so its record has no input column.
  EXPECT_THAT(run.output,
              HasSubstr("m0 [label=\"{a\\|b\\ \\{c\\}\\ \\<d\\>\\n(lfo)|{<o0> "
                        "Output}}\"];"));
  EXPECT_THAT(run.output,
              HasSubstr("m1 [label=\"{{<i0> Pitch|<i1> Sync|<i2> Wave|<i3> "
                        "On/Off}|osc\\n(Ketra\\ Calder)|{<o4> Output}}\"];"));
  // Modules are numbered in patch order and pins run on from inputs to outputs: osc has inputs i0
  // to i3, so its output is o4. `"osc.Output" = "mix.Input 1"` therefore becomes `m1:o4:e ->
  // m2:i0:w`.
  for (const char* edge :
       {"m0:o0:e -> m1:i0:w;", "m1:o4:e -> m2:i0:w;", "m0:o0:e -> m2:i1:w;",
        "m2:o4:e -> wav [label=\"left\"];",
        "m1:o4:e -> wav [label=\"right\"];"}) {
    EXPECT_THAT(run.output, HasSubstr(edge));
  }
  // The patch sends nothing to a midi output, so the graph must not show one.
  EXPECT_THAT(run.output, Not(HasSubstr("midi")));
}

TEST(Graph, IsReadByGraphviz) {
  if (std::system("command -v dot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no Graphviz (dot) on this machine";
  }
  ScratchFolder scratch;
  const std::string awkward = scratch.write("p.toml", kAwkwardNames);
  for (const std::string& patch :
       {awkward, std::string(PATCHBAY_EXAMPLES_DIR "/demo.toml")}) {
    // `-Tcanon` parses the graph and prints it back without laying it out. Both of dot's streams
    // go to out.dot, which the check below prints on failure.
    const std::string command = patchbayCommand({"graph", patch}) +
                                " | dot -Tcanon >" +
                                quoted(scratch.file("out.dot")) + " 2>&1";
    // Without pipefail the status would be dot's alone and a failing patchbay could go unnoticed.
    // std::system runs sh, which may lack that option, so bash is called and the command quoted
    // once more for it.
    const int status =
        std::system(("bash -o pipefail -c " + quoted(command)).c_str());
    EXPECT_EQ(status, 0) << patch << ": " << bytesOf(scratch.file("out.dot"));
  }
}

TEST(Graph, APatchThatCannotLoadIsAnError) {
  ScratchFolder scratch;
  const std::string patch =
      scratch.write("p.toml", "[modules.x]\nbuiltin = \"lfoo\"\n");
  const Outcome run = runPatchbay({"graph", patch});
  EXPECT_EQ(run.status, 1);
  // Column 11 is the opening quote of "lfoo", after the ten characters of `builtin = `.
  EXPECT_THAT(run.output, HasSubstr("patchbay: error: " + patch +
                                    ":2:11: unknown built-in module \"lfoo\""));
}

}  // namespace
}  // namespace patchbay_test
