/*
 * Compares runs of samples for the tests and builds plug-in paths from the KETRA_PLUGIN_DIR
 * definition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host_testing/bits.h"
#include "host_testing/plugin_paths.h"

namespace host_testing {

float largestDifference(const std::vector<float>& a,
                        const std::vector<float>& b) {
  // A non-fatal check: the test is marked as failed but still gets a value back.
  EXPECT_EQ(a.size(), b.size());
  float largest = 0.0f;
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    const float difference = std::fabs(a[k] - b[k]);
    if (!(difference <= largest)) {
      largest = difference;  // NaN sticks
    }
  }
  return largest;
}

std::string pluginDir() { return KETRA_PLUGIN_DIR; }

std::string pluginPath(const std::string& file) {
  return pluginDir() + "/" + file;
}

}  // namespace host_testing
