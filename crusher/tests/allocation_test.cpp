// Allocation in the frame and the crusher: with the global allocator
// replaced, failed allocations must leave a defined state, and the block
// driver and the crusher's process must allocate nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "crusher_module.h"
#include "probe_module.h"

// The replaced operators pair malloc with free on purpose; the compiler sees
// through the replacement and would take the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Allocations made so far, and how many more succeed before the next
// non-throwing one fails (negative: none fails).
long allocationCount = 0;
int successesBeforeFailure = -1;

bool failThisOne() {
  if (successesBeforeFailure < 0) {
    return false;
  }
  if (successesBeforeFailure == 0) {
    successesBeforeFailure = -1;
    return true;
  }
  --successesBeforeFailure;
  return false;
}

void* allocate(std::size_t size) {
  ++allocationCount;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failThisOne() ? nullptr : allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return failThisOne() ? nullptr : allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace crusher_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AllocationTest : public ::testing::Test {
 protected:
  AllocationTest()
      : module(new ProbeModule(&FakeHost::callback)),
        descriptor(&module->descriptor) {
    host.totalPinCount = 2;
    module->pinTable.assign(2, eventframe::PinInfo{});
  }
  ~AllocationTest() override {
    successesBeforeFailure = -1;
    dispatch(descriptor, eventframe::MOD_CLOSE);
  }

  FakeHost host;
  ProbeModule* module;
  eventframe::EventModuleDescriptor* descriptor;
};

TEST_F(AllocationTest, EventThatCannotBeAllocatedIsDroppedQueueIntact) {
  dispatch(descriptor, eventframe::MOD_OPEN);
  queueEvent(descriptor, 10, eventframe::EVENT_MIDI, 1);
  queueEvent(descriptor, 30, eventframe::EVENT_MIDI, 3);
  successesBeforeFailure = 0;
  EXPECT_EQ(queueEvent(descriptor, 20, eventframe::EVENT_MIDI, 2), 0);
  EXPECT_THAT(module->queued(),
              ElementsAre(std::pair(10u, 1), std::pair(30u, 3)));
  queueEvent(descriptor, 40, eventframe::EVENT_MIDI, 4);
  processBlock(descriptor, 0, 64);
  ASSERT_EQ(module->seen.size(), 3u);
  EXPECT_EQ(module->seen[2].status, 4);
}

TEST_F(AllocationTest, DeferredCallThatCannotBeAllocatedQueuesNothing) {
  dispatch(descriptor, eventframe::MOD_OPEN);
  for (int successes : {0, 1}) {  // the call record, then its event
    successesBeforeFailure = successes;
    EXPECT_FALSE(module->scheduleCall(5, &ProbeModule::firstCall));
    EXPECT_FALSE(module->hasPendingEvents());
  }
  // The leak checker confirms the call record of the second case was freed.
  processBlock(descriptor, 0, 16);
  EXPECT_THAT(module->seen, IsEmpty());
}

TEST_F(AllocationTest, PinArrayThatCannotBeAllocatedLeavesPinsUnbound) {
  successesBeforeFailure = 0;
  dispatch(descriptor, eventframe::MOD_OPEN);
  EXPECT_EQ(module->pinsBuilt(), 0);
  EXPECT_FALSE(module->pin(0).isBound());
  queueEvent(descriptor, 0, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_RUNNING, 0, 0);
  processBlock(descriptor, 0, 4);
  EXPECT_THAT(module->seen, IsEmpty());
}

TEST(CrusherAllocation, MainAnswersNullWhenTheModuleCannotBeAllocated) {
  successesBeforeFailure = 0;
  EXPECT_EQ(eventframeMain(&FakeHost::callback), nullptr);
  eventframe::EventModuleDescriptor* descriptor =
      eventframeMain(&FakeHost::callback);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->moduleTag, crusher::CRUSHER_MODULE_TAG);
  EXPECT_EQ(dispatch(descriptor, eventframe::MOD_CLOSE), 1);
}

// A host that answers without recording, so that the count below is the
// module's own.
intptr_t quietHost(void*, int32_t opcode, intptr_t, intptr_t, intptr_t,
                   intptr_t) {
  return opcode == eventframe::HOST_GET_TOTAL_PIN_COUNT ? crusher::kPinCount
                                                        : 0;
}

TEST(CrusherAllocation, ProcessingAllocatesNothing) {
  eventframe::EventModuleDescriptor* descriptor = eventframeMain(&quietHost);
  ASSERT_NE(descriptor, nullptr);
  auto* crusher = static_cast<crusher::CrusherModule*>(
      static_cast<eventframe::EventModuleBase*>(descriptor->object));
  std::vector<float> buffers[4] = {
      std::vector<float>(512, 0.3f), std::vector<float>(512, 0.8f),
      std::vector<float>(512, 0.1f), std::vector<float>(512)};
  crusher->signalIn = buffers[0].data();
  crusher->bitsIn = buffers[1].data();
  crusher->downsampleIn = buffers[2].data();
  crusher->output = buffers[3].data();
  dispatch(descriptor, eventframe::MOD_OPEN);
  // Events queued beforehand: handling them, running and sleeping, must not
  // allocate either.
  queueEvent(descriptor, 100, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_STATIC, 0, crusher::kSignalPin);
  queueEvent(descriptor, 300, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_RUNNING, 0, crusher::kSignalPin);
  queueEvent(descriptor, 400, eventframe::EVENT_PIN_STATUS,
             eventframe::PIN_RUNNING, 0, crusher::kBitsPin);
  const long before = allocationCount;
  for (int32_t block = 0; block < 8; ++block) {
    processBlock(descriptor, 0, 512);
  }
  EXPECT_EQ(allocationCount, before);
  EXPECT_EQ(buffers[3][1], 0.2890625f);
  dispatch(descriptor, eventframe::MOD_CLOSE);
}

}  // namespace
}  // namespace crusher_test
