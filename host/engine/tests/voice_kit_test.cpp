// The voice kit, each node driven sample by sample at 1000 Hz so that
// sample positions read as milliseconds, in blocks of several sizes.
#include "engine/voice_kit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>

#include "engine/engine.h"
#if KETRA_ENGINE_WITH_PATCHES
#include "engine/patch.h"
// The kit's examples render, and their envelopes close between notes:
// silence in the gaps, sound in the notes.
struct ExampleCase {
  const char* file;
  std::vector<double> silentAt;  // seconds
  std::vector<double> soundingAt;
};

TEST(VoiceKitExamples, RenderAndFallSilentBetweenNotes) {
  const std::vector<ExampleCase> cases = {
      // Eighth notes at 120: A1 from 0.25 s to 0.35 s, 80 ms of release.
      {"bass.toml", {0.47, 4.15}, {0.01, 0.3, 2.2}},
      // Chords from 0 and 4 s, held 3.5 s, each fading out into the next.
      {"pad.toml", {}, {2.0, 3.9, 6.0}},
      // A tick every 125 ms, its 30 ms over by 100 ms; the bar's open hat.
      {"hihat.toml", {0.6, 3.85}, {0.001, 0.126, 2.1}},
  };
  for (const ExampleCase& example : cases) {
    const std::string path =
        std::string(KETRA_EXAMPLES_DIR) + "/" + example.file;
    if (!std::filesystem::exists(std::string(KETRA_PLUGIN_DIR) +
                                 "/Ketra Rennet.sem")) {
      GTEST_SKIP() << "plug-ins not built";
    }
    engine::PatchOptions options;
    options.pluginFolders = {KETRA_PLUGIN_DIR};
    engine::Patch patch = engine::loadPatch(path, options);
    engine::Engine& engine = *patch.engine;
    std::vector<float> out;
    while (engine.samplesRendered() < patch.totalSamples()) {
      engine.renderBlock();
      const float* block = engine.outputBuffer(patch.audioOutputs[0]);
      out.insert(out.end(), block, block + engine.blockSize());
    }
    // The loudest sample in the 10 ms from `at`.
    const auto peakAt = [&](double at) {
      const auto from = static_cast<size_t>(at * patch.sampleRate);
      float peak = 0.0f;
      for (size_t i = from; i < from + patch.sampleRate / 100; ++i) {
        peak = std::max(peak, std::fabs(out.at(i)));
      }
      return peak;
    };
    for (double at : example.silentAt) {
      EXPECT_LT(peakAt(at), 1e-4f) << example.file << " at " << at << " s";
    }
    for (double at : example.soundingAt) {
      EXPECT_GT(peakAt(at), 0.05f) << example.file << " at " << at << " s";
    }
  }
}

#endif

namespace engine_test {
namespace {

using ::testing::HasSubstr;

// Opens `node` at 1000 Hz and renders as many samples as the inputs hold
// (or `samples` when there are none), `block` at a time: inputs[p] feeds
// audio input p. Answers the samples of output pin `output`.
std::vector<float> run(engine::Node& node,
                       const std::vector<std::vector<float>>& inputs,
                       int32_t output, int32_t block, size_t samples = 0) {
  std::vector<engine::PinEvent> reports;
  node.open(1000.0f, block, reports);
  if (!inputs.empty()) samples = inputs[0].size();
  std::vector<float> rendered;
  for (size_t at = 0; at < samples; at += static_cast<size_t>(block)) {
    const auto count = static_cast<int32_t>(
        std::min(samples - at, static_cast<size_t>(block)));
    for (size_t p = 0; p < inputs.size(); ++p) {
      std::copy_n(inputs[p].begin() + static_cast<long>(at), count,
                  node.buffer(static_cast<int32_t>(p)));
    }
    node.render(static_cast<uint32_t>(at), count, {}, reports);
    const float* out = node.buffer(output);
    rendered.insert(rendered.end(), out, out + count);
  }
  return rendered;
}

// A gate of `samples` samples, high over each [from, to).
std::vector<float> gateOver(size_t samples,
                            std::vector<std::pair<size_t, size_t>> highs) {
  std::vector<float> gate(samples, 0.0f);
  for (const auto& [from, to] : highs) {
    std::fill(gate.begin() + static_cast<long>(from),
              gate.begin() + static_cast<long>(to), 1.0f);
  }
  return gate;
}

void expectSamples(const std::vector<float>& got,
                   const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], 1e-6) << "sample " << i;
  }
}

class BlockSizes : public ::testing::TestWithParam<int32_t> {};
INSTANTIATE_TEST_SUITE_P(VoiceKit, BlockSizes, ::testing::Values(1, 7, 64));

// ---- vca ------------------------------------------------------------------

TEST_P(BlockSizes, VcaMultipliesSignalAndControlSampleBySample) {
  engine::VcaNode vca;
  const std::vector<float> signal = {0.5f, -0.5f, 1.0f, 0.25f, -1.0f, 0.0f};
  const std::vector<float> control = {1.0f, 1.0f, 0.0f, 0.5f, -0.5f, 2.0f};
  expectSamples(run(vca, {signal, control}, 2, GetParam()),
                {0.5, -0.5, 0.0, 0.125, 0.5, 0.0});
}

// The `control` setting is what an unwired Control holds.
TEST(Vca, AnUnwiredControlHoldsItsSetting) {
  for (const float control : {0.0f, 0.3f, -1.0f}) {
    engine::Engine engine(1000.0f, 16);
    engine.addModule("signal", std::make_unique<engine::ConstantNode>(0.5f));
    engine.addModule("vca", std::make_unique<engine::VcaNode>(control));
    engine.connect({0, 0}, {1, 0});
    engine.start();
    engine.renderBlock();
    EXPECT_FLOAT_EQ(engine.outputBuffer({1, 2})[15], 0.5f * control);
  }
}

// ---- adsr -----------------------------------------------------------------

engine::AdsrSettings adsrMs(double attack, double decay, double sustain,
                            double release) {
  return {attack / 1000.0, decay / 1000.0, sustain, release / 1000.0};
}

// The envelope of a 10 ms attack, 20 ms decay to 0.5 and 40 ms release
// for a gate high from 5 to 60 ms, worked out by hand.
TEST_P(BlockSizes, AdsrSegmentsStartAndEndAtTheirSamples) {
  engine::AdsrNode adsr(adsrMs(10, 20, 0.5, 40));
  std::vector<double> expected(120, 0.0);
  for (size_t k = 0; k < 10; ++k) expected[5 + k] = k / 10.0;
  for (size_t k = 0; k < 20; ++k) expected[15 + k] = 1.0 - 0.5 * k / 20.0;
  for (size_t t = 35; t < 60; ++t) expected[t] = 0.5;
  for (size_t k = 0; k < 40; ++k) expected[60 + k] = 0.5 * (1.0 - k / 40.0);
  const auto gate = gateOver(120, {{5, 60}});
  expectSamples(run(adsr, {gate, std::vector<float>(120, 0.0f)}, 2, GetParam()),
                expected);
}

struct AdsrCase {
  const char* name;
  engine::AdsrSettings settings;
  std::vector<std::pair<size_t, size_t>> gate;
  std::vector<std::pair<size_t, size_t>> retrigger;
  std::vector<double> expected;  // the first samples; 0 after them
};

class AdsrEdgeTest : public ::testing::TestWithParam<AdsrCase> {};

TEST_P(AdsrEdgeTest, Shape) {
  const AdsrCase& c = GetParam();
  const size_t n = c.expected.size() + 3;
  std::vector<double> expected = c.expected;
  expected.resize(n, 0.0);
  engine::AdsrNode adsr(c.settings);
  expectSamples(
      run(adsr, {gateOver(n, c.gate), gateOver(n, c.retrigger)}, 2, 4),
      expected);
}

INSTANTIATE_TEST_SUITE_P(
    VoiceKit, AdsrEdgeTest,
    ::testing::Values(
        // At 1 on the gate's first sample, at 0 on its first low one.
        AdsrCase{"ZeroAttackAndRelease",
                 adsrMs(0, 2, 0.5, 0),
                 {{1, 5}},
                 {},
                 {0, 1, 0.75, 0.5, 0.5}},
        // No attack and no decay: the sustain level from the first sample.
        AdsrCase{"ZeroAttackAndDecay",
                 adsrMs(0, 0, 0.25, 0),
                 {{0, 2}},
                 {},
                 {0.25, 0.25}},
        // Released in the attack: down from where it got to, in the whole
        // release time.
        AdsrCase{"ReleasedInTheAttack",
                 adsrMs(4, 4, 0.5, 2),
                 {{0, 2}},
                 {},
                 {0, 0.25, 0.5, 0.25}},
        // The gate rises again in the release: the attack starts from the
        // level reached and is at 1 four samples on.
        AdsrCase{"GateAgainInTheRelease",
                 adsrMs(4, 0, 1.0, 4),
                 {{0, 6}, {8, 13}},
                 {},
                 {0, 0.25, 0.5, 0.75, 1, 1, 1, 0.75, 0.5, 0.625, 0.75, 0.875, 1,
                  1, 0.75, 0.5, 0.25}},
        // A retrigger while the gate is held restarts the attack from the
        // sustain level; held high it does not fire again, and with the
        // gate low it does nothing.
        AdsrCase{"RetriggerWhileHeld",
                 adsrMs(2, 2, 0.5, 0),
                 {{0, 9}},
                 {{5, 8}, {10, 12}},
                 {0, 0.5, 1, 0.75, 0.5, 0.5, 0.75, 1, 0.75}},
        // Sustain 0: silent while still held.
        AdsrCase{"SustainZero",
                 adsrMs(0, 2, 0.0, 3),
                 {{0, 5}},
                 {},
                 {1, 0.5, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(Adsr, AGateThatIsNotANumberIsLow) {
  engine::AdsrNode adsr(adsrMs(0, 0, 1.0, 0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  expectSamples(run(adsr, {{1.0f, nan, 0.49f, 0.5f}, {0, 0, 0, 0}}, 2, 4),
                {1, 0, 0, 1});
}

// ---- mixer and attenuator -----------------------------------------------

TEST_P(BlockSizes, MixerSumsItsInputsByTheirGainsPlusTheOffset) {
  engine::MixerNode mixer({1.0f, 0.5f, -1.0f, 0.0f}, 0.1f);
  const std::vector<float> a = {0.5f, 0.25f, 0.0f};
  const std::vector<float> b = {0.5f, -1.0f, 0.0f};
  const std::vector<float> c = {0.25f, 0.0f, 0.0f};
  const std::vector<float> d = {9.0f, 9.0f, 9.0f};
  expectSamples(run(mixer, {a, b, c, d}, 4, GetParam()), {0.6, -0.15, 0.1});
}

TEST(Mixer, AnUnwiredInputIsSilent) {
  engine::Engine engine(1000.0f, 8);
  engine.addModule("a", std::make_unique<engine::ConstantNode>(0.25f));
  engine.addModule("mix",
                   std::make_unique<engine::MixerNode>(
                       std::array<float, 4>{2.0f, 1.0f, 1.0f, 1.0f}, 0.0f));
  engine.connect({0, 0}, {1, 0});
  engine.start();
  engine.renderBlock();
  EXPECT_EQ(engine.outputBuffer({1, 4})[7], 0.5f);
}

TEST_P(BlockSizes, AttenuatorScalesAndOffsets) {
  engine::AttenuatorNode attenuator(-0.5f, 0.25f);
  expectSamples(run(attenuator, {{1.0f, 0.0f, -0.5f}}, 1, GetParam()),
                {-0.25, 0.25, 0.5});
}

// ---- noise ----------------------------------------------------------------

std::vector<float> noise(engine::NoiseColour colour, uint64_t seed,
                         int32_t block = 64, size_t samples = 20000) {
  engine::NoiseNode node({colour, 0.5f, seed});
  return run(node, {}, 0, block, samples);
}

double meanOf(const std::vector<float>& x) {
  return std::accumulate(x.begin(), x.end(), 0.0) / x.size();
}

double varianceOf(const std::vector<float>& x) {
  const double mean = meanOf(x);
  double sum = 0.0;
  for (float v : x) sum += (v - mean) * (v - mean);
  return sum / x.size();
}

// How much of the noise's power lies in its sample-to-sample changes: 2 for
// white noise, far less where the low frequencies carry the power.
double differenceRatio(const std::vector<float>& x) {
  std::vector<float> d;
  for (size_t i = 1; i < x.size(); ++i) d.push_back(x[i] - x[i - 1]);
  return varianceOf(d) / varianceOf(x);
}

TEST(Noise, WhiteIsEvenWithinItsLevelAndUncorrelated) {
  const std::vector<float> white = noise(engine::NoiseColour::White, 1);
  for (float v : white) ASSERT_LE(std::fabs(v), 0.5f);
  EXPECT_NEAR(meanOf(white), 0.0, 0.01);
  EXPECT_NEAR(varianceOf(white), 0.25 / 3.0, 0.003);  // even over ±0.5
  EXPECT_NEAR(differenceRatio(white), 2.0, 0.05);
}

TEST(Noise, PinkCarriesItsPowerLowAndPeaksNearTheLevel) {
  const std::vector<float> pink = noise(engine::NoiseColour::Pink, 1);
  EXPECT_LT(differenceRatio(pink), 1.0);
  const auto [low, high] = std::minmax_element(pink.begin(), pink.end());
  EXPECT_GT(*high, 0.15f);
  EXPECT_LT(std::max(-*low, *high), 0.75f);
}

// The same seed gives the same stream in any block size; another seed
// another stream; and the C library's generator neither moves it nor is
// moved by it.
TEST(Noise, ASeedGivesItsOwnStreamApartFromTheCLibrarysGenerator) {
  for (const auto colour :
       {engine::NoiseColour::White, engine::NoiseColour::Pink}) {
    std::srand(7);
    const int expectedDraw = std::rand();
    std::srand(7);
    const std::vector<float> first = noise(colour, 42, 64, 1000);
    EXPECT_EQ(std::rand(), expectedDraw);
    std::srand(8);
    EXPECT_EQ(noise(colour, 42, 7, 1000), first);
    EXPECT_NE(noise(colour, 43, 64, 1000), first);
    EXPECT_NE(noise(colour, 0, 64, 1000), first);
  }
}

// ---- sample-hold and step-sequencer ---------------------------------------

TEST_P(BlockSizes, SampleHoldTakesTheSignalAtEachRiseOfTheTrigger) {
  engine::SampleHoldNode hold;
  const std::vector<float> signal = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<float> trigger = {0, 1, 1, 0, 0.5f, 0, 0.49f, 1, 1};
  expectSamples(run(hold, {signal, trigger}, 2, GetParam()),
                {0, 2, 2, 2, 5, 5, 5, 8, 8});
}

struct StepCase {
  const char* name;
  bool loop;
  std::vector<float> clock;
  std::vector<int32_t> notes;  // the step a sample plays, -1 before
  std::vector<float> gate;
};

class StepSequencerTest : public ::testing::TestWithParam<StepCase> {};

// Three steps, C4, a rest and E4, clocked by the case's gate.
TEST_P(StepSequencerTest, MovesOnAtEachRiseOfTheClock) {
  const StepCase& c = GetParam();
  engine::StepSequencerNode sequencer(
      {{{60, true}, {0, false}, {64, true}}, c.loop});
  const std::vector<float> pitch = run(sequencer, {c.clock}, 1, 3);
  engine::StepSequencerNode again(
      {{{60, true}, {0, false}, {64, true}}, c.loop});
  EXPECT_EQ(run(again, {c.clock}, 2, 3), c.gate);
  ASSERT_EQ(pitch.size(), c.notes.size());
  for (size_t i = 0; i < pitch.size(); ++i) {
    const int32_t note = c.notes[i] < 0 ? 60 : c.notes[i];
    EXPECT_EQ(pitch[i], engine::MidiToPitchNode::pitchOfNote(note))
        << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    VoiceKit, StepSequencerTest,
    ::testing::Values(
        // The rest holds C4's pitch with the gate low; then round again.
        StepCase{"Looping",
                 true,
                 {0, 1, 0, 1, 0, 1, 1, 0, 1, 0},
                 {-1, 60, 60, 60, 60, 64, 64, 64, 60, 60},
                 {0, 1, 0, 0, 0, 1, 1, 0, 1, 0}},
        // Once through: E4 plays out its gate, later rises do nothing.
        StepCase{"Once",
                 false,
                 {0, 1, 0, 1, 0, 1, 1, 0, 1, 0},
                 {-1, 60, 60, 60, 60, 64, 64, 64, 64, 64},
                 {0, 1, 0, 0, 0, 1, 1, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// ---- patches --------------------------------------------------------------

#if KETRA_ENGINE_WITH_PATCHES

// A gate through an envelope and a VCA, and the settings in the patch's
// units: seconds, the sustain from 0 to 1, audio values in tenths.
TEST(VoiceKitPatch, AnEnvelopeClosesTheNote) {
  const char* text = R"(
sample_rate = 1000
block_size = 16
seconds = 0.2
[modules.clock]
builtin = "clock"
tempo = 600       # a beat every 100 ms
duty = 0.5
[modules.env]
builtin = "adsr"
attack = 0.01
decay = 0.01
sustain = 0.5
release = 0.02
[modules.tone]
builtin = "constant"
value = 8
[modules.amp]
builtin = "vca"
[modules.mix]
builtin = "mixer"
gain1 = 0.5
offset = 1
[cables]
"clock.Gate" = "env.Gate"
"env.Output" = "amp.Control"
"tone.Output" = "amp.Signal"
"amp.Output" = "mix.Input 1"
[output]
wav = "mix.Output"
)";
  engine::Patch patch = engine::loadPatchText(text, "kit.toml");
  engine::Engine& engine = *patch.engine;
  std::vector<float> out;
  while (engine.samplesRendered() < patch.totalSamples()) {
    engine.renderBlock();
    const float* block = engine.outputBuffer(patch.audioOutputs[0]);
    out.insert(out.end(), block, block + engine.blockSize());
  }
  // 0.1 + 0.5 × 0.8 × envelope.
  EXPECT_NEAR(out[0], 0.1, 1e-6);    // attack starts at 0
  EXPECT_NEAR(out[10], 0.5, 1e-6);   // the peak
  EXPECT_NEAR(out[40], 0.3, 1e-6);   // sustain
  EXPECT_NEAR(out[60], 0.2, 1e-6);   // half-way down the release
  EXPECT_NEAR(out[80], 0.1, 1e-6);   // closed before the next beat
  EXPECT_NEAR(out[110], 0.5, 1e-6);  // and open again at it
}

// A looping sequence repeats every whole beat that holds its notes, up to
// the end of the render, a release before the press at the same sample.
TEST(VoiceKitPatch, ALoopingSequenceRepeatsToTheEnd) {
  const char* text = R"(
sample_rate = 1000
block_size = 64
seconds = 3.5
[modules.notes]
builtin = "sequence"
tempo = 60
loop = true
notes = [{ note = "A4", start = 0.25, length = 0.5 },
         { note = "C5", start = 1, length = 0.75 }]
[output]
midi = "notes.MIDI Out"
)";
  engine::Patch patch = engine::loadPatchText(text, "loop.toml");
  while (patch.engine->samplesRendered() < patch.totalSamples()) {
    patch.engine->renderBlock();
  }
  std::vector<std::pair<uint64_t, int32_t>> got;
  for (const auto& midi : patch.engine->recordedMidi()) {
    got.emplace_back(midi.time, midi.message);
  }
  const int32_t a = MIDI_PACK(0x90, 69, 100);
  const int32_t c = MIDI_PACK(0x90, 72, 100);
  const int32_t aOff = MIDI_PACK(0x90, 69, 0);
  const int32_t cOff = MIDI_PACK(0x90, 72, 0);
  // Two beats a round (the notes end at 1.75).
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int32_t>>{{250, a},
                                                            {750, aOff},
                                                            {1000, c},
                                                            {1750, cOff},
                                                            {2250, a},
                                                            {2750, aOff},
                                                            {3000, c}}));
}

TEST(VoiceKitPatch, SettingsOutOfRangeAreErrorsAtTheirPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"builtin = \"adsr\"\nattack = -1",
       "3:10: attack must lie from 0 to "
       "3600 seconds"},
      {"builtin = \"adsr\"\nsustain = 1.5",
       "3:11: sustain must lie from 0 to 1"},
      {"builtin = \"adsr\"\nrelease = \"long\"",
       "3:11: release must be a number"},
      {"builtin = \"mixer\"\ngain5 = 1", "3:1: unknown setting \"gain5\""},
      {"builtin = \"noise\"\ncolour = \"brown\"",
       "3:10: unknown colour \"brown\"; the choices are: white, pink"},
      {"builtin = \"noise\"\nseed = 1.5", "3:8: seed must be a whole number"},
      {"builtin = \"noise\"\nseed = -1", "3:8: seed must be a whole number"},
      {"builtin = \"step-sequencer\"\nsteps = [{ note = \"C2\" }]\nlength = 2",
       "4:10: length must be a whole number from 1 to the 1 steps given"},
      {"builtin = \"step-sequencer\"\nsteps = [{ gate = true }]",
       "3:10: a step needs a note, or gate = false for a rest"},
      {"builtin = \"sequence\"\nloop = true\ntempo = 1e9\n"
       "notes = [{ note = 60, start = 0 }]",
       "3:8: the looped sequence of module \"m\" would play over a million"},
      {"builtin = \"attenuator\"\ngain = 1e9", "3:8: gain must lie from -1000"},
  };
  for (const auto& [module, message] : cases) {
    const std::string text = "[modules.m]\n" + module + "\n";
    try {
      engine::loadPatchText(text, "p.toml");
      ADD_FAILURE() << "accepted: " << module;
    } catch (const engine::PatchError& error) {
      EXPECT_THAT(error.what(), HasSubstr("p.toml:" + message)) << module;
    }
  }
}

#endif

}  // namespace
}  // namespace engine_test
