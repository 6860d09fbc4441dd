// The built-in modules, run in an engine at 1000 Hz so that sample
// positions read as milliseconds.
#include "engine/builtins.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"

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
