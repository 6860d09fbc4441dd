// Lock-free queues between one producing and one consuming thread, for a
// real-time thread that must neither lock nor allocate: SpscQueue carries
// records (control changes in, messages out), FrameRing carries frames of
// float samples (an audio callback's output to a recorder thread).
//
//   engine::SpscQueue<engine::SettingChange> changes(256);  // room made here
//   changes.push(change);          // producer: false when full
//   engine::SettingChange next;
//   while (changes.pop(next)) ...  // consumer: false when empty
//
// Each side owns one index and only reads the other's: the producer
// publishes an item by storing its index with release order after writing
// the slot, and the consumer reads the slot only after loading that index
// with acquire order (and the other way round for freeing a slot). The
// indices count up without bound and wrap with size_t; the capacity is a
// power of two so that a slot is the index masked.
#ifndef ENGINE_SPSC_QUEUE_H
#define ENGINE_SPSC_QUEUE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace engine {

namespace detail {

// The smallest power of two that holds `wanted` (at least 1).
inline size_t roundedCapacity(size_t wanted) {
  size_t capacity = 1;
  while (capacity < wanted) {
    if (capacity > (static_cast<size_t>(-1) >> 2)) {
      throw std::length_error("queue capacity too large");
    }
    capacity <<= 1;
  }
  return capacity;
}

// Apart, so that the two threads' indices do not share a cache line.
constexpr size_t kCacheLine = 64;

}  // namespace detail

template <typename T>
class SpscQueue {
  static_assert(std::is_trivially_copyable<T>::value,
                "SpscQueue carries trivially copyable records");

 public:
  // Room for at least `capacity` items, allocated here and never again.
  explicit SpscQueue(size_t capacity)
      : slots_(detail::roundedCapacity(capacity)), mask_(slots_.size() - 1) {}
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  size_t capacity() const { return slots_.size(); }

  // Producer: appends `item`; false (and nothing stored) when full.
  bool push(const T& item) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) {
      return false;
    }
    slots_[tail & mask_] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer: takes the oldest item into `item`; false when empty.
  bool pop(T& item) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    item = slots_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Items waiting; exact on either side when the other is idle, a snapshot
  // otherwise.
  size_t size() const {
    return tail_.load(std::memory_order_acquire) -
           head_.load(std::memory_order_acquire);
  }
  bool empty() const { return size() == 0; }

 private:
  std::vector<T> slots_;
  size_t mask_;
  alignas(detail::kCacheLine) std::atomic<size_t> head_{0};  // consumer's
  alignas(detail::kCacheLine) std::atomic<size_t> tail_{0};  // producer's
};

// Frames of `channels` interleaved float samples, written by one thread
// and read by another. A write that does not fit is cut to the room there
// is, and what is left out is counted, so that a reader that fell behind
// can say how much was lost.
class FrameRing {
 public:
  FrameRing(size_t frames, size_t channels)
      : channels_(std::max<size_t>(1, channels)),
        capacity_(detail::roundedCapacity(frames)),
        samples_(capacity_ * channels_) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  size_t channels() const { return channels_; }
  size_t capacity() const { return capacity_; }  // frames

  // Writer: appends up to `frames` frames; answers how many went in.
  size_t write(const float* interleaved, size_t frames) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t room =
        capacity_ - (tail - head_.load(std::memory_order_acquire));
    const size_t n = std::min(frames, room);
    copyIn(tail, n, [&](float* to, size_t from, size_t count) {
      std::memcpy(to, interleaved + from * channels_,
                  count * channels_ * sizeof(float));
    });
    tail_.store(tail + n, std::memory_order_release);
    lost_.fetch_add(frames - n, std::memory_order_relaxed);
    return n;
  }

  // Writer: the same from one buffer per channel (`channels()` of them),
  // interleaved on the way in.
  size_t writeChannels(const float* const* channels, size_t frames) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t room =
        capacity_ - (tail - head_.load(std::memory_order_acquire));
    const size_t n = std::min(frames, room);
    copyIn(tail, n, [&](float* to, size_t from, size_t count) {
      for (size_t f = 0; f < count; ++f) {
        for (size_t c = 0; c < channels_; ++c) {
          to[f * channels_ + c] = channels[c][from + f];
        }
      }
    });
    tail_.store(tail + n, std::memory_order_release);
    lost_.fetch_add(frames - n, std::memory_order_relaxed);
    return n;
  }

  // Reader: takes up to `frames` frames, oldest first; answers how many.
  size_t read(float* interleaved, size_t frames) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t ready = tail_.load(std::memory_order_acquire) - head;
    const size_t n = std::min(frames, ready);
    const size_t at = head & (capacity_ - 1);
    const size_t first = std::min(n, capacity_ - at);
    std::memcpy(interleaved, samples_.data() + at * channels_,
                first * channels_ * sizeof(float));
    std::memcpy(interleaved + first * channels_, samples_.data(),
                (n - first) * channels_ * sizeof(float));
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Frames ready to read (a snapshot while the writer runs).
  size_t readable() const {
    return tail_.load(std::memory_order_acquire) -
           head_.load(std::memory_order_acquire);
  }
  // Frames left out of writes for want of room, since construction.
  size_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  // Calls copy(to, from, count) for the one or two stretches of the ring
  // that frames [tail, tail + n) fall into; `from` counts frames of the
  // caller's data.
  template <typename Copy>
  void copyIn(size_t tail, size_t n, Copy copy) {
    const size_t at = tail & (capacity_ - 1);
    const size_t first = std::min(n, capacity_ - at);
    copy(samples_.data() + at * channels_, 0, first);
    if (n > first) copy(samples_.data(), first, n - first);
  }

  size_t channels_;
  size_t capacity_;
  std::vector<float> samples_;
  alignas(detail::kCacheLine) std::atomic<size_t> head_{0};  // reader's
  alignas(detail::kCacheLine) std::atomic<size_t> tail_{0};  // writer's
  std::atomic<size_t> lost_{0};
};

}  // namespace engine

#endif  // ENGINE_SPSC_QUEUE_H
