// The registry of built-ins: every kind is made by its factory with the
// pins its record names, and a factory reads its settings only through the
// reader it is given.
#include "engine/builtin_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace {

// Settings given as numbers by key; a failure throws its key and message.
class NumberSettings : public engine::SettingReader {
 public:
  // With no argument the map is empty and every key reads as absent, so a factory has to fall back
  // on its defaults or complain.
  explicit NumberSettings(std::map<std::string, double> numbers = {})
      : numbers_(std::move(numbers)) {}
  const std::string& moduleName() const override { return name_; }
  // The three lengths must agree: 48000 samples a second for 1 second is 48000 samples. The clock
  // test's 1.5-sample pulse also rests on this rate.
  double sampleRate() const override { return 48000.0; }
  double seconds() const override { return 1.0; }
  uint64_t totalSamples() const override { return 48000; }
  bool has(const char* key) const override { return numbers_.count(key) > 0; }
  // An absent key gives nullopt, which a factory can tell apart from a stored 0.
  std::optional<double> number(const char* key) const override {
    const auto found = numbers_.find(key);
    if (found == numbers_.end()) return std::nullopt;
    return found->second;
  }
  // Hands back the stored number with no range check, so 0 or a negative passes through to the
  // factory.
  std::optional<double> positive(const char* key) const override {
    return number(key);
  }
  // This and the readers below answer nullopt even for a key in the map, where has() says true;
  // only numbers can be set in these tests.
  std::optional<bool> flag(const char*) const override { return std::nullopt; }
  std::optional<size_t> choice(const char*,
                               const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  std::optional<int32_t> note(const char*) const override {
    return std::nullopt;
  }
  std::optional<std::vector<int32_t>> notes(const char*,
                                            const char*) const override {
    return std::nullopt;
  }
  // Being always absent, this is what drives the file players into the error the first test
  // expects.
  std::optional<std::string> file(const char*, const char*) const override {
    return std::nullopt;
  }
  std::vector<std::unique_ptr<SettingReader>> tables(
      const char*, const char*, const char*) const override {
    return {};
  }
  // Accepts every key, so a misspelt one in a test goes unreported here.
  void allowOnly(const std::vector<std::string>&, const char*) const override {}

 private:
  // A null key stands for the module as a whole and is written "(module)"; a clock's bad duty
  // reported under its key would read "duty: ...".
  void throwAt(const char* key, const std::string& message) const override {
    throw std::runtime_error(std::string(key != nullptr ? key : "(module)") +
                             ": " + message);
  }
  std::string name_ = "probe";
  std::map<std::string, double> numbers_;
};

TEST(BuiltinRegistry, EachKindIsMadeWithThePinsItsRecordNames) {
  std::set<std::string> kinds;
  for (const engine::BuiltinKind& builtin : engine::builtinKinds()) {
    EXPECT_TRUE(kinds.insert(builtin.kind).second) << builtin.kind;
    // Compares addresses: the lookup must return the registry's own record, not a copy or another
    // record of the same kind.
    EXPECT_EQ(engine::findBuiltin(builtin.kind), &builtin);
    // A kind counts as a file player when "file" is the first of its settings; the size test keeps
    // front() off an empty list.
    if (builtin.settings.size() > 0 && builtin.settings.front() == "file") {
      // The file players need a file: without one they say so.
      try {
        builtin.make(NumberSettings());
        ADD_FAILURE() << builtin.kind << " was made without a file";
      } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("needs file = \"NAME\""),
                  std::string::npos)
            << error.what();
      }
      continue;
    }
    const std::unique_ptr<engine::Node> node = builtin.make(NumberSettings());
    ASSERT_NE(node, nullptr) << builtin.kind;
    EXPECT_EQ(node->kindName(), builtin.kind);
    std::vector<std::string> pins;
    for (const engine::ModulePin& pin : node->pins()) pins.push_back(pin.name);
    // Vectors compare in order, so the record must list the pins in the node's own order.
    EXPECT_EQ(pins, builtin.pins) << builtin.kind;
  }
  // A set ignores the registry's order, but a built-in added or removed must be changed here too.
  EXPECT_EQ(kinds, (std::set<std::string>{
                       "constant", "lfo", "clock", "sequence", "midi-to-pitch",
                       "vca", "adsr", "mixer", "attenuator", "noise",
                       "sample-hold", "step-sequencer", "midi-file", "wav-file",
                       "midi-in", "audio-in"}));
  EXPECT_EQ(engine::findBuiltin("oscillator"), nullptr);
}

TEST(BuiltinRegistry, FactoriesJudgeTheirSettingsThroughTheReader) {
  const engine::BuiltinKind& clock = *engine::findBuiltin("clock");
  EXPECT_THROW(clock.make(NumberSettings({{"duty", 1.5}})), std::runtime_error);
  // 240000 beats a minute times 8 is 32000 pulses a second, and 48000 / 32000 = 1.5.
  try {
    // 48000 Hz, a pulse every 1.5 samples.
    clock.make(NumberSettings({{"tempo", 240000.0}, {"division", 8.0}}));
    ADD_FAILURE() << "a clock faster than one pulse per two samples was made";
  } catch (const std::runtime_error& error) {
    // The prefix shows the factory passed no key; "probe" comes from name_.
    EXPECT_EQ(std::string(error.what()),
              "(module): the clock of module \"probe\" runs faster than one "
              "pulse per two samples");
  }
  // Channel 16 is the last one accepted, 17 the first refused.
  const engine::BuiltinKind& sequence = *engine::findBuiltin("sequence");
  EXPECT_THROW(sequence.make(NumberSettings({{"channel", 17.0}})),
               std::runtime_error);
  EXPECT_NO_THROW(sequence.make(NumberSettings({{"channel", 16.0}})));
}

}  // namespace
