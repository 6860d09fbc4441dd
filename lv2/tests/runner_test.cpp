// The wrapper as a host sees it: the bundle's binary loaded, each plug-in
// instantiated, run in blocks of any size, and compared with the module
// driven directly through the host library.
#include "runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "host/host.h"
#include "host_testing/bits.h"
#include "lv2_host.h"
#include "runner.h"

namespace lv2_test {
namespace {

constexpr double kRate = 48000.0;

// A signal with something in every sample: two sines and a step.
std::vector<float> testSignal(size_t length) {
  std::vector<float> signal(length);
  for (size_t k = 0; k < length; ++k) {
    const double t = static_cast<double>(k) / kRate;
    signal[k] = static_cast<float>(0.6 * std::sin(2 * M_PI * 331.0 * t) +
                                   0.3 * std::sin(2 * M_PI * 4801.0 * t) +
                                   (k > length / 2 ? 0.05 : 0.0));
  }
  return signal;
}

// What the module renders when the host library drives it itself: the
// samples and list values by pin name, the signal copied into `signalPin`,
// every input announced at clock 0 as a patch announces its settings.
struct Reference {
  std::string file;
  std::map<std::string, float> samples;
  std::map<std::string, int16_t> lists;
  std::string signalPin;  // or empty
  std::string outputPin;
};

std::vector<float> renderReference(const Reference& reference,
                                   const std::vector<float>& signal) {
  host::PluginFile file(bundleDir() + "/" + reference.file);
  host::Instance instance(file);
  const int32_t block = 64;
  instance.setSampleRate(static_cast<float>(kRate));
  instance.setBlockSize(block);
  for (const auto& [name, value] : reference.lists) {
    instance.setEnum(instance.pinIndex(name), value);
  }
  instance.open();
  std::vector<host::PinEvent> events;
  for (const auto& [name, value] : reference.samples) {
    const int32_t pin = instance.pinIndex(name);
    std::fill(instance.buffer(pin), instance.buffer(pin) + block, value);
    events.push_back({0, pin, host::EventKind::Status, PIN_STATIC});
  }
  for (const auto& [name, value] : reference.lists) {
    events.push_back(
        {0, instance.pinIndex(name), host::EventKind::Status, PIN_STATIC});
  }
  const int32_t signalPin =
      reference.signalPin.empty() ? -1 : instance.pinIndex(reference.signalPin);
  if (signalPin >= 0) {
    events.push_back({0, signalPin, host::EventKind::Status, PIN_RUNNING});
  }
  const int32_t outputPin = instance.pinIndex(reference.outputPin);
  host::Recorder sink;
  std::vector<float> output;
  for (size_t at = 0; at < signal.size(); at += block) {
    const auto count =
        static_cast<int32_t>(std::min<size_t>(block, signal.size() - at));
    if (signalPin >= 0) {
      std::copy(signal.begin() + static_cast<std::ptrdiff_t>(at),
                signal.begin() + static_cast<std::ptrdiff_t>(at + count),
                instance.buffer(signalPin));
    }
    instance.run(count, events, sink);
    events.clear();
    output.insert(output.end(), instance.buffer(outputPin),
                  instance.buffer(outputPin) + count);
  }
  return output;
}

struct SameAsModuleCase {
  const char* name;
  const char* uri;
  std::map<std::string, float> controls;  // by port symbol
  const char* signalPort;                 // or null
  const char* outputPort;
  Reference reference;
};

void PrintTo(const SameAsModuleCase& given, std::ostream* out) {
  *out << given.name;
}

class SameAsModule : public ::testing::TestWithParam<SameAsModuleCase> {};

// Whatever block sizes the host runs, the plug-in renders what the module
// renders with the converted settings, to the bit.
TEST_P(SameAsModule, AtEveryHostBlockSize) {
  const SameAsModuleCase& given = GetParam();
  const std::vector<float> signal = testSignal(3000);
  const std::vector<float> expected = renderReference(given.reference, signal);
  Wrapper wrapper(bundleDir());
  UridMap urids;
  for (uint32_t block : {1u, 37u, 128u, 1000u, 3000u}) {
    Plugin plugin(wrapper, given.uri, kRate, urids, 3000);
    ASSERT_TRUE(plugin.valid());
    for (const auto& [symbol, value] : given.controls) {
      plugin.set(symbol, value);
    }
    if (given.signalPort != nullptr) {
      std::copy(signal.begin(), signal.end(), plugin.audio(given.signalPort));
    }
    plugin.activate();
    // The host hands the plug-in one region of its buffers per run.
    std::vector<float> output;
    for (uint32_t at = 0; at < signal.size(); at += block) {
      const uint32_t count =
          std::min<uint32_t>(block, static_cast<uint32_t>(signal.size()) - at);
      if (given.signalPort != nullptr) {
        std::copy(signal.begin() + at, signal.begin() + at + count,
                  plugin.audio(given.signalPort));
      }
      plugin.run(count);
      output.insert(output.end(), plugin.audio(given.outputPort),
                    plugin.audio(given.outputPort) + count);
    }
    ASSERT_EQ(output.size(), expected.size());
    for (size_t k = 0; k < output.size(); ++k) {
      ASSERT_EQ(host_testing::bitsOf(output[k]),
                host_testing::bitsOf(expected[k]))
          << given.name << ", host block " << block << ", sample " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lv2, SameAsModule,
    ::testing::Values(SameAsModuleCase{"granor",
                                       "urn:ketra:granor",
                                       {{"bits", 6.0f}, {"downsample", 3.0f}},
                                       "in",
                                       "out",
                                       {"Dorn-Granor.sep",
                                        {{"Bits", 0.6f}, {"Downsample", 0.3f}},
                                        {},
                                        "Signal",
                                        "Output"}},
                      SameAsModuleCase{"rennet high-pass",
                                       "urn:ketra:rennet",
                                       {{"cutoff", 8000.0f},
                                        {"resonance", 0.7f},
                                        {"type", 2.0f}},
                                       "in",
                                       "out",
                                       {"Ketra Rennet.sem",
                                        {{"Pitch", 0.5f}, {"Resonance", 0.7f}},
                                        {{"Type", 2}},
                                        "Signal",
                                        "Output"}},
                      SameAsModuleCase{"calder saw at 880 Hz",
                                       "urn:ketra:calder",
                                       {{"frequency", 880.0f}, {"wave", 2.0f}},
                                       nullptr,
                                       "out",
                                       {"Ketra Calder.sem",
                                        {{"Pitch", 0.6f}},
                                        {{"Wave", 2}, {"On/Off", 1}},
                                        "",
                                        "Output"}},
                      SameAsModuleCase{"calder off",
                                       "urn:ketra:calder",
                                       {{"frequency", 440.0f}, {"on", 0.0f}},
                                       nullptr,
                                       "out",
                                       {"Ketra Calder.sem",
                                        {{"Pitch", 0.5f}},
                                        {{"Wave", 1}, {"On/Off", 0}},
                                        "",
                                        "Output"}},
                      SameAsModuleCase{"rennet-cv",
                                       "urn:ketra:rennet-cv",
                                       {},
                                       "signal",
                                       "output",
                                       {"Ketra Rennet.sem",
                                        {{"Pitch", 0.0f}, {"Resonance", 0.0f}},
                                        {{"Type", 1}},
                                        "Signal",
                                        "Output"}}),
    [](const ::testing::TestParamInfo<SameAsModuleCase>& info) {
      std::string name;
      for (char c : std::string(info.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
      }
      return name;
    });

// A frequency control is the oscillator's pitch: 0.5 is 440 Hz, 0.1 an
// octave; the filter's cutoff is its pitch times a third of the sample rate
// as the filter computes it; bits and samples held are tenths.
TEST(Lv2Conversions, ControlsGiveTheModulesOwnValues) {
  struct Case {
    ketra_lv2::Conversion conversion;
    float value;
    float rate;
    float expected;
  } cases[] = {
      {ketra_lv2::Conversion::Pitch, 440.0f, 48000.0f, 0.5f},
      {ketra_lv2::Conversion::Pitch, 880.0f, 48000.0f, 0.6f},
      {ketra_lv2::Conversion::Pitch, 220.0f, 48000.0f, 0.4f},
      {ketra_lv2::Conversion::Pitch, 13.75f, 48000.0f, 0.0f},
      {ketra_lv2::Conversion::Pitch, 7040.0f, 48000.0f, 0.9f},
      {ketra_lv2::Conversion::Pitch, 0.0f, 48000.0f, 0.0f},
      {ketra_lv2::Conversion::Cutoff, 8000.0f, 48000.0f, 0.5f},
      {ketra_lv2::Conversion::Cutoff, 7350.0f, 44100.0f, 0.5f},
      {ketra_lv2::Conversion::Cutoff, 16000.0f, 48000.0f, 1.0f},
      {ketra_lv2::Conversion::Tenths, 16.0f, 48000.0f, 1.6f},
      {ketra_lv2::Conversion::Tenths, 6.0f, 48000.0f, 0.6f},
      {ketra_lv2::Conversion::None, 0.25f, 48000.0f, 0.25f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_testing::bitsOf(
                  ketra_lv2::convertToSample(c.conversion, c.value, c.rate)),
              host_testing::bitsOf(c.expected))
        << static_cast<int>(c.conversion) << " of " << c.value;
  }
}

// ---- The arpeggiator -------------------------------------------------------

std::vector<Midi> runArp(Plugin& plugin, uint32_t samples, uint32_t block) {
  std::vector<Midi> received;
  for (uint32_t at = 0; at < samples; at += block) {
    const uint32_t count = std::min(block, samples - at);
    plugin.run(count);
    for (Midi midi : plugin.receivedMidi("midi_out")) {
      midi.frame += at;
      received.push_back(midi);
    }
  }
  return received;
}

class Arpeggiator : public ::testing::Test {
 protected:
  Wrapper wrapper{bundleDir()};
  UridMap urids;
};

// Clocked by its gate input: a note held plays at each rising gate; a pitch
// bend passes straight to the output at its own frame.
TEST_F(Arpeggiator, GateInputClocksTheNotesAndOtherMessagesPassAround) {
  Plugin arp(wrapper, "urn:ketra:marrow", kRate, urids);
  ASSERT_TRUE(arp.valid());
  arp.set("clock", 1.0f);
  float* gate = arp.audio("gate");
  std::fill(gate + 100, gate + 200, 1.0f);
  arp.activate();
  arp.sendMidi("midi_in", 0, {0x92, 60, 90});
  arp.sendMidi("midi_in", 10, {0xE2, 0x00, 0x50});
  arp.sendMidi("midi_in", 20, {0xB2, 7, 100});
  arp.run(256);
  const std::vector<Midi> expected = {{10, {0xE2, 0x00, 0x50}},
                                      {20, {0xB2, 7, 100}},
                                      {100, {0x92, 60, 100}},
                                      {200, {0x92, 60, 0}}};
  EXPECT_EQ(arp.receivedMidi("midi_out"), expected);
}

// A note-off (0x8n) releases the note in the mainstream edition; the -cv
// edition hands the module the message as it comes, and the module reads
// a second data byte other than 0 as a press.
TEST_F(Arpeggiator, NoteOffsReleaseInTheMainstreamEditionOnly) {
  struct Case {
    const char* uri;
    const char* on;
    bool plays;
  } cases[] = {{"urn:ketra:marrow", "on", false},
               {"urn:ketra:marrow-cv", "on_off", true}};
  for (const Case& c : cases) {
    Plugin arp(wrapper, c.uri, kRate, urids);
    ASSERT_TRUE(arp.valid()) << c.uri;
    arp.set(c.on, 1.0f);
    if (arp.map().find("clock") != nullptr) arp.set("clock", 1.0f);
    std::fill(arp.audio("gate") + 100, arp.audio("gate") + 200, 1.0f);
    arp.activate();
    arp.sendMidi("midi_in", 0, {0x90, 60, 90});
    arp.sendMidi("midi_in", 50, {0x80, 60, 64});
    arp.run(256);
    const std::vector<Midi> got = arp.receivedMidi("midi_out");
    if (c.plays) {
      // The release's own note, velocity 64, read as a press of 60.
      const std::vector<Midi> expected = {{100, {0x90, 60, 100}},
                                          {200, {0x90, 60, 0}}};
      EXPECT_EQ(got, expected) << c.uri;
    } else {
      EXPECT_TRUE(got.empty()) << c.uri;
    }
  }
}

// With the host's clock, steps follow the tempo and transport: sixteenths
// at 120 beats a minute are 6000 samples at 48 kHz, the gate high for the
// first half; a standing transport plays nothing. Until a host sends a
// position, the clock runs at 120.
TEST_F(Arpeggiator, HostTempoAndTransportClockTheSteps) {
  struct Case {
    const char* name;
    bool sendPosition;
    double speed;
    bool plays;
  } cases[] = {{"rolling", true, 1.0, true},
               {"standing", true, 0.0, false},
               {"no position heard", false, 0.0, true}};
  for (const Case& c : cases) {
    Plugin arp(wrapper, "urn:ketra:marrow", kRate, urids);
    ASSERT_TRUE(arp.valid());
    arp.set("division", 16.0f);
    arp.activate();
    if (c.sendPosition) arp.sendPosition("midi_in", 0, 0, 0.0, 120.0, c.speed);
    arp.sendMidi("midi_in", 0, {0x90, 64, 90});
    arp.sendMidi("midi_in", 0, {0x90, 60, 90});
    const std::vector<Midi> got = runArp(arp, 13000, 256);
    if (!c.plays) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    const std::vector<Midi> expected = {{0, {0x90, 60, 100}},
                                        {3000, {0x90, 60, 0}},
                                        {6000, {0x90, 64, 100}},
                                        {9000, {0x90, 64, 0}},
                                        {12000, {0x90, 60, 100}}};
    EXPECT_EQ(got, expected) << c.name;
  }
}

// The host's clock fills whole runs between its edges; each sample's gate
// is still the one its own beat gives (the first half of each step high),
// whatever the tempo, sample rate, division and the sizes it is asked for.
TEST(Lv2HostClock, GateRunsMatchEachSamplesBeat) {
  struct Case {
    double beatsPerMinute;
    double rate;
    double division;
  } cases[] = {{120, 48000, 16}, {120.5, 44100, 16}, {97, 96000, 32},
               {300, 8000, 4},   {61.7, 22050, 8},   {1000, 48000, 32}};
  UridMap urids;
  ketra_lv2::Urids ids(urids.map());
  for (const Case& c : cases) {
    ketra_lv2::HostClock clock;
    // A position at the song's start with the case's tempo.
    std::vector<uint64_t> room(64, 0);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, urids.map());
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(room.data()),
                              room.size() * sizeof(uint64_t));
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_object(&forge, &frame, 0, ids.timePosition);
    lv2_atom_forge_key(&forge, ids.timeBeatsPerMinute);
    lv2_atom_forge_double(&forge, c.beatsPerMinute);
    lv2_atom_forge_pop(&forge, &frame);
    clock.position(reinterpret_cast<const LV2_Atom_Object*>(room.data()), ids);
    std::vector<float> gate(200000);
    const int32_t sizes[] = {1, 300, 4096, 17, 100000, 7};
    int32_t at = 0;
    for (int round = 0; at < static_cast<int32_t>(gate.size()); ++round) {
      const int32_t count =
          std::min(sizes[round % 6], static_cast<int32_t>(gate.size()) - at);
      clock.fillGate(gate.data() + at, count, c.division, c.rate);
      at += count;
    }
    for (size_t k = 0; k < gate.size(); ++k) {
      const double beat =
          static_cast<double>(k) * 1.0 * c.beatsPerMinute / (60.0 * c.rate);
      const double steps = beat * c.division / 4.0;
      const float expected = steps - std::floor(steps) < 0.5 ? 1.0f : 0.0f;
      ASSERT_EQ(gate[k], expected)
          << c.beatsPerMinute << " a minute at " << c.rate << ", sample " << k;
    }
  }
}

// ---- Lifecycle --------------------------------------------------------------

// Activation after a deactivation starts from a freshly opened module: the
// crusher's first sample is 0.0 again, not the value it held.
TEST(Lv2Lifecycle, ActivateAgainStartsAfresh) {
  Wrapper wrapper(bundleDir());
  UridMap urids;
  Plugin crusher(wrapper, "urn:ketra:granor", kRate, urids);
  ASSERT_TRUE(crusher.valid());
  std::fill(crusher.audio("in"), crusher.audio("in") + 64, 0.25f);
  for (int round = 0; round < 2; ++round) {
    crusher.activate();
    crusher.run(64);
    EXPECT_EQ(crusher.audio("out")[0], 0.0f) << "round " << round;
    EXPECT_EQ(crusher.audio("out")[1], 0.25f) << "round " << round;
    crusher.deactivate();
  }
}

// run(0) is legal, unconnected optional inputs read as silence, and an
// unconnected output is left alone.
TEST(Lv2Lifecycle, EmptyRunsAndUnconnectedPorts) {
  Wrapper wrapper(bundleDir());
  UridMap urids;
  Plugin osc(wrapper, "urn:ketra:calder", kRate, urids);
  ASSERT_TRUE(osc.valid());
  osc.disconnect("sync");
  osc.activate();
  osc.run(0);
  osc.run(500);
  float peak = 0.0f;
  for (int k = 0; k < 500; ++k)
    peak = std::max(peak, std::fabs(osc.audio("out")[k]));
  EXPECT_GT(peak, 0.1f);
  osc.disconnect("out");
  osc.run(300);
}

// A plug-in with MIDI needs the host's URID map; without one it is not
// made. Plug-ins without MIDI need no feature at all.
TEST(Lv2Lifecycle, OnlyMidiNeedsTheUridMap) {
  Wrapper wrapper(bundleDir());
  UridMap urids;
  for (const std::string& uri : wrapper.uris()) {
    Plugin plugin(wrapper, uri, kRate, urids, 64, false);
    EXPECT_EQ(plugin.valid(), !plugin.map().needsUridMap()) << uri;
  }
}

// The binary lists every plug-in of its bundle's index, and instantiate
// refuses a bundle path whose index does not list the URI.
TEST(Lv2Lifecycle, DescriptorsFollowTheBundle) {
  Wrapper wrapper(bundleDir());
  const std::vector<std::string> uris = wrapper.uris();
  for (const char* uri :
       {"urn:ketra:calder", "urn:ketra:rennet", "urn:ketra:granor",
        "urn:ketra:marrow", "urn:ketra:calder-cv", "urn:ketra:rennet-cv",
        "urn:ketra:granor-cv", "urn:ketra:marrow-cv"}) {
    EXPECT_NE(std::find(uris.begin(), uris.end(), uri), uris.end()) << uri;
  }
  const LV2_Descriptor* calder = wrapper.descriptor("urn:ketra:calder");
  ASSERT_NE(calder, nullptr);
  const LV2_Feature* none[] = {nullptr};
  EXPECT_EQ(calder->instantiate(calder, kRate, "/nonexistent/", none), nullptr);
  EXPECT_EQ(calder->instantiate(calder, 0.0, bundleDir().c_str(), none),
            nullptr);
}

}  // namespace
}  // namespace lv2_test
