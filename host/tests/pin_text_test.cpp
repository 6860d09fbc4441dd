// The one rule for what modules write about their pins: list choices,
// values in tenths, datatype names.
#include "host/pin_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frame/interface.h"

namespace {

// Only the number of problems is listed per case; the wording of a few of them is checked after
// the loop.
struct ChoiceCase {
  const char* text;
  std::vector<std::pair<std::string, int32_t>> choices;  // well formed ones
  size_t problems;
};

TEST(ParseListChoices, KeepsTheWellFormedEntriesAndNamesEveryOtherOne) {
  // Entries are split at commas and spaces around label and value are dropped. An empty entry is a
  // problem of its own, so "On=1," has one and ",," has three. Values must fit 16 bits, so 40000
  // and -32769 both fail. In "A=B=1,C=2" the second '=' spoils the first entry but not the one
  // after it.
  const ChoiceCase cases[] = {
      {"On=1,Off=0", {{"On", 1}, {"Off", 0}}, 0},
      {"Low Pass=1,High Pass=2", {{"Low Pass", 1}, {"High Pass", 2}}, 0},
      {"Down=-3", {{"Down", -3}}, 0},
      {"Up=1, Down = 2", {{"Up", 1}, {"Down", 2}}, 0},
      {"Min=-32768,Max=32767", {{"Min", -32768}, {"Max", 32767}}, 0},
      {"", {}, 1},
      {nullptr, {}, 1},
      {"On=1,", {{"On", 1}}, 1},
      {"=1", {}, 1},
      {" =1", {}, 1},
      {"On", {}, 1},
      {"Broken,On=1", {{"On", 1}}, 1},
      {"On=x", {}, 1},
      {"On=1x", {}, 1},
      {"On=1.5", {}, 1},
      {"On=", {}, 1},
      {"On=40000,Off=-32769", {}, 2},
      {"A=B=1,C=2", {{"C", 2}}, 1},
      {",,", {}, 3},
  };
  for (const ChoiceCase& c : cases) {
    const host::ListChoices list = host::parseListChoices(c.text);
    // Collected in list order, so the comparison also fails when the right choices come back in
    // the wrong order.
    std::vector<std::pair<std::string, int32_t>> got;
    for (const host::ListChoice& choice : list.choices) {
      got.emplace_back(choice.label, choice.value);
    }
    const char* shown = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(got, c.choices) << shown;
    EXPECT_EQ(list.problems.size(), c.problems) << shown;
    // One bad entry is enough to make the list not well formed, even where good choices were kept:
    // "On=1," still yields On.
    EXPECT_EQ(list.wellFormed(), c.problems == 0) << shown;
  }
  EXPECT_EQ(host::parseListChoices("").problems.front(), "no choices listed");
  EXPECT_EQ(host::parseListChoices("On=1,Off").problems.front(),
            "choice \"Off\" has no '='");
  EXPECT_EQ(host::parseListChoices("On=1x").problems.front(),
            "choice \"On=1x\" has no 16-bit value");
}

TEST(ParseListChoices, FindsTheValueOfALabel) {
  // A label given twice is kept twice in labels() and values(), but valueOf returns the first
  // match, here 1 and not 7.
  const host::ListChoices list = host::parseListChoices("Off=0,On=1,On=7");
  EXPECT_EQ(list.valueOf("On"), 1);
  // A label must match as a whole and in the same case: "Of" is just the start of "Off", and "on"
  // is not "On".
  EXPECT_EQ(list.valueOf("Of"), std::nullopt);
  EXPECT_EQ(list.valueOf("on"), std::nullopt);
  EXPECT_EQ(list.labels(), (std::vector<std::string>{"Off", "On", "On"}));
  EXPECT_EQ(list.values(), (std::vector<int32_t>{0, 1, 7}));
  // The lookup does not ask for a well-formed list; choices that were kept beside a broken entry
  // can still be found.
  EXPECT_EQ(host::parseListChoices("Broken,On=1").valueOf("On"), 1);
  EXPECT_EQ(host::parseListChoices("").valueOf("On"), std::nullopt);
}

TEST(Tenths, AValueInTenthsIsRoundedOnceToAFloat) {
  EXPECT_EQ(host::sampleFromTenths(5.0), 0.5f);
  EXPECT_EQ(host::sampleFromTenths(-10.0), -1.0f);
  // 0.3 from the double quotient, not from a float division of floats.
  EXPECT_EQ(host::sampleFromTenths(3.0), static_cast<float>(0.3));
  // The same rule with a fraction: 4.7 is divided by 10 as a double and narrowed once. Narrowing
  // before the division would round twice and could miss the last bit.
  EXPECT_EQ(host::sampleFromTenths(4.7), static_cast<float>(0.47));
  // defaultSample reads the text as a number of tenths and then converts it in the same way, so
  // "5" gives 0.5 and " 2.5 " gives 0.25, spaces ignored.
  EXPECT_EQ(host::defaultSample("5"), 0.5f);
  EXPECT_EQ(host::defaultSample(" 2.5 "), 0.25f);
  EXPECT_EQ(host::defaultSample("4.7"), static_cast<float>(0.47));
  EXPECT_EQ(host::defaultSample("0"), 0.0f);
  // Null, empty and unreadable text all give 0, so a caller cannot tell them from a real default
  // of "0".
  EXPECT_EQ(host::defaultSample(nullptr), 0.0f);
  EXPECT_EQ(host::defaultSample(""), 0.0f);
  EXPECT_EQ(host::defaultSample("loud"), 0.0f);
}

TEST(DatatypeNames, NameEachDatatypeAndAnyOtherValue) {
  EXPECT_STREQ(host::datatypeName(PIN_ENUM), "list");
  EXPECT_STREQ(host::datatypeName(PIN_MIDI), "MIDI");
  EXPECT_STREQ(host::datatypeName(PIN_BOOL), "switch");
  EXPECT_STREQ(host::datatypeName(PIN_AUDIO), "audio");
  EXPECT_STREQ(host::datatypeName(PIN_INT), "integer");
  // A value that is no known datatype still gets a name, so callers can print the result without a
  // null check.
  EXPECT_STREQ(host::datatypeName(3), "unknown");
  // The text brings its own article, "a list" but "an integer", so messages can use it as it
  // stands. For an unknown datatype it shows the number, which datatypeName does not.
  EXPECT_EQ(host::datatypePinText(PIN_ENUM), "a list pin");
  EXPECT_EQ(host::datatypePinText(PIN_INT), "an integer pin");
  EXPECT_EQ(host::datatypePinText(PIN_AUDIO), "an audio pin");
  EXPECT_EQ(host::datatypePinText(-7), "a pin of datatype -7");
}

}  // namespace
