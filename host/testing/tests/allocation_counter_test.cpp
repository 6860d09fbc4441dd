// The counter sees what the code under test allocates through every form of
// operator new, on its own thread or on all of them, and nothing else.
#include "host_testing/allocation_counter.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_testing::AllocationCounter;

struct alignas(64) Wide {
  float lanes[16];
};

TEST(AllocationCounter, CountsEveryFormOfNewAndDelete) {
  AllocationCounter counter;
  {
    auto one = std::make_unique<int>(1);
    auto many = std::make_unique<int[]>(100);
    std::unique_ptr<Wide> aligned(new Wide);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned.get()) % 64, 0u);
    delete new (std::nothrow) int(2);
  }
  EXPECT_EQ(counter.allocations(), 4u);
  EXPECT_EQ(counter.releases(), 4u);
  EXPECT_GE(counter.largestAllocation(), 100 * sizeof(int));
}

TEST(AllocationCounter, StartsFromZeroAndRestarts) {
  std::vector<int> grown;
  AllocationCounter counter;
  EXPECT_EQ(counter.allocations(), 0u);
  grown.reserve(1000);
  EXPECT_EQ(counter.allocations(), 1u);
  counter.restart();
  grown.push_back(1);  // within the room reserved
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.largestAllocation(), 0u);
}

TEST(AllocationCounter, SeesOtherThreadsOnlyWhenAsked) {
  AllocationCounter mine;
  AllocationCounter all(AllocationCounter::Threads::All);
  std::thread worker([] {
    for (int i = 0; i < 10; ++i) {
      auto text = std::make_unique<std::string>(100, 'x');
    }
  });
  worker.join();
  // Starting the thread allocates on this thread; the worker's own
  // allocations show only in the count over all threads.
  const uint64_t started = mine.allocations();
  EXPECT_GE(all.allocations(), started + 20);
}

TEST(AllocationCounter, TheMacroFailsOnAnAllocationAndPassesWithout) {
  int sum = 0;
  EXPECT_NO_ALLOCATIONS(sum += 1);
  EXPECT_EQ(sum, 1);
  EXPECT_NONFATAL_FAILURE(
      EXPECT_NO_ALLOCATIONS(std::make_unique<std::vector<int>>(10)),
      "2 allocations and 2 releases in");
}

}  // namespace
