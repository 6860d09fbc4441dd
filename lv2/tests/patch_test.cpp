// Patches as LV2 plug-ins: exported by exportPatch (what patchbay lv2
// does), their ports, and what they render against the engine rendering
// the same patch: a generator without delay, an instrument and an effect
// one block of the patch late, as their latency says.
#include "engine/patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/live_inputs.h"
#include "engine/search_path.h"
#include "host_testing/bits.h"
#include "ketra_lv2/bundle.h"
#include "ketra_lv2/patch_export.h"
#include "lv2_host.h"

namespace fs = std::filesystem;

namespace lv2_test {
namespace {

constexpr double kRate = 48000.0;

std::string fixture(const std::string& name) {
  return std::string(KETRA_LV2_TEST_FIXTURES) + "/" + name;
}

// A folder of its own under the build's test folder, emptied first.
fs::path freshFolder(const std::string& name) {
  const fs::path folder = fs::path(KETRA_LV2_TEST_OUTPUT) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

ketra_lv2::ExportedBundle exportFixture(const std::string& patch,
                                        const std::string& uri,
                                        const fs::path& bundle) {
  return ketra_lv2::exportPatch({fixture(patch), uri, bundle.string(),
                                 bundleDir() + "/" + ketra_lv2::kWrapperFile});
}

std::string portList(const ketra_lv2::PluginMap& map) {
  std::string list;
  for (const ketra_lv2::Port& port : map.ports) {
    const char* type = port.type == ketra_lv2::PortType::Audio     ? "audio"
                       : port.type == ketra_lv2::PortType::Cv      ? "cv"
                       : port.type == ketra_lv2::PortType::Control ? "control"
                                                                   : "atom";
    list += (list.empty() ? "" : " ") + port.symbol + ":" + type +
            (port.input ? "<" : ">");
  }
  return list;
}

// What the engine renders of a patch, block by block, with the messages
// and samples handed to its midi-in and audio-in at the given frames: the
// first output channel, or `channel`.
struct EngineInput {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> midi;
  std::vector<float> audio;
};

std::vector<float> engineRender(const std::string& path, size_t length,
                                const EngineInput& input, size_t channel = 0) {
  engine::PatchOptions options;
  options.sampleRate = kRate;
  options.pluginFolders = engine::defaultPluginFolders();
  engine::Patch patch = engine::loadPatch(path, options);
  engine::Engine& engine = *patch.engine;
  engine::MidiInNode* keys = nullptr;
  engine::AudioInNode* sound = nullptr;
  for (int32_t module = 0; module < engine.moduleCount(); ++module) {
    if (auto* found = engine::findMidiIn(engine, engine.moduleName(module))) {
      keys = found;
    }
    if (auto* found = engine::findAudioIn(engine, engine.moduleName(module))) {
      sound = found;
    }
  }
  const auto block = static_cast<size_t>(engine.blockSize());
  std::vector<float> output;
  for (size_t start = 0; start < length; start += block) {
    for (const auto& [frame, bytes] : input.midi) {
      if (frame >= start && frame < start + block && keys != nullptr) {
        keys->push(static_cast<int32_t>(frame - start), bytes.data(),
                   bytes.size());
      }
    }
    if (sound != nullptr) {
      for (size_t k = 0; k < block; ++k) {
        sound->fill()[k] =
            start + k < input.audio.size() ? input.audio[start + k] : 0.0f;
      }
    }
    engine.renderBlock();
    const float* samples = engine.outputBuffer(patch.audioOutputs[channel]);
    for (size_t k = 0; k < block; ++k)
      output.push_back(samples[k] * patch.gain);
  }
  output.resize(length);
  return output;
}

void expectSameSamples(const std::vector<float>& got,
                       const std::vector<float>& expected, size_t delay,
                       const std::string& what) {
  ASSERT_EQ(got.size(), expected.size() + delay) << what;
  for (size_t k = 0; k < delay; ++k) {
    ASSERT_EQ(got[k], 0.0f) << what << ": sample " << k << " of the latency";
  }
  for (size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(host_testing::bitsOf(got[k + delay]),
              host_testing::bitsOf(expected[k]))
        << what << ": sample " << k;
  }
}

TEST(Lv2Patch, ExportedPatchesHaveTheirPorts) {
  struct Case {
    const char* patch;
    const char* ports;
    const char* pluginClass;
    bool hardRealTime;
  } cases[] = {
      {"keys.toml", "keys:atom< out:audio> midi_out:atom> latency:control>",
       "InstrumentPlugin", true},
      {"effect.toml", "in:audio< left:audio> right:audio> latency:control>",
       "Plugin", false},
  };
  for (const Case& c : cases) {
    const ketra_lv2::ExportedBundle bundle =
        exportFixture(c.patch, "urn:test:patch", freshFolder("ports.lv2"));
    EXPECT_EQ(portList(bundle.map), c.ports) << c.patch;
    EXPECT_EQ(bundle.map.pluginClass, c.pluginClass) << c.patch;
    EXPECT_EQ(bundle.map.hardRealTime, c.hardRealTime) << c.patch;
  }
}

// The instrument's notes sound one patch block (64 samples) after the
// frame the host gave them, whatever the host's block; the latency port
// says so, and the MIDI output is as late.
TEST(Lv2Patch, InstrumentRendersAsTheEngineOneBlockLate) {
  const fs::path folder = freshFolder("keys");
  exportFixture("keys.toml", "urn:test:keys", folder / "keys.lv2");
  EngineInput notes;
  notes.midi = {{100, {0x90, 60, 100}},
                {700, {0x80, 60, 0}},
                {1000, {0x90, 67, 90}},
                {1601, {0x90, 67, 0}}};
  const size_t length = 2000;
  const std::vector<float> expected =
      engineRender(fixture("keys.toml"), length, notes);
  Wrapper wrapper((folder / "keys.lv2").string());
  UridMap urids;
  for (uint32_t block : {1u, 37u, 64u, 1000u}) {
    Plugin plugin(wrapper, "urn:test:keys", kRate, urids, 4096);
    ASSERT_TRUE(plugin.valid());
    plugin.activate();
    std::vector<float> got;
    std::vector<Midi> midi;
    size_t next = 0;
    for (uint32_t at = 0; at < length + 64; at += block) {
      const uint32_t count =
          std::min<uint32_t>(block, static_cast<uint32_t>(length + 64) - at);
      while (next < notes.midi.size() && notes.midi[next].first < at + count) {
        plugin.sendMidi("keys", notes.midi[next].first - at,
                        notes.midi[next].second);
        ++next;
      }
      plugin.run(count);
      got.insert(got.end(), plugin.audio("out"), plugin.audio("out") + count);
      for (Midi message : plugin.receivedMidi("midi_out")) {
        message.frame += at;
        midi.push_back(message);
      }
    }
    expectSameSamples(got, expected, 64, "host block " + std::to_string(block));
    ASSERT_EQ(midi.size(), notes.midi.size()) << "host block " << block;
    for (size_t k = 0; k < midi.size(); ++k) {
      EXPECT_EQ(midi[k].frame, notes.midi[k].first + 64) << "block " << block;
      // The midi-in built-in sends a note-off as a note-on of velocity 0.
      std::vector<uint8_t> sent = notes.midi[k].second;
      if ((sent[0] & 0xF0) == 0x80)
        sent = {uint8_t(0x90 | (sent[0] & 0x0F)), sent[1], 0};
      EXPECT_EQ(midi[k].bytes, sent) << "block " << block;
    }
    EXPECT_EQ(plugin.value("latency"), 64.0f);
  }
}

// Hosts read a plug-in's latency after a run of no samples.
TEST(Lv2Patch, LatencyPortReportsThePatchBlock) {
  const fs::path folder = freshFolder("latency");
  exportFixture("effect.toml", "urn:test:effect", folder / "effect.lv2");
  Wrapper wrapper((folder / "effect.lv2").string());
  UridMap urids;
  Plugin plugin(wrapper, "urn:test:effect", kRate, urids);
  ASSERT_TRUE(plugin.valid());
  plugin.activate();
  plugin.set("latency", -1.0f);
  plugin.run(0);
  EXPECT_EQ(plugin.value("latency"), 32.0f);
}

// The effect's two outputs (the filter's and the crusher's) follow what
// came in, one block of 32 late.
TEST(Lv2Patch, EffectRendersAsTheEngineOneBlockLate) {
  const fs::path folder = freshFolder("effect");
  exportFixture("effect.toml", "urn:test:effect", folder / "effect.lv2");
  EngineInput sound;
  for (int k = 0; k < 3000; ++k) {
    sound.audio.push_back(static_cast<float>(0.8 * std::sin(k * 0.031) +
                                             0.1 * std::sin(k * 0.77)));
  }
  const std::vector<float> left =
      engineRender(fixture("effect.toml"), 3000, sound, 0);
  const std::vector<float> right =
      engineRender(fixture("effect.toml"), 3000, sound, 1);
  Wrapper wrapper((folder / "effect.lv2").string());
  UridMap urids;
  for (uint32_t block : {1u, 31u, 32u, 500u}) {
    Plugin plugin(wrapper, "urn:test:effect", kRate, urids, 4096);
    ASSERT_TRUE(plugin.valid());
    plugin.activate();
    std::vector<float> gotLeft;
    std::vector<float> gotRight;
    for (uint32_t at = 0; at < 3032; at += block) {
      const uint32_t count = std::min<uint32_t>(block, 3032 - at);
      for (uint32_t k = 0; k < count; ++k) {
        plugin.audio("in")[k] = at + k < 3000 ? sound.audio[at + k] : 0.0f;
      }
      plugin.run(count);
      gotLeft.insert(gotLeft.end(), plugin.audio("left"),
                     plugin.audio("left") + count);
      gotRight.insert(gotRight.end(), plugin.audio("right"),
                      plugin.audio("right") + count);
    }
    expectSameSamples(gotLeft, left, 32,
                      "left, block " + std::to_string(block));
    expectSameSamples(gotRight, right, 32,
                      "right, block " + std::to_string(block));
  }
}

// A patch that takes nothing in renders without delay and has no latency
// port: the demo of the bundle, as the engine renders it.
TEST(Lv2Patch, GeneratorRendersAsTheEngineWithoutDelay) {
  const size_t length = 3000;
  const std::vector<float> expected =
      engineRender(bundleDir() + "/demo.toml", length, {});
  Wrapper wrapper(bundleDir());
  UridMap urids;
  for (uint32_t block : {1u, 100u, 256u, 777u}) {
    Plugin plugin(wrapper, "urn:ketra:patch:demo", kRate, urids, 4096);
    ASSERT_TRUE(plugin.valid());
    EXPECT_EQ(plugin.map().find("latency"), nullptr);
    plugin.activate();
    std::vector<float> got;
    for (uint32_t at = 0; at < length; at += block) {
      const uint32_t count =
          std::min<uint32_t>(block, static_cast<uint32_t>(length) - at);
      plugin.run(count);
      got.insert(got.end(), plugin.audio("out"), plugin.audio("out") + count);
    }
    expectSameSamples(got, expected, 0, "host block " + std::to_string(block));
  }
}

// ---- Export ---------------------------------------------------------------

// A minimal 16-bit mono WAV file of a few samples.
void writeWav(const fs::path& path, int16_t value) {
  std::ofstream out(path, std::ios::binary);
  auto word = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k)
      out.put(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  const uint32_t frames = 480;
  out << "RIFF";
  word(36 + frames * 2, 4);
  out << "WAVEfmt ";
  word(16, 4);
  word(1, 2);
  word(1, 2);
  word(48000, 4);
  word(96000, 4);
  word(2, 2);
  word(16, 2);
  out << "data";
  word(frames * 2, 4);
  for (uint32_t k = 0; k < frames; ++k) word(static_cast<uint16_t>(value), 2);
}

// Files of the same name from two folders both go in, one renamed; the
// bundle's patch names them as they are in the bundle, and loads there.
TEST(Lv2Export, FilesOfOneNameAreKeptApart) {
#ifndef KETRA_LV2_TEST_SOUND_FILES
  GTEST_SKIP() << "this build's engine plays no sound files";
#endif
  const fs::path folder = freshFolder("names");
  fs::create_directories(folder / "a");
  fs::create_directories(folder / "b");
  writeWav(folder / "a" / "hit.wav", 1000);
  writeWav(folder / "b" / "hit.wav", -1000);
  std::ofstream(folder / "two.toml")
      << "sample_rate = 48000\n"
         "[modules.one]\nbuiltin = \"wav-file\"\n"
         "file = \"a/hit.wav\"\n"
         "[modules.two]\nbuiltin = \"wav-file\"\n"
         "file = \"b/hit.wav\"\n"
         "[modules.mix]\nbuiltin = \"mixer\"\n"
         "[cables]\n\"one.Left\" = \"mix.Input 1\"\n"
         "\"two.Left\" = \"mix.Input 2\"\n"
         "[output]\nwav = [\"mix.Output\", \"one.Left\"]\n";
  const fs::path bundle = folder / "two.lv2";
  const ketra_lv2::ExportedBundle exported = ketra_lv2::exportPatch(
      {(folder / "two.toml").string(), "urn:test:two", bundle.string(),
       bundleDir() + "/" + ketra_lv2::kWrapperFile});
  EXPECT_TRUE(fs::exists(bundle / "hit.wav"));
  EXPECT_TRUE(fs::exists(bundle / "hit-2.wav"));
  std::ifstream patch(bundle / "two.toml");
  const std::string text((std::istreambuf_iterator<char>(patch)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("'hit.wav'"), std::string::npos) << text;
  EXPECT_NE(text.find("'hit-2.wav'"), std::string::npos) << text;
  EXPECT_EQ(text.find("a/hit.wav"), std::string::npos) << text;
  // The two files cancel in the mix; the second output is the first file.
  Wrapper wrapper(bundle.string());
  UridMap urids;
  Plugin plugin(wrapper, "urn:test:two", kRate, urids);
  ASSERT_TRUE(plugin.valid());
  plugin.activate();
  plugin.run(256);
  EXPECT_EQ(plugin.audio("left")[10], 0.0f);
  EXPECT_NEAR(plugin.audio("right")[10], 1000.0f / 32768.0f, 1e-6);
}

// Nothing is written for a URI the index cannot take, and a folder that
// holds other files is left alone; a bundle written before is written
// again.
TEST(Lv2Export, RefusesWhatWouldHarmAndRewritesItsOwn) {
  const fs::path folder = freshFolder("refusals");
  const std::string wrapper = bundleDir() + "/" + ketra_lv2::kWrapperFile;
  EXPECT_THROW(ketra_lv2::exportPatch({fixture("keys.toml"), "not a uri",
                                       (folder / "bad.lv2").string(), wrapper}),
               ketra_lv2::MapError);
  EXPECT_FALSE(fs::exists(folder / "bad.lv2"));

  fs::create_directories(folder / "home");
  std::ofstream(folder / "home" / "notes.txt") << "mine\n";
  EXPECT_THROW(ketra_lv2::exportPatch({fixture("keys.toml"), "urn:test:keys",
                                       (folder / "home").string(), wrapper}),
               ketra_lv2::MapError);
  EXPECT_FALSE(fs::exists(folder / "home" / "manifest.ttl"));

  const fs::path bundle = folder / "keys.lv2";
  for (int round = 0; round < 2; ++round) {
    ketra_lv2::exportPatch(
        {fixture("keys.toml"), "urn:test:keys", bundle.string(), wrapper});
    EXPECT_TRUE(fs::exists(bundle / "manifest.ttl")) << round;
  }
}

}  // namespace
}  // namespace lv2_test
