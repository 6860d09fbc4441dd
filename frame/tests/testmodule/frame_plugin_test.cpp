// The frame through the binary interface: test plug-ins built on it, loaded
// and driven by the host library as the host application drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "test_module_probe.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The three files are built from one module source, each with another pin table. Tests pick the
// file whose table shows the case they need.
constexpr const char* kEveryDatatype = "Frame Test Module.sem";
constexpr const char* kRepeat = "Frame Test Repeat.sem";
constexpr const char* kEmpty = "Frame Test Empty.sem";

// Pins of "Frame Test Module".
constexpr int32_t kSignalIn = 0;
// These indices are row positions in the module's table for this file and have to move with it.
// Rows 3, 4 and 6 are used by number only.
constexpr int32_t kLevelIn = 1;
constexpr int32_t kMode = 2;
constexpr int32_t kMidiIn = 5;
constexpr int32_t kMidiOut = 7;
constexpr int32_t kOutput = 8;

// FRAME_TEST_PLUGIN_DIR is a string literal supplied by the build, so the tests do not depend on
// the working directory.
std::string pluginPath(const char* file) {
  return std::string(FRAME_TEST_PLUGIN_DIR) + "/" + file;
}

// The module copies its whole log into the record passed by pointer, so the result is a snapshot:
// events sent later need another call. The 0xee filling makes an unanswered request visible as
// nonsense counts instead of plausible zeros.
TestModuleLog readLog(host::Instance& instance) {
  TestModuleLog log;
  std::memset(&log, 0xee, sizeof log);
  instance.dispatch(MOD_CUSTOM, 0, TEST_MODULE_READ_LOG, &log);
  return log;
}

// The count is a safe bound for the array, because the module stops recording asks once the array
// is full.
std::vector<int32_t> openAsks(const TestModuleLog& log) {
  return std::vector<int32_t>(log.openAsks, log.openAsks + log.openAskCount);
}

// The pin goes in the index argument and the kind of request in the value argument. Indices
// without a pin are allowed; the module then reports an unbound one.
TestModulePinProbe readPin(host::Instance& instance, int32_t pin) {
  TestModulePinProbe probe;
  std::memset(&probe, 0xee, sizeof probe);
  instance.dispatch(MOD_CUSTOM, pin, TEST_MODULE_READ_PIN, &probe);
  return probe;
}

std::vector<int32_t> opcodes(const host::Instance& instance) {
  std::vector<int32_t> result;
  for (const host::HostRequest& r : instance.requests()) {
    result.push_back(r.opcode);
  }
  return result;
}

// Field a of this request is the pin index. The result lists the pins for which the frame itself
// fetched a buffer, in the order it asked.
std::vector<intptr_t> bufferRequests(const host::Instance& instance) {
  std::vector<intptr_t> pins;
  for (const host::HostRequest& r : instance.requests()) {
    if (r.opcode == HOST_GET_PIN_BUFFER) pins.push_back(r.a);
  }
  return pins;
}

int countOf(const host::Instance& instance, int32_t opcode) {
  int n = 0;
  for (const host::HostRequest& r : instance.requests())
    n += r.opcode == opcode;
  return n;
}

// Builds the event by hand so that a test can send types, targets and extra bits that the
// instance's own send functions are not used for. Zeroing first keeps the members not set here at
// 0.
void deliverRaw(host::Instance& instance, int32_t type, int32_t value,
                uintptr_t target, uint32_t extra = 0, uint32_t time = 0) {
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.time = time;
  event.type = type;
  event.value = value;
  event.extra = extra;
  event.target = target;
  instance.deliver(event);
}

// An empty count leaves the host library to report as many pins as the module describes; a number
// replaces that answer, even when it is 0 or negative.
host::InstanceOptions withPinCount(std::optional<int32_t> count) {
  host::InstanceOptions options;
  options.totalPinCount = count;
  return options;
}

// ---- The files -------------------------------------------------------------

TEST(FramePluginFile, ExportsExactlyTheTwoEntryPoints) {
  for (const char* file : {kEveryDatatype, kRepeat, kEmpty}) {
    SCOPED_TRACE(file);
    host::PluginFile plugin(pluginPath(file));
    EXPECT_EQ(plugin.edition(), host::Edition::Module);
    EXPECT_NE(plugin.getModuleProperties(), nullptr);
    EXPECT_NE(plugin.makeModule(), nullptr);
    EXPECT_NE(plugin.symbol("getModuleProperties"), nullptr);
    EXPECT_NE(plugin.symbol("makeModule"), nullptr);
    // These names exist inside the plug-in or its frame, and a lookup must not find them;
    // createPluginModule, for one, has external linkage in the module's source.
    for (const char* hidden : {"main", "dispatcherEntry", "eventEntry",
                               "createPluginModule", "pluginModuleText"}) {
      EXPECT_EQ(plugin.symbol(hidden), nullptr) << hidden;
    }
  }
}

TEST(FramePluginFile, ModuleInformation) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  const host::ModuleText text = host::describeModule(plugin);
  EXPECT_EQ(text.name, "Frame Test Module");
  EXPECT_EQ(text.id, "Frame Test Module");
  EXPECT_EQ(text.about,
            "A module of the frame's tests.\nIt describes pins for one case.");
  EXPECT_EQ(text.frameVersion, 2120);

  ModuleInfo info;
  std::memset(&info, 0, sizeof info);
  info.name = "kept";
  // Index 1 names no module: the answer is 0 and the name and id stay as the caller left them, yet
  // the frame version is still filled in.
  EXPECT_EQ(plugin.getModuleProperties()(1, &info), 0);
  EXPECT_STREQ(info.name, "kept");
  EXPECT_EQ(info.id, nullptr);
  EXPECT_EQ(info.frameVersion, 2120);
}

// A working callback that answers 0 to everything. With it, a refusal by makeModule cannot be
// blamed on a missing callback.
intptr_t silentHost(void*, int32_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return 0;
}

TEST(FramePluginFile, MakeModuleOnlyForIndexZeroAndKindOne) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  MakeModuleFunction makeModule = plugin.makeModule();
  // Each call has just one argument out of place: first the kind, then an index too high, then one
  // too low.
  EXPECT_EQ(makeModule(0, 2, &silentHost, 0), nullptr);
  EXPECT_EQ(makeModule(1, 1, &silentHost, 0), nullptr);
  EXPECT_EQ(makeModule(-1, 1, &silentHost, 0), nullptr);
}

TEST(FramePluginFile, DescriptorOfANewInstance) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  host::Instance instance(plugin);
  const auto* descriptor =
      static_cast<const ModuleDescriptor*>(instance.descriptor());
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->moduleTag, TEST_MODULE_TAG);
  EXPECT_EQ(descriptor->version, 1);
  // The host's value has to be nonzero, or the equality below could also hold for a descriptor
  // that never received it.
  EXPECT_NE(instance.hostData(), 0u);
  EXPECT_EQ(descriptor->hostData, instance.hostData());
  EXPECT_NE(descriptor->object, nullptr);
  EXPECT_EQ(descriptor->reserved0, 0u);
  for (uint32_t word : descriptor->reserved) EXPECT_EQ(word, 0u);
  EXPECT_NE(descriptor->dispatcher, nullptr);
  EXPECT_NE(descriptor->eventEntry, nullptr);
  EXPECT_NE(descriptor->processEntry, nullptr);
  // Making an instance asks the host nothing; requests start with open.
  EXPECT_TRUE(instance.requests().empty());
  EXPECT_EQ(instance.pins().size(), 9u);
  EXPECT_EQ(instance.pins()[kOutput].name, "Output");
}

TEST(FramePluginFile, AnInstanceWithoutHostCallbackOpensWithoutPins) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  // The descriptor is used directly here, since the host library's Instance is not involved in
  // supplying the null callback.
  ModuleDescriptor* descriptor = plugin.makeModule()(0, 1, nullptr, 0);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->dispatcher(descriptor, MOD_OPEN, 0, 0, nullptr, 0.0f),
            0);
  TestModuleLog log;
  descriptor->dispatcher(descriptor, MOD_CUSTOM, 0, TEST_MODULE_READ_LOG, &log,
                         0.0f);
  // Without a callback there is no pin count, so the walk asks for description 0 and then for the
  // one before it, -1, and binds nothing.
  EXPECT_THAT(openAsks(log), ElementsAre(0, -1));
  TestModulePinProbe probe;
  descriptor->dispatcher(descriptor, MOD_CUSTOM, kOutput, TEST_MODULE_READ_PIN,
                         &probe, 0.0f);
  EXPECT_EQ(probe.bound, 0);
  EXPECT_EQ(probe.status, PIN_STOPPED);
  // Rendering must also cope: the module's loop over outputs ends at once at the unbound pin 8.
  descriptor->processEntry(descriptor->object, 0, 16);
  // Close comes last because the descriptor must not be used after it.
  EXPECT_EQ(descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f),
            1);
}

// ---- Open: the walk over the pin descriptions
// --------------------------------

struct OpenCase {
  const char* name;
  const char* file;
  std::optional<int32_t> hostCount;  // unset: the pins described
  // The walk asks 0, 1, 2 and so on until the module refuses or the host's count is reached, then
  // asks once more for the last described pin. Nine described pins give 0 to 9 and then 8; the
  // index 9 is the refused one.
  std::vector<int32_t> asks;
  std::vector<int32_t> bound;     // 1 bound, 0 unbound, pins 0 .. count-1
  std::vector<intptr_t> buffers;  // HOST_GET_PIN_BUFFER requests
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class FrameOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(FrameOpen, AsksAndBindsThePinsOfTheHostCount) {
  const OpenCase& c = GetParam();
  host::PluginFile plugin(pluginPath(c.file));
  host::Instance instance(plugin, withPinCount(c.hostCount));
  instance.open();

  EXPECT_THAT(openAsks(readLog(instance)), ElementsAreArray(c.asks));
  ASSERT_FALSE(instance.requests().empty());
  // The pin count has to be known before pins can be set up, so it is the first request of an
  // open.
  EXPECT_EQ(instance.requests()[0].opcode, HOST_GET_TOTAL_PIN_COUNT);
  EXPECT_THAT(bufferRequests(instance), ElementsAreArray(c.buffers));
  // The module selects its sleeping process function at open: announced
  // once, and the host calls it from then on.
  EXPECT_EQ(countOf(instance, HOST_SET_PROCESS_FUNCTION), 1);
  EXPECT_EQ(instance.announcedProcessEntry(), instance.processEntry());

  for (size_t pin = 0; pin < c.bound.size(); ++pin) {
    SCOPED_TRACE(pin);
    const TestModulePinProbe probe =
        readPin(instance, static_cast<int32_t>(pin));
    EXPECT_EQ(probe.bound, c.bound[pin]);
    EXPECT_EQ(probe.status, PIN_STOPPED);
    if (c.bound[pin] != 0) {
      // The index is checked for bound pins only; an unbound pin promises no index, just that it
      // has no home.
      EXPECT_EQ(probe.index, static_cast<int32_t>(pin));
    } else {
      EXPECT_EQ(probe.home, TEST_MODULE_HOME_NONE);
    }
  }
  // Beyond the host's count there is no pin at all.
  const int32_t count = static_cast<int32_t>(c.bound.size());
  EXPECT_EQ(readPin(instance, count).bound, 0);
  // Neither end of the array may be overrun: the first index past the count and -1 both give an
  // unbound pin.
  EXPECT_EQ(readPin(instance, -1).bound, 0);
}

// Level In is the only audio pin of the first file without a module field, so it alone needs a
// buffer request. With a host count of 11, pins 9 and 10 stay unbound, because the last row does
// not repeat. In the repeat file, the last row also serves pins 2 and 3; these have no field of
// their own, so their buffers are requested, while pins 0 and 1 use fields and need none.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameOpen,
    ::testing::Values(
        OpenCase{"EveryDatatype",
                 kEveryDatatype,
                 std::nullopt,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8},
                 {1, 1, 1, 1, 1, 1, 1, 1, 1},
                 {kLevelIn}},
        OpenCase{"FewerHostPins",
                 kEveryDatatype,
                 2,
                 {0, 1, 2, 1},
                 {1, 1},
                 {kLevelIn}},
        OpenCase{"MoreHostPins",
                 kEveryDatatype,
                 11,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8},
                 {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
                 {kLevelIn}},
        OpenCase{"HostCountZero", kEveryDatatype, 0, {0, -1}, {}, {}},
        OpenCase{"HostCountNegative", kEveryDatatype, -4, {0, -1}, {}, {}},
        OpenCase{"RepeatFillsTheHostCount",
                 kRepeat,
                 4,
                 {0, 1, 2, 1},
                 {1, 1, 1, 1},
                 {2, 3}},
        OpenCase{"RepeatAsDescribed",
                 kRepeat,
                 std::nullopt,
                 {0, 1, 2, 1},
                 {1, 1},
                 {}},
        OpenCase{"NothingDescribed", kEmpty, std::nullopt, {0, -1}, {}, {}},
        OpenCase{"NothingDescribedHostCountThree",
                 kEmpty,
                 3,
                 {0, -1},
                 {0, 0, 0},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Open: where each pin's value lives
// --------------------------------------

TEST(FramePinStorage, EveryDatatypeGetsItsHome) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  host::Instance instance(plugin);
  instance.open();
  struct Expected {
    int32_t datatype;
    int32_t home;
  };
  // One entry for each row of the module's table, in table order. Pins with a described field live
  // there, other audio and integer pins live in the frame's storage, and MIDI pins and the pin of
  // datatype 1 have no variable at all.
  const Expected expected[] = {{PIN_AUDIO, TEST_MODULE_HOME_FIELD},
                               {PIN_AUDIO, TEST_MODULE_HOME_STORAGE},
                               {PIN_ENUM, TEST_MODULE_HOME_FIELD},
                               {PIN_INT, TEST_MODULE_HOME_STORAGE},
                               {PIN_BOOL, TEST_MODULE_HOME_FIELD},
                               {PIN_MIDI, TEST_MODULE_HOME_NONE},
                               {1, TEST_MODULE_HOME_NONE},
                               {PIN_MIDI, TEST_MODULE_HOME_NONE},
                               {PIN_AUDIO, TEST_MODULE_HOME_FIELD}};
  for (int32_t pin = 0; pin < 9; ++pin) {
    SCOPED_TRACE(pin);
    const TestModulePinProbe probe = readPin(instance, pin);
    EXPECT_EQ(probe.datatype, expected[pin].datatype);
    EXPECT_EQ(probe.home, expected[pin].home);
    if (pin == kLevelIn) {
      EXPECT_EQ(probe.storage,
                reinterpret_cast<uintptr_t>(instance.buffer(kLevelIn)));
    } else {
      // This includes pin 3, which also lives in frame storage: nothing has given it a value yet,
      // so its storage is still 0.
      EXPECT_EQ(probe.storage, 0u);
    }
  }
}

TEST(FramePinStorage, RepeatedAudioPinsHoldTheirOwnBuffers) {
  host::PluginFile plugin(pluginPath(kRepeat));
  host::Instance instance(plugin, withPinCount(4));
  instance.open();
  // Pin 1 is the described row itself and keeps the module's field. Just the repeats need storage,
  // since one field cannot hold three buffer addresses.
  EXPECT_EQ(readPin(instance, 1).home, TEST_MODULE_HOME_FIELD);
  for (int32_t pin : {2, 3}) {
    SCOPED_TRACE(pin);
    const TestModulePinProbe probe = readPin(instance, pin);
    EXPECT_EQ(probe.datatype, PIN_AUDIO);
    EXPECT_EQ(probe.home, TEST_MODULE_HOME_STORAGE);
    EXPECT_EQ(probe.storage, reinterpret_cast<uintptr_t>(instance.buffer(pin)));
  }

  // Rendering reaches every repeated output through its frame storage.
  instance.sendStatus(kSignalIn, PIN_RUNNING);
  float* signal = instance.buffer(kSignalIn);
  // Multiples of 0.25 are exact in float, so the products below can be compared without a
  // tolerance.
  for (int32_t i = 0; i < 8; ++i) signal[i] = 0.25f * static_cast<float>(i);
  instance.process(0, 8);
  for (int32_t pin : {1, 2, 3}) {
    for (int32_t i = 0; i < 8; ++i) {
      // The module's gain is the pin index: sample 4 is 1.0 at the input, so it has to read 1, 2
      // and 3 on pins 1, 2 and 3. This layout has no level input, so nothing is added.
      EXPECT_EQ(instance.buffer(pin)[i], signal[i] * static_cast<float>(pin))
          << "pin " << pin << " sample " << i;
    }
  }
}

// ---- Events ----------------------------------------------------------------

class FrameEvents : public ::testing::Test {
 protected:
  FrameEvents() : plugin(pluginPath(kEveryDatatype)), instance(plugin) {
    instance.open();
    // Drops what open recorded, such as the output report and the announced process function, so
    // that each test sees only what it causes.
    instance.clearRecord();
  }
  // Declared before the instance on purpose: members are destroyed in reverse order, so the
  // library stays loaded until the instance has gone.
  host::PluginFile plugin;
  host::Instance instance;
};

TEST_F(FrameEvents, StaticIsSeenWhileHandledAndStoppedAfter) {
  // The module only logs changes of this pin, so the test sees the frame's handling without
  // reactions such as a new process function.
  instance.sendStatus(kMode, PIN_STATIC);
  const TestModuleLog log = readLog(instance);
  ASSERT_EQ(log.statusCount, 1);
  EXPECT_EQ(log.statusPin[0], kMode);
  EXPECT_EQ(log.statusSeen[0], PIN_STATIC);
  EXPECT_EQ(readPin(instance, kMode).status, PIN_STOPPED);

  // Unlike static, running outlives the event.
  instance.sendStatus(kMode, PIN_RUNNING);
  EXPECT_EQ(readPin(instance, kMode).status, PIN_RUNNING);
}

TEST_F(FrameEvents, TheModuleReadsTheInputsSampleNowAndReportsItsOutput) {
  instance.process(0, 5);  // now is sample 5
  // The value goes in before the event is sent, because the module reads the sample while it
  // handles the change.
  instance.buffer(kSignalIn)[5] = 0.75f;
  instance.sendStatus(kSignalIn, PIN_RUNNING);

  const TestModuleLog log = readLog(instance);
  ASSERT_EQ(log.statusCount, 1);
  EXPECT_EQ(log.valueAtChange[0], 0.75f);
  ASSERT_EQ(instance.statusReports().size(), 1u);
  EXPECT_EQ(instance.statusReports()[0].pin, kOutput);
  EXPECT_EQ(instance.statusReports()[0].status, PIN_RUNNING);
  // Nothing is rendered after the event, so the host's clock still shows the time at which the
  // module reported.
  EXPECT_EQ(instance.statusReports()[0].time, instance.sampleClock());
  // The order follows the handler: reading the value takes the two clocks, the output report takes
  // the sample clock again and then sends the status, and choosing the process function comes
  // last.
  EXPECT_THAT(opcodes(instance),
              ElementsAre(HOST_GET_BUFFER_CLOCK, HOST_GET_SAMPLE_CLOCK,
                          HOST_GET_SAMPLE_CLOCK, HOST_SET_PIN_STATUS,
                          HOST_SET_PROCESS_FUNCTION));
}

TEST_F(FrameEvents, StatusForIndicesTheInstanceLacksIsIgnored) {
  // 9 is the first index past the nine pins. The wide values would become negative indices if they
  // were cut to 32 bits before being checked.
  for (uintptr_t target :
       {uintptr_t{9}, uintptr_t{10}, uintptr_t{0xffffffffu},
        static_cast<uintptr_t>(intptr_t{-1}), uintptr_t{0x80000000u}}) {
    deliverRaw(instance, EVENT_PIN_STATUS, PIN_RUNNING, target);
  }
  EXPECT_EQ(readLog(instance).statusCount, 0);
  EXPECT_TRUE(instance.requests().empty());
}

TEST(FrameEventsMorePins, StatusForUnboundPinsIsIgnored) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  // The host counts two pins more than the module describes, so pins 9 and 10 exist for the host
  // but are not bound.
  host::Instance instance(plugin, withPinCount(11));
  instance.open();
  instance.clearRecord();
  instance.sendStatus(9, PIN_RUNNING);
  instance.sendStatus(10, PIN_STATIC);
  EXPECT_EQ(readLog(instance).statusCount, 0);
  EXPECT_EQ(readPin(instance, 9).status, PIN_STOPPED);
  EXPECT_TRUE(instance.requests().empty());
}

TEST(FrameEventsFewerPins, AModuleReportingAMissingOutputMakesNoRequest) {
  // The host counts two pins; the module's output, pin 8, does not exist.
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  host::Instance instance(plugin, withPinCount(2));
  instance.open();
  // Open already tries to report the output stopped; on a missing pin this has to vanish without a
  // request.
  EXPECT_EQ(countOf(instance, HOST_SET_PIN_STATUS), 0);
  instance.sendStatus(kSignalIn, PIN_RUNNING);
  instance.process(0, 16);
  // The input is there and its change is handled as usual; only the reports to pin 8 are lost.
  EXPECT_EQ(readLog(instance).statusCount, 1);
  EXPECT_TRUE(instance.statusReports().empty());
}

TEST_F(FrameEvents, MidiIsForwardedWithItsTimeAndTheLow16BitsOfExtra) {
  // The extra value has more than 16 bits, and the module receives its low half: 0x12345 arrives
  // as 0x2345.
  deliverRaw(instance, EVENT_MIDI, 0x643c90, kMidiIn, 0x12345u, 17);
  instance.sendMidi(kMidiIn, MIDI_PACK(0x80, 60, 0), 40u);
  const TestModuleLog log = readLog(instance);
  ASSERT_EQ(log.midiCount, 2);
  EXPECT_EQ(log.midiExtra[0], 0x2345u);
  ASSERT_EQ(instance.midiReports().size(), 2u);
  EXPECT_EQ(instance.midiReports()[0].pin, kMidiOut);
  EXPECT_EQ(instance.midiReports()[0].message, 0x643c90);
  EXPECT_EQ(instance.midiReports()[0].time, 17u);
  // MIDI_PACK(0x80, 60, 0) has 0 in its highest data byte, which leaves 0x3c80.
  EXPECT_EQ(instance.midiReports()[1].message, 0x3c80);
  EXPECT_EQ(instance.midiReports()[1].time, 40u);
}

// A plain function pointer cannot carry captured state, so the call leaves its argument in a
// variable at file scope.
void* calledWith = nullptr;
void recordCall(void* object) { calledWith = object; }

TEST_F(FrameEvents, CallRunsThePlainFunctionWithTheModuleObject) {
  calledWith = nullptr;
  // For this event type the target is the address of a function and not a pin index.
  deliverRaw(instance, EVENT_CALL, 0, reinterpret_cast<uintptr_t>(&recordCall));
  EXPECT_EQ(calledWith,
            static_cast<ModuleDescriptor*>(instance.descriptor())->object);
}

TEST_F(FrameEvents, UnknownTypesChangeNothing) {
  // Value and target would make a valid status change for Signal, so a type taken for a status
  // event by mistake would show up in the log and in the requests.
  for (int32_t type : {1, 3, 20, 22, -1}) {
    deliverRaw(instance, type, PIN_RUNNING, kSignalIn, 0x12345u);
  }
  const TestModuleLog log = readLog(instance);
  EXPECT_EQ(log.statusCount, 0);
  EXPECT_EQ(log.midiCount, 0);
  EXPECT_TRUE(instance.requests().empty());
}

// ---- Process functions and sleep
// -----------------------------------------------

TEST(FrameSleep, CountsDownOneBlockSleepsAndWakesOnAnEvent) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  host::Instance instance(plugin);
  // The block size has to be set before open, because the countdown that open starts is taken from
  // it.
  instance.setBlockSize(256);
  instance.open();  // Signal stopped: the sleeping function, 256 to go
  // Kept for comparison: the running function must differ from it, and stopping must bring back
  // this same entry.
  const ProcessEntry sleepingEntry = instance.announcedProcessEntry();
  float* signal = instance.buffer(kSignalIn);
  float* level = instance.buffer(kLevelIn);
  for (int32_t i = 0; i < 256; ++i) {
    signal[i] = 0.001f * static_cast<float>(i);
    level[i] = 0.5f;
  }
  instance.clearRecord();

  std::vector<bool> asleep;
  // Four spans of 64 bring the countdown from 256 to 192, 128, 64 and 0, so sleep comes with the
  // fourth span and not before.
  for (int32_t start = 0; start < 256; start += 64) {
    instance.process(start, 64);
    asleep.push_back(instance.sleeping());
  }
  EXPECT_THAT(asleep, ElementsAre(false, false, false, true));
  EXPECT_EQ(opcodes(instance), std::vector<int32_t>{HOST_SLEEP});
  for (int32_t i = 0; i < 256; ++i) {
    // The gain is the output's pin index, 8, and the level of 0.5 is added. The last span is
    // rendered in full too, although it ends in sleep.
    ASSERT_EQ(instance.buffer(kOutput)[i], signal[i] * 8.0f + 0.5f) << i;
  }
  EXPECT_EQ(readLog(instance).processCalls, 4);

  // Asleep: the host stops calling; an event wakes the module, which now
  // runs its full process function and does not ask to sleep.
  instance.advance(256);
  instance.process(0, 64);
  // Still 4 calls: the span above did not reach the sleeping module.
  EXPECT_EQ(readLog(instance).processCalls, 4);
  instance.sendStatus(kSignalIn, PIN_RUNNING);
  EXPECT_FALSE(instance.sleeping());
  EXPECT_NE(instance.announcedProcessEntry(), sleepingEntry);
  instance.clearRecord();
  // 1024 samples are four times the countdown, enough for a wrongly chosen sleeping function to
  // have asked.
  for (int32_t start = 0; start < 1024; start += 256) {
    instance.processAlways(0, 256);
    instance.advance(256);
  }
  EXPECT_EQ(countOf(instance, HOST_SLEEP), 0);

  // Stopped again: the countdown starts afresh and the same entry returns.
  instance.sendStatus(kSignalIn, PIN_STOPPED);
  EXPECT_EQ(instance.announcedProcessEntry(), sleepingEntry);
  // A full block again, whatever was left over from the first countdown.
  EXPECT_EQ(readLog(instance).sleepCountdown, 256);
  instance.clearRecord();
  // 255 samples leave one to go, so the module is still awake; the single sample after that brings
  // the count to 0.
  instance.process(0, 255);
  EXPECT_FALSE(instance.sleeping());
  instance.process(255, 1);
  EXPECT_TRUE(instance.sleeping());
}

TEST(FrameSleep, OneSpanOfTwoBlocksAsksAtOnce) {
  host::PluginFile plugin(pluginPath(kEveryDatatype));
  host::InstanceOptions options;
  // The span rendered below covers 2048 samples, so the buffers have to be that long.
  options.bufferLength = 2048;
  host::Instance instance(plugin, options);
  instance.setBlockSize(1024);
  instance.open();
  instance.clearRecord();
  // The span is longer than the countdown of 1024, so the count passes 0 within one call. That
  // must lead to one request, neither none nor two.
  instance.process(0, 2048);
  EXPECT_TRUE(instance.sleeping());
  EXPECT_EQ(opcodes(instance), std::vector<int32_t>{HOST_SLEEP});
}

// ---- Close -----------------------------------------------------------------

TEST(FrameClose, AnswersOneAndTheInstanceIsGone) {
  for (const char* file : {kEveryDatatype, kRepeat, kEmpty}) {
    SCOPED_TRACE(file);
    host::PluginFile plugin(pluginPath(file));
    host::Instance instance(plugin, withPinCount(4));
    instance.open();
    // Closing happens while the input runs, without stopping it first. In the empty file no pin is
    // bound, so this event is ignored there.
    instance.sendStatus(kSignalIn, PIN_RUNNING);
    instance.process(0, 32);
    // The answer 1 tells the host that the close was carried out; open answers 0.
    EXPECT_EQ(instance.dispatch(MOD_CLOSE), 1);
    EXPECT_TRUE(instance.isClosed());
  }
}

}  // namespace
