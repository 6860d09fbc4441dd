// The file players: midi-file sends what the file holds at its times and
// refuses a damaged file; wav-file plays what a sound file really holds,
// whatever its header declares, in any format libsndfile reads, converted
// to the patch's sample rate. Run at 1000 Hz where times matter, so that
// sample positions read as milliseconds.
#include "engine/file_players.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/builtins.h"
#include "engine/engine.h"

#ifdef ENGINE_TESTS_WITH_SNDFILE
#include <sndfile.h>
#endif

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

struct Played {
  std::vector<float> left;
  std::vector<float> right;
};

Played render(const std::string& file, bool loop, double sampleRate,
              int32_t samples) {
  engine::Engine engine(static_cast<float>(sampleRate), 64);
  engine.addModule("player",
                   engine::makeWavFilePlayer(file, loop, sampleRate,
                                             static_cast<uint64_t>(samples)));
  engine.start();
  Played played;
  while (static_cast<int32_t>(played.left.size()) < samples) {
    engine.renderBlock();
    const float* left = engine.outputBuffer({0, 0});
    const float* right = engine.outputBuffer({0, 1});
    played.left.insert(played.left.end(), left, left + engine.blockSize());
    played.right.insert(played.right.end(), right, right + engine.blockSize());
  }
  played.left.resize(static_cast<size_t>(samples));
  played.right.resize(static_cast<size_t>(samples));
  return played;
}

std::vector<float> renderLeft(const std::string& file, bool loop,
                              int32_t samples) {
  return render(file, loop, 44100.0, samples).left;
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

#ifdef ENGINE_TESTS_WITH_SNDFILE

// A sound file written by libsndfile in the test's own folder, removed at
// the end of the test.
class WrittenSound {
 public:
  // `channels` functions of the frame's index give the samples.
  WrittenSound(const std::string& name, int format, int sampleRate,
               sf_count_t frames,
               const std::vector<std::function<double(sf_count_t)>>& channels)
      : path_(::testing::TempDir() + "engine-" + std::to_string(::getpid()) +
              "-" + name) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = static_cast<int>(channels.size());
    info.format = format;
    SNDFILE* file = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
      ADD_FAILURE() << "cannot write " << path_ << ": " << sf_strerror(nullptr);
      return;
    }
    std::vector<double> frame(channels.size());
    for (sf_count_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels.size(); ++c) frame[c] = channels[c](i);
      sf_writef_double(file, frame.data(), 1);
    }
    EXPECT_EQ(sf_close(file), 0) << path_;
  }
  ~WrittenSound() { std::remove(path_.c_str()); }
  WrittenSound(const WrittenSound&) = delete;
  WrittenSound& operator=(const WrittenSound&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr double kTwoPi = 6.283185307179586;

// A sine of `hertz` at `level` at the given sample rate.
std::function<double(sf_count_t)> sine(double hertz, double rate,
                                       double level) {
  return [=](sf_count_t i) {
    return level * std::sin(kTwoPi * hertz * static_cast<double>(i) / rate);
  };
}

struct FormatCase {
  const char* name;
  int format;
  int channels;
  double tolerance;  // 0: the samples written come back exactly
};

class SoundFileFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Left and right are different signals, so that a swap or a lost channel
// shows; in the lossless formats they hold values each format stores
// exactly (multiples of 2^-12). A mono file plays on both outputs.
TEST_P(SoundFileFormatTest, PlaysWhatWasWrittenOnBothChannels) {
  if (!engine::canReadWavFiles()) GTEST_SKIP() << "no libsndfile";
  const FormatCase& format = GetParam();
  const auto rising = [](sf_count_t i) {
    return static_cast<double>(i % 2048 - 1024) / 4096.0;
  };
  const auto falling = [](sf_count_t i) {
    return static_cast<double>(700 - i % 1400) / 4096.0;
  };
  std::vector<std::function<double(sf_count_t)>> channels = {rising, falling};
  if (format.tolerance > 0.0) {
    channels = {sine(441.0, 44100.0, 0.5), sine(1000.0, 44100.0, 0.25)};
  }
  channels.resize(static_cast<size_t>(format.channels));
  const WrittenSound sound(format.name, format.format, 44100, 8820, channels);
  const Played played = render(sound.path(), false, 44100.0, 9000);
  for (sf_count_t i = 0; i < 9000; ++i) {
    const double left = i < 8820 ? channels[0](i) : 0.0;
    const double right = i < 8820 ? channels.back()(i) : 0.0;
    const auto at = static_cast<size_t>(i);
    if (format.tolerance == 0.0) {
      ASSERT_EQ(played.left[at], static_cast<float>(left)) << i;
      ASSERT_EQ(played.right[at], static_cast<float>(right)) << i;
    } else {
      ASSERT_NEAR(played.left[at], left, format.tolerance) << i;
      ASSERT_NEAR(played.right[at], right, format.tolerance) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SoundFileFormatTest,
    ::testing::Values(
        FormatCase{"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0.0},
        FormatCase{"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 0.0},
        FormatCase{"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 0.0},
        FormatCase{"double.caf", SF_FORMAT_CAF | SF_FORMAT_DOUBLE, 1, 0.0},
        FormatCase{"pcm16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, 0.0},
        // Lossy: the same sound within the codec's error.
        FormatCase{"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0.02}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '.') c = '_';
      }
      return name;
    });

struct RateCase {
  int fileRate;
  double patchRate;
};

class SoundFileRateTest : public ::testing::TestWithParam<RateCase> {};

// One second of a 1 kHz sine at the file's rate is one second of the same
// sine at the patch's: in time with it from the first sample (the
// converter's delay taken out), at its frequency and level, and exactly as
// long: looped, it repeats every second to the sample.
TEST_P(SoundFileRateTest, ConvertsToThePatchRateKeepingPitchAndLength) {
  if (!engine::canResampleSoundFiles()) GTEST_SKIP() << "no libsoxr";
  const RateCase& rates = GetParam();
  const double fileRate = rates.fileRate;
  const WrittenSound sound(
      "sine-" + std::to_string(rates.fileRate) + ".wav",
      SF_FORMAT_WAV | SF_FORMAT_FLOAT, rates.fileRate, rates.fileRate,
      {sine(1000.0, fileRate, 0.5), sine(250.0, fileRate, 0.25)});
  const auto second = static_cast<int32_t>(rates.patchRate);
  const Played once =
      render(sound.path(), false, rates.patchRate, second + second / 2);
  const auto expected = [&](double hertz, double level, int32_t i) {
    return level * std::sin(kTwoPi * hertz * i / rates.patchRate);
  };
  // Away from the file's abrupt start and end, where the converter's
  // filter rings.
  for (int32_t i = second / 20; i < second - second / 20; ++i) {
    const auto at = static_cast<size_t>(i);
    ASSERT_NEAR(once.left[at], expected(1000.0, 0.5, i), 1e-4) << i;
    ASSERT_NEAR(once.right[at], expected(250.0, 0.25, i), 1e-4) << i;
  }
  for (int32_t i = second + second / 20; i < second + second / 2; ++i) {
    ASSERT_EQ(once.left[static_cast<size_t>(i)], 0.0f) << i;
  }
  const Played looped = render(sound.path(), true, rates.patchRate, 3 * second);
  for (int32_t i = 0; i < second; ++i) {
    const auto at = static_cast<size_t>(i);
    ASSERT_EQ(looped.left[at + static_cast<size_t>(second)], looped.left[at])
        << i;
    ASSERT_EQ(looped.left[at], once.left[at]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SoundFileRateTest,
    ::testing::Values(RateCase{44100, 48000.0}, RateCase{48000, 44100.0},
                      RateCase{22050, 96000.0}, RateCase{96000, 8000.0}),
    [](const ::testing::TestParamInfo<RateCase>& info) {
      return std::to_string(info.param.fileRate) + "_to_" +
             std::to_string(static_cast<int>(info.param.patchRate));
    });

// The same file converted twice gives the same samples.
TEST(WavFilePlayer, ConvertsTheSameWayEveryTime) {
  if (!engine::canResampleSoundFiles()) GTEST_SKIP() << "no libsoxr";
  const WrittenSound sound("chirp.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100,
                           22050, {[](sf_count_t i) {
                             return std::sin(1e-4 * static_cast<double>(i * i));
                           }});
  const Played first = render(sound.path(), false, 48000.0, 24000);
  const Played second = render(sound.path(), false, 48000.0, 24000);
  EXPECT_EQ(first.left, second.left);
}

#endif  // ENGINE_TESTS_WITH_SNDFILE

}  // namespace
}  // namespace engine_test
