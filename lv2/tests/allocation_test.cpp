// run() of every plug-in whose description declares lv2:hardRTCapable
// allocates nothing: through control changes, MIDI in and out, the host's
// clock and any block size. Counted by host_testing's replacement of the
// program's operator new and delete, which the wrapper and the plug-in
// files it loads reach too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_testing/allocation_counter.h"
#include "ketra_lv2/bundle.h"
#include "ketra_lv2/patch_export.h"
#include "lv2_host.h"

namespace lv2_test {
namespace {

bool declaresHardRealTime(const std::string& bundle, const std::string& ttl) {
  std::ifstream in(bundle + "/" + ttl);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find("lv2:hardRTCapable") != std::string::npos;
}

// Runs a plug-in through blocks of changing sizes with every control moved
// now and then, notes and controllers on every MIDI input and the host's
// position every few blocks, and answers the allocations and releases made
// in run().
uint64_t allocationsAcrossRuns(Plugin& plugin) {
  plugin.activate();
  uint64_t counted = 0;
  const uint32_t blocks[] = {1, 64, 128, 129, 300, 1024, 7};
  for (int round = 0; round < 60; ++round) {
    const uint32_t count = blocks[round % 7];
    for (const ketra_lv2::Port& port : plugin.map().ports) {
      if (!port.input) continue;
      if (port.type == ketra_lv2::PortType::Control && round % 5 == 1) {
        const float low = port.minimum.value_or(0.0f);
        const float high = port.maximum.value_or(1.0f);
        plugin.set(port.symbol, round % 10 == 1 ? high : low);
      }
      if (port.type == ketra_lv2::PortType::Atom) {
        if (port.role != ketra_lv2::Role::PatchMidi) {
          plugin.sendPosition(port.symbol, 0, round, 0.0, 140.0, 1.0);
        }
        plugin.sendMidi(port.symbol, 0,
                        {0x90, static_cast<uint8_t>(60 + round % 12), 100});
        plugin.sendMidi(port.symbol, count / 2, {0xB0, 1, 64});
        plugin.sendMidi(port.symbol, count - 1,
                        {0x80, static_cast<uint8_t>(60 + (round + 6) % 12), 0});
      }
      if (port.type == ketra_lv2::PortType::Audio ||
          port.type == ketra_lv2::PortType::Cv) {
        float* samples = plugin.audio(port.symbol);
        for (uint32_t k = 0; k < count; ++k) {
          samples[k] =
              (k + static_cast<uint32_t>(round)) % 50 < 25 ? 0.7f : 0.1f;
        }
      }
    }
    host_testing::AllocationCounter counter;
    plugin.run(count);
    counted += counter.allocations() + counter.releases();
  }
  return counted;
}

// The build's bundle, and an instrument patch exported into one of its own.
std::vector<std::string> bundles() {
  const std::filesystem::path exported =
      std::filesystem::path(KETRA_LV2_TEST_OUTPUT) / "allocation" / "keys.lv2";
  std::filesystem::remove_all(exported);
  ketra_lv2::exportPatch({std::string(KETRA_LV2_TEST_FIXTURES) + "/keys.toml",
                          "urn:test:keys", exported.string(),
                          bundleDir() + "/" + ketra_lv2::kWrapperFile});
  return {bundleDir(), exported.string()};
}

void checkPlugin(const Wrapper& wrapper, const ketra_lv2::BundleEntry& entry,
                 UridMap& urids, int& declared) {
  Plugin plugin(wrapper, entry.uri, 48000.0, urids);
  ASSERT_TRUE(plugin.valid()) << entry.uri;
  const uint64_t counted = allocationsAcrossRuns(plugin);
  if (declaresHardRealTime(wrapper.bundle(), entry.ttl)) {
    ++declared;
    EXPECT_EQ(counted, 0u) << entry.uri << " declares lv2:hardRTCapable";
  } else if (entry.file == "Dorn-Granor.sep") {
    // The crusher's event-queue frame allocates each event queued to it:
    // what keeps it from declaring real-time safety, and proof that the
    // counter sees allocations inside the plug-in files.
    EXPECT_GT(counted, 0u) << entry.uri;
  }
}

TEST(Lv2Allocation, RunAllocatesNothingWhereTheDescriptionSaysHardRealTime) {
  UridMap urids;
  int declared = 0;
  for (const std::string& bundle : bundles()) {
    Wrapper wrapper(bundle);
    for (const ketra_lv2::BundleEntry& entry :
         ketra_lv2::readBundleIndex(bundle)) {
      checkPlugin(wrapper, entry, urids, declared);
    }
  }
  EXPECT_GT(declared, 1);
}

}  // namespace
}  // namespace lv2_test
