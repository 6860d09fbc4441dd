// The pin array's memory: a second open frees the first array, and open goes
// on without pins when the array cannot be had. This executable replaces the
// array forms of operator new and delete to count live arrays and to refuse
// them on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "frame/module_base.h"
#include "frame_fixture.h"

namespace {
// Affects every array allocation in the executable, so tests raise it only around an open; while
// it is up, the throwing form raises std::bad_alloc.
bool refuseArrays = false;
// Other code may hold arrays too, so tests compare differences from a starting value rather than
// the count itself.
long liveArrays = 0;

void* allocateArray(std::size_t size) noexcept {
  if (refuseArrays) return nullptr;
  // malloc(0) may return null, which would look like a refusal, so an empty request still takes
  // one byte.
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory != nullptr) ++liveArrays;
  return memory;
}

void freeArray(void* memory) noexcept {
  if (memory == nullptr) return;
  --liveArrays;
  std::free(memory);
}
}  // namespace

void* operator new[](std::size_t size) {
  void* memory = allocateArray(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
// ModuleBase::open allocates its pins through this form, so a refusal reaches it as null and
// pinCount stays 0.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateArray(size);
}
void operator delete[](void* memory) noexcept { freeArray(memory); }
// The compiler may pick the sized or the unsized form for a delete[]; both must lower the count or
// the balance drifts.
void operator delete[](void* memory, std::size_t) noexcept {
  freeArray(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  freeArray(memory);
}

namespace frame_test {
namespace {

using ::testing::ElementsAre;

class PinArray : public FrameTest {
 protected:
  PinArray() {
    module->descriptions = {describePin(PIN_INT), describePin(PIN_BOOL),
                            describePin(PIN_AUDIO)};
    host.makeBuffers(3, 4);
  }
  // Lowers the flag even when a test ends early, so the next test can allocate.
  ~PinArray() override { refuseArrays = false; }
};

TEST_F(PinArray, SecondOpenFreesTheFirstArrayAndCloseFreesTheLast) {
  const long before = liveArrays;
  openWith(3);
  const long afterFirst = liveArrays;
  openWith(2);
  const long afterSecond = liveArrays;
  // A count of 0 frees the two-pin array and allocates none, bringing the difference back to 0.
  openWith(0);
  const long afterEmpty = liveArrays;
  openWith(3);
  closeModule();
  const long afterClose = liveArrays;

  EXPECT_EQ(afterFirst - before, 1);
  EXPECT_EQ(afterSecond - before, 1);
  EXPECT_EQ(afterEmpty - before, 0);
  EXPECT_EQ(afterClose - before, 0);
}

TEST_F(PinArray, RefusedArrayLeavesAnOpenInstanceWithoutPins) {
  module->whenOpened = [](UnitModule& m) {
    m.pin(0).setStatus(0, PIN_RUNNING);
    m.selectProcessFunction(frame::processFunction<&UnitModule::process>);
  };
  refuseArrays = true;
  openWith(3);
  refuseArrays = false;

  EXPECT_EQ(module->pins, nullptr);
  // The loop asks for index 0 before comparing it with the count of 0, then the query for the last
  // bound pin asks j - 1 = -1.
  EXPECT_THAT(module->askedIndices(), ElementsAre(0, -1));
  EXPECT_FALSE(module->pin(0).isBound());
  EXPECT_THAT(host.opcodes(),
              ElementsAre(HOST_GET_TOTAL_PIN_COUNT, HOST_SET_PROCESS_FUNCTION));

  // With pinCount 0, targets 0 and 2 both fail the range check, so the null array is never
  // indexed.
  deliverStatus(0, PIN_RUNNING);
  deliverStatus(2, PIN_STATIC);
  EXPECT_TRUE(module->statusSeen.empty());
  processThroughDescriptor(0, 4);
  EXPECT_EQ(module->processed.size(), 1u);
}

TEST_F(PinArray, OpenAfterARefusedArrayBuildsPinsAgain) {
  refuseArrays = true;
  openWith(3);
  refuseArrays = false;
  openWith(3);
  EXPECT_TRUE(module->pin(2).isBound());
  deliverStatus(2, PIN_RUNNING);
  EXPECT_EQ(module->statusSeen.size(), 1u);
}

}  // namespace
}  // namespace frame_test
