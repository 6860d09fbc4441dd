// patchbay render end to end: the demo, the arpeggiator's notes in the MIDI
// file, the oscillator's pitch in the WAV file, and bad patches that must
// fail with a clear message and leave no file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "midifile/midi_file.h"
#include "run_patchbay.h"
#include "sound_files.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;

// Whether the file starts with PNG's signature.
bool isPng(const std::string& path) {
  // Binary mode keeps the \r\n inside the signature from being translated on platforms that do so.
  // A missing or short file leaves zeros in the buffer, so the comparison fails and no separate
  // open check is needed.
  std::ifstream png(path, std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  return std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

// One channel event as it stands in the file. The names note and velocity fit only note events, as
// readMidi copies the two data bytes of every channel event without looking at its status.
struct Note {
  double seconds;
  int status;
  int note;
  int velocity;
};

// Keeps the channel events in file order and drops the others, so tempo and end-of-track have to
// be read from midifile::File directly. If the file cannot be read, the test is marked as failed
// and the list comes back empty; callers compare the size before they index.
std::vector<Note> readMidi(const std::string& path) {
  std::vector<Note> notes;
  try {
    const midifile::File file = midifile::read(path);
    for (const midifile::Event& event : file.events) {
      if (event.kind != midifile::EventKind::Channel) continue;
      notes.push_back({event.seconds, event.status, event.data1, event.data2});
    }
  } catch (const midifile::Error& error) {
    // ADD_FAILURE rather than an ASSERT macro, because those return without a value and so cannot
    // be used in a function that returns one.
    ADD_FAILURE() << error.what();
  }
  return notes;
}

// Frequency from the first and last rising zero crossing, interpolated.
double measuredFrequency(const std::vector<float>& samples, int sampleRate) {
  // Positions of the crossings in samples, with fractions, from the start of the sound.
  std::vector<double> rises;
  for (size_t i = 1; i < samples.size(); ++i) {
    // Strictly below zero on one side and at or above it on the other, so a sample of exactly zero
    // counts once. A sine that starts at zero has no rise at its first sample, since nothing
    // negative comes before it.
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      // Where the straight line between the two samples meets zero: from -0.25 to 0.75 it is -0.25
      // / -1.0 = 0.25 of a sample after the first. The divisor cannot be zero, as the two samples
      // have just been found to differ.
      const double fraction = samples[i - 1] / (samples[i - 1] - samples[i]);
      rises.push_back(static_cast<double>(i - 1) + fraction);
    }
  }
  // One rise gives no period to measure. Returning 0 avoids dividing by zero and lies far from the
  // pitches the tests expect, so silence fails them.
  if (rises.size() < 2) return 0.0;
  // n rises enclose n - 1 periods: 441 rises spread over 48000 samples at 48000 Hz give 440 Hz.
  // Averaging over the whole span makes the error at the two ends small.
  return sampleRate * static_cast<double>(rises.size() - 1) /
         (rises.back() - rises.front());
}

// tone.wav in the scratch folder, for a wav-file module to play: half a
// second of the lfo's sine at `hertz`, of `level` tenths, at `sampleRate`;
// read back.
Sound renderTone(const ScratchFolder& scratch, int sampleRate, int hertz,
                 int level) {
  // The numbers are spliced into the TOML as they are. A level of 5 is expected to come out with a
  // peak of 0.5 in the file, which the test of other sample rates checks.
  const std::string patch = "sample_rate = " + std::to_string(sampleRate) +
                            R"(
seconds = 0.5
[modules.tone]
builtin = "lfo"
rate = )" + std::to_string(hertz) +
                            R"(
level = )" + std::to_string(level) +
                            R"(
[output]
wav = "tone.Output"
)";
  // The file name is fixed because the patches that play it, written to the same scratch folder,
  // name it simply as "tone.wav".
  return renderedSound(scratch.write("tone.toml", patch),
                       scratch.file("tone.wav"));
}

TEST(RenderDemo, IsAsLongAsAskedAudibleAndBelowFullScale) {
  ScratchFolder scratch;
  const Outcome run = runPatchbay(
      {"render", std::string(PATCHBAY_EXAMPLES_DIR) + "/demo.toml", "-o",
       scratch.file("demo.wav"), "--plot", scratch.file("demo.png")});
  // An ASSERT, because the checks below read files that exist only if the render succeeded; the
  // program's output is shown as the reason.
  ASSERT_EQ(run.status, 0) << run.output;
  // Render time and speed differ from run to run, so they are matched as patterns, while the
  // length of 8.00 s is fixed. The minus sign before the dBFS figure and the leading "0." both
  // require a peak below full scale.
  EXPECT_THAT(run.output,
              ::testing::MatchesRegex(
                  "rendered 8\\.00 s of \".*\" in [0-9.]+ s \\([0-9.]+x "
                  "realtime\\), peak -[0-9.]+ dBFS \\(0\\.[0-9]+\\); wrote "
                  ".*demo\\.wav \\(WAV, float\\), .*demo\\.png\n"));

  const Sound sound = readSound(scratch.file("demo.wav"));
  EXPECT_EQ(sound.info.samplerate, 44100);
  EXPECT_EQ(sound.info.channels, 1);
  // With one channel the sample count equals the frame count: 8 s at 44100 Hz is 352800.
  EXPECT_EQ(sound.samples.size(), 8u * 44100u);
  // A silent file of the right length would pass the other checks on the sound; the RMS level
  // rules it out.
  EXPECT_GT(rmsOf(sound.samples), 0.05);
  EXPECT_LT(peakOf(sound.samples), 1.0f);

  EXPECT_TRUE(isPng(scratch.file("demo.png")));
}

// A patch of two channels (left dry, right crushed) plots each of them.
TEST(RenderDemo, AStereoRenderWritesItsPlot) {
  ScratchFolder scratch;
  const Outcome run = runPatchbay(
      {"render", std::string(PATCHBAY_EXAMPLES_DIR) + "/crusher.toml", "-o",
       scratch.file("crusher.wav"), "--plot", scratch.file("crusher.png")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("crusher.wav (WAV, float), "));
  EXPECT_EQ(readSound(scratch.file("crusher.wav")).info.channels, 2);
  EXPECT_TRUE(isPng(scratch.file("crusher.png")));
}

// Shared by the arpeggio test and the playback test. The chord is listed as G4, C4, E4 so that an
// upward order in the result must come from the arpeggiator, and its length keeps it held past the
// end of the one-second render. Neither 0.125 s (5512.5 samples) nor most of its multiples falls
// on a block boundary, so notes have to be timed within blocks of 100.
constexpr const char* kArpeggioPatch = R"(
sample_rate = 44100
block_size = 100
seconds = 1.0

[modules.chord]
builtin = "sequence"
tempo = 120
notes = [{ chord = ["G4", "C4", "E4"], start = 0, length = 8 }]

[modules.clock]
builtin = "clock"
tempo = 120
division = 4
duty = 0.5

[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
"On/Off" = "On"
Mode = "Up"

[cables]
"chord.MIDI Out" = "arp.MIDI In"
"clock.Gate" = "arp.Gate"

[output]
wav = "arp.Pulse Out"
midi = "arp.MIDI Out"
)";

TEST(RenderArpeggio, WritesTheNotesOfAKnownChordAndClock) {
  ScratchFolder scratch;
  const Outcome run = runPatchbay(
      {"render", scratch.write("arp.toml", kArpeggioPatch), "-o",
       scratch.file("arp.wav"), "--midi-out", scratch.file("arp.mid")});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<Note> notes = readMidi(scratch.file("arp.mid"));
  // Sixteenths at 120 a minute: a note every 0.125 s, released halfway;
  // the held C4, E4, G4 played upwards.
  ASSERT_EQ(notes.size(), 16u);
  // C4, E4 and G4 as MIDI note numbers. The pattern wraps after three steps, so step 7 is 7 % 3 =
  // 1, which is E4 again.
  const int expected[] = {60, 64, 67};
  // Eight steps fit in the second, each a press followed by its release, so step k sits at events
  // 2k and 2k + 1.
  for (size_t k = 0; k < 8; ++k) {
    const Note& on = notes[2 * k];
    const Note& off = notes[2 * k + 1];
    EXPECT_EQ(on.status, 0x90);
    EXPECT_EQ(on.note, expected[k % 3]) << "step " << k;
    EXPECT_EQ(on.velocity, 100);
    // The tolerance of 1 ms is about 44 samples, less than a block of 100. An event moved to the
    // start of its block would be caught: step 7 is due at sample 38587.5, and its block starts 87
    // samples earlier.
    EXPECT_NEAR(on.seconds, 0.125 * static_cast<double>(k), 0.001);
    // A note-on with velocity 0 is MIDI's other way to write a release. The last one is due at
    // 0.9375 s, before the render ends, so none of these releases is one added at the end.
    EXPECT_EQ(off.status, 0x90);
    EXPECT_EQ(off.note, on.note);
    EXPECT_EQ(off.velocity, 0);
    EXPECT_NEAR(off.seconds, 0.125 * static_cast<double>(k) + 0.0625, 0.001);
  }
}

// The last block runs past the end of a render of 1000 samples in blocks of
// 300; what the patch sends in that overhang stays out of the MIDI file.
TEST(RenderFiles, TheMidiFileEndsWhereTheRenderEnds) {
  // Four blocks of 300 are needed to cover 1000 samples, leaving samples 1000 to 1199 as the
  // overhang. At tempo 60 a beat lasts a second, so the end of E4 at 1.05 s and the whole of G4,
  // from 1.1 s, fall into it.
  ScratchFolder scratch;
  const Outcome run = runPatchbay({"render", scratch.write("tail.toml", R"(
sample_rate = 1000
block_size = 300
seconds = 1.0
[modules.notes]
builtin = "sequence"
tempo = 60
notes = [{ note = "C4", start = 0.5, length = 0.4 },
         { note = "E4", start = 0.9, length = 0.15 },
         { note = "G4", start = 1.1, length = 0.05 }]
[modules.pitch]
builtin = "midi-to-pitch"
[cables]
"notes.MIDI Out" = "pitch.MIDI In"
[output]
wav = "pitch.Pitch"
midi = "notes.MIDI Out"
)"),
                                   "-o", scratch.file("tail.wav"), "--midi-out",
                                   scratch.file("tail.mid")});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<Note> notes = readMidi(scratch.file("tail.mid"));
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].note, 60);
  EXPECT_NEAR(notes[0].seconds, 0.5, 0.001);
  // At 0.9 s the release of C4 and the press of E4, which is still held at
  // the end; G4 comes after it.
  EXPECT_EQ(notes[1].note, 60);
  // The release has to come before the press at the same instant, so the order of the events is
  // checked as well as their times.
  EXPECT_EQ(notes[1].velocity, 0);
  EXPECT_EQ(notes[2].note, 64);
  EXPECT_EQ(notes[2].velocity, 100);
  EXPECT_NEAR(notes[2].seconds, 0.9, 0.001);
  // E4 is released where the render ends, G4 never pressed.
  EXPECT_EQ(notes[3].status, 0x80);
  // The sequence itself would end E4 only at 1.05 s, so a release at 1.0 s shows that the end of
  // the render closed the note.
  EXPECT_EQ(notes[3].note, 64);
  EXPECT_NEAR(notes[3].seconds, 1.0, 0.001);
}

// What a DAW needs: the tempo of the patch's sequence or clock (120 where
// it has neither), the notes still held released where the render ends,
// and the track as long as the render.
TEST(RenderFiles, TheMidiFileHasTheTempoAndReleasesWhatIsHeldAtTheEnd) {
  struct Case {
    const char* name;
    const char* modules;  // the notes' source, and a clock or not
    // The unit of MIDI's tempo event: 60,000,000 divided by the beats per minute. A tempo of 90
    // gives 666,666.7, rounded to 666667; 150 gives 400000 and 120 gives 500000.
    uint32_t microsecondsPerQuarter;
  };
  // In the clock case no cable leads from the clock, so its mere presence in the patch must set
  // the tempo. The chord of the sequence lasts longer than the 2.5 s render, so in each case the
  // notes are still held at the end.
  const Case cases[] = {
      {"sequence", R"([modules.notes]
builtin = "sequence"
tempo = 90
notes = [{ chord = ["C4", "E4"], start = 0.5, length = 8 }])",
       666667},
      {"clock", R"([modules.beat]
builtin = "clock"
tempo = 150
[modules.notes]
builtin = "midi-file"
file = "held.mid")",
       400000},
      {"neither", R"([modules.notes]
builtin = "midi-file"
file = "held.mid")",
       500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The held.mid below has 960 ticks to a quarter and no tempo event, so MIDI's default of 120
    // applies: tick 480 is half a quarter, or 0.25 s.
    ScratchFolder scratch;
    // Two notes pressed at 0.25 s and never released, for the midi-file.
    midifile::writeBytes(
        scratch.file("held.mid"),
        midifile::encode({{480, 0x90, 60, 100}, {480, 0x90, 64, 100}}, 960));
    // The modules text does not end in a newline; the one that opens the next raw string separates
    // it from [modules.pitch].
    const std::string patch = std::string(R"(
sample_rate = 8000
block_size = 256
seconds = 2.5
)") + c.modules + R"(
[modules.pitch]
builtin = "midi-to-pitch"
[cables]
"notes.MIDI Out" = "pitch.MIDI In"
[output]
wav = "pitch.Pitch"
midi = "notes.MIDI Out"
)";
    const Outcome run = runPatchbay(
        {"render", scratch.write("held.toml", patch), "-o",
         scratch.file("held.wav"), "--midi-out", scratch.file("out.mid")});
    ASSERT_EQ(run.status, 0) << run.output;
    // Read directly, because readMidi would drop the tempo and end-of-track events examined here.
    const midifile::File file = midifile::read(scratch.file("out.mid"));
    ASSERT_FALSE(file.events.empty());
    // The tempo must be the very first event, so that it applies from the start of the track.
    const midifile::Event& tempo = file.events.front();
    ASSERT_EQ(tempo.kind, midifile::EventKind::Meta);
    ASSERT_EQ(tempo.metaType, midifile::kMetaTempo);
    // Three bytes, highest first: 666667 is 0x0A2C2B, that is 10 * 65536 + 44 * 256 + 43.
    const uint8_t* value = file.payload(tempo);
    EXPECT_EQ(
        static_cast<uint32_t>((value[0] << 16) | (value[1] << 8) | value[2]),
        c.microsecondsPerQuarter);
    const std::vector<Note> notes = readMidi(scratch.file("out.mid"));
    ASSERT_EQ(notes.size(), 4u);
    // Two presses come first, then two releases in the same order, so event 2 + i closes the note
    // that event i opened.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(notes[i].status, 0x90);
      EXPECT_EQ(notes[2 + i].status, 0x80);
      EXPECT_EQ(notes[2 + i].note, notes[i].note);
      EXPECT_NEAR(notes[2 + i].seconds, 2.5, 0.001);
    }
    // The end-of-track event carries the length of the render; it must be last and lie at 2.5 s,
    // not at some earlier moment.
    EXPECT_EQ(file.events.back().metaType, midifile::kMetaEndOfTrack);
    EXPECT_NEAR(file.events.back().seconds, 2.5, 0.001);
  }
}

// The notes written by one render, played by the midi-file built-in in the
// next, come out again at the same times.
TEST(RenderFiles, AMidiFilePlaysBackTheNotesItHolds) {
  ScratchFolder scratch;
  const Outcome first = runPatchbay(
      {"render", scratch.write("arp.toml", kArpeggioPatch), "-o",
       scratch.file("arp.wav"), "--midi-out", scratch.file("arp.mid")});
  // The second render plays the file written by this one, so there is no point in going on without
  // it.
  ASSERT_EQ(first.status, 0) << first.output;
  const Outcome second = runPatchbay({"render", scratch.write("play.toml", R"(
seconds = 1.0
[modules.song]
builtin = "midi-file"
file = "arp.mid"
[modules.pitch]
builtin = "midi-to-pitch"
[cables]
"song.MIDI Out" = "pitch.MIDI In"
[output]
wav = "pitch.Gate"
midi = "song.MIDI Out"
)"),
                                      "-o", scratch.file("play.wav"),
                                      "--midi-out", scratch.file("play.mid")});
  ASSERT_EQ(second.status, 0) << second.output;
  const std::vector<Note> written = readMidi(scratch.file("arp.mid"));
  const std::vector<Note> played = readMidi(scratch.file("play.mid"));
  // Equal sizes are required before the loop indexes both lists. Had arp.mid been unreadable,
  // readMidi would already have failed the test, so two empty lists cannot pass.
  ASSERT_EQ(played.size(), written.size());
  for (size_t i = 0; i < played.size(); ++i) {
    // Note, velocity and time are compared but not the status byte, so this test does not fix
    // which of MIDI's two forms a release takes.
    EXPECT_EQ(played[i].note, written[i].note) << i;
    EXPECT_EQ(played[i].velocity, written[i].velocity) << i;
    EXPECT_NEAR(played[i].seconds, written[i].seconds, 0.001) << i;
  }
  // The converter's gate is high while a note is held: half of each step.
  const Sound gate = readSound(scratch.file("play.wav"));
  // For a gate of 0 or 1 the mean is the share of time it is high: eight notes of 0.0625 s make
  // 0.5 s of the one second.
  double high = 0.0;
  for (float sample : gate.samples) high += sample;
  EXPECT_NEAR(high / static_cast<double>(gate.samples.size()), 0.5, 0.01);
}

// A sound file rendered by one patch and played by the wav-file built-in in
// the next comes out sample for sample, on both channels.
TEST(RenderFiles, ASoundFilePlaysBackSampleForSample) {
  ScratchFolder scratch;
  // Rendered at the same rate as the patch that plays it, so no resampling comes between and the
  // samples can be compared for equality.
  const Sound tone = renderTone(scratch, 22050, 441, 3);
  ASSERT_TRUE(tone.read);
  const Sound played = renderedSound(scratch.write("play.toml", R"(
sample_rate = 22050
seconds = 0.6
[modules.player]
builtin = "wav-file"
file = "tone.wav"
[output]
wav = ["player.Left", "player.Right"]
)"),
                                     scratch.file("play.wav"));
  ASSERT_TRUE(played.read);
  ASSERT_EQ(played.info.channels, 2);
  // 0.6 s at 22050 Hz is 13230 frames of two interleaved samples. The tone lasts 11025 frames,
  // which leaves a tail where the player must be silent.
  ASSERT_EQ(played.samples.size(), 2u * 13230u);
  for (size_t i = 0; i < 13230; ++i) {
    // Past the end of the tone the expected value is zero. The mono file must appear alike on Left
    // and Right, at 2i and 2i + 1.
    const float expected = i < tone.samples.size() ? tone.samples[i] : 0.0f;
    // An ASSERT stops at the first differing sample instead of reporting thousands.
    ASSERT_EQ(played.samples[2 * i], expected) << i;
    ASSERT_EQ(played.samples[2 * i + 1], expected) << i;
  }
}

// The played example rendered from its MIDI file: what a keyboard would
// have played. Fed to its midi-in, the file sounds sample for sample as the
// midi-file module plays it (the controller map left out, as it applies to
// midi-in modules alone); with the map, controller 74 turns the cutoff.
TEST(RenderFiles, AMidiFileIntoAMidiInPlaysAsItWasPlayed) {
  ScratchFolder scratch;
  const std::string examples = PATCHBAY_EXAMPLES_DIR;
  const std::string midi = examples + "/played.mid";
  const std::string patch = bytesOf(examples + "/played.toml");
  const size_t map = patch.find("[midi_map]");
  const size_t output = patch.find("[output]");
  ASSERT_NE(map, std::string::npos);
  ASSERT_NE(output, std::string::npos);
  // Cuts everything from [midi_map] up to [output], which relies on the map standing before
  // [output] in the example, with nothing between them that the patch needs.
  const std::string unmapped = patch.substr(0, map) + patch.substr(output);
  std::string byFile = unmapped;
  const std::string midiIn = "builtin = \"midi-in\"";
  // Needs the example to spell the line exactly like this: if find does not succeed, replace
  // throws std::out_of_range and the test fails. The MIDI file is given with its folder because
  // the new patch is written to the scratch folder.
  byFile.replace(byFile.find(midiIn), midiIn.size(),
                 "builtin = \"midi-file\"\nfile = \"" + midi + "\"");

  struct Render {
    std::string patch;
    std::vector<std::string> options;
  };
  // The checks below go by position: 0 is the example fed with the file, 1 the same without input,
  // 2 the unmapped patch fed with the file, and 3 the unmapped patch with a midi-file module in
  // place of the midi-in.
  const std::vector<Render> renders = {
      {examples + "/played.toml", {"--midi-in", "keys=" + midi}},
      {examples + "/played.toml", {}},
      {scratch.write("unmapped.toml", unmapped), {"--midi-in", "keys=" + midi}},
      {scratch.write("by-file.toml", byFile), {}},
  };
  std::vector<Sound> sounds;
  for (size_t i = 0; i < renders.size(); ++i) {
    sounds.push_back(renderedSound(renders[i].patch,
                                   scratch.file(std::to_string(i) + ".wav"),
                                   renders[i].options));
    ASSERT_TRUE(sounds.back().read);
    ASSERT_EQ(sounds.back().samples.size(), 216000u);  // 4.5 s at 48 kHz
  }
  EXPECT_GT(rmsOf(sounds[0].samples), 0.05) << "the notes are heard";
  EXPECT_EQ(rmsOf(sounds[1].samples), 0.0) << "nothing played, nothing heard";
  // Exact equality: both ways of feeding the notes must place every event on the same sample.
  EXPECT_EQ(sounds[2].samples, sounds[3].samples);
  EXPECT_NE(sounds[0].samples, sounds[2].samples) << "the knob turns";
}

// Exit status 2 stands for options that are wrong in themselves, 1 for those that turn out not to
// fit the patch or its files. The near miss "key" must be answered with the module's real name.
TEST(RenderFiles, InputFilesAreNamedByModuleAndFile) {
  ScratchFolder scratch;
  const std::string played =
      std::string(PATCHBAY_EXAMPLES_DIR) + "/played.toml";
  struct Case {
    std::string option;
    std::string value;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"--midi-in", "keys", 2, "must be MODULE=FILE"},
      {"--midi-in", "=played.mid", 2, "must be MODULE=FILE"},
      {"--midi-in", "key=" + scratch.file("none.mid"), 1,
       "\"key\" is no midi-in module; the patch's are, closest first: keys"},
      {"--midi-in", "keys=" + scratch.file("none.mid"), 1, "none.mid"},
      {"--audio-in", "keys=" + scratch.file("none.wav"), 1,
       "is no audio-in module; the patch has none"},
  };
  for (const Case& c : cases) {
    const Outcome run = runPatchbay(
        {"render", played, "-o", scratch.file("out.wav"), c.option, c.value});
    EXPECT_EQ(run.status, c.status) << c.value << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says)) << c.value;
    EXPECT_FALSE(fs::exists(scratch.file("out.wav"))) << c.value;
  }
  // An input file is never written over.
  const std::string echo =
      scratch.write("echo.toml",
                    "seconds = 0.1\n[modules.mic]\nbuiltin = \"audio-in\"\n"
                    "[output]\nwav = \"mic.Output\"\n");
  // The first run has no --audio-in and creates this file; the second names it both as input and
  // as output. Its unchanged modification time shows that the refusal came before anything was
  // written.
  const std::string input = scratch.file("in.wav");
  ASSERT_EQ(runPatchbay({"render", echo, "-o", input}).status, 0);
  const auto written = fs::last_write_time(input);
  const Outcome clash =
      runPatchbay({"render", echo, "-o", input, "--audio-in", "mic=" + input});
  EXPECT_EQ(clash.status, 2) << clash.output;
  EXPECT_THAT(clash.output, HasSubstr("the sound file of --audio-in"));
  EXPECT_EQ(fs::last_write_time(input), written);
}

// A damaged MIDI file stops the render with the place in the patch and what
// is wrong with the file, and leaves no file behind.
TEST(RenderFiles, ADamagedMidiFileIsRefusedWithWhatIsWrong) {
  ScratchFolder scratch;
  const std::string song =
      std::string(MIDIFILE_FIXTURES_DIR) + "/sysex-overlapping-next-track.mid";
  const std::string patch = scratch.write("play.toml", R"([modules.song]
builtin = "midi-file"
file = ")" + song + R"("
[modules.pitch]
builtin = "midi-to-pitch"
[cables]
"song.MIDI Out" = "pitch.MIDI In"
[output]
wav = "pitch.Gate"
)");
  const Outcome run =
      runPatchbay({"render", patch, "-o", scratch.file("play.wav")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output,
              HasSubstr(patch + ":3:8: cannot read MIDI file \"" + song +
                        "\": track 1, byte 22: SysEx event of 10 bytes runs "
                        "past the end of its track chunk"));
  // The patch must be the folder's only entry, which also rules out a partial or temporary file
  // under another name.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"play.toml"});
}

// A 42-byte file whose header declares 2^32 frames plays as what it holds:
// nothing, in a render of ordinary size and time.
TEST(RenderFiles, ASoundFileHeaderDeclaringBillionsOfFramesPlaysWhatItHolds) {
  ScratchFolder scratch;
  const std::string sound = std::string(ENGINE_FIXTURES_DIR) +
                            "/flac-header-declaring-2-32-frames.flac";
  // With loop on, the player returns to the start of a sound that has no frames, and must still
  // produce silence for the full 2 s: 88200 frames at the default 44100 Hz, on two channels.
  const std::string patch = scratch.write("play.toml", R"(seconds = 2.0
[modules.player]
builtin = "wav-file"
file = ")" + sound + R"("
loop = true
[output]
wav = ["player.Left", "player.Right"]
)");
  const Sound played = renderedSound(patch, scratch.file("play.wav"));
  ASSERT_TRUE(played.read);
  EXPECT_EQ(played.samples.size(), 2u * 88200u);
  EXPECT_EQ(std::count(played.samples.begin(), played.samples.end(), 0.0f),
            static_cast<std::ptrdiff_t>(played.samples.size()));
}

// A sound file of 48 kHz plays at its pitch and for its time in a patch of
// 44.1 kHz and with --sample-rate 96000.
TEST(RenderFiles, ASoundFileOfAnotherSampleRatePlaysAtItsPitchAndLength) {
  ScratchFolder scratch;
  ASSERT_TRUE(renderTone(scratch, 48000, 1000, 5).read);
  // Names no sample rate, so the first pass of the loop gets the default of 44100 Hz and the
  // second sets 96000 by option. The tone was made at 48000, so one pass converts downwards and
  // the other upwards.
  const std::string patch = scratch.write("play.toml", R"(seconds = 1.0
[modules.player]
builtin = "wav-file"
file = "tone.wav"
[output]
wav = "player.Left"
)");
  for (const int rate : {44100, 96000}) {
    const Sound played = renderedSound(
        patch, scratch.file("play.wav"),
        rate == 44100
            ? std::vector<std::string>{}
            : std::vector<std::string>{"--sample-rate", std::to_string(rate)});
    ASSERT_TRUE(played.read);
    ASSERT_EQ(played.info.samplerate, rate);
    ASSERT_EQ(played.samples.size(), static_cast<size_t>(rate));
    // Half a second of sound, then silence; the rises of the middle are
    // 1 ms apart.
    const std::vector<float> middle(played.samples.begin() + rate / 10,
                                    played.samples.begin() + rate * 4 / 10);
    // Measured between 0.1 s and 0.4 s, well inside the half second of tone, so that its start and
    // end do not affect pitch or peak.
    EXPECT_NEAR(measuredFrequency(middle, rate), 1000.0, 0.01) << rate;
    const float peak = *std::max_element(middle.begin(), middle.end());
    EXPECT_NEAR(peak, 0.5f, 1e-3f) << rate;
    // Silence is counted from 0.6 s, a tenth of a second after the tone ends, which leaves room
    // for the conversion to settle. At 44100 Hz that is 17640 samples, each exactly zero.
    EXPECT_EQ(std::count(played.samples.begin() + rate * 6 / 10,
                         played.samples.end(), 0.0f),
              rate * 4 / 10)
        << rate;
  }
}

// The pitch is kept as text because it is pasted into the patch as a TOML value.
struct PitchCase {
  const char* pitch;
  double hertz;
};

class RenderPitchTest : public ::testing::TestWithParam<PitchCase> {};

TEST_P(RenderPitchTest, ASineOscillatorPlaysItsPitch) {
  ScratchFolder scratch;
  const std::string patch = std::string(R"(
sample_rate = 48000
seconds = 1.0
[modules.osc]
plugin = "Ketra Calder.sem"
Wave = "Sine"
Pitch = )") + GetParam().pitch +
                            R"(
[output]
wav = "osc.Output"
)";
  const Sound sound =
      renderedSound(scratch.write("osc.toml", patch), scratch.file("osc.wav"));
  ASSERT_TRUE(sound.read);
  // The tolerance is relative, 0.1 %: 0.44 Hz at 440 Hz. A semitone is about 6 %, so a note off by
  // even a small part of one fails.
  EXPECT_NEAR(measuredFrequency(sound.samples, sound.info.samplerate),
              GetParam().hertz, GetParam().hertz * 1e-3);
}

// One unit of pitch is an octave, with 5 at 440 Hz: 4 halves it to 220 and 7 doubles it twice to
// 1760. The value 5.25 checks the steps between octaves, 440 * 2^0.25 being about 523.25 Hz.
INSTANTIATE_TEST_SUITE_P(
    Pitches, RenderPitchTest,
    ::testing::Values(PitchCase{"4", 220.0}, PitchCase{"5", 440.0},
                      PitchCase{"5.25", 440.0 * std::pow(2.0, 0.25)},
                      PitchCase{"7", 1760.0}));

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
// An empty where means that the error names the file without a position; an empty message accepts
// any wording.
struct BadPatch {
  const char* name;
  const char* text;
  const char* where;    // "LINE:COLUMN" in the message
  const char* message;  // part of it
};

// Lines are counted from the line after R"(.
constexpr const char* kModules = R"(
[modules.osc]
plugin = "Ketra Calder.sem"
[modules.filter]
plugin = "Ketra Rennet.sem"
[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
[modules.lfo]
builtin = "lfo"
[modules.lfo2]
builtin = "lfo"
)";

class BadPatchTest : public ::testing::TestWithParam<BadPatch> {};

// Asks for the sound, the plot and the MIDI file together, so that the check of the folder covers
// each kind of output.
TEST_P(BadPatchTest, FailsWithItsPlaceAndReasonAndWritesNothing) {
  ScratchFolder scratch;
  const std::string path = scratch.write("bad.toml", GetParam().text);
  const Outcome run = runPatchbay(
      {"render", path, "-o", scratch.file("out.wav"), "--plot",
       scratch.file("out.png"), "--midi-out", scratch.file("out.mid")});
  EXPECT_EQ(run.status, 1) << run.output;
  // With a place the message must read "bad.toml:2:10: ", without one "bad.toml: ". The closing
  // colon and space keep column 1 from matching column 13.
  const std::string where = GetParam().where;
  EXPECT_THAT(run.output, HasSubstr("patchbay: error: " + path +
                                    (where.empty() ? "" : ":" + where) + ": "));
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"bad.toml"});
}

const std::string kWithOutput =
    std::string(kModules) + "[output]\nwav = \"filter.Output\"\n";

INSTANTIATE_TEST_SUITE_P(
    Patches, BadPatchTest,
    ::testing::Values(
        BadPatch{"MissingPluginFile",
                 "[modules.osc]\nplugin = \"Nowhere.sem\"\n", "2:10",
                 "cannot find plug-in file \"Nowhere.sem\" (searched: "},
        BadPatch{"NotAPluginFile", "[modules.osc]\nplugin = \"bad.toml\"\n",
                 "2:10", "bad.toml:2:10: cannot load plug-in file '"},
        BadPatch{"UnknownBuiltin", "[modules.osc]\nbuiltin = \"oscilator\"\n",
                 "2:11",
                 "unknown built-in module \"oscilator\"; the built-ins are: "},
        BadPatch{"UnknownPin",
                 "[modules.osc]\nplugin = \"Ketra Calder.sem\"\nPich = 4\n",
                 "3:1",
                 "module \"osc\" (Ketra Calder) has no pin \"Pich\"; its "
                 "pins, closest first: Pitch, "},
        BadPatch{"UnknownChoice",
                 "[modules.osc]\nplugin = \"Ketra Calder.sem\"\nWave = "
                 "\"Sawtooth\"\n",
                 "3:8",
                 "osc.Wave has no choice \"Sawtooth\"; the choices are: Saw, "},
        BadPatch{"SettingAnOutput",
                 "[modules.osc]\nplugin = \"Ketra Calder.sem\"\nOutput = 1\n",
                 "3:1", "osc.Output is an output; only inputs take settings"},
        BadPatch{"CableFromAnInput",
                 R"([modules.osc]
plugin = "Ketra Calder.sem"
[modules.filter]
plugin = "Ketra Rennet.sem"
[cables]
"osc.Pitch" = "filter.Signal"
)",
                 "6:15",
                 "a cable must start at an output, but osc.Pitch is an input"},
        BadPatch{"CableBetweenDatatypes",
                 R"([modules.osc]
plugin = "Ketra Calder.sem"
[modules.arp]
plugin = "Ketra Marrow Arpeggiator.sem"
[cables]
"osc.Output" = ["arp.MIDI In"]
)",
                 "6:17",
                 "cannot wire the audio output osc.Output to the MIDI input "
                 "arp.MIDI In"},
        BadPatch{"InputWithTwoCables",
                 R"([modules.osc]
plugin = "Ketra Calder.sem"
[modules.lfo]
builtin = "lfo"
[modules.lfo2]
builtin = "lfo"
[cables]
"lfo.Output" = "osc.Pitch"
"lfo2.Output" = "osc.Pitch"
)",
                 "9:17",
                 "input osc.Pitch has two sources: lfo.Output and lfo2.Output"},
        BadPatch{"InputWithASettingAndACable",
                 R"([modules.osc]
plugin = "Ketra Calder.sem"
Pitch = 4
[modules.lfo]
builtin = "lfo"
[cables]
"lfo.Output" = "osc.Pitch"
)",
                 "7:16",
                 "input osc.Pitch has two sources: a setting and the cable "
                 "from lfo.Output"},
        BadPatch{"Loop",
                 R"([modules.crusher]
plugin = "Dorn-Granor.sep"
[modules.filter]
plugin = "Ketra Rennet.sem"
[cables]
"crusher.Output" = "filter.Signal"
"filter.Output" = "crusher.Signal"
[output]
wav = "filter.Output"
)",
                 "7:19",
                 "the cables form a loop: crusher -> filter -> crusher"},
        BadPatch{"UnknownModuleInACable",
                 R"([modules.osc]
plugin = "Ketra Calder.sem"
[modules.filter]
plugin = "Ketra Rennet.sem"
[cables]
"osc.Output" = "filtre.Signal"
)",
                 "6:16",
                 "unknown module \"filtre\" in \"filtre.Signal\"; the modules "
                 "are, closest first: filter, osc"},
        BadPatch{"NotToml", "[modules.osc\nplugin = 1\n", "1:13", ""},
        // Stray bytes the TOML parser would have been handed.
        BadPatch{"Latin1ModuleName", "[modules.caf\xe9]\nbuiltin = \"lfo\"\n",
                 "1:13", "the patch is not UTF-8 text: byte 0xE9"},
        BadPatch{"UnquotedUtf8ModuleName",
                 "[modules.caf\xc3\xa9]\nbuiltin = \"lfo\"\n", "1:13",
                 "\"\xc3\xa9\" (U+00E9) outside quotes"},
        BadPatch{"DottedKeyOf40Parts",
                 "[modules.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a."
                 "a.a.a.a.a.a.a.a.a.a.a.a.a]\n",
                 "1:2", "a dotted key of more than 32 parts"},
        BadPatch{"NoWavOutput", "[modules.lfo]\nbuiltin = \"lfo\"\n", "",
                 "the patch sends nothing to the WAV file"},
        BadPatch{"MissingMidiFile",
                 "[modules.song]\nbuiltin = \"midi-file\"\nfile = "
                 "\"song.mid\"\n",
                 "3:8", "cannot find MIDI file \"song.mid\" (searched: "},
        BadPatch{"UnknownTopLevelSetting", "samplerate = 48000\n", "1:1",
                 "unknown setting \"samplerate\" at the top of the patch; "
                 "expected one of: sample_rate, "},
        BadPatch{"BlockSizeOutOfRange", "block_size = 0\n", "1:14",
                 "block_size must lie from 1 to 65536, not 0"},
        BadPatch{"ShorterThanASample", "sample_rate = 1000\nseconds = 0.0004\n",
                 "2:11",
                 "seconds is shorter than half a sample at 1000 Hz; nothing "
                 "would be rendered"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace patchbay_test
