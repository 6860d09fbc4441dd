// One instance of UnitModule driven through its descriptor, as a host would,
// with a FakeHost answering its requests.
#ifndef FRAME_TESTS_FRAME_FIXTURE_H
#define FRAME_TESTS_FRAME_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit_module.h"

namespace frame_test {

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : module(new UnitModule(&FakeHost::callback, host.hostData())) {}
  ~FrameTest() override {
    if (module != nullptr) closeModule();
  }

  intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                    void* ptr = nullptr, float number = 0.0f) {
    return module->descriptor.dispatcher(&module->descriptor, opcode, index,
                                         value, ptr, number);
  }

  // MOD_OPEN with the host answering `count` as its total pin count.
  void openWith(intptr_t count) {
    host.totalPinCount = count;
    EXPECT_EQ(dispatch(MOD_OPEN), 0);
  }

  void deliver(int32_t type, int32_t value, uintptr_t target,
               uint32_t extra = 0, uint32_t time = 0) {
    HostEvent event;
    std::memset(&event, 0, sizeof event);
    event.time = time;
    event.type = type;
    event.value = value;
    event.extra = extra;
    event.target = target;
    module->descriptor.eventEntry(module->descriptor.object, &event);
  }

  void deliverStatus(uintptr_t pinIndex, int32_t status) {
    deliver(EVENT_PIN_STATUS, status, pinIndex);
  }

  void processThroughDescriptor(int32_t start, int32_t count) {
    module->descriptor.processEntry(module->descriptor.object, start, count);
  }

  void closeModule() {
    EXPECT_EQ(dispatch(MOD_CLOSE), 1);
    module = nullptr;
  }

  FakeHost host;
  UnitModule* module;
};

}  // namespace frame_test

#endif  // FRAME_TESTS_FRAME_FIXTURE_H
