// The patch file's side of live playing: "set MODULE.PIN VALUE" lines read
// with the patch's own rules, the [midi_map] table, and the files an
// offline render plays into midi-in and audio-in modules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/builtins.h"
#include "engine/live_inputs.h"
#include "engine/patch.h"

#ifdef ENGINE_TESTS_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// Both plug-ins are needed because livePatch names both; tests that use it skip themselves when
// either is absent.
bool pluginsBuilt() {
  return fs::exists(std::string(KETRA_PLUGIN_DIR) + "/Ketra Calder.sem") &&
         fs::exists(std::string(KETRA_PLUGIN_DIR) + "/Dorn-Granor.sep");
}

engine::PatchOptions withPlugins() {
  // The patches name plug-ins by bare file name, so loading them needs this folder to search.
  engine::PatchOptions options;
  options.pluginFolders = {KETRA_PLUGIN_DIR};
  return options;
}

// An oscillator whose Pitch is free, a crusher whose Signal is wired, and
// `extra` lines in the oscillator's table.
std::string livePatch(const std::string& extra = "",
                      const std::string& tables = "") {
  return "seconds = 1\n"
         "[modules.keys]\n"
         "builtin = \"midi-in\"\n"
         "[modules.osc]\n"
         "plugin = \"Ketra Calder.sem\"\n" +
         extra +
         "\n"
         "[modules.crush]\n"
         "plugin = \"Dorn-Granor.sep\"\n"
         "[cables]\n"
         "\"osc.Output\" = \"crush.Signal\"\n"
         "[output]\n"
         "wav = \"crush.Output\"\n" +
         tables;
}

std::string patchMessage(const std::string& text) {
  // Gives the error's text without its place, so that it can be compared with an error raised
  // elsewhere.
  try {
    engine::loadPatchText(text, "live.toml", withPlugins());
  } catch (const engine::PatchError& error) {
    return error.message();
  }
  // Stands for success; callers check against it so that a patch which loads is not taken for a
  // fault.
  return "(loaded)";
}

TEST(SetLine, ReadsAChangeAsThePatchFileReadsTheSetting) {
  if (!pluginsBuilt()) GTEST_SKIP() << "plug-ins not built";
  const engine::Patch patch =
      engine::loadPatchText(livePatch(), "live.toml", withPlugins());
  const engine::Engine& engine = *patch.engine;
  // Modules are looked up by name, so the cases do not depend on the order in which the patch's
  // modules are numbered.
  const int32_t osc = engine.findModule("osc");
  const int32_t crush = engine.findModule("crush");
  struct Case {
    const char* line;
    engine::SettingChange expected;
  };
  // Audio settings are stored as a tenth of the number written: 6 becomes 0.6 and 2.5 becomes
  // 0.25. A list takes a choice's name or its number, so Saw gives 2 and 5 stays 5. Names with a
  // space need quotes, and spaces around the parts do not matter.
  const std::vector<Case> cases = {
      {"set osc.Wave Saw", {{osc, 2}, PIN_ENUM, 0.0f, 2}},
      {"set osc.Wave \"Pulse 1\"", {{osc, 2}, PIN_ENUM, 0.0f, 6}},
      {"set osc.Wave 5", {{osc, 2}, PIN_ENUM, 0.0f, 5}},
      {"  set   osc.Pitch   6  ", {{osc, 0}, PIN_AUDIO, 0.6f, 0}},
      {"set osc.Pitch 2.5", {{osc, 0}, PIN_AUDIO, 0.25f, 0}},
      {"set \"osc.On/Off\" Off", {{osc, 3}, PIN_ENUM, 0.0f, 0}},
      {"set crush.Bits 8", {{crush, 1}, PIN_AUDIO, 0.8f, 0}},
  };
  for (const Case& c : cases) {
    // The line is only read here, never applied, so one engine serves all the cases.
    const engine::SettingChange change = engine::parseSetLine(engine, c.line);
    EXPECT_EQ(change.input, c.expected.input) << c.line;
    EXPECT_EQ(change.datatype, c.expected.datatype) << c.line;
    EXPECT_EQ(change.sample, c.expected.sample) << c.line;
    EXPECT_EQ(change.value, c.expected.value) << c.line;
  }
}

// Every fault a setting can have reads the same whether it was written in
// the patch or typed live.
TEST(SetLine, FaultsReadAsTheyDoInThePatchFile) {
  if (!pluginsBuilt()) GTEST_SKIP() << "plug-ins not built";
  const engine::Patch patch =
      engine::loadPatchText(livePatch(), "live.toml", withPlugins());
  struct Case {
    const char* inPatch;  // a line of the oscillator's table
    const char* typed;
  };
  // Each pair makes the same mistake twice, once as a line of TOML and once typed. A typed word
  // needs no quotes where the patch must have them.
  const std::vector<Case> cases = {
      {"Wave = \"Saww\"", "set osc.Wave Saww"},
      {"Wave = 70000", "set osc.Wave 70000"},
      {"Wave = 1.5", "set osc.Wave 1.5"},
      {"Pitch = \"high\"", "set osc.Pitch high"},
      {"Pitch = inf", "set osc.Pitch inf"},
      {"Pitch = [1, 2]", "set osc.Pitch [1, 2]"},
      {"Output = 1", "set osc.Output 1"},
  };
  for (const Case& c : cases) {
    const std::string expected = patchMessage(livePatch(c.inPatch));
    // Guards the comparison: if the patch line were accepted, there would be no message for the
    // typed line to match.
    ASSERT_NE(expected, "(loaded)") << c.inPatch;
    try {
      // The name and line number passed in must come back as the error's place, so a fault typed
      // live points to the input it came from.
      engine::parseSetLine(*patch.engine, c.typed, "<stdin>", 3);
      ADD_FAILURE() << c.typed << " was taken";
    } catch (const engine::PatchError& error) {
      EXPECT_EQ(error.message(), expected) << c.typed;
      EXPECT_EQ(error.place().file, "<stdin>");
      EXPECT_EQ(error.place().line, 3);
    }
  }
}

TEST(SetLine, FaultsOfTheLineItselfNameTheirPlace) {
  if (!pluginsBuilt()) GTEST_SKIP() << "plug-ins not built";
  const engine::Patch patch =
      engine::loadPatchText(livePatch(), "live.toml", withPlugins());
  struct Case {
    const char* line;
    int column;
    const char* says;
  };
  // Columns count from 1. In "set osc.Wave Saww" the pin starts at 5 and the value at 14; for a
  // bare "set" the column is 4, just past the end. A missing closing quote is reported where the
  // quote opens, and the crusher's Signal is refused because livePatch wires it.
  const std::vector<Case> cases = {
      {"play osc.Wave 1", 1, "unknown command \"play\""},
      {"set osc.Wave", 5, "a setting is written set MODULE.PIN VALUE"},
      {"set", 4, "a setting is written set MODULE.PIN VALUE"},
      {"set Wave 1", 5, "must name a pin as module.Pin Name"},
      {"set oss.Wave 1", 5, "unknown module \"oss\""},
      {"set osc.Wav 1", 5, "has no pin \"Wav\"; its pins, closest first: Wave"},
      {"set osc.Wave Saww", 14, "has no choice \"Saww\""},
      {"set crush.Signal 5", 5, "has two sources: a cable and a setting"},
      {"set osc.Wave \"Saw", 14, ""},  // the TOML reader's own words
      {"set \"osc.Wave 1", 5, "no closing quote"},
      {"set osc.Wave S\xe4w", 14, "UTF-8"},
      {"set osc.Pitch "
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]"
       "]]]]]]]]]]]]]]]]]]]]",
       15, "nest"},
  };
  for (const Case& c : cases) {
    try {
      engine::parseSetLine(*patch.engine, c.line);
      ADD_FAILURE() << c.line << " was taken";
    } catch (const engine::PatchError& error) {
      EXPECT_EQ(error.place().column, c.column) << c.line;
      // Searching for an empty text succeeds in any message, so the case with no words of its own
      // checks the column alone.
      EXPECT_NE(error.message().find(c.says), std::string::npos)
          << c.line << ": " << error.message();
    }
  }
}

TEST(MidiMap, MapsControllersOverEachInputsRange) {
  if (!pluginsBuilt()) GTEST_SKIP() << "plug-ins not built";
  const engine::Patch patch = engine::loadPatchText(
      livePatch("",
                "[midi_map]\n"
                "\"cc 74\" = \"osc.Pitch\"\n"
                "\"cc 20\" = [\"osc.Wave\", \"crush.Bits\"]\n"),
      "live.toml", withPlugins());
  // A reference into the engine that the patch holds, so the patch has to outlive it.
  const auto& mappings = patch.engine->controllerMappings();
  // Two lines give three mappings, since a controller with a list of pins gets one for each. They
  // keep the file's order: 74 comes before 20.
  ASSERT_EQ(mappings.size(), 3u);
  EXPECT_EQ(mappings[0].controller, 74);
  EXPECT_EQ(mappings[0].datatype, PIN_AUDIO);
  EXPECT_DOUBLE_EQ(mappings[0].low, 0.0);  // no range of its own: 0 to 10
  // 10 as a setting is 1.0 as a sample, the same tenth that a typed value goes through. Compared
  // as a float, since a bound may carry only that much precision.
  EXPECT_FLOAT_EQ(static_cast<float>(mappings[0].high), 1.0f);
  EXPECT_EQ(mappings[1].controller, 20);
  // For a list input the mapping carries the values of the choices themselves, which start at 1
  // here, not positions counted from 0.
  EXPECT_EQ(mappings[1].choices, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  // "16,1,16,1": from 1 to 16 tenths.
  EXPECT_FLOAT_EQ(static_cast<float>(mappings[2].low), 0.1f);
  EXPECT_FLOAT_EQ(static_cast<float>(mappings[2].high), 1.6f);
}

TEST(MidiMap, BadEntriesAreRefusedAtTheirPlace) {
  if (!pluginsBuilt()) GTEST_SKIP() << "plug-ins not built";
  struct Case {
    const char* entry;  // the line after [midi_map], line 14
    int column;
    const char* says;
  };
  // A bad key is reported at column 1 and a bad target at column 10, where the value begins after
  // the nine characters of "cc 1" with its quotes, the equals sign and the spaces. The crusher's
  // Signal already has a cable, so a controller would be its second source.
  const std::vector<Case> cases = {
      {"\"cc 128\" = \"osc.Pitch\"", 1, "controller number from 0 to 127"},
      {"\"cc x\" = \"osc.Pitch\"", 1, "not \"cc x\""},
      {"\"note 60\" = \"osc.Pitch\"", 1, "takes \"cc NUMBER\""},
      {"\"cc 1\" = 5", 10, "must go to \"module.Pin\""},
      {"\"cc 1\" = \"oss.Pitch\"", 10, "unknown module \"oss\""},
      {"\"cc 1\" = \"osc.Pich\"", 10, "closest first: Pitch"},
      {"\"cc 1\" = \"osc.Output\"", 10, "osc.Output is an output"},
      {"\"cc 1\" = \"crush.Signal\"", 10, "has two sources"},
  };
  for (const Case& c : cases) {
    try {
      engine::loadPatchText(
          livePatch("", std::string("[midi_map]\n") + c.entry + "\n"),
          "live.toml", withPlugins());
      ADD_FAILURE() << c.entry << " was taken";
    } catch (const engine::PatchError& error) {
      EXPECT_EQ(error.place().line, 14) << c.entry;
      EXPECT_EQ(error.place().column, c.column) << c.entry;
      EXPECT_NE(error.message().find(c.says), std::string::npos)
          << c.entry << ": " << error.message();
    }
  }
}

// ---- input files ---------------------------------------------------------

// Notes into midi-to-pitch, whose Pitch and Gate show when each arrived.
std::string pitchPatch(const char* source) {
  // `source` fills the keys table, so the same patch can be fed by either kind of module and
  // everything after it stays equal. One second at 48000 in blocks of 100 makes 480 blocks.
  return std::string(
             "sample_rate = 48000\nblock_size = 100\nseconds = 1\n"
             "[modules.keys]\n") +
         source +
         "\n[modules.pitch]\nbuiltin = \"midi-to-pitch\"\n"
         "[cables]\n\"keys.MIDI Out\" = \"pitch.MIDI In\"\n"
         "[output]\nwav = [\"pitch.Pitch\", \"pitch.Gate\"]\n";
}

std::vector<float> renderPitch(
    engine::Patch& patch, engine::MidiInNode* live = nullptr,
    const std::vector<engine::ScheduledMidi>& played = {}) {
  // Holds each block's outputs one after another, Pitch then Gate, not interleaved. That is enough
  // to compare renders with the same block size.
  std::vector<float> samples;
  // Kept across blocks so that each message is pushed once. This needs `played` to be in order of
  // position, as the inner loop stops at the first one beyond the block.
  size_t next = 0;
  engine::Engine& engine = *patch.engine;
  while (engine.samplesRendered() < patch.totalSamples()) {
    const uint64_t start = engine.samplesRendered();
    // One past the block's last sample; a message exactly there belongs to the next block.
    const uint64_t end = start + static_cast<uint64_t>(engine.blockSize());
    // A live client hands over each block's messages at their frame.
    for (; live && next < played.size() && played[next].position < end;
         ++next) {
      // Turns an absolute position into a frame: 250 in the block from 200 to 300 becomes 50. It
      // has to happen before renderBlock, which sends what is waiting.
      live->push(static_cast<int32_t>(played[next].position - start),
                 played[next].message);
    }
    engine.renderBlock();
    for (const engine::PinRef& output : patch.audioOutputs) {
      const float* buffer = engine.outputBuffer(output);
      samples.insert(samples.end(), buffer, buffer + engine.blockSize());
    }
  }
  return samples;
}

TEST(InputFiles, AMidiFileIntoMidiInPlaysAsTheMidiFileModuleAndAsPlayedLive) {
  const std::string file =
      std::string(MIDIFILE_FIXTURES_DIR) + "/format-1-tempo-change.mid";
  const std::string folder = fs::path(file).parent_path().string();
  const std::string patchPath = folder + "/in.toml";  // never written
  // The file is given by name alone, to be found beside the patch; patchPath supplies that folder.
  // The other two patches take the full path.
  engine::Patch byFile = engine::loadPatchText(
      pitchPatch(
          "builtin = \"midi-file\"\nfile = \"format-1-tempo-change.mid\""),
      patchPath);
  engine::PatchOptions options;
  options.midiInFiles = {{"keys", file}};
  engine::Patch fed = engine::loadPatchText(pitchPatch("builtin = \"midi-in\""),
                                            patchPath, options);
  ASSERT_EQ(fed.inputs.size(), 1u);
  EXPECT_EQ(fed.inputs[0].path, file);
  engine::Patch live =
      engine::loadPatchText(pitchPatch("builtin = \"midi-in\""), patchPath);

  const std::vector<float> expected = renderPitch(byFile);
  // Exact equality, not nearness: a note one sample early or late in any of the three ways would
  // change the Pitch or Gate samples.
  EXPECT_EQ(renderPitch(fed), expected);
  EXPECT_EQ(renderPitch(live, engine::findMidiIn(*live.engine, "keys"),
                        engine::readMidiFileMessages(file, 48000.0, 48000)),
            expected);
  // Three silent renders would also be equal, so this makes sure that something was played.
  float highest = 0.0f;
  for (float sample : expected) highest = std::max(highest, sample);
  EXPECT_GT(highest, 0.5f) << "the file's notes were heard";
}

TEST(InputFiles, AreRefusedForAModuleOfAnotherKindOrAFileAmiss) {
  const std::string midi =
      std::string(MIDIFILE_FIXTURES_DIR) + "/format-1-tempo-change.mid";
  const std::string damaged =
      std::string(MIDIFILE_FIXTURES_DIR) + "/not-a-midi-file.mid";
  struct Case {
    std::vector<engine::PatchOptions::InputFile> midi;
    std::vector<engine::PatchOptions::InputFile> audio;
    const char* says;
  };
  // In turn: a module of another kind, a misspelt name, audio for a patch without an audio-in, a
  // file that cannot be read as MIDI and two files for one module. The fourth must name the option
  // the file came from.
  const std::vector<Case> cases = {
      {{{"pitch", midi}}, {}, "\"pitch\" is no midi-in module"},
      {{{"key", midi}}, {}, "closest first: keys"},
      {{}, {{"keys", midi}}, "is no audio-in module; the patch has none"},
      {{{"keys", damaged}}, {}, "--midi-in: "},
      {{{"keys", midi}, {"keys", midi}}, {}, "a second file"},
  };
  for (const Case& c : cases) {
    engine::PatchOptions options;
    options.midiInFiles = c.midi;
    options.audioInFiles = c.audio;
    try {
      // The patch text itself is sound, so an error can come only from the files in the options.
      engine::loadPatchText(pitchPatch("builtin = \"midi-in\""), "in.toml",
                            options);
      ADD_FAILURE() << c.says << ": loaded";
    } catch (const engine::PatchError& error) {
      EXPECT_NE(error.message().find(c.says), std::string::npos)
          << error.message();
    }
  }
}

#ifdef ENGINE_TESTS_WITH_SNDFILE

// A stereo file fed to an audio-in plays as the mean of its channels, then
// silence.
TEST(InputFiles, ASoundFileIntoAudioInIsMixedDownAndEndsInSilence) {
  // The process id keeps test runs going on at the same time from writing to each other's file.
  const std::string path =
      ::testing::TempDir() + "audio-in-" + std::to_string(::getpid()) + ".wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  for (int i = 0; i < 150; ++i) {
    // The mean of 0.5 and -0.25 is 0.125, and from frame 100 on that of 0.5 and 0.25 is 0.375.
    // These are exact in binary, so the result can be compared without a tolerance.
    const float frame[2] = {0.5f, i < 100 ? -0.25f : 0.25f};
    sf_writef_float(file, frame, 1);
  }
  // Closing completes the file, so it must come before the patch that reads it is loaded.
  ASSERT_EQ(sf_close(file), 0);

  const std::string text =
      "sample_rate = 48000\nblock_size = 64\nseconds = 0.01\n"
      "[modules.mic]\nbuiltin = \"audio-in\"\n"
      "[output]\nwav = \"mic.Output\"\n";
  engine::PatchOptions options;
  options.audioInFiles = {{"mic", path}};
  engine::Patch patch = engine::loadPatchText(text, "mic.toml", options);
  std::vector<float> heard;
  // Four blocks of 64 give 256 samples, past the file's 150, so its end falls inside the third
  // block and the fourth is all silence.
  for (int block = 0; block < 4; ++block) {
    patch.engine->renderBlock();
    const float* out = patch.engine->outputBuffer(patch.audioOutputs[0]);
    heard.insert(heard.end(), out, out + 64);
  }
  // Each resize keeps what is there and fills only the new places: 100 samples of 0.125, 50 of
  // 0.375, then 106 zeros.
  std::vector<float> expected(100, 0.125f);
  expected.resize(150, 0.375f);
  expected.resize(256, 0.0f);
  EXPECT_EQ(heard, expected);

  std::remove(path.c_str());
}

#endif

}  // namespace
}  // namespace engine_test
