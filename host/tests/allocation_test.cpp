// The host's side of a process call or an event allocates nothing once the
// instance is open: this executable replaces operator new to count every
// allocation made while a test watches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "fixture_host.h"
#include "host/host.h"

// The replaced operators hand out malloc's memory and give it back with
// free; seeing through them, the compiler would take the pair for a
// mismatch of new and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// True only while allocationsOf runs its work, so what the fixture and the test framework allocate
// around it stays out of the count.
bool watching = false;
long allocations = 0;

// Returns null on failure and leaves the throwing to the plain operator new. The array forms are
// counted as well, since the library's default operator new[] calls the replaced operator new.
void* allocate(std::size_t size) noexcept {
  if (watching) {
    ++allocations;
  }
  return std::malloc(size != 0 ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
// Releases are not counted; these replacements only pair malloc's memory with free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace {

using host::Edition;
using host_test::askHostOnProcess;
using host_test::FixtureInstance;

// Each test runs once per edition. The block size is set and the instance opened in the
// constructor, so whatever opening allocates falls outside the count.
class AllocationTest : public testing::TestWithParam<Edition> {
 protected:
  AllocationTest() : fixture_(GetParam()) {
    fixture_.instance.setBlockSize(64);
    fixture_.instance.open();
  }
  // If the work throws, allocationsOf does not reach its own reset, so counting is switched off
  // here before the next test.
  ~AllocationTest() override { watching = false; }
  host::Instance& instance() { return fixture_.instance; }
  // Allocations made by `work`.
  template <class Work>
  long allocationsOf(Work work) {
    allocations = 0;
    watching = true;
    work();
    watching = false;
    return allocations;
  }

 private:
  FixtureInstance fixture_;
};

TEST_P(AllocationTest, ProcessCallsWithRequestsAllocateNothing) {
  askHostOnProcess(instance(), HOST_GET_SAMPLE_CLOCK);
  // Drops the requests recorded so far, so that the size checked at the end belongs to the loop
  // alone.
  instance().clearRecord();
  EXPECT_EQ(allocationsOf([&] {
              for (int block = 0; block < 100; ++block) {
                instance().process(0, 32);
                instance().process(32, 32);
                instance().advance(64);
              }
            }),
            0);
  // 100 blocks of two process calls, with one request a call, make 200; this shows that the
  // counted calls did reach the host.
  EXPECT_EQ(instance().requests().size(), 200u);
}

TEST_P(AllocationTest, SleepingProcessCallsAllocateNothing) {
  askHostOnProcess(instance(), HOST_SLEEP);
  instance().process(0, 64);
  // Without this check the loop could pass on an instance that is awake and say nothing about
  // sleeping ones.
  ASSERT_TRUE(instance().sleeping());
  EXPECT_EQ(allocationsOf([&] {
              for (int block = 0; block < 100; ++block) {
                instance().process(0, 64);
                instance().advance(64);
              }
            }),
            0);
}

TEST_P(AllocationTest, EventsAndControlValuesAllocateNothing) {
  EXPECT_EQ(allocationsOf([&] {
              for (int32_t value = 0; value < 100; ++value) {
                instance().setInt(FIXTURE_STEPS, value);
                instance().sendStatus(FIXTURE_STEPS, PIN_STATIC);
                instance().sendStatus(FIXTURE_SIGNAL, PIN_RUNNING);
                instance().sendMidi(FIXTURE_MIDI_IN, 0x643c90);
              }
            }),
            0);
}

// A sink that keeps a count only, as a real-time host's would.
struct CountingSink final : host::ReportSink {
  int reports = 0;
  void status(const host::StatusReport&) override { ++reports; }
  void midi(const host::MidiReport&) override { ++reports; }
};

TEST_P(AllocationTest, WholeBlocksWithEventsAllocateNothing) {
  askHostOnProcess(instance(), HOST_SET_PIN_STATUS, FIXTURE_OUTPUT);
  const uint32_t start = instance().bufferClock();
  // Built before counting starts, because the vector allocates. The times are absolute on the
  // buffer clock and lie 0, 10 and 40 into the first block of 64.
  std::vector<host::PinEvent> events = {
      {start, FIXTURE_SIGNAL, host::EventKind::Status, PIN_RUNNING},
      {start + 10, FIXTURE_MIDI_IN, host::EventKind::Midi, 0x643c90},
      {start + 40, FIXTURE_STEPS, host::EventKind::Status, PIN_STATIC}};
  CountingSink sink;
  EXPECT_EQ(allocationsOf([&] {
              for (int block = 0; block < 100; ++block) {
                instance().run(64, events, sink);
                // Moves each event on by one block so that it keeps its place: the one at start +
                // 40 goes to start + 104, again 40 into the block that begins at start + 64.
                for (host::PinEvent& event : events) event.time += 64;
              }
            }),
            0);
  // At least as many reports as blocks, so a run in which the sink was never called cannot pass.
  EXPECT_GE(sink.reports, 100);
}

INSTANTIATE_TEST_SUITE_P(Editions, AllocationTest,
                         testing::Values(Edition::Module, Edition::EventModule),
                         [](const auto& info) {
                           return host_test::editionName(info.param);
                         });

}  // namespace
