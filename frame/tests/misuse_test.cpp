// What a host gets for driving an instance out of turn: a process call
// before MOD_OPEN, events and process calls reaching an instance that
// MOD_CLOSE has closed (before it is freed), and the entries called with
// null records.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/module_base.h"
#include "unit_module.h"

namespace frame_test {
namespace {

using frame::processFunction;

HostEvent statusEvent(uintptr_t pinIndex, int32_t status) {
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.type = EVENT_PIN_STATUS;
  event.value = status;
  event.target = pinIndex;
  return event;
}

// A module with two INT pins, its process function selected when opened.
class Misuse : public ::testing::Test {
 protected:
  Misuse() : module(&FakeHost::callback, host.hostData()) {
    host.totalPinCount = 2;
    module.descriptions = {describePin(PIN_INT), describePin(PIN_INT)};
    module.whenOpened = [](UnitModule& opened) {
      opened.selectProcessFunction(processFunction<&UnitModule::process>);
    };
  }

  void processThroughDescriptor(int32_t start, int32_t count) {
    module.descriptor.processEntry(module.descriptor.object, start, count);
  }
  void deliver(HostEvent event) {
    module.descriptor.eventEntry(module.descriptor.object, &event);
  }

  FakeHost host;
  UnitModule module;
};

TEST_F(Misuse, ProcessBeforeOpenRendersNothingAndAsksNothing) {
  for (int32_t count : {0, 1, 64, -1}) {
    processThroughDescriptor(0, count);
  }
  EXPECT_TRUE(module.processed.empty());
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(Misuse, StatusEventBeforeOpenIsIgnored) {
  deliver(statusEvent(0, PIN_RUNNING));
  EXPECT_TRUE(module.statusSeen.empty());
  EXPECT_TRUE(host.requests.empty());
}

// MOD_CLOSE through the dispatch operation itself: the instance is closed
// but, unlike through the dispatcher entry, not yet freed.
TEST_F(Misuse, ClosedInstanceIgnoresEventsAndRendersNothing) {
  EXPECT_EQ(module.dispatch(MOD_OPEN, 0, 0, nullptr, 0.0f), 0);
  ASSERT_EQ(module.pinCount, 2);
  host.requests.clear();

  EXPECT_EQ(module.dispatch(MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
  EXPECT_EQ(module.pins, nullptr);
  EXPECT_EQ(module.pinCount, 0);
  EXPECT_FALSE(module.pin(0).isBound());

  deliver(statusEvent(0, PIN_RUNNING));
  deliver(statusEvent(1, PIN_STATIC));
  HostEvent midi = statusEvent(0, 0);
  midi.type = EVENT_MIDI;
  midi.value = MIDI_PACK(0x90, 60, 100);
  deliver(midi);
  processThroughDescriptor(0, 64);
  EXPECT_TRUE(module.statusSeen.empty());
  EXPECT_TRUE(module.midiSeen.empty());
  EXPECT_TRUE(module.processed.empty());
  EXPECT_TRUE(host.requests.empty()) << "closing is not announced either";
}

TEST(MisuseOfEntries, NullRecordsAreRefused) {
  FakeHost host;
  UnitModule module(&FakeHost::callback, host.hostData());
  const ModuleDescriptor& descriptor = module.descriptor;
  ModuleDescriptor withoutObject;
  std::memset(&withoutObject, 0, sizeof withoutObject);
  PinInfo record;
  std::memset(&record, 0, sizeof record);
  for (ModuleDescriptor* target :
       {static_cast<ModuleDescriptor*>(nullptr), &withoutObject}) {
    for (int32_t opcode : {MOD_OPEN, MOD_CLOSE, MOD_SET_SAMPLE_RATE,
                           MOD_GET_PIN_PROPERTIES, MOD_RESUME, MOD_CUSTOM}) {
      EXPECT_EQ(descriptor.dispatcher(target, opcode, 0, 0, &record, 8000.0f),
                0)
          << opcode;
    }
  }
  HostEvent event = statusEvent(0, PIN_RUNNING);
  descriptor.eventEntry(nullptr, &event);
  descriptor.eventEntry(descriptor.object, nullptr);
  EXPECT_EQ(module.getSampleRate(), 44100.0f);
  EXPECT_TRUE(module.statusSeen.empty());
  EXPECT_TRUE(module.pinAsks.empty());
  EXPECT_TRUE(host.requests.empty());
}

}  // namespace
}  // namespace frame_test
