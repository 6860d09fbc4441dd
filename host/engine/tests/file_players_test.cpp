// The file players: midi-file sends what the file holds at its times and
// refuses a damaged file; wav-file plays what a sound file really holds,
// whatever its header declares. Run at 1000 Hz where times matter, so that
// sample positions read as milliseconds.
#include "engine/file_players.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/builtins.h"
#include "engine/engine.h"

namespace engine_test {
namespace {

using ::testing::HasSubstr;

std::string midiFixture(const std::string& name) {
  return std::string(MIDIFILE_FIXTURES_DIR) + "/" + name;
}

std::string soundFixture(const std::string& name) {
  return std::string(ENGINE_FIXTURES_DIR) + "/" + name;
}

std::vector<engine::RecordedMidi> play(const std::string& file,
                                       double untilSeconds, int blocks) {
  engine::Engine engine(1000.0f, 100);
  engine.addModule("song", engine::makeMidiFilePlayer(file, untilSeconds));
  engine.recordMidi({0, 0});
  engine.start();
  for (int i = 0; i < blocks; ++i) engine.renderBlock();
  return engine.recordedMidi();
}

// A tempo change in the first track times the notes of the second.
TEST(MidiFilePlayer, SendsTheNotesAtTheirTimes) {
  const std::vector<engine::RecordedMidi> played =
      play(midiFixture("format-1-tempo-change.mid"), 10.0, 60);
  const std::vector<engine::RecordedMidi> expected = {
      {0, MIDI_PACK(0x90, 60, 100)},
      {3000, MIDI_PACK(0x90, 62, 100)},
      {5000, MIDI_PACK(0x90, 64, 100)}};
  ASSERT_EQ(played.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(played[i].time, expected[i].time) << i;
    EXPECT_EQ(played[i].message, expected[i].message) << i;
  }
}

// The note 0x0FFFFFFF ticks in lies some 78 hours past a render of 10 s.
TEST(MidiFilePlayer, LeavesOutWhatFallsAfterTheRender) {
  const std::string file = midiFixture("huge-delta.mid");
  auto player = engine::makeMidiFilePlayer(file, 10.0);
  engine::Engine engine(1000.0f, 100);
  auto* node = static_cast<engine::MidiSourceNode*>(player.get());
  engine.addModule("song", std::move(player));
  engine.start();
  EXPECT_TRUE(node->messages().empty());
}

TEST(MidiFilePlayer, ADamagedFileIsAFileErrorThatSaysWhy) {
  const std::string file = midiFixture("sysex-overlapping-next-track.mid");
  try {
    engine::makeMidiFilePlayer(file, 10.0);
    ADD_FAILURE() << "played " << file;
  } catch (const engine::FileError& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("cannot read MIDI file \"" + file +
                          "\": track 1, byte 22: SysEx event of 10 bytes "
                          "runs past the end of its track chunk"));
  }
}

std::vector<float> renderLeft(const std::string& file, bool loop,
                              int32_t samples) {
  engine::Engine engine(44100.0f, 64);
  engine.addModule("player",
                   engine::makeWavFilePlayer(file, loop, 44100.0,
                                             static_cast<uint64_t>(samples)));
  engine.start();
  std::vector<float> rendered;
  while (static_cast<int32_t>(rendered.size()) < samples) {
    engine.renderBlock();
    const float* block = engine.outputBuffer({0, 0});
    rendered.insert(rendered.end(), block, block + engine.blockSize());
  }
  rendered.resize(static_cast<size_t>(samples));
  return rendered;
}

// 42 bytes whose header declares 2^32 frames of stereo hold none: the
// player plays silence, looped or not, without making room for 2^32.
TEST(WavFilePlayer, AHeaderThatDeclaresMoreThanTheFileHoldsIsNotTrusted) {
  if (!engine::canReadWavFiles()) GTEST_SKIP() << "no libsndfile";
  for (bool loop : {false, true}) {
    const std::vector<float> played = renderLeft(
        soundFixture("flac-header-declaring-2-32-frames.flac"), loop, 4410);
    for (size_t i = 0; i < played.size(); ++i) {
      ASSERT_EQ(played[i], 0.0f) << i;
    }
  }
}

// The file holds 100 frames of a data chunk declared as 1,000,000: looped,
// those 100 repeat.
TEST(WavFilePlayer, ATruncatedFilePlaysWhatItHolds) {
  if (!engine::canReadWavFiles()) GTEST_SKIP() << "no libsndfile";
  const std::string file =
      soundFixture("wav-declaring-more-frames-than-it-holds.wav");
  const std::vector<float> once = renderLeft(file, false, 300);
  const std::vector<float> looped = renderLeft(file, true, 300);
  for (size_t i = 0; i < 300; ++i) {
    const float held = static_cast<float>(1000 * (int(i % 50) - 25)) / 32768;
    EXPECT_EQ(once[i], i < 100 ? held : 0.0f) << i;
    EXPECT_EQ(looped[i], held) << i;
  }
}

}  // namespace
}  // namespace engine_test
