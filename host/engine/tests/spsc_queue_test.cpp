// The queues between an audio thread and the rest: order, full and empty,
// wrap-around of the slots, and two threads passing a numbered stream
// through a queue much smaller than the stream, so that every slot is
// reused many times while the other side runs. A side that finds nothing
// to do yields, so that a memory checker that runs one thread at a time
// gets through.
#include "engine/spsc_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using engine::FrameRing;
using engine::SpscQueue;

struct Change {
  int32_t pin;
  float value;
};

TEST(SpscQueue, KeepsOrderAndSaysWhenFullOrEmpty) {
  SpscQueue<Change> queue(3);
  EXPECT_EQ(queue.capacity(), 4u) << "rounded up to a power of two";
  Change out{};
  EXPECT_FALSE(queue.pop(out));
  // Round after round, so that the slots wrap several times.
  for (int32_t round = 0; round < 5; ++round) {
    for (int32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(queue.push({round * 10 + i, 0.5f * i}));
    }
    EXPECT_FALSE(queue.push({99, 0.0f})) << "full";
    EXPECT_EQ(queue.size(), 4u);
    for (int32_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(queue.pop(out));
      EXPECT_EQ(out.pin, round * 10 + i);
      EXPECT_EQ(out.value, 0.5f * i);
    }
    EXPECT_FALSE(queue.pop(out)) << "empty";
    // A partial fill moves the start of the next round off slot 0.
    EXPECT_TRUE(queue.push({-1, 0.0f}));
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.pin, -1);
  }
}

TEST(SpscQueue, TwoThreadsPassEveryItemOnceInOrder) {
  constexpr uint32_t kItems = 200000;
  SpscQueue<uint32_t> queue(16);
  std::thread producer([&] {
    for (uint32_t i = 0; i < kItems;) {
      if (queue.push(i)) {
        ++i;
      } else {
        std::this_thread::yield();  // full: let the consumer run
      }
    }
  });
  uint32_t expected = 0;
  uint32_t faults = 0;
  while (expected < kItems) {
    uint32_t item = 0;
    if (!queue.pop(item)) {
      std::this_thread::yield();  // empty: let the producer run
      continue;
    }
    if (item != expected) ++faults;
    expected = item + 1;
  }
  producer.join();
  EXPECT_EQ(faults, 0u);
  EXPECT_TRUE(queue.empty());
}

// Frame f of channel c holds f * 4 + c.
std::vector<float> framesFrom(size_t first, size_t count, size_t channels) {
  std::vector<float> samples;
  for (size_t f = first; f < first + count; ++f) {
    for (size_t c = 0; c < channels; ++c) {
      samples.push_back(static_cast<float>(f * 4 + c));
    }
  }
  return samples;
}

TEST(FrameRing, WrapsAroundAndCutsAWriteToTheRoomThereIs) {
  FrameRing ring(8, 2);
  EXPECT_EQ(ring.write(framesFrom(0, 5, 2).data(), 5), 5u);
  std::vector<float> out(16);
  EXPECT_EQ(ring.read(out.data(), 3), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6),
            framesFrom(0, 3, 2));
  // Frames 5 to 14: 6 fit (2 left in the ring, 6 of room), across the end.
  EXPECT_EQ(ring.write(framesFrom(5, 10, 2).data(), 10), 6u);
  EXPECT_EQ(ring.lost(), 4u);
  EXPECT_EQ(ring.readable(), 8u);
  EXPECT_EQ(ring.read(out.data(), 100), 8u);
  EXPECT_EQ(out, framesFrom(3, 8, 2));
  EXPECT_EQ(ring.read(out.data(), 1), 0u) << "empty";
}

TEST(FrameRing, InterleavesOneBufferPerChannel) {
  FrameRing ring(4, 3);
  const std::vector<float> left = {0, 4, 8, 12, 16};
  const std::vector<float> middle = {1, 5, 9, 13, 17};
  const std::vector<float> right = {2, 6, 10, 14, 18};
  const float* channels[] = {left.data(), middle.data(), right.data()};
  std::vector<float> out(12);
  EXPECT_EQ(ring.writeChannels(channels, 3), 3u);
  EXPECT_EQ(ring.read(out.data(), 2), 2u);
  const float* rest[] = {left.data() + 3, middle.data() + 3, right.data() + 3};
  EXPECT_EQ(ring.writeChannels(rest, 2), 2u);  // wraps
  EXPECT_EQ(ring.read(out.data(), 4), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 9),
            framesFrom(2, 3, 3));
}

TEST(FrameRing, TwoThreadsLoseNothingWhenTheReaderKeepsUp) {
  constexpr size_t kFrames = 300000;
  constexpr size_t kChannels = 2;
  FrameRing ring(64, kChannels);
  std::thread writer([&] {
    size_t written = 0;
    size_t chunk = 1;
    while (written < kFrames) {
      const size_t n = std::min(chunk, kFrames - written);
      const std::vector<float> frames = framesFrom(written, n, kChannels);
      // Writes only what fits, as a callback that checks the room would.
      const size_t room = ring.capacity() - ring.readable();
      const size_t taken = ring.write(frames.data(), std::min(n, room));
      if (taken == 0) std::this_thread::yield();  // full
      written += taken;
      chunk = chunk % 37 + 1;
    }
  });
  std::vector<float> out(50 * kChannels);
  size_t read = 0;
  size_t faults = 0;
  while (read < kFrames) {
    const size_t n = ring.read(out.data(), 1 + read % 50);
    if (n == 0) std::this_thread::yield();  // empty
    for (size_t i = 0; i < n * kChannels; ++i) {
      const size_t frame = read + i / kChannels;
      if (out[i] != static_cast<float>(frame * 4 + i % kChannels)) ++faults;
    }
    read += n;
  }
  writer.join();
  EXPECT_EQ(faults, 0u);
  EXPECT_EQ(ring.lost(), 0u);
}

}  // namespace
