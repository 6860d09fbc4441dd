#include "biquad_module.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "biquad_coefficients.h"
#include "biquad_filter.h"
#include "biquad_follow.h"

namespace biquad {

namespace {

// ---- Pins, in index order; no pin carries flags.
constexpr frame::PinDescription<BiquadModule> kPins[kPinCount] = {
    {"Signal", PIN_INPUT, PIN_AUDIO, &BiquadModule::signalIn, "0", nullptr, 0},
    {"Pitch", PIN_INPUT, PIN_AUDIO, &BiquadModule::pitchIn, "5", nullptr, 0},
    {"Resonance", PIN_INPUT, PIN_AUDIO, &BiquadModule::resonanceIn, "5",
     nullptr, 0},
    {"Type", PIN_INPUT, PIN_ENUM, &BiquadModule::filterType, "1",
     "Low Pass=1,High Pass=2", 0},
    {"Output", PIN_OUTPUT, PIN_AUDIO, &BiquadModule::output, nullptr, nullptr,
     0},
};
static_assert(frame::pinTableIsConsistent(kPins));

// ---- Tiny-signal arithmetic.
//
// Once the filter's output has decayed to at most 2^21 multiples of the
// smallest subnormal float (2^-149) with exact zeros coming in, every float
// the recurrence produces lies below 2^-125, where floats are spaced
// uniformly by 2^-149. Each float product is then the exact product rounded
// to a whole number of those units (ties to even), and each sum is exact.
// Counting in units with doubles gives the same bits without touching a
// subnormal, whose arithmetic costs many times a normal operation.

// Largest |value| in units (2^-149) that the tiny arithmetic takes as
// input. With the sum of |coefficients| at most kTinyCoefficientSum every
// intermediate stays below 2^24 units = 2^-125.
constexpr double kTinyLimitUnits = 2097152.0;  // 2^21, kTinyLimitBits
constexpr float kTinyCoefficientSum = 6.0f;
// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 to a whole
// number, ties to even.
constexpr double kWholeUnitShift = 6755399441055744.0;
// MXCSR rounding control (bits 13-14), flush-to-zero (15) and
// denormals-are-zero (6): the unit arithmetic reproduces float arithmetic
// only under round-to-nearest with gradual underflow.
constexpr unsigned kRoundingAndFlushBits = 0xE040u;
// How often the float loop looks for the tiny case.
constexpr int32_t kTinyCheckSpan = 16;

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// |value| <= 2^21 units; a float that small has its unit count as bits.
inline bool isTiny(float value) {
  return (bitsOf(value) & 0x7fffffffu) <= kTinyLimitBits;
}

inline double unitsOf(float tiny) {
  const uint32_t bits = bitsOf(tiny);
  const double magnitude = static_cast<double>(bits & 0x7fffffffu);
  return (bits & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// The float of a whole number of units below 2^24 in magnitude: its bit
// pattern is the magnitude with the sign bit. Zero gives +0.
inline uint32_t bitsOfUnits(double units) {
  const auto whole = static_cast<int32_t>(units);
  return whole < 0 ? 0x80000000u | static_cast<uint32_t>(-whole)
                   : static_cast<uint32_t>(whole);
}

// Coefficients the tiny arithmetic can take: the sum of their magnitudes
// at most kTinyCoefficientSum (so no NaN or infinity), and a0 >= +0, so
// that +0 inputs give a feed-forward sum of +0.
inline bool tinyCoefficientsOf(float a0, float a1, float a2, float b1,
                               float b2) {
  const float sum = std::fabs(a0) + std::fabs(a1) + std::fabs(a2) +
                    std::fabs(b1) + std::fabs(b2);
  return sum <= kTinyCoefficientSum && (bitsOf(a0) & 0x80000000u) == 0;
}

// b1 and b2 for the tiny arithmetic: fixed, or per sample of a chunk.
struct FixedFeedback {
  double b1, b2;
  double first(int32_t) const { return b1; }
  double second(int32_t) const { return b2; }
};

struct ChunkFeedback {
  const CoefficientChunk& chunk;
  double first(int32_t i) const { return chunk.b1[i]; }
  double second(int32_t i) const { return chunk.b2[i]; }
};

// The controls of the samples ahead, against those of the coefficients in
// force: the first sample whose clamped cutoff or damping differs needs
// coefficients of its own.
struct ControlWatch {
  const float* pitch;
  const float* resonance;
  float cutoffLimit;
  uint32_t cutoffBits;
  uint32_t dampingBits;

  bool changedAt(int32_t i) const {
    return bitsOf(cutoffFor(pitch[i], cutoffLimit)) != cutoffBits ||
           bitsOf(dampingFor(resonance[i])) != dampingBits;
  }
  void advance(int32_t count) {
    pitch += count;
    resonance += count;
  }
};

// For coefficients that hold whatever the controls do.
struct NoWatch {
  bool changedAt(int32_t) const { return false; }
  void advance(int32_t) {}
};

}  // namespace

// The filter's working copy for one process call: coefficients, history
// and where the next sample comes from and goes to. Kept apart from the
// module's fields so that stores into the output buffer cannot be taken to
// change them.
struct BiquadModule::Filter : FilterCore {
  // The recurrence (BiquadState::filter) with the coefficients in force,
  // for up to `count` samples, stopping before a sample whose
  // controls changed. Returns the samples filtered.
  template <class Watch>
  int32_t filterFloat(Watch& watch, int32_t count) {
    BiquadState state = stateNow();
    int32_t i = 0;
    for (; i < count && !watch.changedAt(i); ++i) {
      out[i] = state.filter(signal[i]);
    }
    takeHistory(state);
    signal += i;
    out += i;
    watch.advance(i);
    return i;
  }

  // The same recurrence in whole units of 2^-149 while the input is +0 and
  // the outputs stay tiny (see above); with +0 inputs and a0 >= +0 the
  // feed-forward sum is +0, so y = -(b1 y1) - (b2 y2). Stops after at most
  // `count` samples, before a sample that is not +0 or whose controls
  // changed, or after a sample whose output is no longer tiny. Starts only
  // where tinyCase() holds, with coefficients that tinyCoefficientsOf()
  // allows for every sample; `feedback` gives each sample's b1 and b2.
  template <class Watch, class Feedback>
  int32_t filterTiny(Watch& watch, const Feedback& feedback, int32_t count) {
    double last = unitsOf(y1);
    double before = unitsOf(y2);
    uint32_t lastBits = bitsOf(y1);
    uint32_t beforeBits = bitsOf(y2);
    int32_t i = 0;
    while (i < count && bitsOf(signal[i]) == 0 && !watch.changedAt(i)) {
      // shift + round(b1 y1), and shift - round(b2 y2): their difference is
      // -(round(b1 y1) + round(b2 y2)), exactly.
      const double fed = feedback.first(i) * last + kWholeUnitShift;
      const double held =
          kWholeUnitShift -
          ((feedback.second(i) * before + kWholeUnitShift) - kWholeUnitShift);
      const double y = held - fed;
      const uint32_t bits = bitsOfUnits(y);
      out[i] = floatOf(bits);
      before = last;
      last = y;
      beforeBits = lastBits;
      lastBits = bits;
      ++i;
      if (!(std::fabs(y) <= kTinyLimitUnits)) {
        break;
      }
    }
    if (i > 0) {
      x0 = 0.0f, x1 = 0.0f, x2 = 0.0f;
      y1 = floatOf(lastBits);
      y2 = floatOf(beforeBits);
    }
    signal += i;
    out += i;
    watch.advance(i);
    return i;
  }

  // A copy of the coefficients and history, for a loop to keep in
  // registers, and the history taken back from it.
  BiquadState stateNow() const {
    return BiquadState{a0, a1, a2, b1, b2, x0, x1, x2, y1, y2};
  }
  void takeHistory(const BiquadState& state) {
    x0 = state.x0, x1 = state.x1, x2 = state.x2;
    y1 = state.y1, y2 = state.y2;
  }

  // Whether the coefficients in force allow the tiny arithmetic.
  bool tinyCoefficients() const {
    return tinyArithmeticExact && tinyCoefficientsOf(a0, a1, a2, b1, b2);
  }

  // Whether the next sample can start the tiny arithmetic: +0 in and in
  // the two inputs before it, tiny outputs.
  bool tinyCase() const {
    return bitsOf(signal[0]) == 0 && bitsOf(x0) == 0 && bitsOf(x1) == 0 &&
           isTiny(y1) && isTiny(y2);
  }

  // Up to `count` samples with the coefficients in force, stopping before a
  // sample whose controls changed. Returns the samples filtered.
  template <class Watch>
  int32_t filterFixed(Watch& watch, int32_t count) {
    int32_t done = 0;
    while (done < count) {
      const bool tiny = tinyCase() && tinyCoefficients();
      const int32_t wanted =
          tiny ? count - done : std::min(count - done, kTinyCheckSpan);
      const int32_t filtered =
          tiny ? filterTiny(watch, FixedFeedback{b1, b2}, wanted)
               : filterFloat(watch, wanted);
      done += filtered;
      if (filtered < wanted && done < count && watch.changedAt(0)) {
        break;
      }
    }
    return done;
  }

  // `count` samples of a chunk, each with its own coefficients. The last
  // sample's coefficients stay in force.
  void filterVarying(const CoefficientChunk& chunk, int32_t count) {
    int32_t done = 0;
    if (tinyArithmeticExact && tinyCase() && tinyChunk(chunk)) {
      NoWatch always;
      done = filterTiny(always, ChunkFeedback{chunk}, count);
    }
    BiquadState state = stateNow();
    for (int32_t i = done; i < count; ++i) {
      state.a0 = chunk.a0[i], state.a1 = chunk.a1[i], state.a2 = chunk.a0[i];
      state.b1 = chunk.b1[i], state.b2 = chunk.b2[i];
      out[i - done] = state.filter(signal[i - done]);
    }
    takeHistory(state);
    const int32_t last = count - 1;
    a0 = chunk.a0[last], a1 = chunk.a1[last], a2 = chunk.a0[last];
    b1 = chunk.b1[last], b2 = chunk.b2[last];
    signal += count - done;
    out += count - done;
  }

  // filterVarying for the moving-controls loop.
  static void filterChunk(FilterCore& filter, const CoefficientChunk& chunk,
                          int32_t count) {
    static_cast<Filter&>(filter).filterVarying(chunk, count);
  }

  // Whether every entry of a chunk allows the tiny arithmetic:
  // tinyCoefficientsOf(), four entries at a time (the entries past a
  // stretch repeat its last sample's).
  static bool tinyChunk(const CoefficientChunk& chunk) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limit = _mm_set1_ps(kTinyCoefficientSum);
    for (int32_t k = 0; k < kChunk; k += 4) {
      const __m128 a0s = _mm_load_ps(chunk.a0 + k);
      __m128 sum = _mm_and_ps(a0s, magnitude);
      for (const float* c :
           {chunk.a1 + k, chunk.a0 + k, chunk.b1 + k, chunk.b2 + k}) {
        sum = _mm_add_ps(sum, _mm_and_ps(_mm_load_ps(c), magnitude));
      }
      const int fits = _mm_movemask_ps(_mm_cmple_ps(sum, limit));
      const int negative = _mm_movemask_ps(a0s);
      if ((fits & ~negative & 0xf) != 0xf) {
        return false;
      }
    }
    return true;
  }
};

BiquadModule::BiquadModule(HostCallback callback, uintptr_t hostData)
    : ModuleBase(callback, hostData, kBiquadModuleTag) {}

BiquadModule::~BiquadModule() = default;

bool BiquadModule::getPinProperties(int32_t index, PinInfo* info) noexcept {
  return frame::describePin(kPins, *this, index, info);
}

void BiquadModule::open() noexcept {
  openedSampleRate = getSampleRate();
  cutoffLimit = openedSampleRate * kCutoffLimitShare;
  angleScale = angleScaleOf(openedSampleRate);
  a0 = a1 = a2 = b1 = b2 = 0.0f;
  x0 = x1 = x2 = y1 = y2 = 0.0f;
  coefficientType = 0;
  following = followFunctionFor(fastestInstructionSet());
  ModuleBase::open();
  selectProcessFunction(frame::processFunction<&BiquadModule::process>);
  callHost(HOST_MODULE_OPENED, 0, 0, reinterpret_cast<intptr_t>(openedArea), 0);
}

void BiquadModule::onPinStatusChanged(frame::Pin*) noexcept {
  frame::Pin& signal = pin(kSignalPin);
  int32_t status = signal.status;
  if (status < PIN_RUNNING && signal.valueNow() == 0.0f) {
    status = PIN_STATIC;
  }
  pin(kOutputPin).setStatus(getSampleClock(), status);
  if (status == PIN_RUNNING) {
    selectProcessFunction(frame::processFunction<&BiquadModule::process>);
  } else {
    selectSleeping(sleepCountdown,
                   frame::processFunction<&BiquadModule::processSleeping>);
  }
}

void BiquadModule::process(int32_t start, int32_t count) noexcept {
  if (count <= 0) {
    return;
  }
  Filter filter{{signalIn + start, output + start, a0, a1, a2, b1, b2, x0, x1,
                 x2, y1, y2, (_mm_getcsr() & kRoundingAndFlushBits) == 0, 0.0f,
                 0.0f}};
  const float* pitch = pitchIn + start;
  const float* resonance = resonanceIn + start;
  const int16_t type = filterType;
  if (type == kLowPass || type == kHighPass) {
    filterFollowing(filter, pitch, resonance, count, type);
  } else {
    filterFrozen(filter, pitch, resonance, count);
  }
  a0 = filter.a0, a1 = filter.a1, a2 = filter.a2;
  b1 = filter.b1, b2 = filter.b2;
  x0 = filter.x0, x1 = filter.x1, x2 = filter.x2;
  y1 = filter.y1, y2 = filter.y2;
}

void BiquadModule::selectInstructionSet(InstructionSet set) noexcept {
  following = followFunctionFor(set);
}

// Type 1 or 2: coefficients from the controls of every sample. Samples
// whose clamped cutoff and damping are those of the coefficients in force
// (for the same Type) keep them, as computing them again would give the same
// bits; the others go through the moving-controls loop (biquad_follow.h),
// which computes theirs eight at a time while it filters.
void BiquadModule::filterFollowing(Filter& filter, const float* pitch,
                                   const float* resonance, int32_t count,
                                   int16_t type) noexcept {
  const FollowSettings settings{cutoffLimit, angleScale, type == kHighPass,
                                &Filter::filterChunk};
  bool computed = false;
  int32_t done = 0;
  while (done < count) {
    if (type == coefficientType) {
      ControlWatch watch{pitch + done, resonance + done, cutoffLimit,
                         bitsOf(coefficientCutoff), bitsOf(coefficientDamping)};
      if (!watch.changedAt(0)) {
        done += filter.filterFixed(watch, count - done);
        if (done == count) {
          break;
        }
      }
    }
    done += following(filter, pitch + done, resonance + done, count - done,
                      settings);
    coefficientCutoff = filter.cutoff;
    coefficientDamping = filter.damping;
    coefficientType = type;
    computed = true;
  }
  // Only the last sample's cotangent is kept: one per call.
  if (computed) {
    coefficientCotangent = cotangentFor(coefficientCutoff, openedSampleRate);
  }
  cutoff = coefficientCutoff;
  damping = coefficientDamping;
  cotangent = coefficientCotangent;
}

// Any other Type: the coefficients of the last Type 1 or 2 sample stay in
// force. Cutoff, damping and cotangent still follow the controls; only the
// last sample's are kept.
void BiquadModule::filterFrozen(Filter& filter, const float* pitch,
                                const float* resonance,
                                int32_t count) noexcept {
  // The last controls first: an output buffer over a control buffer
  // overwrites them.
  cutoff = cutoffFor(pitch[count - 1], cutoffLimit);
  damping = dampingFor(resonance[count - 1]);
  NoWatch always;
  filter.filterFixed(always, count);
  cotangent =
      coefficientType != 0 && bitsOf(cutoff) == bitsOf(coefficientCutoff)
          ? coefficientCotangent
          : cotangentFor(cutoff, openedSampleRate);
}

void BiquadModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace biquad
