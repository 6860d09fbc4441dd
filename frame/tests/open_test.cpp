// MOD_OPEN: the walk over the module's pin descriptions, the repeat flag,
// the storage each datatype gets, and pins the module does not describe.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "frame/module_base.h"
#include "frame_fixture.h"

namespace frame_test {
namespace {

using RepeatStorage = FrameTest;
using OpenRequests = FrameTest;
using SecondOpen = FrameTest;
using MissingPins = FrameTest;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- The walk ------------------------------------------------------------

struct WalkCase {
  const char* name;
  // What the host answers to HOST_GET_TOTAL_PIN_COUNT. It is pointer-sized, so it can exceed the
  // int32 range that pin indices use.
  intptr_t hostCount;
  std::vector<PinInfo> described;
  // Includes the question that ends the walk and the repeated question about the last bound pin.
  std::vector<int32_t> asked;      // getPinProperties indices, in order
  // Left empty when the open must create no pin array at all.
  std::vector<int32_t> datatypes;  // of pins 0 .. count-1; -1 is unbound
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class PinWalk : public FrameTest,
                public ::testing::WithParamInterface<WalkCase> {};

// The walk asks for index 0, 1, 2 and so on, and binds a pin while the module describes it and the
// index is below the host's count. It then asks again for the last bound index to read its repeat
// flag; if that is set, the remaining pins are bound from the same description.
TEST_P(PinWalk, AsksTheIndicesInOrderAndBindsWhatBothKnow) {
  const WalkCase& c = GetParam();
  module->descriptions = c.described;
  openWith(c.hostCount);

  EXPECT_THAT(module->askedIndices(), ElementsAreArray(c.asked));
  // Every question gets a cleared record, so a field the module leaves unset reads as zero and not
  // as the previous pin's value.
  for (const UnitModule::PinAsk& ask : module->pinAsks) {
    EXPECT_TRUE(ask.recordWasZero) << "index " << ask.index;
  }
  ASSERT_FALSE(host.requests.empty());
  EXPECT_EQ(host.requests[0].opcode, HOST_GET_TOTAL_PIN_COUNT);

  // No pins means a null pointer, not an array of length zero.
  if (c.datatypes.empty()) {
    EXPECT_EQ(module->pins, nullptr);
  }
  for (size_t i = 0; i < c.datatypes.size(); ++i) {
    SCOPED_TRACE(i);
    const frame::Pin& pin = module->pin(static_cast<int32_t>(i));
    // pin() has to return the array element itself; changes made through a copy would be lost.
    EXPECT_EQ(&pin, &module->pins[i]);
    EXPECT_EQ(pin.datatype, c.datatypes[i]);
    EXPECT_EQ(pin.status, PIN_STOPPED);
    // A pin the host counts but the module does not describe still has its place in the array,
    // with datatype -1 and no variable.
    if (c.datatypes[i] == -1) {
      EXPECT_FALSE(pin.isBound());
      EXPECT_EQ(pin.variable, nullptr);
    } else {
      EXPECT_TRUE(pin.isBound());
      // Bound pins point back to their module and know their own index, which they need to make
      // requests for themselves.
      EXPECT_EQ(pin.module, module);
      EXPECT_EQ(pin.index, static_cast<int32_t>(i));
    }
  }
}

const PinInfo kInt = describePin(PIN_INT);
const PinInfo kBool = describePin(PIN_BOOL);
const PinInfo kEnumRepeated = describePin(PIN_ENUM, nullptr, PIN_FLAG_REPEAT);
const PinInfo kIntRepeated = describePin(PIN_INT, nullptr, PIN_FLAG_REPEAT);

// In RepeatFillsTheRest, indices 0 and 1 are bound, 2 is refused, and the second question about 1
// finds the flag, so pins 2 and 3 become ENUM. With a host count of 2 and three descriptions,
// index 2 is asked but not bound. A flag on an earlier pin has no effect, since only the last
// bound pin is asked again. When nothing was bound that question is for index -1, which a module
// must be able to refuse.
INSTANTIATE_TEST_SUITE_P(
    Counts, PinWalk,
    ::testing::Values(
        WalkCase{"RepeatFillsTheRest",
                 4,
                 {kInt, kEnumRepeated},
                 {0, 1, 2, 1},
                 {PIN_INT, PIN_ENUM, PIN_ENUM, PIN_ENUM}},
        WalkCase{"HostCountBelowDescribed",
                 2,
                 {kInt, kBool, kInt},
                 {0, 1, 2, 1},
                 {PIN_INT, PIN_BOOL}},
        WalkCase{"HostCountAsDescribed",
                 3,
                 {kInt, kBool, kInt},
                 {0, 1, 2, 3, 2},
                 {PIN_INT, PIN_BOOL, PIN_INT}},
        WalkCase{"HostCountAboveDescribedLeavesUnbound",
                 4,
                 {kInt, kBool},
                 {0, 1, 2, 1},
                 {PIN_INT, PIN_BOOL, -1, -1}},
        WalkCase{"RepeatOnAnEarlierPinOnly",
                 4,
                 {kIntRepeated, kBool},
                 {0, 1, 2, 1},
                 {PIN_INT, PIN_BOOL, -1, -1}},
        WalkCase{"NothingDescribed", 3, {}, {0, -1}, {-1, -1, -1}},
        WalkCase{"HostCountZero", 0, {kInt, kBool}, {0, -1}, {}},
        WalkCase{"HostCountNegative", -3, {kInt, kEnumRepeated}, {0, -1}, {}},
        WalkCase{
            "HostCountMostNegative", intptr_t{INT32_MIN}, {kInt}, {0, -1}, {}},
        // -1 in a 32-bit word; beyond the int32 range where words are wider.
        WalkCase{"HostCountAllOnes32Bit",
                 static_cast<intptr_t>(uint32_t{0xffffffffu}),
                 {kInt},
                 {0, -1},
                 {}},
        WalkCase{"RepeatedLastPinWhenTheHostHasExactlyThat",
                 2,
                 {kInt, kEnumRepeated},
                 {0, 1, 2, 1},
                 {PIN_INT, PIN_ENUM}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Storage by datatype -------------------------------------------------

enum class Home { kModuleField, kOwnStorage, kNone };

struct StorageCase {
  const char* name;
  int32_t datatype;
  // Whether the module's description supplies an address for the value; if so, the pin uses it
  // whatever the datatype.
  bool describedWithVariable;
  // Where the pin's variable must point after the open.
  Home home;
};

void PrintTo(const StorageCase& c, std::ostream* out) { *out << c.name; }

class PinStorage : public FrameTest,
                   public ::testing::WithParamInterface<StorageCase> {};

// The pin under test is index 2, behind two pins with module fields, so
// that the index the frame passes to the host is visible.
TEST_P(PinStorage, VariablePointsWhereTheValueLives) {
  const StorageCase& c = GetParam();
  float* otherBuffers[2] = {nullptr, nullptr};
  int64_t field = 0x1111;  // wide enough for any value
  module->descriptions = {
      describePin(PIN_AUDIO, &otherBuffers[0]),
      describePin(PIN_AUDIO, &otherBuffers[1]),
      describePin(c.datatype, c.describedWithVariable ? &field : nullptr)};
  // The buffers must exist before the open, because pins ask for them while they are being bound.
  host.makeBuffers(3, 8);
  openWith(3);

  const frame::Pin& pin = module->pin(2);
  EXPECT_EQ(pin.datatype, c.datatype);
  const std::vector<Request> bufferAsks = host.requestsOf(HOST_GET_PIN_BUFFER);
  switch (c.home) {
    case Home::kModuleField:
      EXPECT_EQ(pin.variable, &field);
      // The pin's own storage stays zero when the module supplies a field, and an audio pin then
      // makes no buffer request.
      EXPECT_EQ(pin.storage, 0u);
      EXPECT_TRUE(bufferAsks.empty());
      break;
    case Home::kOwnStorage:
      // The pin points into itself here, so a bound pin must not be copied or moved to another
      // address: its variable would still refer to the old place.
      EXPECT_EQ(pin.variable, &pin.storage);
      if (c.datatype == PIN_AUDIO) {
        ASSERT_EQ(bufferAsks.size(), 1u);
        EXPECT_EQ(bufferAsks[0], (Request{&module->descriptor,
                                          HOST_GET_PIN_BUFFER, 2, 0, 0, 0}));
        // The storage holds the buffer's address, not a sample, so reading through variable works
        // the same way as with a float pointer field of the module.
        EXPECT_EQ(pin.storage, reinterpret_cast<uintptr_t>(host.bufferOf(2)));
      } else {
        EXPECT_EQ(pin.storage, 0u);
        EXPECT_TRUE(bufferAsks.empty());
      }
      break;
    case Home::kNone:
      // Without a module field these datatypes have nowhere to keep a value, so code that reads
      // through variable must check for null first. The datatype itself is still recorded.
      EXPECT_EQ(pin.variable, nullptr);
      EXPECT_EQ(pin.storage, 0u);
      EXPECT_TRUE(bufferAsks.empty());
      break;
  }
}

// Only an audio pin without a module field asks the host for a buffer. MIDI and the other
// datatypes listed get no storage of their own, yet a MIDI pin with a field keeps it.
INSTANTIATE_TEST_SUITE_P(
    Datatypes, PinStorage,
    ::testing::Values(
        StorageCase{"EnumOwn", PIN_ENUM, false, Home::kOwnStorage},
        StorageCase{"BoolOwn", PIN_BOOL, false, Home::kOwnStorage},
        StorageCase{"IntOwn", PIN_INT, false, Home::kOwnStorage},
        StorageCase{"AudioOwnAsksForItsBuffer", PIN_AUDIO, false,
                    Home::kOwnStorage},
        StorageCase{"Midi", PIN_MIDI, false, Home::kNone},
        StorageCase{"Datatype1", 1, false, Home::kNone},
        StorageCase{"Datatype3", 3, false, Home::kNone},
        StorageCase{"Datatype7", 7, false, Home::kNone},
        StorageCase{"NegativeDatatype", -2, false, Home::kNone},
        StorageCase{"EnumField", PIN_ENUM, true, Home::kModuleField},
        StorageCase{"BoolField", PIN_BOOL, true, Home::kModuleField},
        StorageCase{"IntField", PIN_INT, true, Home::kModuleField},
        StorageCase{"AudioFieldAsksNothing", PIN_AUDIO, true,
                    Home::kModuleField},
        StorageCase{"MidiField", PIN_MIDI, true, Home::kModuleField}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepeatStorage, RepeatedAudioPinsAskForTheirOwnBuffersWithFrameStorage) {
  float* firstBuffer = nullptr;
  float* repeatedBuffer = nullptr;
  // The host counts four pins and the module describes two, so the flagged pin 1 also serves as
  // the description of pins 2 and 3. They must not take over its variable, or three pins would
  // share one buffer pointer.
  module->descriptions = {
      describePin(PIN_AUDIO, &firstBuffer),
      describePin(PIN_AUDIO, &repeatedBuffer, PIN_FLAG_REPEAT)};
  host.makeBuffers(4, 8);
  openWith(4);

  // Pin 1 keeps its module field; 2 and 3 get storage and their own buffers.
  EXPECT_EQ(module->pin(1).variable, &repeatedBuffer);
  std::vector<intptr_t> asked;
  for (const Request& r : host.requestsOf(HOST_GET_PIN_BUFFER)) {
    // The first argument of a buffer request is the pin's index.
    asked.push_back(r.a);
  }
  EXPECT_THAT(asked, ElementsAre(2, 3));
  for (int32_t index : {2, 3}) {
    const frame::Pin& pin = module->pin(index);
    EXPECT_EQ(pin.datatype, PIN_AUDIO);
    EXPECT_EQ(pin.variable, &pin.storage);
    EXPECT_EQ(pin.storage, reinterpret_cast<uintptr_t>(host.bufferOf(index)));
  }
}

TEST_F(OpenRequests, ComeInTheOrderOfTheWalk) {
  // The INT pin in the middle makes no request, so the two buffer requests carry indices 0 and 2.
  module->descriptions = {describePin(PIN_AUDIO), describePin(PIN_INT),
                          describePin(PIN_AUDIO)};
  // This runs when the pins are already bound, which is why its announcement comes after the
  // buffer requests.
  module->whenOpened = [](UnitModule& m) {
    m.selectProcessFunction(frame::processFunction<&UnitModule::process>);
  };
  host.makeBuffers(3, 4);
  openWith(3);
  EXPECT_THAT(host.opcodes(),
              ElementsAre(HOST_GET_TOTAL_PIN_COUNT, HOST_GET_PIN_BUFFER,
                          HOST_GET_PIN_BUFFER, HOST_SET_PROCESS_FUNCTION));
  EXPECT_EQ(host.requests[1].a, 0);
  EXPECT_EQ(host.requests[2].a, 2);
}

// ---- A second open -------------------------------------------------------

TEST_F(SecondOpen, StartsFromFreshPins) {
  module->descriptions = {describePin(PIN_INT), describePin(PIN_INT)};
  openWith(2);
  // Moves the pin away from its initial status; otherwise a second open that kept the old pins
  // would look the same as one that made new ones.
  deliverStatus(0, PIN_RUNNING);
  EXPECT_EQ(module->pin(0).status, PIN_RUNNING);

  // There is no MOD_CLOSE in between: opening again is enough to replace the earlier pins.
  openWith(2);
  EXPECT_EQ(module->pin(0).status, PIN_STOPPED);
  EXPECT_TRUE(module->pin(1).isBound());
}

TEST_F(SecondOpen, WithoutPinsLeavesNone) {
  module->descriptions = {describePin(PIN_INT), describePin(PIN_INT)};
  openWith(2);
  openWith(0);
  EXPECT_EQ(module->pins, nullptr);
  // With no array, pin() still returns a usable reference to an unbound pin, so callers need not
  // check the count first.
  EXPECT_FALSE(module->pin(0).isBound());
  // An event for a pin that existed before the second open is dropped, and the module is not told
  // of it.
  deliverStatus(0, PIN_RUNNING);
  EXPECT_TRUE(module->statusSeen.empty());
}

// ---- Pins the instance lacks ---------------------------------------------

TEST_F(MissingPins, AModuleTouchingItsOutputAtOpenSurvivesFewerPins) {
  // Describes three pins and reports its output (pin 2) at open; the host
  // counts only two, so pin 2 does not exist and nothing is asked for it.
  module->descriptions = {describePin(PIN_AUDIO), describePin(PIN_AUDIO),
                          describePin(PIN_AUDIO)};
  module->whenOpened = [](UnitModule& m) {
    // Index 2 is past the last pin, so this acts on an unbound pin: setting its status does
    // nothing and its value reads as 0.
    m.pin(2).setStatus(m.getSampleClock(), PIN_RUNNING);
    EXPECT_EQ(m.pin(2).valueNow(), 0.0f);
  };
  // A buffer is made for the absent pin too, although the host counts two pins.
  host.makeBuffers(3, 4);
  openWith(2);
  // Neither the status change nor the read of the value may reach the host, which knows no pin 2.
  EXPECT_TRUE(host.requestsOf(HOST_SET_PIN_STATUS).empty());
  EXPECT_TRUE(host.requestsOf(HOST_GET_BUFFER_CLOCK).empty());
}

}  // namespace
}  // namespace frame_test
