// Once a patch has run for a while, rendering a block allocates nothing:
// the engine's event lists and report buffers keep their room; and a file
// player makes room for what its file holds, not what its header claims.
// Counted by replacing the global allocation functions of this test
// program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "engine/file_players.h"
#include "engine/plugin_node.h"
#include "host_testing/plugin_paths.h"

namespace {
std::atomic<long> allocations{0};
std::atomic<std::size_t> largestAllocation{0};
}  // namespace

// These replace every global allocation function of the program, so
// releasing with free what malloc gave is the match GCC cannot see here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  std::size_t largest = largestAllocation.load();
  while (size > largest &&
         !largestAllocation.compare_exchange_weak(largest, size)) {
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace engine_test {
namespace {

TEST(EngineAllocation, ABlockOfARunningPatchAllocatesNothing) {
  const std::string arpPath =
      host_testing::pluginPath(host_testing::kArpeggiatorFile);
  const std::string oscPath =
      host_testing::pluginPath(host_testing::kOscillatorFile);
  if (!std::filesystem::exists(arpPath) || !std::filesystem::exists(oscPath)) {
    GTEST_SKIP() << "plug-ins not built";
  }
  engine::Engine patch(44100.0f, 64);
  engine::SequenceSettings chords;
  chords.tempo = 480.0;  // a chord change every half second
  for (int k = 0; k < 40; ++k) {
    chords.steps.push_back({{60 + k % 5, 64 + k % 3, 67}, 4.0 * k, 4.0, 100});
  }
  engine::ClockSettings sixteenths;
  sixteenths.division = 4.0;
  const int32_t notes =
      patch.addModule("notes", std::make_unique<engine::SequenceNode>(chords));
  const int32_t clock =
      patch.addModule("clock", std::make_unique<engine::ClockNode>(sixteenths));
  const int32_t arp =
      patch.addModule("arp", std::make_unique<engine::PluginNode>(
                                 std::make_shared<host::PluginFile>(arpPath)));
  const int32_t pitch =
      patch.addModule("pitch", std::make_unique<engine::MidiToPitchNode>());
  const int32_t osc =
      patch.addModule("osc", std::make_unique<engine::PluginNode>(
                                 std::make_shared<host::PluginFile>(oscPath)));
  patch.connect({notes, 0}, {arp, 0});
  patch.connect({clock, 0}, {arp, 1});
  patch.connect({arp, 4}, {pitch, 0});
  patch.connect({pitch, 1}, {osc, 0});
  patch.setControlValue({arp, 2}, 1);
  patch.start();
  for (int block = 0; block < 2000; ++block) patch.renderBlock();

  const long before = allocations.load();
  for (int block = 0; block < 2000; ++block) patch.renderBlock();
  EXPECT_EQ(allocations.load() - before, 0);
}

// The header of this 42-byte file declares 2^32 frames of stereo (32 GiB
// of floats); a minute of render needs no more than a few MB.
TEST(EngineAllocation, ASoundFileHeaderDoesNotSizeThePlayer) {
  if (!engine::canReadWavFiles()) GTEST_SKIP() << "no libsndfile";
  const std::string file = std::string(ENGINE_FIXTURES_DIR) +
                           "/flac-header-declaring-2-32-frames.flac";
  // At the file's rate it is played as it is; at another, converted.
  for (double rate : {44100.0, 48000.0}) {
    largestAllocation = 0;
    for (bool loop : {false, true}) {
      const auto player = engine::makeWavFilePlayer(
          file, loop, rate, static_cast<uint64_t>(60 * rate));
      EXPECT_NE(player, nullptr);
    }
    EXPECT_LT(largestAllocation.load(), std::size_t{4} << 20) << rate;
  }
}

}  // namespace
}  // namespace engine_test
