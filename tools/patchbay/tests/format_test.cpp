// The sound formats render writes, read back with libsndfile: the container
// by the extension, the sample format by --bits, the header readers expect,
// the dither below 24 bits, and renders past full scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "run_patchbay.h"
#include "sound_files.h"
#include "sound_format.h"

namespace patchbay_test {
namespace {

using ::testing::HasSubstr;

uint32_t little(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value =
        value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// A stereo sine of level 0.5 at 441 Hz, and the same a tenth of a second
// later on the right.
std::string tonePatch(const ScratchFolder& scratch, const std::string& level) {
  return scratch.write("tone.toml", R"(
sample_rate = 44100
seconds = 0.5
[modules.left]
builtin = "lfo"
rate = 441
level = )" + level + R"(
[modules.right]
builtin = "lfo"
rate = 1
level = )" + level + R"(
[output]
wav = ["left.Output", "right.Output"]
)");
}

struct FormatCase {
  const char* name;
  const char* file;
  const char* bits;  // "" for the container's default
  int format;        // read back
  double tolerance;  // against the float render; negative: by loudness
  uint32_t fmtSize;  // WAV: the fmt chunk's size and format tag, else 0
  uint32_t fmtTag;
  const char* summary;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, ReadsBackAsWritten) {
  const FormatCase& c = GetParam();
  ScratchFolder scratch;
  const std::string patch = tonePatch(scratch, "5");
  const Sound expected = renderedSound(patch, scratch.file("reference.wav"));
  ASSERT_TRUE(expected.read);
  const Outcome run =
      runRender(patch, scratch.file(c.file),
                *c.bits == '\0' ? std::vector<std::string>{}
                                : std::vector<std::string>{"--bits", c.bits});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr(std::string(c.file) + " (" + c.summary + ")"));

  const Sound sound = readSound(scratch.file(c.file));
  EXPECT_EQ(sound.info.format, c.format) << std::hex << sound.info.format;
  EXPECT_EQ(sound.info.samplerate, 44100);
  ASSERT_EQ(sound.info.channels, 2);
  ASSERT_EQ(sound.samples.size(), expected.samples.size());
  if (c.tolerance >= 0.0) {
    double worst = 0.0;
    for (size_t i = 0; i < sound.samples.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(
                                  sound.samples[i] - expected.samples[i])));
    }
    EXPECT_LE(worst, c.tolerance);
  } else {  // lossy: as loud, within a few percent
    EXPECT_NEAR(rmsOf(sound.samples) / rmsOf(expected.samples), 1.0, 0.05);
  }
  if (c.fmtSize != 0) {
    const std::string bytes = bytesOf(scratch.file(c.file));
    ASSERT_GT(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    EXPECT_EQ(little(bytes, 16, 4), c.fmtSize);
    EXPECT_EQ(little(bytes, 20, 2), c.fmtTag);
  }
}

// Dither and rounding take 1.5 bits at most; libsndfile writes full scale
// as 32767 and reads it back over 32768, half a bit more at level 0.5.
constexpr double kBit16 = 1.0 / 32768.0;
constexpr double kBit24 = 1.0 / 8388608.0;

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        // Float and the wider integers in the extensible header, whose
        // fmt chunk says what the samples are; 16-bit in the plain one.
        FormatCase{"WavFloat", "t.wav", "", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                   0.0, 40, 0xfffe, "WAV, float"},
        FormatCase{"Wav16", "t.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                   2.1 * kBit16, 16, 1, "WAV, 16-bit, dithered"},
        FormatCase{"Wav24", "t.wav", "24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24,
                   kBit24, 40, 0xfffe, "WAV, 24-bit"},
        FormatCase{"Wav32", "t.wav", "32", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32,
                   1e-7, 40, 0xfffe, "WAV, 32-bit"},
        FormatCase{"Flac", "t.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                   kBit24, 0, 0, "FLAC, 24-bit"},
        FormatCase{"Flac16", "T.FLAC", "16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                   2.1 * kBit16, 0, 0, "FLAC, 16-bit, dithered"},
        FormatCase{"Aiff", "t.aiff", "", SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
                   kBit24, 0, 0, "AIFF, 24-bit"},
        FormatCase{"Aif32", "t.aif", "32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32,
                   1e-7, 0, 0, "AIFF, 32-bit"},
        FormatCase{"AiffFloat", "t.aiff", "float",
                   SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0.0, 0, 0, "AIFF, float"},
        FormatCase{"Ogg", "t.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1.0,
                   0, 0, "Ogg Vorbis"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;  // after the patch; "@" for the folder
  const char* message;
};

class RefusedFormatTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFormatTest, IsAUsageErrorAndWritesNothing) {
  const RefusedCase& c = GetParam();
  ScratchFolder scratch;
  std::vector<std::string> arguments = scratch.placed(c.arguments);
  arguments.insert(arguments.begin(), {"render", tonePatch(scratch, "5")});
  const Outcome run = runPatchbay(arguments);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr(c.message));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"tone.toml"});
}

INSTANTIATE_TEST_SUITE_P(
    Choices, RefusedFormatTest,
    ::testing::Values(
        RefusedCase{"UnknownExtension",
                    {"-o", "@/t.mp3"},
                    "end its name in .wav, .flac, .ogg or .aiff"},
        RefusedCase{"NoExtension", {"-o", "@/t"}, ".wav, .flac, .ogg or .aiff"},
        RefusedCase{"FloatFlac",
                    {"-o", "@/t.flac", "--bits", "float"},
                    "--bits float: FLAC holds 16 or 24"},
        RefusedCase{"Flac32",
                    {"-o", "@/t.flac", "--bits", "32"},
                    "--bits 32: FLAC holds 16 or 24"},
        RefusedCase{"OggBits",
                    {"-o", "@/t.ogg", "--bits", "16"},
                    "Ogg Vorbis has no sample format to choose"},
        RefusedCase{"UnknownPlotExtension",
                    {"-o", "@/t.wav", "--plot", "@/t.jpg"},
                    "end its name in .png, .svg or .pdf"},
        RefusedCase{"EightBits",
                    {"-o", "@/t.wav", "--bits", "8"},
                    "8 not in {16,24,32,float}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Silence in 16 bits: dithered, a bit of noise either side of zero, the
// same in every render; with --no-dither, and in 24 bits, zero.
TEST(Dither, IsOneBitOfNoiseBelow24BitsTheSameEveryRender) {
  ScratchFolder scratch;
  const std::string patch = tonePatch(scratch, "0");
  auto render = [&](const std::string& name,
                    const std::vector<std::string>& options) {
    return renderedSound(patch, scratch.file(name), options).samples;
  };
  const std::vector<float> dithered = render("a.wav", {"--bits", "16"});
  ASSERT_EQ(dithered.size(), 2u * 22050u);
  const auto nonzero = static_cast<size_t>(
      std::count_if(dithered.begin(), dithered.end(),
                    [](float sample) { return sample != 0.0f; }));
  EXPECT_GT(nonzero, dithered.size() / 4);
  EXPECT_LE(peakOf(dithered), static_cast<float>(kBit16) * 1.01f);
  render("b.wav", {"--bits", "16"});
  EXPECT_EQ(bytesOf(scratch.file("a.wav")), bytesOf(scratch.file("b.wav")));

  for (const auto& options :
       {std::vector<std::string>{"--bits", "16", "--no-dither"},
        std::vector<std::string>{"--bits", "24"}}) {
    const std::vector<float> plain = render("c.wav", options);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 0.0f),
              static_cast<long>(plain.size()))
        << options[1];
  }
}

// A sine of level 2 is 6 dB over full scale at its first crest, a quarter
// of a second in; an integer file holds it at full scale, not wrapped.
TEST(Overs, TheSummarySaysWhereAndByHowMuch) {
  ScratchFolder scratch;
  const std::string patch = scratch.write("loud.toml", R"(
sample_rate = 44100
seconds = 1
[modules.sweep]
builtin = "lfo"
rate = 1
level = 20
[output]
wav = "sweep.Output"
)");
  const Outcome run = runPatchbay(
      {"render", patch, "-o", scratch.file("loud.wav"), "--bits", "24"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("peak 6.0 dBFS (2.000), 6.0 dB over full scale at "
                        "0.250 s, clipped in the 24-bit file"));
  const Sound sound = readSound(scratch.file("loud.wav"));
  ASSERT_EQ(sound.samples.size(), 44100u);
  EXPECT_NEAR(sound.samples[11025], 1.0f, 1e-6f);
  EXPECT_NEAR(sound.samples[33075], -1.0f, 1e-6f);

  const Outcome quiet = runPatchbay(
      {"render", tonePatch(scratch, "5"), "-o", scratch.file("quiet.wav")});
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_THAT(quiet.output, ::testing::Not(HasSubstr("over full scale")));
}

// Two channels and a gain: every sample is the module's times the gain, in
// its own channel of each frame, and the over is found in the channel that
// has it, at the frame where it is first reached.
TEST(Overs, AreFoundInEveryChannelOfAScaledRender) {
  ScratchFolder scratch;
  auto patch = [&](const std::string& name, const std::string& gain) {
    return scratch.write(name, R"(
sample_rate = 44100
seconds = 0.5
[modules.left]
builtin = "lfo"
rate = 441
level = 5
[modules.right]
builtin = "lfo"
rate = 1
level = 7
[output]
wav = ["left.Output", "right.Output"]
gain = )" + gain + "\n");
  };
  const Outcome plain = runPatchbay(
      {"render", patch("plain.toml", "1"), "-o", scratch.file("plain.wav")});
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_THAT(plain.output, ::testing::Not(HasSubstr("over full scale")));
  const Outcome loud = runPatchbay(
      {"render", patch("loud.toml", "2"), "-o", scratch.file("loud.wav")});
  ASSERT_EQ(loud.status, 0) << loud.output;
  EXPECT_THAT(loud.output, HasSubstr("peak 2.9 dBFS (1.400), 2.9 dB over full "
                                     "scale at 0.250 s"));
  const Sound unscaled = readSound(scratch.file("plain.wav"));
  const Sound scaled = readSound(scratch.file("loud.wav"));
  ASSERT_EQ(scaled.info.channels, 2);
  // 22050 frames: the last block is not a whole number of SSE registers.
  ASSERT_EQ(scaled.samples.size(), 2u * 22050u);
  ASSERT_EQ(unscaled.samples.size(), scaled.samples.size());
  for (size_t i = 0; i < scaled.samples.size(); ++i) {
    ASSERT_EQ(scaled.samples[i], 2.0f * unscaled.samples[i]) << i;
  }
  EXPECT_NEAR(scaled.samples[2 * 11025 + 1], 1.4f, 1e-6f);
}

// --normalize scales the whole render to the peak asked for, from a float
// copy that is gone afterwards; a silent render stays silent.
TEST(Normalize, BringsThePeakToTheLevelAskedFor) {
  struct Case {
    const char* name;
    const char* level;  // of the sine, in tenths
    std::vector<std::string> options;
    float peak;  // in the file
    float tolerance;
    const char* summary;
  };
  const Case cases[] = {
      {"Default",
       "20",
       {"--normalize"},
       0.891251f,
       1e-6f,
       "peak 6.0 dBFS (2.000), normalized by -7.0 dB to -1.0 dBFS (0.891); "},
      {"Quiet16Bit",
       "1",
       {"--normalize=-6", "--bits", "16"},
       0.501187f,
       2.1f / 32768.0f,
       "normalized by 14.0 dB to -6.0 dBFS (0.501); wrote"},
      {"Silent",
       "0",
       {"--normalize", "-3"},
       0.0f,
       0.0f,
       "silent: nothing to normalize; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const std::string patch = scratch.write("p.toml", R"(
seconds = 1
[modules.sweep]
builtin = "lfo"
rate = 1
level = )" + std::string(c.level) + R"(
[output]
wav = "sweep.Output"
)");
    const Outcome run = runRender(patch, scratch.file("out.wav"), c.options);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.summary));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("over full scale")));
    const Sound sound = readSound(scratch.file("out.wav"));
    ASSERT_EQ(sound.samples.size(), 44100u);
    EXPECT_NEAR(peakOf(sound.samples), c.peak, c.tolerance);
    std::vector<std::string> entries = scratch.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"out.wav", "p.toml"}));
  }
  ScratchFolder scratch;
  const Outcome loud = runPatchbay({"render", tonePatch(scratch, "5"), "-o",
                                    scratch.file("t.wav"), "--normalize", "3"});
  EXPECT_EQ(loud.status, 2) << loud.output;
  EXPECT_THAT(loud.output, HasSubstr("--normalize"));
}

TEST(PlotFormat, FollowsTheExtension) {
  ScratchFolder scratch;
  const Outcome run =
      runPatchbay({"render", tonePatch(scratch, "5"), "-o",
                   scratch.file("t.flac"), "--plot", scratch.file("t.svg")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(bytesOf(scratch.file("t.svg")).substr(0, 5), "<?xml");
}

// A WAV past 4 GiB of samples becomes RF64; an AIFF that large is refused
// before anything is rendered.
TEST(SoundFormat, FilesPastFourGibibytesAreRf64OrRefused) {
  const uint64_t frames = (uint64_t{1} << 29) + 1;  // 4 GiB and 8 bytes
  const patchbay::SoundFormat large =
      patchbay::soundFormatFor("x.wav", std::nullopt, true, frames, 2);
  EXPECT_EQ(large.sndfileFormat, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  EXPECT_EQ(large.name, "RF64");
  const patchbay::SoundFormat small =
      patchbay::soundFormatFor("x.wav", std::nullopt, true, frames / 2, 2);
  EXPECT_EQ(small.sndfileFormat, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(
      patchbay::soundFormatFor("x.wav", std::string("16"), true, frames, 4)
          .sndfileFormat,
      SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
  EXPECT_EQ(patchbay::soundFormatFor("x.flac", std::nullopt, true, frames, 2)
                .sndfileFormat,
            SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  try {
    patchbay::soundFormatFor("x.aiff", std::string("float"), true, frames, 2);
    ADD_FAILURE() << "an AIFF past 4 GiB was accepted";
  } catch (const patchbay::FormatError& error) {
    EXPECT_THAT(error.what(), HasSubstr("more than an AIFF file can"));
  }
}

}  // namespace
}  // namespace patchbay_test
