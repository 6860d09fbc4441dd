// What the README tells musicians about the plug-ins, rendered as they
// would render it: the filter's level at its cutoff and the high-pass
// corner at half the sample rate less the cutoff, and the arpeggiator's two
// random orders playing the same notes with different pulses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "midifile/midi_file.h"
#include "run_patchbay.h"
#include "sound_files.h"

namespace patchbay_test {
namespace {

// The channels of a sound file, one vector each.
std::vector<std::vector<float>> readChannels(const std::string& path) {
  const Sound sound = readSound(path);
  const auto channels = static_cast<size_t>(sound.info.channels);
  std::vector<std::vector<float>> split(channels);
  for (size_t i = 0; i < sound.samples.size(); ++i) {
    split[i % channels].push_back(sound.samples[i]);
  }
  return split;
}

struct FilterCase {
  const char* name;
  int sampleRate;
  const char* type;
  const char* pitch;
  const char* resonance;
  double hertz;  // of the sine filtered
  double db;     // its level after the filter
};

class FilterLevelTest : public ::testing::TestWithParam<FilterCase> {};

// A sine of level 1 (0.1) through the filter, measured once the filter has
// settled.
TEST_P(FilterLevelTest, IsTheDocumentedLevel) {
  const FilterCase& c = GetParam();
  ScratchFolder scratch;
  const std::string patch =
      "sample_rate = " + std::to_string(c.sampleRate) +
      "\nseconds = 0.3\n[modules.tone]\nbuiltin = \"lfo\"\nrate = " +
      std::to_string(c.hertz) +
      "\nlevel = 1\n[modules.filter]\nplugin = \"Ketra Rennet.sem\"\n" +
      "Type = \"" + c.type + "\"\nPitch = " + c.pitch +
      "\nResonance = " + c.resonance +
      "\n[cables]\n\"tone.Output\" = \"filter.Signal\"\n"
      "[output]\nwav = \"filter.Output\"\n";
  const Outcome run = runPatchbay(
      {"render", scratch.write("f.toml", patch), "-o", scratch.file("f.wav")});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::vector<float>> sound =
      readChannels(scratch.file("f.wav"));
  ASSERT_EQ(sound.size(), 1u);
  double power = 0.0;
  const size_t from = sound[0].size() / 3;
  for (size_t i = from; i < sound[0].size(); ++i) {
    power += static_cast<double>(sound[0][i]) * sound[0][i];
  }
  power /= static_cast<double>(sound[0].size() - from);
  const double db = 10.0 * std::log10(power / (0.1 * 0.1 / 2.0));
  EXPECT_NEAR(db, c.db, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Readme, FilterLevelTest,
    ::testing::Values(
        // Low-pass: Pitch 5 is a sixth of the sample rate, where the level
        // is that of the Resonance: 0 dB at 0, +6 dB at 5, +20 dB from 9.
        FilterCase{"LowPassAtItsCutoff", 44100, "Low Pass", "5", "0", 7350.0,
                   0.0},
        FilterCase{"LowPassDefaultResonance", 44100, "Low Pass", "5", "5",
                   7350.0, 6.02},
        FilterCase{"LowPassMostResonance", 44100, "Low Pass", "5", "9.9",
                   7350.0, 20.0},
        FilterCase{"LowPassLinearInPitch", 44100, "Low Pass", "2.5", "0",
                   3675.0, 0.0},
        FilterCase{"LowPassAShareOfTheRate", 48000, "Low Pass", "5", "0",
                   8000.0, 0.0},
        // High-pass: the corner is half the sample rate less the cutoff,
        // and falls as Pitch rises.
        FilterCase{"HighPassPitch5", 44100, "High Pass", "5", "0", 14700.0,
                   0.0},
        FilterCase{"HighPassPitch10", 44100, "High Pass", "10", "0", 7350.0,
                   0.0},
        FilterCase{"HighPassPitch1", 44100, "High Pass", "1", "0", 20580.0,
                   0.0}),
    [](const ::testing::TestParamInfo<FilterCase>& info) {
      return std::string(info.param.name);
    });

// The note-ons the arpeggiator sent and the times Pulse Out rose.
struct Arpeggio {
  std::vector<int> notes;
  std::vector<size_t> pulses;  // samples
};

Arpeggio renderArpeggio(const ScratchFolder& scratch, const char* mode) {
  const std::string patch =
      scratch.write(std::string(mode) + ".toml", std::string(R"(seconds = 4.8
[modules.chords]
builtin = "sequence"
tempo = 100
notes = [
  { chord = ["D4", "F4", "A4", "C5"], start = 0, length = 4 },
  { chord = ["G3", "B3", "D4", "F4"], start = 4, length = 4 },
]
[modules.clock]
builtin = "clock"
tempo = 100
division = 2
duty = 0.6
[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
"On/Off" = "On"
Mode = ")") + mode + R"("
[cables]
"chords.MIDI Out" = "arp.MIDI In"
"clock.Gate" = "arp.Gate"
[output]
wav = "arp.Pulse Out"
midi = "arp.MIDI Out"
)");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("arp.wav"), "--midi-out",
                   scratch.file("arp.mid")});
  EXPECT_EQ(run.status, 0) << run.output;
  Arpeggio arpeggio;
  try {
    for (const midifile::Event& event :
         midifile::read(scratch.file("arp.mid")).events) {
      if (event.kind == midifile::EventKind::Channel &&
          (event.status & 0xF0) == 0x90 && event.data2 > 0) {
        arpeggio.notes.push_back(event.data1);
      }
    }
  } catch (const midifile::Error& error) {
    ADD_FAILURE() << error.what();
  }
  const std::vector<std::vector<float>> pulse =
      readChannels(scratch.file("arp.wav"));
  if (pulse.size() != 1) return arpeggio;
  for (size_t i = 1; i < pulse[0].size(); ++i) {
    if (pulse[0][i] > 0.5f && pulse[0][i - 1] < 0.5f) {
      arpeggio.pulses.push_back(i);
    }
  }
  return arpeggio;
}

// Each step draws once from the C library's generator in both orders; they
// differ only in when Pulse Out marks a cycle: Random1 every four steps
// (four notes held), Random2 after the highest note.
TEST(Arpeggiator, RandomOrdersPlayTheSameNotesWithDifferentPulses) {
  ScratchFolder scratch;
  const Arpeggio first = renderArpeggio(scratch, "Random1");
  const Arpeggio second = renderArpeggio(scratch, "Random2");
  ASSERT_EQ(first.notes.size(), 16u);
  EXPECT_EQ(first.notes, second.notes);
  EXPECT_NE(first.pulses, second.pulses);
  // Steps are an eighth note apart, 0.3 s at 100 beats a minute.
  const size_t step = 13230;
  for (size_t k = 1; k < first.pulses.size(); ++k) {
    EXPECT_EQ(first.pulses[k] - first.pulses[k - 1], 4 * step) << k;
  }
  // Random2 pulses after each step that played the chord's highest note.
  for (size_t at : second.pulses) {
    const size_t played = at / step;  // the step that ended
    ASSERT_LT(played, second.notes.size());
    const int highest = played < 8 ? 72 : 65;  // C5, then F4
    EXPECT_EQ(second.notes[played], highest) << at;
  }
}

}  // namespace
}  // namespace patchbay_test
