// Counting heap allocations in tests: a test program that links
// host_testing_allocations has every form of the global operator new and
// delete replaced by versions that count, per thread and over all threads,
// before they call malloc and free. A test then reads a counter before and
// after the code it checks, or wraps the code in EXPECT_NO_ALLOCATIONS:
//
//   engine.renderBlock();  // the first block may make room
//   host_testing::AllocationCounter counter;
//   for (int i = 0; i < 1000; ++i) engine.renderBlock();
//   EXPECT_EQ(counter.allocations(), 0u);
//
//   EXPECT_NO_ALLOCATIONS(engine.renderBlock());
//
// Only allocations through operator new are seen (the standard library's
// containers, strings and functions all go through it); malloc called
// directly is not. A memory checker puts its own allocator in place of
// these, so a test program that links this library is named
// *_allocation_test, which the memory check leaves out.
#ifndef HOST_TESTING_ALLOCATION_COUNTER_H
#define HOST_TESTING_ALLOCATION_COUNTER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace host_testing {

// Allocations and releases through operator new and delete, since the
// program started.
struct AllocationTally {
  uint64_t allocations = 0;
  uint64_t releases = 0;
};
AllocationTally allocationsOnThisThread();
AllocationTally allocationsOnAllThreads();

// Counts from its construction (or restart) on: on the constructing thread
// only, or on every thread (for code run on a thread the test does not
// own, such as an audio server's callback).
class AllocationCounter {
 public:
  enum class Threads { ThisOne, All };
  explicit AllocationCounter(Threads threads = Threads::ThisOne);

  void restart();
  uint64_t allocations() const;
  uint64_t releases() const;
  // The largest single allocation on any thread since the counter that
  // started last started; 0 when there was none.
  std::size_t largestAllocation() const;

 private:
  AllocationTally now() const;
  Threads threads_;
  AllocationTally start_;
};

}  // namespace host_testing

// Fails the test (and goes on) when `statement` allocates or releases heap
// memory on the calling thread; says how often it did.
#define EXPECT_NO_ALLOCATIONS(statement)                          \
  do {                                                            \
    ::host_testing::AllocationCounter allocationCounter_;         \
    statement;                                                    \
    const uint64_t allocated_ = allocationCounter_.allocations(); \
    const uint64_t released_ = allocationCounter_.releases();     \
    EXPECT_TRUE(allocated_ == 0 && released_ == 0)                \
        << allocated_ << " allocations and " << released_         \
        << " releases in: " #statement;                           \
  } while (false)

#endif  // HOST_TESTING_ALLOCATION_COUNTER_H
