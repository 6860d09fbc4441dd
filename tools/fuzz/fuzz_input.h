// Decodes a fuzzer's byte string into the calls a host makes. Reads past
// the end give zeros, so every byte string is a valid program.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }

  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t half() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  uint32_t word() {
    const uint32_t low = half();
    return low | (static_cast<uint32_t>(half()) << 16);
  }
  // A number from low to high inclusive.
  int32_t between(int32_t low, int32_t high) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(high) -
                                                static_cast<int64_t>(low) + 1);
    return static_cast<int32_t>(static_cast<int64_t>(low) +
                                static_cast<int64_t>(word() % span));
  }
  // Any 32-bit pattern as a float: NaNs, infinities and subnormals too.
  float anyFloat() {
    const uint32_t bits = word();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Mostly a value from low to high, sometimes one of the values that
  // break arithmetic.
  float control(float low, float high) {
    const uint8_t choice = byte();
    if (choice < 200) {
      return low + (high - low) * static_cast<float>(half()) / 65535.0f;
    }
    const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             0.0f,
                             -0.0f,
                             1e30f,
                             -1e30f,
                             1e-40f,
                             std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(),
                             low - 1.0f,
                             high + 1.0f,
                             low,
                             high};
    if (choice < 200 + sizeof special / sizeof special[0]) {
      return special[choice - 200];
    }
    return anyFloat();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_INPUT_H
