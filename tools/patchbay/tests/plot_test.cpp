// The spectrum the plot draws reads a full-scale sine as 0 dB at its
// frequency, whatever the frame count, and a quiet one lower by its level;
// the picture's panels, read back pixel by pixel, show the whole band and
// say "silent" rather than paint the floor of their scale.
#include "plot.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

// Drawing a plot in this process leaves what PLplot's cairo driver holds
// with fontconfig and the module loader (as in leak_suppressions.txt, which
// the tests that run patchbay as a program use); the sanitizer build's leak
// check leaves it out.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libltdl.so\n";
}

namespace patchbay_test {
namespace {

std::vector<float> sine(double amplitude, size_t bin, size_t frameSize,
                        size_t length) {
  std::vector<float> samples(length);
  for (size_t i = 0; i < length; ++i) {
    samples[i] = static_cast<float>(
        amplitude *
        std::sin(2.0 * 3.141592653589793 * static_cast<double>(bin) *
                 static_cast<double>(i) / static_cast<double>(frameSize)));
  }
  return samples;
}

TEST(Spectrum, AFullScaleSineReadsZeroDecibelsAtItsBin) {
  for (size_t length : {size_t{1024}, size_t{4096}, size_t{40000}}) {
    const auto db = patchbay::spectrumDb(sine(1.0, 100, 1024, length), 1024);
    ASSERT_EQ(db.size(), 513u);
    const auto loudest = std::max_element(db.begin(), db.end());
    EXPECT_EQ(loudest - db.begin(), 100) << length;
    EXPECT_NEAR(*loudest, 0.0, 0.05) << length;
  }
}

TEST(Spectrum, ATenthOfFullScaleReadsTwentyDecibelsLower) {
  const auto db = patchbay::spectrumDb(sine(0.1, 40, 512, 8192), 512);
  EXPECT_NEAR(db[40], -20.0, 0.05);
  EXPECT_LT(db[200], -100.0);
}

// The picture's pixels, red, green and blue.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return rgb.data() + 3 * (size_t{y} * width + x);
  }
};

Picture decode(const std::string& png) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return picture;
  }
  image.format = PNG_FORMAT_RGB;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "cannot decode the PNG: " << image.message;
  }
  return picture;
}

// The inside of the frame of panel `panel` (0 to 3, top down) of the
// 1400 × 1600 picture, a few pixels in from its lines.
struct Area {
  uint32_t left, right, top, bottom;
};
Area panelArea(int panel) {
  const uint32_t pageTop = 400u * static_cast<uint32_t>(panel);
  return {112 + 4, 1358 - 4, pageTop + 56 + 4, pageTop + 320 - 4};
}

size_t darkPixels(const Picture& picture, const Area& area) {
  size_t dark = 0;
  for (uint32_t y = area.top; y < area.bottom; ++y) {
    for (uint32_t x = area.left; x < area.right; ++x) {
      const uint8_t* pixel = picture.at(x, y);
      dark += (pixel[0] < 200 || pixel[1] < 200 || pixel[2] < 200) ? 1 : 0;
    }
  }
  return dark;
}

TEST(Plot, ASilentRenderSaysSoInItsSpectrumAndSpectrogram) {
  const Picture picture = decode(patchbay::plotPicture(
      "quiet", {std::vector<float>(88200, 0.0f)}, 44100.0));
  ASSERT_EQ(picture.width, 1400u);
  ASSERT_EQ(picture.height, 1600u);
  for (int panel : {2, 3}) {
    const Area area = panelArea(panel);
    const size_t all =
        size_t{area.right - area.left} * (area.bottom - area.top);
    const size_t dark = darkPixels(picture, area);
    // The word, and nothing painted around it.
    EXPECT_GT(dark, 200u) << "panel " << panel;
    EXPECT_LT(dark, all / 50) << "panel " << panel;
  }
}

TEST(Plot, TheSpectrogramReachesHalfTheSampleRate) {
  // 18 kHz at 44.1 kHz: the brightest row stands 18 / 22.05 of the way up.
  std::vector<float> tone(44100);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] =
        static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 18000.0 *
                                          static_cast<double>(i) / 44100.0));
  }
  const Picture picture =
      decode(patchbay::plotPicture("high", {tone}, 44100.0));
  ASSERT_EQ(picture.height, 1600u);
  const Area area = panelArea(3);
  uint32_t brightest = 0;
  uint64_t most = 0;
  for (uint32_t y = area.top; y < area.bottom; ++y) {
    uint64_t light = 0;
    for (uint32_t x = area.left; x < area.right; ++x) {
      const uint8_t* pixel = picture.at(x, y);
      light += uint64_t{pixel[0]} + pixel[1] + pixel[2];
    }
    if (light > most) {
      most = light;
      brightest = y;
    }
  }
  const double expected = 1520.0 - 18000.0 / 22050.0 * 264.0;
  EXPECT_NEAR(static_cast<double>(brightest), expected, 6.0);
}

TEST(Plot, IsDrawnInTheFormatAskedFor) {
  const std::vector<std::vector<float>> channels = {
      std::vector<float>(4410, 0.25f)};
  const std::pair<patchbay::PlotFormat, std::string> cases[] = {
      {patchbay::PlotFormat::Png, "\x89PNG\r\n\x1a\n"},
      {patchbay::PlotFormat::Svg, "<?xml"},
      {patchbay::PlotFormat::Pdf, "%PDF-"},
  };
  for (const auto& [format, signature] : cases) {
    const std::string picture =
        patchbay::plotPicture("t", channels, 44100.0, format);
    EXPECT_EQ(picture.substr(0, signature.size()), signature) << signature;
  }
  const std::pair<const char*, std::optional<patchbay::PlotFormat>> names[] = {
      {"a.png", patchbay::PlotFormat::Png},
      {"out/B.SVG", patchbay::PlotFormat::Svg},
      {"c.Pdf", patchbay::PlotFormat::Pdf},
      {"d.jpg", std::nullopt},
      {"png", std::nullopt},
      {"folder.png/e", std::nullopt},
  };
  for (const auto& [name, format] : names) {
    EXPECT_EQ(patchbay::plotFormatFor(name), format) << name;
  }
}

struct UnplottableCase {
  const char* name;
  std::vector<std::vector<float>> channels;
  const char* message;
};

class UnplottableTest : public ::testing::TestWithParam<UnplottableCase> {};

TEST_P(UnplottableTest, IsRefusedWithItsReason) {
  try {
    patchbay::plotPicture("t", GetParam().channels, 44100.0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, UnplottableTest,
    ::testing::Values(UnplottableCase{"NoChannels", {}, "nothing to plot"},
                      UnplottableCase{"NoSamples", {{}}, "nothing to plot"},
                      UnplottableCase{"UnevenChannels",
                                      {{0.0f, 0.5f}, {0.0f}},
                                      "the channels to plot differ in length"}),
    [](const auto& info) { return info.param.name; });

// Whether the font fontconfig gives for `family` has every character of
// `text`.
bool familyHasAll(const std::string& family, const std::string& text) {
  FcPattern* pattern =
      FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (font == nullptr) return false;
  FcCharSet* has = nullptr;
  bool all = FcPatternGetCharSet(font, FC_CHARSET, 0, &has) == FcResultMatch;
  const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
  int left = static_cast<int>(text.size());
  while (all && left > 0) {
    FcChar32 character = 0;
    const int length = FcUtf8ToUcs4(bytes, &character, left);
    all = length > 0 && FcCharSetHasChar(has, character);
    bytes += length;
    left -= length;
  }
  FcPatternDestroy(font);
  return all;
}

// The plot's title is the patch name, in whatever script it is written;
// the font chosen draws all of it and the axes' labels (the fonts are
// those tools/setup.sh installs).
TEST(PlotFont, HasEveryCharacterOfThePatchName) {
  for (const std::string name :
       {"demo 1.0 (A-Z a-z 0-9)", "Crème brûlée à la Dvořák",
        "Ψυχή και Ωκεανός", "Ночная песня", "夜の歌 ひらがな カタカナ",
        "春天的小夜曲", "한국어 노래", "café 夜 Ψ"}) {
    const std::string family = patchbay::plotFontFamily(name);
    EXPECT_TRUE(familyHasAll(family, name + " time (s) level dB kHz"))
        << name << ": " << family;
  }
}

}  // namespace
}  // namespace patchbay_test
