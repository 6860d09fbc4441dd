#include "biquad_module.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "biquad_coefficients.h"

namespace biquad {

namespace {

// ---- Pins, in index order.
struct PinText {
  const char* name;
  int32_t direction;
  int32_t datatype;
  const char* defaultText;  // null: left as the host set it
  const char* extraText;    // null: left as the host set it
};

constexpr PinText kPins[kPinCount] = {
    {"Signal", PIN_INPUT, PIN_AUDIO, "0", nullptr},
    {"Pitch", PIN_INPUT, PIN_AUDIO, "5", nullptr},
    {"Resonance", PIN_INPUT, PIN_AUDIO, "5", nullptr},
    {"Type", PIN_INPUT, PIN_ENUM, "1", "Low Pass=1,High Pass=2"},
    {"Output", PIN_OUTPUT, PIN_AUDIO, nullptr, nullptr},
};

// ---- Tiny-signal arithmetic.
//
// Once the filter's output has decayed to a few thousand multiples of the
// smallest subnormal float (2^-149) with exact zeros coming in, every float
// the recurrence produces lies below 2^-125, where floats are spaced
// uniformly by 2^-149. Each float product is then the exact product rounded
// to a whole number of those units (ties to even), and each sum is exact.
// Counting in units with doubles gives the same bits without touching a
// subnormal, whose arithmetic costs many times a normal operation.

// Largest |value| in units (2^-149) that the tiny arithmetic takes as
// input. With the sum of |coefficients| at most kTinyCoefficientSum every
// intermediate stays below 2^24 units = 2^-125.
constexpr double kTinyLimitUnits = 2097152.0;  // 2^21
constexpr uint32_t kTinyLimitBits = 2097152u;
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

// Four control samples from `from`; fewer than four are padded with the
// last, so that padding never reads as a change.
inline __m128 loadControls(const float* from, int32_t lanes) {
  if (lanes >= 4) {
    return _mm_loadu_ps(from);
  }
  alignas(16) float padded[4];
  for (int32_t k = 0; k < 4; ++k) {
    padded[k] = from[std::min(k, lanes - 1)];
  }
  return _mm_load_ps(padded);
}

inline float laneOf(__m128 values, int32_t lane) {
  alignas(16) float all[4];
  _mm_store_ps(all, values);
  return all[lane];
}

// Lanes (bit k for lane k) whose cutoff and damping have the bits of
// `cutoff` and `damping`.
inline int sameControlLanes(__m128 cutoffs, __m128 dampings, float cutoff,
                            float damping) {
  const __m128i sameCutoff =
      _mm_cmpeq_epi32(_mm_castps_si128(cutoffs),
                      _mm_set1_epi32(static_cast<int32_t>(bitsOf(cutoff))));
  const __m128i sameDamping =
      _mm_cmpeq_epi32(_mm_castps_si128(dampings),
                      _mm_set1_epi32(static_cast<int32_t>(bitsOf(damping))));
  return _mm_movemask_ps(
      _mm_castsi128_ps(_mm_and_si128(sameCutoff, sameDamping)));
}

// Number of leading lanes set in a 4-bit lane mask.
inline int32_t leadingLanes(int mask) {
  int32_t lanes = 0;
  while (lanes < 4 && (mask & (1 << lanes)) != 0) {
    ++lanes;
  }
  return lanes;
}

}  // namespace

// The filter's working copy for one process call: coefficients, history
// and where the next sample comes from and goes to. Kept apart from the
// module's fields so that stores into the output buffer cannot be taken to
// change them.
struct BiquadModule::Filter {
  const float* signal;
  float* out;
  float a0, a1, a2, b1, b2;
  float x0, x1, x2, y1, y2;
  bool tinyArithmeticExact;  // round to nearest, gradual underflow

  // y = a0 x0 + a1 x1 + a2 x2 - b1 y1 - b2 y2, with fixed coefficients.
  void filterFloat(int32_t count) {
    const float c0 = a0, c1 = a1, c2 = a2, d1 = b1, d2 = b2;
    float in0 = x0, in1 = x1, in2 = x2, out1 = y1, out2 = y2;
    for (int32_t i = 0; i < count; ++i) {
      in2 = in1;
      in1 = in0;
      in0 = signal[i];
      const float y = c0 * in0 + c1 * in1 + c2 * in2 - d1 * out1 - d2 * out2;
      out[i] = y;
      out2 = out1;
      out1 = y;
    }
    x0 = in0, x1 = in1, x2 = in2, y1 = out1, y2 = out2;
    signal += count;
    out += count;
  }

  // The same recurrence in whole units of 2^-149 while the input is +0 and
  // the outputs stay tiny (see above); with +0 inputs and a0 >= +0 the
  // feed-forward sum is +0, so y = -(b1 y1) - (b2 y2). Stops after at most
  // `count` samples, before a sample that is not +0, or after a sample whose
  // output is no longer tiny. Needs the conditions of tinyCase().
  int32_t filterTiny(int32_t count) {
    const double feedback1 = b1;
    const double feedback2 = b2;
    double last = unitsOf(y1);
    double before = unitsOf(y2);
    uint32_t lastBits = bitsOf(y1);
    uint32_t beforeBits = bitsOf(y2);
    int32_t i = 0;
    while (i < count && bitsOf(signal[i]) == 0) {
      // shift + round(b1 y1), and shift - round(b2 y2): their difference is
      // -(round(b1 y1) + round(b2 y2)), exactly.
      const double feedback = feedback1 * last + kWholeUnitShift;
      const double held =
          kWholeUnitShift -
          ((feedback2 * before + kWholeUnitShift) - kWholeUnitShift);
      const double y = held - feedback;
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
    }
    y1 = floatOf(lastBits);
    y2 = floatOf(beforeBits);
    signal += i;
    out += i;
    return i;
  }

  // Whether the fixed coefficients allow the tiny arithmetic at all.
  bool tinyCoefficients() const {
    const float sum = std::fabs(a0) + std::fabs(a1) + std::fabs(a2) +
                      std::fabs(b1) + std::fabs(b2);
    return tinyArithmeticExact && sum <= kTinyCoefficientSum &&
           (bitsOf(a0) & 0x80000000u) == 0;
  }

  // Whether the next sample can start the tiny arithmetic: +0 in and in
  // the two inputs before it, tiny outputs.
  bool tinyCase() const {
    return bitsOf(signal[0]) == 0 && bitsOf(x0) == 0 && bitsOf(x1) == 0 &&
           isTiny(y1) && isTiny(y2);
  }

  // `count` samples with the coefficients in force.
  void filterFixed(int32_t count) {
    if (!tinyCoefficients()) {
      filterFloat(count);
      return;
    }
    while (count > 0) {
      if (tinyCase()) {
        count -= filterTiny(count);
      } else {
        const int32_t span = std::min(count, kTinyCheckSpan);
        filterFloat(span);
        count -= span;
      }
    }
  }

  // Up to four samples, each with its own coefficients; the last sample's
  // stay in force.
  void filterVarying(const CoefficientRun& run, int32_t count) {
    float in0 = x0, in1 = x1, in2 = x2, out1 = y1, out2 = y2;
    for (int32_t i = 0; i < count; ++i) {
      in2 = in1;
      in1 = in0;
      in0 = signal[i];
      const float y = run.a0[i] * in0 + run.a1[i] * in1 + run.a2[i] * in2 -
                      run.b1[i] * out1 - run.b2[i] * out2;
      out[i] = y;
      out2 = out1;
      out1 = y;
    }
    x0 = in0, x1 = in1, x2 = in2, y1 = out1, y2 = out2;
    const int32_t last = count - 1;
    a0 = run.a0[last], a1 = run.a1[last], a2 = run.a2[last];
    b1 = run.b1[last], b2 = run.b2[last];
    signal += count;
    out += count;
  }
};

BiquadModule::BiquadModule(HostCallback callback, uintptr_t hostData)
    : ModuleBase(callback, hostData, kBiquadModuleTag) {}

BiquadModule::~BiquadModule() = default;

bool BiquadModule::getPinProperties(int32_t index, PinInfo* info) {
  if (index < 0 || index >= kPinCount || info == nullptr) {
    return false;
  }
  void* const variables[kPinCount] = {&signalIn, &pitchIn, &resonanceIn,
                                      &filterType, &output};
  const PinText& text = kPins[index];
  info->variable = variables[index];
  info->direction = text.direction;
  info->datatype = text.datatype;
  info->name = text.name;
  if (text.defaultText != nullptr) {
    info->defaultText = text.defaultText;
  }
  if (text.extraText != nullptr) {
    info->extraText = text.extraText;
  }
  return true;
}

void BiquadModule::open() {
  openedSampleRate = getSampleRate();
  cutoffLimit = openedSampleRate * kCutoffLimitShare;
  a0 = a1 = a2 = b1 = b2 = 0.0f;
  x0 = x1 = x2 = y1 = y2 = 0.0f;
  coefficientType = 0;
  ModuleBase::open();
  selectProcessFunction(frame::processFunction<&BiquadModule::process>);
  callHost(HOST_MODULE_OPENED, 0, 0, reinterpret_cast<intptr_t>(openedArea), 0);
}

void BiquadModule::onPinStatusChanged(frame::Pin*) {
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

void BiquadModule::process(int32_t start, int32_t count) {
  if (count <= 0) {
    return;
  }
  Filter filter{signalIn + start,
                output + start,
                a0,
                a1,
                a2,
                b1,
                b2,
                x0,
                x1,
                x2,
                y1,
                y2,
                (_mm_getcsr() & kRoundingAndFlushBits) == 0};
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

// Type 1 or 2: coefficients from the controls of every sample. A run of
// samples whose clamped cutoff and damping are those of the coefficients in
// force (for the same Type) keeps them, as computing them again would give
// the same bits; other samples get theirs four at a time.
void BiquadModule::filterFollowing(Filter& filter, const float* pitch,
                                   const float* resonance, int32_t count,
                                   int16_t type) {
  int32_t done = 0;
  while (done < count) {
    int32_t lanes = std::min<int32_t>(4, count - done);
    __m128 cutoffs = cutoffFor4(loadControls(pitch + done, lanes), cutoffLimit);
    __m128 dampings = dampingFor4(loadControls(resonance + done, lanes));
    if (type == coefficientType) {
      int32_t unchanged = 0;
      for (;;) {
        const int32_t same = std::min(
            lanes,
            leadingLanes(sameControlLanes(cutoffs, dampings, coefficientCutoff,
                                          coefficientDamping)));
        unchanged += same;
        if (same < lanes || done + unchanged == count) {
          break;
        }
        lanes = std::min<int32_t>(4, count - done - unchanged);
        cutoffs = cutoffFor4(loadControls(pitch + done + unchanged, lanes),
                             cutoffLimit);
        dampings =
            dampingFor4(loadControls(resonance + done + unchanged, lanes));
      }
      if (unchanged > 0) {
        filter.filterFixed(unchanged);
        done += unchanged;
        continue;
      }
    }
    CoefficientRun run;
    coefficientsFor4(cutoffs, dampings, openedSampleRate, type, &run);
    filter.filterVarying(run, lanes);
    coefficientCutoff = laneOf(cutoffs, lanes - 1);
    coefficientDamping = laneOf(dampings, lanes - 1);
    coefficientCotangent = run.cotangent[lanes - 1];
    coefficientType = type;
    done += lanes;
  }
  cutoff = coefficientCutoff;
  damping = coefficientDamping;
  cotangent = coefficientCotangent;
}

// Any other Type: the coefficients of the last Type 1 or 2 sample stay in
// force. Cutoff, damping and cotangent still follow the controls; only the
// last sample's are kept.
void BiquadModule::filterFrozen(Filter& filter, const float* pitch,
                                const float* resonance, int32_t count) {
  filter.filterFixed(count);
  cutoff = cutoffFor(pitch[count - 1], cutoffLimit);
  damping = dampingFor(resonance[count - 1]);
  cotangent =
      coefficientType != 0 && bitsOf(cutoff) == bitsOf(coefficientCutoff)
          ? coefficientCotangent
          : cotangentFor(cutoff, openedSampleRate);
}

void BiquadModule::processSleeping(int32_t start, int32_t count) {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace biquad
