// The oscillator's per-sample loops against the plain loop, one sample at a
// time, bit for bit: every output sample, the phase and the last Sync
// sample after every call, over the pitches of every range at many sample
// rates, increments from zero and the smallest float up to just below 2pi
// (those halfway between two multiples of a binade's grid step included),
// phases at the edges of binades, spans of every length up to a block,
// every wave, Sync with and without edges, and the rounding modes a host
// may leave in force.
#include "render_loop.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oscillator_module.h"
#include "wavetable_bank.h"

namespace oscillator {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSmallest = std::numeric_limits<float>::denorm_min();
// Written past every span: a loop that writes there shows.
constexpr float kUntouched = -1234.5f;

// The plain loop: one sample at a time, each step as written out.
void renderPlainly(const RenderSpan& span, float& phase, float& lastSync) {
  const long start = long{span.rangeIndex} * kTableLength;
  float phaseNow = phase;
  float previousSync = lastSync;
  for (int32_t k = 0; k < span.count; ++k) {
    phaseNow += span.phaseIncrement;
    if (phaseNow >= kTwoPi) {
      phaseNow -= kTwoPi;
    }
    if (previousSync < 0.0f && !(span.sync[k] < 0.0f)) {
      phaseNow = 0.0f;
    }
    previousSync = span.sync[k];
    const float position = span.tableScale * phaseNow;
    const long nearest = std::lrint(position);
    const float fraction = position - static_cast<float>(nearest);
    span.out[k] = span.bank->bandTables[start + nearest] +
                  fraction * span.bank->slopeTables[start + nearest];
  }
  phase = phaseNow;
  lastSync = previousSync;
}

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The band-limited bank of every wave number, built once.
const WavetableBank& bankOf(int wave) {
  static std::array<std::unique_ptr<WavetableBank>, kLastWave + 1> banks;
  auto& bank = banks[static_cast<size_t>(wave)];
  if (!bank) {
    bank = std::make_unique<WavetableBank>();
    bank->buildBasicTables();
    bank->buildBandLimitedTables(wave);
  }
  return *bank;
}

float nextBelow(float value) { return std::nextafter(value, 0.0f); }
float nextAbove(float value) { return std::nextafter(value, 10.0f); }

struct Scenario {
  float increment;
  float phase = 0.0f;  // at the start of the first call
  int wave = WAVE_SAW;
  int rangeIndex = 3;
  float tableScale = kTableScale;
  float lastSync = 0.0f;  // before the first call
};

std::string describe(const Scenario& s) {
  std::ostringstream text;
  text.precision(9);
  text << "increment " << s.increment << " (0x" << std::hex
       << bitsOf(s.increment) << std::dec << "), phase " << s.phase << ", wave "
       << s.wave << ", range " << s.rangeIndex << ", scale " << s.tableScale
       << ", lastSync " << s.lastSync;
  return text.str();
}

enum class Loop { kInCycle, kInCycleWithSync, kGuarded };

const char* nameOf(Loop loop) {
  switch (loop) {
    case Loop::kInCycle:
      return "renderInCycle";
    case Loop::kInCycleWithSync:
      return "renderInCycle with sync";
    case Loop::kGuarded:
      return "renderGuarded";
  }
  return "?";
}

// The loop as the module calls it (renderInCycle finds out whether Sync
// can restart), with sync looked at always, or guarded.
void renderWith(Loop loop, const RenderSpan& span, float& phase,
                float& lastSync) {
  switch (loop) {
    case Loop::kInCycle:
      renderInCycle(span, syncCanRestart(lastSync, span.sync, span.count),
                    phase, lastSync);
      break;
    case Loop::kInCycleWithSync:
      renderInCycle(span, true, phase, lastSync);
      break;
    case Loop::kGuarded:
      renderGuarded(span, phase, lastSync);
      break;
  }
}

// Calls of the given lengths, one after the other through `sync`, each
// rendered by the plain loop and by each of the module's loops from the same
// state; compares the samples of every call, the samples just past it and
// the state after it.
::testing::AssertionResult sameAsPlain(
    const Scenario& s, const std::vector<float>& sync,
    const std::vector<int32_t>& spans,
    const std::vector<Loop>& loops = {Loop::kInCycle, Loop::kInCycleWithSync,
                                      Loop::kGuarded}) {
  const WavetableBank& bank = bankOf(s.wave);
  for (const Loop loop : loops) {
    float phase = s.phase;
    float lastSync = s.lastSync;
    float plainPhase = s.phase;
    float plainLastSync = s.lastSync;
    size_t at = 0;
    for (size_t call = 0; call < spans.size(); ++call) {
      const int32_t count = spans[call];
      std::vector<float> out(static_cast<size_t>(count) + 8, kUntouched);
      std::vector<float> expected(out.size(), kUntouched);
      const float* callSync = sync.data() + at;
      renderPlainly({&bank, s.rangeIndex, s.tableScale, s.increment, callSync,
                     expected.data(), count},
                    plainPhase, plainLastSync);
      renderWith(loop,
                 {&bank, s.rangeIndex, s.tableScale, s.increment, callSync,
                  out.data(), count},
                 phase, lastSync);
      for (size_t k = 0; k < out.size(); ++k) {
        if (bitsOf(out[k]) != bitsOf(expected[k])) {
          return ::testing::AssertionFailure()
                 << nameOf(loop) << ", " << describe(s) << ": call " << call
                 << " (" << count << " samples from sample " << at
                 << "), sample " << k << " is " << out[k] << ", not "
                 << expected[k];
        }
      }
      if (bitsOf(phase) != bitsOf(plainPhase) ||
          bitsOf(lastSync) != bitsOf(plainLastSync)) {
        return ::testing::AssertionFailure()
               << nameOf(loop) << ", " << describe(s) << ": after call " << call
               << " phase " << phase << " and lastSync " << lastSync << ", not "
               << plainPhase << " and " << plainLastSync;
      }
      at += static_cast<size_t>(count);
    }
  }
  return ::testing::AssertionSuccess();
}

// Spans from 1 to a block of 256, odd and even, short and long.
const std::vector<int32_t> kSpans = {1,  2,  3,  4,  5,   6,   7,   8,   9,
                                     13, 16, 31, 63, 64,  100, 255, 256, 1,
                                     5,  3,  2,  17, 128, 4,   511, 1024};

int32_t totalOf(const std::vector<int32_t>& spans) {
  return std::accumulate(spans.begin(), spans.end(), 0);
}

const std::vector<float> kSyncAtZero(static_cast<size_t>(totalOf(kSpans)),
                                     0.0f);

// Sync samples that rise through zero now and then, at random places and
// at the first and last samples of calls, with edges onto 0, -0 and a
// sample that is not a number.
std::vector<float> syncWithEdges(const std::vector<int32_t>& spans) {
  std::vector<float> sync(static_cast<size_t>(totalOf(spans)), 0.5f);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> draw(0, 99);
  for (size_t k = 0; k < sync.size(); ++k) {
    const int value = draw(random);
    if (value < 20) {
      sync[k] = -0.25f;
    } else if (value < 23) {
      sync[k] = 0.0f;
    } else if (value < 25) {
      sync[k] = -0.0f;
    } else if (value < 26) {
      sync[k] = kNaN;
    }
  }
  // The last sample of a call negative and the next call's first an edge,
  // and an edge at the last sample of a call.
  size_t at = 0;
  for (const int32_t count : spans) {
    at += static_cast<size_t>(count);
    if (at + 1 < sync.size()) {
      sync[at - 1] = -1.0f;
      sync[at] = 1.0f;
    }
    if (count >= 2) {
      sync[at - 2] = -1.0f;
    }
  }
  return sync;
}

// ---- Pitches -------------------------------------------------------------

// What the module plays: the increment of every pitch from -1 to 0.95 in
// steps of 0.0125, with its range, at sample rates from 8 kHz up, on every
// wave in turn.
TEST(RenderLoop, EveryPitchOfEveryRangeAtManySampleRates) {
  int wave = kFirstWave;
  for (const float sampleRate :
       {8000.0f, 11025.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
    const float radiansPerSample = (1.0f / sampleRate) * kTwoPi;
    for (int step = 0; step <= 156; ++step) {
      const float pitch = -1.0f + 0.0125f * static_cast<float>(step);
      const float played = pitch > kHighestPitch ? kHighestPitch : pitch;
      Scenario s{pitchFrequency(played) * radiansPerSample};
      s.rangeIndex = pitchRange(pitch);
      s.wave = wave;
      wave = wave == kLastWave ? kFirstWave : wave + 1;
      ASSERT_TRUE(sameAsPlain(s, kSyncAtZero, kSpans));
    }
  }
}

// A thousand increments and starting phases drawn at random from the
// floats below 2pi (every exponent equally likely), in every range.
TEST(RenderLoop, RandomIncrementsAndPhases) {
  std::mt19937 random(2);
  std::uniform_real_distribution<float> exponent(-30.0f, 2.65f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::vector<int32_t> spans = {64, 3, 256, 17, 1};
  const std::vector<float> sync(static_cast<size_t>(totalOf(spans)), 0.0f);
  for (int n = 0; n < 1000; ++n) {
    Scenario s{std::min(std::exp2(exponent(random)), nextBelow(kTwoPi))};
    s.phase = std::min(kTwoPi * unit(random), nextBelow(kTwoPi));
    s.rangeIndex = n % kRangeCount;
    s.wave = kFirstWave + n % (kLastWave - kFirstWave + 1);
    ASSERT_TRUE(sameAsPlain(s, sync, spans));
  }
}

// ---- Increments and phases at the edges ----------------------------------

// Increments exactly halfway between two multiples of a binade's grid step
// 2^(e-23), whose sums round to even, and the floats on either side; the
// phase starts at 0, on an odd and an even multiple of the grid step.
TEST(RenderLoop, IncrementsHalfwayBetweenTwoGridSteps) {
  for (int e = -14; e <= 2; ++e) {
    const float gridStep = std::ldexp(1.0f, e - 23);
    for (const float multiple :
         {0.5f, 1.5f, 2.5f, 3.5f, 1000.5f, 12345.5f, 1048575.5f}) {
      const float halfway = multiple * gridStep;
      if (!(halfway < kTwoPi)) {
        continue;
      }
      for (const float increment :
           {halfway, nextBelow(halfway), nextAbove(halfway)}) {
        const float binadeStart = std::ldexp(1.0f, e);
        for (const float phase :
             {0.0f, binadeStart, nextAbove(binadeStart),
              nextAbove(nextAbove(binadeStart)), nextBelow(2 * binadeStart)}) {
          Scenario s{increment};
          s.phase = phase < kTwoPi ? phase : 0.0f;
          ASSERT_TRUE(sameAsPlain(s, kSyncAtZero, kSpans));
        }
      }
    }
  }
}

// From increments too small to move a large phase at all to increments
// just below 2pi, which wrap at nearly every sample; the phase starts at the
// edges of the binades and just below 2pi.
TEST(RenderLoop, TinyAndHugeIncrementsFromPhasesAtBinadeEdges) {
  const std::vector<float> increments = {0.0f,
                                         kSmallest,
                                         1e-38f,
                                         1e-30f,
                                         1e-10f,
                                         1e-7f,
                                         std::ldexp(1.0f, -22),
                                         nextAbove(std::ldexp(1.0f, -22)),
                                         0.001f,
                                         0.5f,
                                         1.0f,
                                         2.0f,
                                         3.1415927f,
                                         4.0f,
                                         6.0f,
                                         nextBelow(kTwoPi)};
  std::vector<float> phases = {0.0f, kSmallest, nextBelow(kTwoPi),
                               nextBelow(nextBelow(kTwoPi)), 6.0f};
  for (int e = -8; e <= 2; ++e) {
    phases.push_back(std::ldexp(1.0f, e));
    phases.push_back(nextBelow(std::ldexp(1.0f, e)));
  }
  for (const float increment : increments) {
    for (const float phase : phases) {
      Scenario s{increment};
      s.phase = phase;
      ASSERT_TRUE(sameAsPlain(s, kSyncAtZero, kSpans));
    }
  }
}

// Every span length from 1 to a block of 256, one after the other, at an
// increment that wraps every 88 samples and at one that wraps every 3.
TEST(RenderLoop, SpansOfEveryLengthUpToABlock) {
  std::vector<int32_t> spans(256);
  std::iota(spans.begin(), spans.end(), 1);
  const std::vector<float> sync(static_cast<size_t>(totalOf(spans)), 0.0f);
  for (const float increment : {0.0712f, 2.1f}) {
    ASSERT_TRUE(sameAsPlain(Scenario{increment}, sync, spans));
  }
  ASSERT_TRUE(sameAsPlain(Scenario{0.0712f}, syncWithEdges(spans), spans));
}

// Table scales below the one the module uses, down to 0, where every
// sample reads entry 0.
TEST(RenderLoop, SmallerTableScales) {
  for (const float scale : {0.0f, 1.0f, 20.0f, nextBelow(kTableScale)}) {
    Scenario s{0.0712f};
    s.tableScale = scale;
    s.rangeIndex = kRangeCount - 1;
    ASSERT_TRUE(sameAsPlain(s, kSyncAtZero, kSpans));
  }
}

// ---- Sync ----------------------------------------------------------------

// Edges anywhere in a call, at its first and last samples and across two
// calls, from a negative Sync sample before the first call or not, for
// every wave and a few increments.
TEST(RenderLoop, HardSyncOnEveryRisingEdge) {
  const std::vector<float> sync = syncWithEdges(kSpans);
  for (int wave = kFirstWave; wave <= kLastWave; ++wave) {
    for (const float increment : {0.0f, 0.0313f, 0.0712f, 1.5f}) {
      for (const float lastSync : {0.0f, -0.5f, kNaN}) {
        Scenario s{increment};
        s.wave = wave;
        s.lastSync = lastSync;
        s.phase = 1.0f;
        ASSERT_TRUE(sameAsPlain(s, sync, kSpans));
      }
    }
  }
}

// Sync samples that are never below zero restart nothing, but the last of
// each call is the one the next call starts from, a sample that is not a
// number included.
TEST(RenderLoop, SyncThatNeverFallsBelowZeroIsKeptAsTheLastSample) {
  std::vector<float> sync(static_cast<size_t>(totalOf(kSpans)));
  for (size_t k = 0; k < sync.size(); ++k) {
    sync[k] = k % 7 == 3 ? kNaN : 0.125f * static_cast<float>(k % 5);
  }
  ASSERT_TRUE(sameAsPlain(Scenario{0.0712f}, sync, kSpans));
}

// A host may give Sync and Output one buffer: each Sync sample is read
// before its output is written over it, as one sample at a time does, and
// the last one is carried to the next call.
TEST(RenderLoop, SyncAndOutputInOneBuffer) {
  const std::vector<float> sync = syncWithEdges(kSpans);
  const WavetableBank& bank = bankOf(WAVE_SAW);
  for (const float increment : {0.0313f, 0.0712f, 1.5f}) {
    for (const Loop loop :
         {Loop::kInCycle, Loop::kInCycleWithSync, Loop::kGuarded}) {
      std::vector<float> shared = sync;
      std::vector<float> plainShared = sync;
      float phase = 1.0f;
      float lastSync = 0.0f;
      float plainPhase = 1.0f;
      float plainLastSync = 0.0f;
      size_t at = 0;
      for (size_t call = 0; call < kSpans.size(); ++call) {
        const int32_t count = kSpans[call];
        float* mine = shared.data() + at;
        float* plain = plainShared.data() + at;
        renderPlainly({&bank, 3, kTableScale, increment, plain, plain, count},
                      plainPhase, plainLastSync);
        renderWith(loop, {&bank, 3, kTableScale, increment, mine, mine, count},
                   phase, lastSync);
        const std::string where = std::string(nameOf(loop)) + ", increment " +
                                  std::to_string(increment) + ", call " +
                                  std::to_string(call);
        for (int32_t k = 0; k < count; ++k) {
          ASSERT_EQ(bitsOf(mine[k]), bitsOf(plain[k]))
              << where << ", sample " << k;
        }
        ASSERT_EQ(bitsOf(phase), bitsOf(plainPhase)) << where;
        ASSERT_EQ(bitsOf(lastSync), bitsOf(plainLastSync)) << where;
        at += static_cast<size_t>(count);
      }
    }
  }
}

// Whether a span can restart the cycle: only with a Sync sample below zero
// in it or just before it. -0 is not below zero, and a sample that is not
// a number hides no negative one after it, wherever the negative one lies
// among the samples read at once.
TEST(RenderLoop, SyncCanRestartOnlyAfterASampleBelowZero) {
  for (int32_t count = 1; count <= 19; ++count) {
    std::vector<float> sync(static_cast<size_t>(count), 0.5f);
    EXPECT_FALSE(syncCanRestart(0.0f, sync.data(), count)) << count;
    EXPECT_FALSE(syncCanRestart(kNaN, sync.data(), count)) << count;
    EXPECT_TRUE(syncCanRestart(-0.5f, sync.data(), count)) << count;
    std::fill(sync.begin(), sync.end(), -0.0f);
    EXPECT_FALSE(syncCanRestart(-0.0f, sync.data(), count)) << count;
    for (int32_t at = 0; at < count; ++at) {
      std::fill(sync.begin(), sync.end(), kNaN);
      sync[static_cast<size_t>(at)] = -1e-30f;
      EXPECT_TRUE(syncCanRestart(0.0f, sync.data(), count))
          << "negative sample " << at << " of " << count;
    }
  }
}

// ---- Rounding modes --------------------------------------------------------

// Runs the checks under a floating-point mode of the host's, put back when
// it ends.
class UnderMode {
 public:
  explicit UnderMode(unsigned int mode) : saved_(_mm_getcsr()) {
    _mm_setcsr((saved_ & ~(_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | 0x40u)) |
               mode);
  }
  ~UnderMode() { _mm_setcsr(saved_); }
  UnderMode(const UnderMode&) = delete;
  UnderMode& operator=(const UnderMode&) = delete;

 private:
  unsigned int saved_;
};

// Denormals read as zero: bit 6 of the control register.
constexpr unsigned int kDenormalsAreZero = 0x40u;

// Whatever rounding a host leaves in force, renderInCycle rounds as one
// sample at a time would: sums, products and the nearest entry alike, and
// the same with denormals flushed to zero and read as zero. (The guarded
// loop is left out: it clamps the entry to 253 where rounding up reads 254
// from a position just above 253.)
TEST(RenderLoop, SameUnderEveryRoundingModeAHostMaySet) {
  const std::vector<float> sync = syncWithEdges(kSpans);
  const unsigned int modes[] = {
      _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO,
      _MM_ROUND_NEAREST | _MM_FLUSH_ZERO_ON | kDenormalsAreZero};
  for (const unsigned int mode : modes) {
    for (const float increment :
         {0.0313f, 0.0712f, 1.5f * std::ldexp(1.0f, -23), 1e-40f,
          nextBelow(kTwoPi)}) {
      for (const float phase : {0.0f, 0.5f, nextBelow(kTwoPi)}) {
        Scenario s{increment};
        s.phase = phase;
        const UnderMode under(mode);
        const std::vector<Loop> loops = {Loop::kInCycle,
                                         Loop::kInCycleWithSync};
        ASSERT_TRUE(sameAsPlain(s, kSyncAtZero, kSpans, loops))
            << "mode " << mode;
        ASSERT_TRUE(sameAsPlain(s, sync, kSpans, loops)) << "mode " << mode;
      }
    }
  }
}

}  // namespace
}  // namespace oscillator
