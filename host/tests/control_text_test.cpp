// Reading control defaults from a pin description's texts.
#include "control_text.h"

#include <gtest/gtest.h>

namespace {

// A null text leaves the pin's optional text unset, which is a different case from an empty
// string. The value counts only where parsed is true.
struct DefaultCase {
  int32_t datatype;
  const char* defaultText;
  const char* extraText;
  bool parsed;
  int32_t value;
};

class ControlDefaultTest : public testing::TestWithParam<DefaultCase> {};

TEST_P(ControlDefaultTest, ReadsTheDefaultText) {
  const DefaultCase& c = GetParam();
  host::PinDescription pin;
  pin.info.datatype = c.datatype;
  if (c.defaultText != nullptr) {
    pin.defaultText = std::string(c.defaultText);
  }
  if (c.extraText != nullptr) {
    pin.extraText = std::string(c.extraText);
  }
  // The odd starting value exposes a parser that writes to its output before it fails: after a
  // refusal it must still be -12345.
  int32_t value = -12345;
  EXPECT_EQ(host::parseControlDefault(pin, value), c.parsed);
  EXPECT_EQ(value, c.parsed ? c.value : -12345);
}

// List choices match by name with surrounding blanks ignored, so " Down " finds " Down = 2".
// Integers drop their fraction, 2.75 giving 2, but trailing words or a number beyond 32 bits fail
// the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ControlDefaultTest,
    testing::Values(
        DefaultCase{PIN_ENUM, "1", "Low Pass=1,High Pass=2", true, 1},
        DefaultCase{PIN_ENUM, "High Pass", "Low Pass=1,High Pass=2", true, 2},
        DefaultCase{PIN_ENUM, " Down ", "Up=1, Down = 2", true, 2},
        DefaultCase{PIN_ENUM, "Sideways", "Up=1,Down=2", false, 0},
        DefaultCase{PIN_ENUM, "Up", nullptr, false, 0},
        DefaultCase{PIN_INT, "-40", nullptr, true, -40},
        DefaultCase{PIN_INT, "2.75", nullptr, true, 2},
        DefaultCase{PIN_INT, "99999999999", nullptr, false, 0},
        DefaultCase{PIN_INT, "7 steps", nullptr, false, 0},
        DefaultCase{PIN_INT, "", nullptr, false, 0},
        DefaultCase{PIN_INT, nullptr, nullptr, false, 0},
        DefaultCase{PIN_BOOL, "5", nullptr, true, 1},
        DefaultCase{PIN_BOOL, "Off", nullptr, true, 0},
        DefaultCase{PIN_BOOL, "true", nullptr, true, 1},
        DefaultCase{PIN_AUDIO, "5", nullptr, false, 0},
        DefaultCase{PIN_MIDI, "0", nullptr, false, 0}));

}  // namespace
