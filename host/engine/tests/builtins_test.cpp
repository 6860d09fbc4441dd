// The built-in modules, run in an engine at 1000 Hz so that sample
// positions read as milliseconds.
#include "engine/builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "engine/engine.h"
#include "sine_span.h"

namespace engine_test {
namespace {

using engine::Engine;

// Renders `samples` samples of one audio output into a vector.
std::vector<float> renderOutput(Engine& engine, engine::PinRef output,
                                int32_t samples) {
  std::vector<float> rendered;
  while (static_cast<int32_t>(rendered.size()) < samples) {
    engine.renderBlock();
    const float* block = engine.outputBuffer(output);
    rendered.insert(rendered.end(), block, block + engine.blockSize());
  }
  rendered.resize(static_cast<size_t>(samples));
  return rendered;
}

engine::SequenceSettings oneBeatPerSecond(
    std::vector<engine::SequenceStep> steps) {
  engine::SequenceSettings settings;
  settings.tempo = 60.0;
  settings.steps = std::move(steps);
  return settings;
}

TEST(MidiToPitch, NoteSixtyNineIsHalfAndATenthIsAnOctave) {
  EXPECT_FLOAT_EQ(engine::MidiToPitchNode::pitchOfNote(69), 0.5f);
  EXPECT_FLOAT_EQ(engine::MidiToPitchNode::pitchOfNote(81), 0.6f);
  EXPECT_FLOAT_EQ(engine::MidiToPitchNode::pitchOfNote(57), 0.4f);
  EXPECT_FLOAT_EQ(engine::MidiToPitchNode::pitchOfNote(60), 0.425f);
}

class MidiToPitchTest : public ::testing::TestWithParam<int32_t> {};

// A sequence drives the converter; the pitch and gate change at the very
// sample of each note, whatever the block size.
TEST_P(MidiToPitchTest, FollowsTheLastNotePressedAtItsSample) {
  Engine engine(1000.0f, GetParam());
  engine.addModule("notes",
                   std::make_unique<engine::SequenceNode>(oneBeatPerSecond(
                       {{{60}, 0.25, 0.5, 100}, {{72}, 0.4, 0.2, 100}})));
  engine.addModule("pitch", std::make_unique<engine::MidiToPitchNode>());
  engine.connect({0, 0}, {1, 0});
  engine.start();
  std::vector<float> pitch;
  std::vector<float> gate;
  while (pitch.size() < 1000) {
    engine.renderBlock();
    const float* p = engine.outputBuffer({1, 1});
    const float* g = engine.outputBuffer({1, 2});
    pitch.insert(pitch.end(), p, p + engine.blockSize());
    gate.insert(gate.end(), g, g + engine.blockSize());
  }
  const float c4 = engine::MidiToPitchNode::pitchOfNote(60);
  const float c5 = engine::MidiToPitchNode::pitchOfNote(72);
  for (size_t i = 0; i < 1000; ++i) {
    // 60 from 250 to 750, 72 over it from 400 to 600; the pitch holds after
    // the last release, the gate falls.
    const float expected = i < 250 ? 0.5f : (i >= 400 && i < 600) ? c5 : c4;
    ASSERT_EQ(pitch[i], expected) << "sample " << i;
    ASSERT_EQ(gate[i], i >= 250 && i < 750 ? 1.0f : 0.0f) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, MidiToPitchTest,
                         ::testing::Values(1, 64, 250, 1000));

TEST(Sequence, AReleaseGoesOutBeforeAPressAtTheSameTime) {
  Engine engine(1000.0f, 64);
  engine.addModule("notes",
                   std::make_unique<engine::SequenceNode>(oneBeatPerSecond(
                       {{{60, 64}, 0.0, 1.0, 100}, {{62}, 1.0, 1.0, 80}})));
  engine.recordMidi({0, 0});
  engine.start();
  for (int i = 0; i < 40; ++i) engine.renderBlock();
  const std::vector<engine::RecordedMidi> expected = {
      {0, MIDI_PACK(0x90, 60, 100)},   {0, MIDI_PACK(0x90, 64, 100)},
      {1000, MIDI_PACK(0x90, 60, 0)},  {1000, MIDI_PACK(0x90, 64, 0)},
      {1000, MIDI_PACK(0x90, 62, 80)}, {2000, MIDI_PACK(0x90, 62, 0)}};
  ASSERT_EQ(engine.recordedMidi().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(engine.recordedMidi()[i].time, expected[i].time) << i;
    EXPECT_EQ(engine.recordedMidi()[i].message, expected[i].message) << i;
  }
}

TEST(Sequence, NoteOffsOfAnyVelocityBecomeZeroVelocityNoteOns) {
  EXPECT_EQ(engine::releaseAsZeroVelocity(MIDI_PACK(0x83, 60, 64)),
            MIDI_PACK(0x93, 60, 0));
  EXPECT_EQ(engine::releaseAsZeroVelocity(MIDI_PACK(0x90, 60, 64)),
            MIDI_PACK(0x90, 60, 64));
  EXPECT_EQ(engine::releaseAsZeroVelocity(MIDI_PACK(0xb0, 7, 100)),
            MIDI_PACK(0xb0, 7, 100));
}

TEST(Clock, GateIsHighForItsDutyOfEachPeriod) {
  Engine engine(1000.0f, 100);
  engine::ClockSettings settings;
  settings.tempo = 60.0;
  settings.division = 4.0;  // 250 samples a period
  settings.duty = 0.2;
  engine.addModule("clock", std::make_unique<engine::ClockNode>(settings));
  engine.start();
  const auto gate = renderOutput(engine, {0, 0}, 1000);
  for (size_t i = 0; i < gate.size(); ++i) {
    ASSERT_EQ(gate[i], i % 250 < 50 ? 1.0f : 0.0f) << "sample " << i;
  }
}

TEST(Clock, AFractionalPeriodDoesNotDrift) {
  Engine engine(44100.0f, 512);
  engine::ClockSettings settings;
  settings.tempo = 97.0;  // 27278.35... samples a beat
  engine.addModule("clock", std::make_unique<engine::ClockNode>(settings));
  engine.start();
  const auto gate = renderOutput(engine, {0, 0}, 44100 * 30);
  std::vector<size_t> rises;
  for (size_t i = 1; i < gate.size(); ++i) {
    if (gate[i] > gate[i - 1]) rises.push_back(i);
  }
  ASSERT_GE(rises.size(), 40u);
  const double period = 44100.0 * 60.0 / 97.0;
  for (size_t k = 0; k < rises.size(); ++k) {
    EXPECT_EQ(rises[k], static_cast<size_t>(std::ceil((k + 1) * period)));
  }
}

struct LfoCase {
  const char* name;
  engine::LfoShape shape;
  float atQuarter;  // the sample a quarter cycle in
  float atThreeQuarters;
};

class LfoTest : public ::testing::TestWithParam<LfoCase> {};

TEST_P(LfoTest, SwingsLevelAroundOffset) {
  Engine engine(1000.0f, 64);
  engine::LfoSettings settings;
  settings.shape = GetParam().shape;
  settings.rate = 1.0;
  settings.level = 0.2f;
  settings.offset = 0.5f;
  engine.addModule("lfo", std::make_unique<engine::LfoNode>(settings));
  engine.start();
  const auto out = renderOutput(engine, {0, 0}, 1000);
  EXPECT_NEAR(out[250], GetParam().atQuarter, 1e-5);
  EXPECT_NEAR(out[750], GetParam().atThreeQuarters, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LfoTest,
    ::testing::Values(LfoCase{"Sine", engine::LfoShape::Sine, 0.7f, 0.3f},
                      LfoCase{"Triangle", engine::LfoShape::Triangle, 0.7f,
                              0.3f},
                      LfoCase{"Saw", engine::LfoShape::Saw, 0.4f, 0.6f},
                      LfoCase{"Square", engine::LfoShape::Square, 0.7f, 0.3f}),
    [](const auto& info) { return info.param.name; });

// Every version of the sine LFO's loop this processor runs writes the bits
// of the formula worked step by step, for spans of every length up to a few
// registers' worth (the tails after the wide steps) and at every start
// within them, whatever the alignment.
TEST(SineSpan, EveryVersionGivesTheBitsOfTheFormula) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  constexpr int32_t kLength = 80;
  std::vector<double> cosines(kLength);
  std::vector<double> sines(kLength);
  for (int32_t j = 0; j < kLength; ++j) {
    const double a = angle(random);
    cosines[static_cast<size_t>(j)] = std::cos(a);
    sines[static_cast<size_t>(j)] = std::sin(a);
  }
  const double anchor = angle(random);
  const double s = std::sin(anchor);
  const double c = std::cos(anchor);
  const float offset = 0.18f;
  const float level = 0.14f;
  const std::vector<engine::SineSpan> versions = engine::sineSpanVersions();
  ASSERT_FALSE(versions.empty());
  for (size_t v = 0; v < versions.size(); ++v) {
    for (int32_t start = 0; start < 8; ++start) {
      for (int32_t n = 0; start + n <= kLength; ++n) {
        std::vector<float> out(kLength + 1, -7.0f);
        versions[v](out.data() + start, n, s, c, cosines.data() + start,
                    sines.data() + start, offset, level);
        for (int32_t j = 0; j < kLength + 1; ++j) {
          float expected = -7.0f;  // outside the span: untouched
          if (j >= start && j < start + n) {
            const auto at = static_cast<size_t>(j);
            const double product = s * cosines[at];
            const double other = c * sines[at];
            const float shape = static_cast<float>(product + other);
            const float scaled = level * shape;
            expected = offset + scaled;
          }
          ASSERT_EQ(std::memcmp(&out[static_cast<size_t>(j)], &expected,
                                sizeof expected),
                    0)
              << "version " << v << ", start " << start << ", n " << n
              << ", sample " << j;
        }
      }
    }
  }
}

// The LFO and clock as first written: the phase summed sample by sample
// and a sine call for each sample, the gate tested at every sample. The
// built-ins must stay within the stated tolerance of them over long runs,
// where a summed or recurrent phase would drift.
class FirstLfo {
 public:
  FirstLfo(const engine::LfoSettings& settings, float sampleRate)
      : settings_(settings),
        phase_(settings.phase - std::floor(settings.phase)),
        step_(settings.rate / sampleRate) {}
  double phase() const { return phase_; }
  float next() {
    double shape = 0.0;
    switch (settings_.shape) {
      case engine::LfoShape::Sine:
        shape = std::sin(6.283185307179586 * phase_);
        break;
      case engine::LfoShape::Triangle:
        shape = phase_ < 0.25   ? 4.0 * phase_
                : phase_ < 0.75 ? 2.0 - 4.0 * phase_
                                : 4.0 * phase_ - 4.0;
        break;
      case engine::LfoShape::Saw:
        shape = 2.0 * phase_ - 1.0;
        break;
      case engine::LfoShape::Square:
        shape = phase_ < 0.5 ? 1.0 : -1.0;
        break;
    }
    phase_ += step_;
    phase_ -= std::floor(phase_);
    return settings_.offset + settings_.level * static_cast<float>(shape);
  }

 private:
  engine::LfoSettings settings_;
  double phase_;
  double step_;
};

bool firstClockHigh(uint64_t position, double period, double duty) {
  const double t = static_cast<double>(position);
  const double inPeriod = t - std::floor(t / period) * period;
  return inPeriod < duty * period;
}

struct LongLfoCase {
  const char* name;
  engine::LfoShape shape;
  double rate;
  float sampleRate;
  int32_t blockSize;
  double seconds;
  double phase;
};

class LfoAgainstFirstTest : public ::testing::TestWithParam<LongLfoCase> {};

// Every sample within 2^-22 of |offset| + |level| of the first LFO's (a few
// float steps of the output's largest value). At a jump of the saw or
// square, a sample whose summed phase lies within 1e-9 of the jump may fall
// on either side of it and is left out.
TEST_P(LfoAgainstFirstTest, StaysWithinTheToleranceOfTheFirstFormula) {
  const LongLfoCase& c = GetParam();
  engine::LfoSettings settings;
  settings.shape = c.shape;
  settings.rate = c.rate;
  settings.level = 0.14f;
  settings.offset = 0.18f;
  settings.phase = c.phase;
  Engine engine(c.sampleRate, c.blockSize);
  engine.addModule("lfo", std::make_unique<engine::LfoNode>(settings));
  engine.start();
  FirstLfo first(settings, c.sampleRate);
  const double tolerance = std::ldexp(0.14 + 0.18, -22);
  const auto samples =
      static_cast<uint64_t>(std::llround(c.seconds * c.sampleRate));
  double worst = 0.0;
  uint64_t compared = 0;
  for (uint64_t done = 0; done < samples;
       done += static_cast<uint64_t>(c.blockSize)) {
    engine.renderBlock();
    const float* out = engine.outputBuffer({0, 0});
    for (int32_t i = 0; i < c.blockSize; ++i) {
      const double phase = first.phase();
      const float expected = first.next();
      const bool nearJump = (c.shape == engine::LfoShape::Saw ||
                             c.shape == engine::LfoShape::Square) &&
                            (phase < 1e-9 || phase > 1.0 - 1e-9 ||
                             (c.shape == engine::LfoShape::Square &&
                              std::fabs(phase - 0.5) < 1e-9));
      if (nearJump) continue;
      const double error = std::fabs(static_cast<double>(out[i]) - expected);
      worst = std::max(worst, error);
      ++compared;
      ASSERT_LE(error, tolerance)
          << "sample " << done + static_cast<uint64_t>(i) << ": " << out[i]
          << " against " << expected;
    }
  }
  EXPECT_GT(compared, samples - samples / 20);
  RecordProperty("worst", std::to_string(worst / tolerance));
}

INSTANTIATE_TEST_SUITE_P(
    LongRuns, LfoAgainstFirstTest,
    ::testing::Values(
        // The demo's sweep, ten minutes at its block size.
        LongLfoCase{"DemoSweep", engine::LfoShape::Sine, 0.25, 44100.0f, 256,
                    600.0, 0.75},
        // One sample a block: an anchor serves many blocks.
        LongLfoCase{"SineBlockOfOne", engine::LfoShape::Sine, 7.3, 48000.0f, 1,
                    30.0, 0.1},
        // Fast, with blocks that end inside an anchor's span.
        LongLfoCase{"SineFast", engine::LfoShape::Sine, 1234.5, 44100.0f, 1000,
                    600.0, 0.0},
        // Faster than the sample rate: the whole cycles of a step drop out.
        LongLfoCase{"SineAboveTheSampleRate", engine::LfoShape::Sine, 50000.0,
                    44100.0f, 64, 10.0, 0.3},
        // Running backwards (from code; a patch takes rates above 0).
        LongLfoCase{"SineBackwards", engine::LfoShape::Sine, -3.0, 44100.0f,
                    100, 60.0, 0.5},
        LongLfoCase{"Triangle", engine::LfoShape::Triangle, 3.7, 44100.0f, 100,
                    600.0, 0.2},
        LongLfoCase{"Saw", engine::LfoShape::Saw, 0.9, 96000.0f, 333, 300.0,
                    0.0},
        LongLfoCase{"Square", engine::LfoShape::Square, 441.0, 44100.0f, 256,
                    300.0, 0.25}),
    [](const auto& info) { return info.param.name; });

// From code a rate may be any double; one that is not a finite number
// gives samples that say so rather than a made-up phase.
TEST(Lfo, ARateThatIsNotFiniteGivesNotANumber) {
  for (engine::LfoShape shape :
       {engine::LfoShape::Sine, engine::LfoShape::Triangle,
        engine::LfoShape::Saw, engine::LfoShape::Square}) {
    engine::LfoSettings settings;
    settings.shape = shape;
    settings.rate = std::numeric_limits<double>::infinity();
    Engine engine(1000.0f, 16);
    engine.addModule("lfo", std::make_unique<engine::LfoNode>(settings));
    engine.start();
    for (float sample : renderOutput(engine, {0, 0}, 40)) {
      ASSERT_TRUE(std::isnan(sample)) << static_cast<int>(shape);
    }
  }
}

struct LongClockCase {
  const char* name;
  double tempo;
  double division;
  double duty;
  float sampleRate;
  int32_t blockSize;
  double seconds;
};

class ClockAgainstFirstTest : public ::testing::TestWithParam<LongClockCase> {};

// The clock fills runs between the samples where its gate changes; the
// samples are those of the per-sample test, bit for bit.
TEST_P(ClockAgainstFirstTest, MatchesThePerSampleTestExactly) {
  const LongClockCase& c = GetParam();
  engine::ClockSettings settings;
  settings.tempo = c.tempo;
  settings.division = c.division;
  settings.duty = c.duty;
  Engine engine(c.sampleRate, c.blockSize);
  engine.addModule("clock", std::make_unique<engine::ClockNode>(settings));
  engine.start();
  const double period = c.sampleRate * 60.0 / (c.tempo * c.division);
  const auto samples =
      static_cast<uint64_t>(std::llround(c.seconds * c.sampleRate));
  uint64_t highs = 0;
  for (uint64_t done = 0; done < samples;
       done += static_cast<uint64_t>(c.blockSize)) {
    engine.renderBlock();
    const float* gate = engine.outputBuffer({0, 0});
    for (int32_t i = 0; i < c.blockSize; ++i) {
      const uint64_t t = done + static_cast<uint64_t>(i);
      const float expected = firstClockHigh(t, period, c.duty) ? 1.0f : 0.0f;
      ASSERT_EQ(gate[i], expected) << "sample " << t;
      if (expected > 0.0f) ++highs;
    }
  }
  EXPECT_NEAR(static_cast<double>(highs) / static_cast<double>(samples), c.duty,
              0.01);
}

INSTANTIATE_TEST_SUITE_P(
    LongRuns, ClockAgainstFirstTest,
    ::testing::Values(
        // The demo's sixteenths: 5512.5 samples a period.
        LongClockCase{"DemoSixteenths", 120.0, 4.0, 0.5, 44100.0f, 256, 600.0},
        // A period of no whole number of samples, every block size.
        LongClockCase{"Fractional", 97.0, 3.0, 0.37, 44100.0f, 1, 60.0},
        LongClockCase{"FractionalBlocks", 97.0, 3.0, 0.37, 44100.0f, 1000,
                      600.0},
        // A whole number of samples (6000) and the shortest period a patch
        // may have (2 samples).
        LongClockCase{"WholePeriod", 120.0, 4.0, 0.25, 48000.0f, 64, 600.0},
        LongClockCase{"TwoSamples", 60.0, 500.0, 0.5, 1000.0f, 7, 600.0},
        // Never high, always high.
        LongClockCase{"DutyNone", 133.0, 2.0, 0.0, 44100.0f, 256, 60.0},
        LongClockCase{"DutyFull", 133.0, 2.0, 1.0, 44100.0f, 256, 60.0}),
    [](const auto& info) { return info.param.name; });

TEST(Constant, HoldsItsValueAndIsStaticFromTheStart) {
  Engine engine(1000.0f, 32);
  engine.addModule("level", std::make_unique<engine::ConstantNode>(0.7f));
  engine.start();
  EXPECT_EQ(engine.outputStatus({0, 0}), PIN_STATIC);
  const auto out = renderOutput(engine, {0, 0}, 100);
  for (float sample : out) ASSERT_EQ(sample, 0.7f);
}

}  // namespace
}  // namespace engine_test
