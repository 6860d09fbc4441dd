// BiquadModule on a recording host of the test's own. The module reuses
// coefficients over unchanged controls, computes moving controls eight
// samples at a time and counts tiny signals in whole subnormal units; every
// result must still be, bit for bit, that of the plain per-sample loop
// below, which computes everything afresh at every sample.
#include "biquad_module.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "biquad_coefficients.h"
#include "biquad_filter.h"
#include "host_testing/bits.h"
#include "host_testing/module_fake_host.h"

namespace biquad {
namespace {

using host_testing::bitsOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- A host that answers the frame's requests and records them.
using Request = host_testing::ModuleRequest;
struct RecordingHost : host_testing::ModuleFakeHost {
  RecordingHost() { totalPinCount = kPinCount; }
};

// One module with buffers of its own, opened at `sampleRate`.
class ModuleRig {
 public:
  explicit ModuleRig(int32_t length, float sampleRate = 44100.0f)
      : signal(length, 0.0f),
        pitch(length, 0.5f),
        resonance(length, 0.5f),
        output(length, 0.0f) {
    module = std::make_unique<BiquadModule>(&RecordingHost::callback,
                                            host.hostData());
    module->setSampleRate(sampleRate);
    module->signalIn = signal.data();
    module->pitchIn = pitch.data();
    module->resonanceIn = resonance.data();
    module->output = output.data();
    module->filterType = kLowPass;
    module->dispatch(MOD_OPEN, 0, 0, nullptr, 0.0f);
  }

  void process(int32_t start, int32_t count) {
    module->descriptor.processEntry(module.get(), start, count);
  }

  RecordingHost host;
  std::vector<float> signal, pitch, resonance, output;
  std::unique_ptr<BiquadModule> module;
};

void expectSameState(const BiquadModule& module, const BiquadFilter& filter,
                     const std::string& where) {
  const BiquadState& ref = filter.state();
  const struct {
    const char* name;
    float ours;
    float theirs;
  } fields[] = {{"cutoff", module.cutoff, filter.cutoff()},
                {"damping", module.damping, filter.damping()},
                {"cotangent", module.cotangent, filter.cotangent()},
                {"a0", module.a0, ref.a0},
                {"a1", module.a1, ref.a1},
                {"a2", module.a2, ref.a2},
                {"b1", module.b1, ref.b1},
                {"b2", module.b2, ref.b2},
                {"x0", module.x0, ref.x0},
                {"x1", module.x1, ref.x1},
                {"x2", module.x2, ref.x2},
                {"y1", module.y1, ref.y1},
                {"y2", module.y2, ref.y2}};
  for (const auto& field : fields) {
    EXPECT_EQ(bitsOf(field.ours), bitsOf(field.theirs))
        << field.name << " after " << where << ": " << field.ours << " vs "
        << field.theirs;
  }
}

// ---- Scenarios: inputs per sample, Type per span, span lengths.
struct Scenario {
  const char* name;
  float sampleRate;
  std::vector<int32_t> spans;  // repeated until `length` samples
  int32_t length;
  std::function<float(int32_t)> signal;
  std::function<float(int32_t)> pitch;
  std::function<float(int32_t)> resonance;
  std::function<int16_t(int32_t)> typeOfSpan;  // by span number
  unsigned mxcsrBits = 0;                      // set while processing
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

float sine(int32_t i, float cycle = 37.0f) {
  return std::sin(6.2831853f * static_cast<float>(i) / cycle);
}

// A loud burst, then exact zeros: the output decays through the subnormal
// range, where a resonant filter rings on in a limit cycle for good.
std::function<float(int32_t)> burstThenZeros(int32_t burst) {
  return [burst](int32_t i) { return i < burst ? sine(i, 9.0f) : 0.0f; };
}

// A table of cases, one entry a scenario.
// NOLINTNEXTLINE(readability-function-size)
std::vector<Scenario> scenarios() {
  const auto constant = [](float v) { return [v](int32_t) { return v; }; };
  const auto lowPass = [](int32_t) { return kLowPass; };
  const auto highPass = [](int32_t) { return kHighPass; };
  std::mt19937 random(5);
  std::vector<float> noise(9000);
  std::uniform_real_distribution<float> wide(-0.5f, 1.5f);
  for (float& v : noise) {
    v = wide(random);
  }
  for (size_t i = 0; i < noise.size(); i += 97) {
    noise[i] = kNaN;
  }
  const auto noisy = [noise](int32_t offset) {
    return [noise, offset](int32_t i) {
      return noise[static_cast<size_t>(i + offset) % noise.size()];
    };
  };
  std::vector<Scenario> all = {
      {"static controls",
       44100.0f,
       {64},
       2048,
       [](int32_t i) { return sine(i); },
       constant(0.3f),
       constant(0.5f),
       lowPass},
      {"static controls high-pass",
       48000.0f,
       {64},
       2048,
       [](int32_t i) { return sine(i, 5.0f); },
       constant(0.1f),
       constant(0.8f),
       highPass},
      {"pitch ramp every sample",
       44100.0f,
       {64},
       4096,
       [](int32_t i) { return sine(i); },
       [](int32_t i) { return -0.1f + 1.2f * static_cast<float>(i) / 4096.0f; },
       constant(0.7f),
       lowPass},
      {"resonance ramp every sample",
       44100.0f,
       {256},
       4096,
       [](int32_t i) { return sine(i, 11.0f); },
       constant(0.2f),
       [](int32_t i) { return -0.1f + 1.1f * static_cast<float>(i) / 4096.0f; },
       highPass},
      {"controls stepping every 5 samples, odd spans",
       44100.0f,
       {1, 3, 7, 64, 5, 2},
       3000,
       [](int32_t i) { return sine(i, 13.0f); },
       [](int32_t i) { return 0.01f * static_cast<float>((i / 5) % 90); },
       [](int32_t i) { return 0.1f * static_cast<float>((i / 15) % 10); },
       [](int32_t span) { return span % 3 == 0 ? kHighPass : kLowPass; }},
      {"pitch held for 8 and 9 samples between ramps, odd spans",
       44100.0f,
       {29, 64, 11, 8, 100},
       3000,
       [](int32_t i) { return sine(i, 17.0f); },
       [](int32_t i) {
         const int32_t r = i % 40;
         const int32_t held = r < 8 ? i - r : r < 17 ? i - r + 8 : i;
         return 0.05f + 2.0e-4f * static_cast<float>(held);
       },
       constant(0.6f),
       lowPass},
      {"noisy controls out of range and NaN",
       96000.0f,
       {16, 1024, 17},
       6000,
       noisy(0),
       noisy(3000),
       noisy(5000),
       [](int32_t span) { return static_cast<int16_t>(1 + span % 2); }},
      {"Type 1, 2, 0, 3, -1 between spans",
       44100.0f,
       {33, 64, 1, 8},
       4000,
       [](int32_t i) { return sine(i, 7.0f); },
       [](int32_t i) {
         return 0.05f + 0.9f * sine(i, 3001.0f) * sine(i, 3001.0f);
       },
       [](int32_t i) { return (i / 400) % 2 == 0 ? 0.3f : 0.3f + 1.0e-3f * i; },
       [](int32_t span) {
         const int16_t types[] = {1, 2, 0, 3, 2, 1, -1, 1, 7};
         return types[span % 9];
       }},
      {"Type 0 from open",
       44100.0f,
       {64},
       512,
       [](int32_t i) { return sine(i); },
       [](int32_t i) { return 0.001f * i; },
       constant(0.5f),
       [](int32_t) { return int16_t{0}; }},
      {"NaN in the signal",
       44100.0f,
       {64},
       512,
       [](int32_t i) { return i == 300 ? kNaN : sine(i); },
       constant(0.4f),
       constant(0.5f),
       lowPass},
      {"sample rate 0",
       0.0f,
       {64},
       256,
       [](int32_t i) { return sine(i); },
       [](int32_t i) { return 0.01f * i; },
       constant(0.5f),
       lowPass},
      {"sample rate 1",
       1.0f,
       {64},
       256,
       [](int32_t i) { return sine(i); },
       [](int32_t i) { return 0.01f * i; },
       constant(0.5f),
       highPass},
      {"sample rate NaN",
       kNaN,
       {64},
       256,
       [](int32_t i) { return sine(i); },
       [](int32_t i) { return 0.01f * i; },
       constant(0.5f),
       lowPass},
      {"sample rate 192000, low cutoffs",
       192000.0f,
       {128},
       4096,
       [](int32_t i) { return sine(i, 101.0f); },
       [](int32_t i) { return 1.0e-4f * static_cast<float>(i % 100); },
       constant(0.95f),
       lowPass},
  };
  // Decay into subnormals and out again: resonant and damped filters, both
  // types, static controls (the coefficients stay) and moving ones; then
  // loud input, tiny input and -0.0 after the zeros.
  const struct {
    float pitch;
    float resonance;
    int16_t type;
  } decays[] = {{0.05f, 0.9f, kLowPass},   {0.5f, 0.0f, kLowPass},
                {0.02f, 0.95f, kHighPass}, {0.9f, 0.6f, kHighPass},
                {0.2f, 0.8f, kLowPass},    {0.3f, 0.9f, kHighPass}};
  for (const auto& d : decays) {
    const int16_t type = d.type;
    all.push_back({"decay into subnormals",
                   44100.0f,
                   {64, 1024, 5},
                   60000,
                   [](int32_t i) {
                     if (i < 200) return sine(i, 9.0f);
                     if (i < 50000) return 0.0f;
                     if (i < 50003) return 0.7f;  // loud again
                     if (i < 55000) return 0.0f;
                     if (i < 55100) return 1.0e-41f;  // subnormal input
                     if (i < 57000) return 0.0f;
                     if (i < 57100) return -0.0f;  // negative zero
                     return 0.0f;
                   },
                   constant(d.pitch),
                   constant(d.resonance),
                   [type](int32_t) { return type; }});
  }
  all.push_back({"decay with moving controls",
                 44100.0f,
                 {64},
                 40000,
                 burstThenZeros(300),
                 [](int32_t i) { return 0.05f + 0.001f * ((i / 7) % 20); },
                 constant(0.9f),
                 lowPass});
  all.push_back({"decay with controls moving every sample",
                 44100.0f,
                 {64, 13},
                 40000,
                 burstThenZeros(300),
                 [](int32_t i) { return 0.05f + 1.0e-6f * (i % 5000); },
                 [](int32_t i) { return 0.9f - 1.0e-6f * (i % 3000); },
                 highPass});
  all.push_back({"decay under flush-to-zero",
                 44100.0f,
                 {64},
                 30000,
                 burstThenZeros(200),
                 constant(0.05f),
                 constant(0.9f),
                 lowPass,
                 0x8040u});
  all.push_back({"decay rounding toward zero",
                 44100.0f,
                 {64},
                 30000,
                 burstThenZeros(200),
                 constant(0.05f),
                 constant(0.9f),
                 lowPass,
                 0x6000u});
  return all;
}

class BitIdentical : public testing::TestWithParam<Scenario> {};

// The instruction sets of the moving-controls loop that this processor
// runs: each is held to the plain loop.
std::vector<std::pair<const char*, InstructionSet>> setsHere() {
  std::vector<std::pair<const char*, InstructionSet>> sets;
  const std::pair<const char*, InstructionSet> all[] = {
      {"SSE2", InstructionSet::kSse2},
      {"AVX", InstructionSet::kAvx},
      {"AVX-512", InstructionSet::kAvx512}};
  for (const auto& set : all) {
    if (runsHere(set.second)) {
      sets.push_back(set);
    }
  }
  return sets;
}

TEST_P(BitIdentical, ToThePlainPerSampleLoop) {
  const Scenario& s = GetParam();
  for (const auto& [setName, set] : setsHere()) {
    SCOPED_TRACE(setName);
    ModuleRig rig(s.length, s.sampleRate);
    rig.module->selectInstructionSet(set);
    BiquadFilter ref(s.sampleRate);
    std::vector<float> expected(static_cast<size_t>(s.length));
    for (int32_t i = 0; i < s.length; ++i) {
      rig.signal[i] = s.signal(i);
      rig.pitch[i] = s.pitch(i);
      rig.resonance[i] = s.resonance(i);
    }
    const unsigned savedCsr = _mm_getcsr();
    int32_t start = 0;
    int32_t subnormals = 0;
    for (int32_t span = 0; start < s.length; ++span) {
      const int32_t count =
          std::min(s.spans[static_cast<size_t>(span) % s.spans.size()],
                   s.length - start);
      const int16_t type = s.typeOfSpan(span);
      rig.module->filterType = type;
      _mm_setcsr(savedCsr | s.mxcsrBits);
      rig.process(start, count);
      ref.process(&rig.signal[start], &rig.pitch[start], &rig.resonance[start],
                  type, &expected[start], count);
      _mm_setcsr(savedCsr);
      for (int32_t i = start; i < start + count; ++i) {
        ASSERT_EQ(bitsOf(rig.output[i]), bitsOf(expected[i]))
            << s.name << ": sample " << i << " " << rig.output[i] << " vs "
            << expected[i];
        subnormals += std::fpclassify(expected[i]) == FP_SUBNORMAL ? 1 : 0;
      }
      expectSameState(*rig.module, ref, "span at " + std::to_string(start));
      start += count;
    }
    if (std::string(s.name).rfind("decay", 0) == 0 && s.mxcsrBits == 0) {
      // The scenario must reach what it is about.
      EXPECT_GT(subnormals, 50) << s.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BitIdentical,
                         testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name = std::to_string(info.index) + "_";
                           for (const char* c = info.param.name; *c; ++c) {
                             name +=
                                 std::isalnum(static_cast<unsigned char>(*c))
                                     ? *c
                                     : '_';
                           }
                           return name;
                         });

// An output buffer over a control buffer: each sample's controls are read
// before its output is written, as the plain loop reads them, and so are the
// controls of the coefficients kept for the next call. Pitch moves, then
// holds, then Type 3 freezes the coefficients, over the Pitch and then over
// the Resonance buffer.
TEST(BiquadModuleProcess, OutputOverAControlBufferReadsEachControlFirst) {
  constexpr int32_t kLength = 1024;
  for (const auto& [setName, set] : setsHere()) {
    for (int pin : {kPitchPin, kResonancePin}) {
      SCOPED_TRACE(testing::Message() << setName << " pin " << pin);
      ModuleRig rig(kLength);
      rig.module->selectInstructionSet(set);
      for (int32_t i = 0; i < kLength; ++i) {
        rig.signal[i] = 0.02f * sine(i, 19.0f);
        rig.pitch[i] = i < 600 ? 0.05f + 2.0e-4f * i : 0.17f;
        rig.resonance[i] = i < 300 ? 0.3f + 5.0e-4f * i : 0.45f;
      }
      std::vector<float>& shared = pin == kPitchPin ? rig.pitch : rig.resonance;
      rig.module->output = shared.data();
      std::vector<float> expected = shared;
      std::vector<float> pitch = rig.pitch, resonance = rig.resonance;
      float* const expectedPitch =
          pin == kPitchPin ? expected.data() : pitch.data();
      float* const expectedResonance =
          pin == kPitchPin ? resonance.data() : expected.data();
      BiquadFilter ref(44100.0f);
      for (int32_t start = 0; start < kLength; start += 64) {
        const int16_t type = start >= 896 ? int16_t{3} : kLowPass;
        rig.module->filterType = type;
        rig.process(start, 64);
        ref.process(&rig.signal[start], expectedPitch + start,
                    expectedResonance + start, type, &expected[start], 64);
        expectSameState(*rig.module, ref, "span at " + std::to_string(start));
      }
      for (int32_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(bitsOf(shared[i]), bitsOf(expected[i])) << "sample " << i;
      }
    }
  }
}

// ---- Open, count 0 and the Type edge cases, on the module's own fields.

TEST(BiquadModuleOpen, CopiesTheRateClearsTheFilterAndAnnouncesItself) {
  ModuleRig rig(64, 48000.0f);
  BiquadModule& m = *rig.module;
  EXPECT_EQ(m.openedSampleRate, 48000.0f);
  EXPECT_EQ(bitsOf(m.cutoffLimit), bitsOf(48000.0f * 0.33333334f));
  for (float field :
       {m.a0, m.a1, m.a2, m.b1, m.b2, m.x0, m.x1, m.x2, m.y1, m.y2}) {
    EXPECT_EQ(bitsOf(field), 0u);
  }
  ASSERT_FALSE(rig.host.requests.empty());
  const Request& last = rig.host.requests.back();
  EXPECT_EQ(last.opcode, HOST_MODULE_OPENED);
  EXPECT_EQ(last.a, 0);
  EXPECT_EQ(last.b, 0);
  EXPECT_EQ(last.d, 0);
  // The area is the module's own, 100 bytes inside the object.
  const auto area = static_cast<uintptr_t>(last.c);
  const auto object = reinterpret_cast<uintptr_t>(&m);
  EXPECT_GE(area, object);
  EXPECT_LE(area + HOST_MODULE_OPENED_AREA_SIZE, object + sizeof(BiquadModule));
  EXPECT_EQ(m.descriptor.processEntry,
            frame::processFunction<&BiquadModule::process>);

  // A rate set after open takes effect at the next open.
  m.setSampleRate(96000.0f);
  rig.process(0, 64);
  EXPECT_EQ(m.openedSampleRate, 48000.0f);
  m.dispatch(MOD_OPEN, 0, 0, nullptr, 0.0f);
  EXPECT_EQ(m.openedSampleRate, 96000.0f);
  EXPECT_EQ(bitsOf(m.y1), 0u);
}

// Open copies the rate, sets the limit and clears the filter before the
// base class builds the pins, installs process after that, and announces
// the module last. A second open, after filtering and with the sleeping
// function in force, shows each step by what it changed.
TEST(BiquadModuleOpen, StepsInOrder) {
  ModuleRig rig(64, 44100.0f);
  BiquadModule& m = *rig.module;
  for (int32_t i = 0; i < 64; ++i) {
    rig.signal[i] = sine(i);
  }
  rig.process(0, 64);
  ASSERT_NE(m.y1, 0.0f);
  m.onPinStatusChanged(&m.pin(kSignalPin));  // stopped at 0: sleeping
  const ProcessEntry sleeping = m.descriptor.processEntry;
  ASSERT_NE(sleeping, frame::processFunction<&BiquadModule::process>);
  m.setSampleRate(32000.0f);

  struct Seen {
    float rate, limit;
    std::vector<float> cleared;
    ProcessEntry entry;
  };
  std::vector<std::pair<int32_t, Seen>> seen;
  rig.host.requests.clear();
  rig.host.onRequest = [&](int32_t opcode) {
    seen.push_back(
        {opcode,
         {m.openedSampleRate,
          m.cutoffLimit,
          {m.a0, m.a1, m.a2, m.b1, m.b2, m.x0, m.x1, m.x2, m.y1, m.y2},
          m.descriptor.processEntry}});
  };
  m.dispatch(MOD_OPEN, 0, 0, nullptr, 0.0f);
  rig.host.onRequest = nullptr;

  ASSERT_GE(seen.size(), 3u);
  // The base class's first request: the fields are already set.
  EXPECT_EQ(seen.front().first, HOST_GET_TOTAL_PIN_COUNT);
  const Seen& atPins = seen.front().second;
  EXPECT_EQ(atPins.rate, 32000.0f);
  EXPECT_EQ(bitsOf(atPins.limit), bitsOf(32000.0f * 0.33333334f));
  for (float field : atPins.cleared) {
    EXPECT_EQ(bitsOf(field), 0u);
  }
  EXPECT_EQ(atPins.entry, sleeping);
  // Then process, announced, then the module opened, last.
  const auto& announced = seen[seen.size() - 2];
  EXPECT_EQ(announced.first, HOST_SET_PROCESS_FUNCTION);
  EXPECT_EQ(announced.second.entry,
            frame::processFunction<&BiquadModule::process>);
  EXPECT_EQ(seen.back().first, HOST_MODULE_OPENED);
}

TEST(BiquadModuleProcess, CountZeroOrLessChangesNothing) {
  ModuleRig rig(64);
  for (int32_t i = 0; i < 64; ++i) {
    rig.signal[i] = sine(i);
    rig.pitch[i] = 0.01f * i;
  }
  rig.process(0, 40);
  std::fill(rig.output.begin(), rig.output.end(), -123.0f);
  const std::vector<float> marked = rig.output;
  // Every field the module keeps between calls, compared by value (a byte
  // comparison of the object would read its padding).
  const auto fields = [&rig] {
    const BiquadModule& m = *rig.module;
    return std::make_tuple(m.sleepCountdown, m.cutoff, m.damping, m.cotangent,
                           m.a0, m.a1, m.a2, m.b1, m.b2, m.x0, m.x1, m.x2, m.y1,
                           m.y2, m.openedSampleRate, m.cutoffLimit,
                           m.currentProcess, m.descriptor.processEntry);
  };
  const auto before = fields();
  for (int32_t count : {0, -1, -64}) {
    rig.process(40, count);
    EXPECT_EQ(rig.output, marked);
  }
  EXPECT_TRUE(fields() == before);

  // Nothing hidden changed either: the rest of the signal renders as in a
  // rig that never saw the empty calls.
  ModuleRig reference(64);
  reference.signal = rig.signal;
  reference.pitch = rig.pitch;
  reference.process(0, 40);
  rig.process(40, 24);
  reference.process(40, 24);
  EXPECT_TRUE(std::equal(rig.output.begin() + 40, rig.output.end(),
                         reference.output.begin() + 40));
}

TEST(BiquadModuleProcess, TypeOtherThanOneOrTwoAfterOpenIsSilence) {
  for (int16_t type : {int16_t{0}, int16_t{3}}) {
    ModuleRig rig(128);
    rig.module->filterType = type;
    for (int32_t i = 0; i < 128; ++i) {
      rig.signal[i] = 0.5f + sine(i);
      rig.pitch[i] = 0.004f * i;
    }
    rig.process(0, 128);
    for (int32_t i = 0; i < 128; ++i) {
      ASSERT_EQ(rig.output[i], 0.0f) << "type " << type << " " << i;
    }
    // The history still shifts; the cutoff still follows Pitch.
    EXPECT_EQ(rig.module->x0, rig.signal[127]);
    EXPECT_EQ(rig.module->x1, rig.signal[126]);
    EXPECT_EQ(rig.module->x2, rig.signal[125]);
    EXPECT_EQ(rig.module->cutoff, cutoffFor(rig.pitch[127], 14700.0f));
  }
}

TEST(BiquadModuleProcess, OtherTypeFreezesTheLastCoefficients) {
  ModuleRig rig(256);
  for (int32_t i = 0; i < 256; ++i) {
    rig.signal[i] = sine(i);
    rig.pitch[i] = 0.2f + 0.001f * i;
    rig.resonance[i] = 0.3f + 0.002f * i;
  }
  rig.process(0, 64);
  const Coefficients last =
      coefficientsFor(cutoffFor(rig.pitch[63], 14700.0f),
                      dampingFor(rig.resonance[63]), 44100.0f, kLowPass);
  const float frozen[] = {rig.module->a0, rig.module->a1, rig.module->a2,
                          rig.module->b1, rig.module->b2};
  EXPECT_EQ(bitsOf(frozen[0]), bitsOf(last.a0));
  EXPECT_EQ(bitsOf(frozen[3]), bitsOf(last.b1));
  rig.module->filterType = 3;
  rig.process(64, 128);
  const float now[] = {rig.module->a0, rig.module->a1, rig.module->a2,
                       rig.module->b1, rig.module->b2};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(bitsOf(now[k]), bitsOf(frozen[k])) << "coefficient " << k;
  }
  EXPECT_EQ(rig.module->cutoff, cutoffFor(rig.pitch[191], 14700.0f));
  EXPECT_EQ(rig.module->damping, dampingFor(rig.resonance[191]));
  EXPECT_EQ(bitsOf(rig.module->cotangent),
            bitsOf(cotangentFor(rig.module->cutoff, 44100.0f)));
  rig.module->filterType = kLowPass;
  rig.process(192, 64);
  EXPECT_EQ(
      bitsOf(rig.module->a0),
      bitsOf(coefficientsFor(cutoffFor(rig.pitch[255], 14700.0f),
                             dampingFor(rig.resonance[255]), 44100.0f, kLowPass)
                 .a0));
}

// The filter computes its tangent itself and rounds every step the same way
// on every target, so a fixed input gives the same output bits on all of
// them. The checksum below was taken on one target and must hold on each.
// The input is made with integer arithmetic only (no platform sine).
TEST(BiquadModuleProcess, SameBitsOnEveryTarget) {
  constexpr int32_t kLength = 8192;
  ModuleRig rig(kLength, 48000.0f);
  uint32_t noise = 12345u;
  const auto triangle = [](int32_t i, int32_t period) {
    const int32_t phase = i % period;
    return static_cast<float>(std::abs(2 * phase - period)) /
               static_cast<float>(period) * 2.0f -
           1.0f;
  };
  for (int32_t i = 0; i < kLength; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float white = static_cast<float>(noise >> 8) * (1.0f / 16777216.0f);
    rig.signal[i] = i < 6000 ? triangle(i, 23) + 0.25f * (white - 0.5f) : 0.0f;
    rig.pitch[i] = i < 4096 ? 0.9f * static_cast<float>(i) / 4096.0f : 0.3f;
    rig.resonance[i] = 0.95f * triangle(i, 1999) * triangle(i, 1999);
  }
  uint64_t checksum = 1469598103934665603ull;  // FNV-1a over output bits
  int32_t start = 0;
  for (int32_t span = 0; start < kLength; ++span) {
    const int32_t count = std::min(span % 2 == 0 ? 64 : 37, kLength - start);
    rig.module->filterType = span % 5 == 4 ? kHighPass : kLowPass;
    rig.process(start, count);
    start += count;
  }
  for (float y : rig.output) {
    const uint32_t bits = bitsOf(y);
    for (int byte = 0; byte < 4; ++byte) {
      checksum = (checksum ^ ((bits >> (8 * byte)) & 0xffu)) * 1099511628211ull;
    }
  }
  EXPECT_EQ(checksum, 3889822332470383338ull);
}

}  // namespace
}  // namespace biquad
