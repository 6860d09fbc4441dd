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
#ifdef KETRA_ENGINE_WITH_PATCHES
#include "engine/patch.h"
#endif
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

// The built-ins' loops are picked when the patch starts: even the first
// block, the one the live player runs first on its real-time thread,
// allocates nothing.
TEST(EngineAllocation, TheFirstBlockOfBuiltinsAllocatesNothing) {
  engine::Engine patch(48000.0f, 256);
  engine::LfoSettings sweep;
  sweep.rate = 0.3;
  patch.addModule("sweep", std::make_unique<engine::LfoNode>(sweep));
  patch.addModule("clock",
                  std::make_unique<engine::ClockNode>(engine::ClockSettings{}));
  patch.start();
  host_testing::AllocationCounter counter;
  for (int block = 0; block < 4; ++block) patch.renderBlock();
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

#ifdef KETRA_ENGINE_WITH_PATCHES

// The same through a patch file: its [midi_map] and "set" lines read off
// the audio thread, applied and played between blocks.
TEST(EngineAllocation, APlayedPatchFileAllocatesNothingAfterItsFirstBlock) {
  if (!std::filesystem::exists(
          host_testing::pluginPath(host_testing::kBiquadFile)) ||
      !std::filesystem::exists(
          host_testing::pluginPath(host_testing::kOscillatorFile))) {
    GTEST_SKIP() << "plug-ins not built";
  }
  const std::string text = R"(
block_size = 128
[modules.keys]
builtin = "midi-in"
[modules.mic]
builtin = "audio-in"
[modules.pitch]
builtin = "midi-to-pitch"
[modules.osc]
plugin = "Ketra Calder.sem"
[modules.mix]
builtin = "mixer"
[modules.filter]
plugin = "Ketra Rennet.sem"
[cables]
"keys.MIDI Out" = "pitch.MIDI In"
"pitch.Pitch" = "osc.Pitch"
"osc.Output" = "mix.Input 1"
"mic.Output" = "mix.Input 2"
"mix.Output" = "filter.Signal"
[midi_map]
"cc 74" = "filter.Pitch"
"cc 20" = ["osc.Wave", "filter.Type"]
[output]
wav = "filter.Output"
)";
  engine::PatchOptions options;
  options.pluginFolders = {host_testing::pluginDir()};
  engine::Patch patch = engine::loadPatchText(text, "played.toml", options);
  engine::Engine& engine = *patch.engine;
  engine::MidiInNode& keys = *engine::findMidiIn(engine, "keys");
  engine::AudioInNode& mic = *engine::findAudioIn(engine, "mic");
  const std::vector<engine::SettingChange> changes = {
      engine::parseSetLine(engine, "set osc.Wave Square"),
      engine::parseSetLine(engine, "set filter.Resonance 8"),
      engine::parseSetLine(engine, "set \"mix.Input 3\" 2"),
      engine::parseSetLine(engine, "set osc.Wave Saw"),
  };
  auto playBlock = [&](int block) {
    float* samples = mic.fill();
    for (int32_t i = 0; i < engine.blockSize(); ++i) {
      samples[i] = static_cast<float>(i % 11) * 0.01f;
    }
    keys.push(block % 128, MIDI_PACK(0x90, 40 + block % 30, 90));
    keys.push(127, MIDI_PACK(0x80, 40 + block % 30, 0));
    keys.push(7, MIDI_PACK(0xb0, 74, block % 128));
    keys.push(9, MIDI_PACK(0xb0, 20, (block * 13) % 128));
    if (block == 1000) {
      // A burst: a knob swept back and forth 3000 times in one block, each
      // a change of the filter's Pitch, all within the room reserved.
      for (int32_t i = 0; i < 3000; ++i) {
        keys.push(i % 128, MIDI_PACK(0xb0, 74, i % 2 == 0 ? 10 : 100));
      }
    }
    engine.applyChange(changes[static_cast<size_t>(block) % changes.size()]);
    engine.renderBlock();
  };
  playBlock(0);
  host_testing::AllocationCounter counter;
  for (int block = 1; block < 2000; ++block) playBlock(block);
  EXPECT_EQ(counter.allocations(), 0u);
  EXPECT_EQ(counter.releases(), 0u);
}

#endif

}  // namespace
}  // namespace engine_test
