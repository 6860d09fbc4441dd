// The pin table helper: what describePin writes into the caller's record
// for each kind of row, what it leaves alone, and the table's own check.
#include "frame/pin_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace frame_test {
namespace {

// The field types matter: pinTableIsConsistent checks them against each row's datatype, so a float
// pointer passes as audio and is refused as an enum.
struct TableModule {
  float* signalIn = nullptr;
  int16_t choice = 0;
  uint8_t enabled = 0;
  int32_t count = 0;
};

// The rows differ in which optional columns they fill: "Choice" has both texts, "Count" has a
// variable only, "MIDI Out" has a flag and no variable. The test below lists its expectations in
// this order.
constexpr frame::PinDescription<TableModule> kTable[] = {
    {"Signal", PIN_INPUT, PIN_AUDIO, &TableModule::signalIn, "0", nullptr, 0},
    {"Choice", PIN_INPUT, PIN_ENUM, &TableModule::choice, "1", "A=1,B=2", 0},
    {"Enabled", PIN_INPUT, PIN_BOOL, &TableModule::enabled, nullptr, nullptr,
     0},
    {"Count", PIN_INPUT, PIN_INT, &TableModule::count, nullptr, nullptr, 0},
    {"MIDI Out", PIN_OUTPUT, PIN_MIDI, nullptr, nullptr, nullptr,
     PIN_FLAG_REPEAT},
};
static_assert(frame::pinTableIsConsistent(kTable));

constexpr frame::PinDescription<TableModule> kListOnABuffer[] = {
    {"Wrong", PIN_INPUT, PIN_ENUM, &TableModule::signalIn, "0", nullptr, 0},
};
static_assert(!frame::pinTableIsConsistent(kListOnABuffer),
              "a variable of another datatype's type is refused");
// kTable shows that a MIDI row without a variable is accepted, so the direction 7 is what gets
// this row refused.
constexpr frame::PinDescription<TableModule> kNoDirection[] = {
    {"Wrong", 7, PIN_MIDI, nullptr, nullptr, nullptr, 0},
};
static_assert(!frame::pinTableIsConsistent(kNoDirection));

PinInfo poisoned() {
  PinInfo info;
  // A filled pattern, unlike zeros, lets a member that was not written be told from one that was
  // set to null or 0.
  std::memset(&info, 0xa5, sizeof info);
  return info;
}

TEST(PinTable, WritesWhatTheRowGivesAndLeavesTheRestAsTheCallerFilledIt) {
  TableModule module;
  const PinInfo pattern = poisoned();
  struct Expected {
    void* variable;  // null: left as it was
    bool writesDefault;
    bool writesExtra;
    bool writesFlags;
  } const expected[] = {
      {&module.signalIn, true, false, false},
      {&module.choice, true, true, false},
      {&module.enabled, false, false, false},
      {&module.count, false, false, false},
      {nullptr, false, false, true},
  };
  for (int32_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    const auto& row = kTable[index];
    const Expected& e = expected[index];
    PinInfo info = pattern;
    ASSERT_TRUE(frame::describePin(kTable, module, index, &info));
    EXPECT_STREQ(info.name, row.name);
    EXPECT_EQ(info.direction, row.direction);
    EXPECT_EQ(info.datatype, row.datatype);
    EXPECT_EQ(info.variable, e.variable ? e.variable : pattern.variable);
    // Both text checks compare addresses, not characters: a written text has to be the table's own
    // pointer.
    EXPECT_EQ(info.defaultText,
              e.writesDefault ? row.defaultText : pattern.defaultText);
    EXPECT_EQ(info.extraText,
              e.writesExtra ? row.extraText : pattern.extraText);
    EXPECT_EQ(info.flags, e.writesFlags ? row.flags : pattern.flags);
    EXPECT_EQ(info.reserved, pattern.reserved);
  }
}

TEST(PinTable, OtherIndicesAndANullRecordAnswerFalseAndWriteNothing) {
  TableModule module;
  // 5 is the first index past the five rows; the others probe far beyond both ends.
  for (int32_t index : {-1, 5, 6, 1 << 30, INT32_MIN}) {
    PinInfo info = poisoned();
    const PinInfo pattern = info;
    EXPECT_FALSE(frame::describePin(kTable, module, index, &info)) << index;
    // Comparing the whole record also catches a name or direction written before the index was
    // refused.
    EXPECT_EQ(std::memcmp(&info, &pattern, sizeof info), 0) << index;
  }
  EXPECT_FALSE(frame::describePin(kTable, module, 0, nullptr));
}

}  // namespace
}  // namespace frame_test
