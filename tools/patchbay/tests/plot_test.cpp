// The spectrum the plot draws reads a full-scale sine as 0 dB at its
// frequency, whatever the frame count, and a quiet one lower by its level.
#include "plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace patchbay_test
