// The counting replacements of the global operator new and delete. Each
// counts on the calling thread (a thread_local without a constructor, so
// reading it allocates nothing) and over all threads (relaxed atomics: the
// counts are read after the code they count has finished), then calls
// malloc or free.
#include "host_testing/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

// The totals only grow; a counter measures by subtracting the values it noted at its start, so
// several counters can watch at once without disturbing each other's counts.
std::atomic<uint64_t> allAllocations{0};
std::atomic<uint64_t> allReleases{0};
std::atomic<std::size_t> largest{0};
thread_local uint64_t threadAllocations = 0;
thread_local uint64_t threadReleases = 0;

// Runs before the memory is requested, so a request that malloc then refuses is counted as well.
void counted(std::size_t size) {
  ++threadAllocations;
  allAllocations.fetch_add(1, std::memory_order_relaxed);
  // Raises the maximum without a lock: a failed exchange loads the current value into `seen`, so
  // the loop ends once this size is stored or one at least as large is there. With 64 stored, a
  // request for 100 replaces it, and a later one for 80 leaves the loop at once.
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(
                            seen, size, std::memory_order_relaxed)) {
  }
}

void released(void* memory) {
  // Deleting null gives nothing back, so counting it would leave more releases than allocations.
  if (memory == nullptr) return;
  ++threadReleases;
  allReleases.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  counted(size);
  // malloc may answer a request for zero bytes with null, which operator new would take for a
  // failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  counted(size);
  const auto align = static_cast<std::size_t>(alignment);
#ifdef _WIN32
  return _aligned_malloc(size == 0 ? 1 : size, align);
#else
  // aligned_alloc takes a whole number of alignments.
  const std::size_t rounded = (size + align - 1) / align * align;
  // With an alignment of 64, a size of 100 is rounded to 128 and 64 stays 64; a size of 0 rounds
  // to 0, so one whole alignment is asked for instead.
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
#endif
}

// Kept apart from the plain release because memory from _aligned_malloc must go back through
// _aligned_free.
void releaseAligned(void* memory) {
  released(memory);
#ifdef _WIN32
  _aligned_free(memory);
#else
  std::free(memory);
#endif
}

}  // namespace

// These replace every global allocation function of the program, so
// releasing with free what malloc gave is the match GCC cannot see here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting; counting here too would make one
// array two allocations.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = allocateAligned(size, alignment)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}

void operator delete(void* memory) noexcept {
  released(memory);
  std::free(memory);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
// free needs no size, so the sized forms share the plain path and count each release once.
void operator delete(void* memory, std::size_t) noexcept {
  operator delete(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  operator delete(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  operator delete(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  operator delete(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  releaseAligned(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  releaseAligned(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  releaseAligned(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  releaseAligned(memory);
}
void operator delete(void* memory, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  releaseAligned(memory);
}
void operator delete[](void* memory, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  releaseAligned(memory);
}
#pragma GCC diagnostic pop

namespace host_testing {

AllocationTally allocationsOnThisThread() {
  return {threadAllocations, threadReleases};
}

AllocationTally allocationsOnAllThreads() {
  return {allAllocations.load(std::memory_order_relaxed),
          allReleases.load(std::memory_order_relaxed)};
}

// threads_ is set before restart runs, since now() chooses the tally by it.
AllocationCounter::AllocationCounter(Threads threads) : threads_(threads) {
  restart();
}

void AllocationCounter::restart() {
  // A maximum cannot be measured by subtraction, so it is cleared instead; the value is shared, so
  // a restart clears it for every counter.
  largest.store(0, std::memory_order_relaxed);
  start_ = now();
}

AllocationTally AllocationCounter::now() const {
  return threads_ == Threads::All ? allocationsOnAllThreads()
                                  : allocationsOnThisThread();
}

uint64_t AllocationCounter::allocations() const {
  return now().allocations - start_.allocations;
}

// Includes releases of memory allocated before the start, so it can exceed allocations().
uint64_t AllocationCounter::releases() const {
  return now().releases - start_.releases;
}

std::size_t AllocationCounter::largestAllocation() const {
  return largest.load(std::memory_order_relaxed);
}

}  // namespace host_testing
