// Once a patch has run for a while, rendering a block allocates nothing:
// the engine's event lists and report buffers keep their room; and a file
// player makes room for what its file holds, not what its header claims.
// Live input (MIDI and samples handed in, settings changed, controllers
// mapped) between blocks allocates nothing either.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "engine/file_players.h"
#include "engine/live_inputs.h"
#include "engine/plugin_node.h"
#include "host_testing/allocation_counter.h"
#include "host_testing/plugin_paths.h"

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

  host_testing::AllocationCounter counter;
  for (int block = 0; block < 2000; ++block) patch.renderBlock();
  EXPECT_EQ(counter.allocations(), 0u);
}

// The header of this 42-byte file declares 2^32 frames of stereo (32 GiB
// of floats); a minute of render needs no more than a few MB.
TEST(EngineAllocation, ASoundFileHeaderDoesNotSizeThePlayer) {
  if (!engine::canReadWavFiles()) GTEST_SKIP() << "no libsndfile";
  const std::string file = std::string(ENGINE_FIXTURES_DIR) +
                           "/flac-header-declaring-2-32-frames.flac";
  // At the file's rate it is played as it is; at another, converted.
  for (double rate : {44100.0, 48000.0}) {
    host_testing::AllocationCounter counter;
    for (bool loop : {false, true}) {
      const auto player = engine::makeWavFilePlayer(
          file, loop, rate, static_cast<uint64_t>(60 * rate));
      EXPECT_NE(player, nullptr);
    }
    EXPECT_LT(counter.largestAllocation(), std::size_t{4} << 20) << rate;
  }
}

// A played patch: notes and controllers from a midi-in into the filter's
// list and audio inputs, a live signal from an audio-in through the
// filter, and settings changed between blocks. From the first block on,
// nothing is allocated or released.
TEST(EngineAllocation, LiveInputAndChangesBetweenBlocksAllocateNothing) {
  const std::string filterPath =
      host_testing::pluginPath(host_testing::kBiquadFile);
  if (!std::filesystem::exists(filterPath)) GTEST_SKIP() << "not built";
  constexpr int32_t kBlock = 64;
  engine::Engine patch(48000.0f, kBlock);
  const int32_t keys =
      patch.addModule("keys", std::make_unique<engine::MidiInNode>());
  const int32_t mic =
      patch.addModule("mic", std::make_unique<engine::AudioInNode>());
  const int32_t pitch =
      patch.addModule("pitch", std::make_unique<engine::MidiToPitchNode>());
  const int32_t filter = patch.addModule(
      "filter", std::make_unique<engine::PluginNode>(
                    std::make_shared<host::PluginFile>(filterPath)));
  const int32_t signal = 0;
  const int32_t cutoff = 1;
  const int32_t resonance = 2;
  const int32_t type = 3;
  patch.connect({keys, 0}, {pitch, 0});
  patch.connect({mic, 0}, {filter, signal});
  patch.connect({pitch, 1}, {filter, cutoff});
  engine::ControllerMapping toResonance;
  toResonance.controller = 71;
  toResonance.input = {filter, resonance};
  patch.mapController(toResonance);
  engine::ControllerMapping toType;
  toType.controller = 20;
  toType.input = {filter, type};
  toType.datatype = PIN_ENUM;
  toType.choices = {1, 2};
  patch.mapController(toType);
  patch.start();
  engine::MidiInNode& in = *engine::findMidiIn(patch, "keys");
  engine::AudioInNode& audio = *engine::findAudioIn(patch, "mic");
  const engine::SettingChange lower =
      patch.settingChange({filter, resonance}, 0.2f);
  const engine::SettingChange higher =
      patch.settingChange({filter, resonance}, 0.7f);
  std::vector<float> captured(kBlock);

  auto playBlock = [&](int block) {
    for (int32_t i = 0; i < kBlock; ++i) {
      captured[static_cast<size_t>(i)] = static_cast<float>((block + i) % 7);
    }
    audio.write(captured.data(), kBlock);
    const uint8_t note = static_cast<uint8_t>(48 + block % 24);
    const std::array<uint8_t, 3> press = {0x90, note, 100};
    const std::array<uint8_t, 3> release = {0x80, note, 0};
    const std::array<uint8_t, 3> swept = {0xb0, 71,
                                          static_cast<uint8_t>(block % 128)};
    const std::array<uint8_t, 3> typed = {
        0xb0, 20, static_cast<uint8_t>(block % 2 == 0 ? 0 : 127)};
    in.push(block % kBlock, press.data(), press.size());
    in.push(kBlock - 1, release.data(), release.size());
    in.push(3, swept.data(), swept.size());
    in.push(4, typed.data(), typed.size());
    if (block % 10 == 0) patch.applyChange(block % 20 == 0 ? lower : higher);
    patch.renderBlock();
  };
  playBlock(0);
  host_testing::AllocationCounter counter;
  for (int block = 1; block < 3000; ++block) playBlock(block);
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.releases(), 0u);
}

}  // namespace
}  // namespace engine_test
