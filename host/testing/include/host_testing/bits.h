// Comparing samples: the bits of a float, for results that must agree to
// the last bit, and the largest difference between two runs of samples.
#ifndef HOST_TESTING_BITS_H
#define HOST_TESTING_BITS_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace host_testing {

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The largest |a[k] - b[k]|; a NaN difference sticks. Runs of different
// lengths fail the calling test (and are compared over the shorter).
float largestDifference(const std::vector<float>& a,
                        const std::vector<float>& b);

}  // namespace host_testing

#endif  // HOST_TESTING_BITS_H
