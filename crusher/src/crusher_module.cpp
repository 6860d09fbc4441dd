#include "crusher_module.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "exactmath/exact_math.h"

namespace crusher {

using eventframe::ModuleInfo;
using eventframe::Pin;
using eventframe::PIN_AUDIO;
using eventframe::PIN_INPUT;
using eventframe::PIN_OUTPUT;
using eventframe::PinInfo;

namespace {

const char* const kModuleName = "Dorn-Granor";
const char* const kAbout =
    "Granor v1.1\n"
    "Sample-and-hold bit crusher\n"
    "Bits sets the grid, Downsample the hold length";

// From this Bits value on (16 bits) taken values pass unquantised: the
// float nearest to 1.6, bit pattern 0x3FCCCCCD.
constexpr float kUnquantisedBits = 1.6f;

// Every pin is an audio pin without flags.
constexpr eventframe::PinDescription<CrusherModule> kPins[kPinCount] = {
    {"Signal", PIN_INPUT, PIN_AUDIO, &CrusherModule::signalIn, "0", nullptr, 0},
    {"Bits", PIN_INPUT, PIN_AUDIO, &CrusherModule::bitsIn, "16", "16,1,16,1",
     0},
    {"Downsample", PIN_INPUT, PIN_AUDIO, &CrusherModule::downsampleIn, "1",
     "1,40,1,40", 0},
    {"Output", PIN_OUTPUT, PIN_AUDIO, &CrusherModule::output, nullptr, nullptr,
     0},
};
static_assert(eventframe::pinTableIsConsistent(kPins));

}  // namespace

int32_t truncateToSteps(float scaled) {
  // 2^31 is exactly representable; every float below it and above -2^31
  // truncates into range.
  constexpr float kLimit = 2147483648.0f;
  if (scaled >= kLimit) {
    return std::numeric_limits<int32_t>::max();
  }
  if (scaled <= -kLimit) {
    return std::numeric_limits<int32_t>::min();
  }
  if (scaled != scaled) {
    return 0;
  }
  return static_cast<int32_t>(scaled);
}

namespace {

// truncateToSteps as a float, at the cost of the bare conversion: the
// processor's truncating conversion answers the 32-bit minimum for every
// value it cannot convert (not a number, and magnitudes of 2^31 and more),
// so only that answer needs a second look.
inline float wholeStepsOf(float scaled) {
  const int32_t steps = _mm_cvtt_ss2si(_mm_set_ss(scaled));
  if (__builtin_expect(steps == std::numeric_limits<int32_t>::min(), 0)) {
    return static_cast<float>(truncateToSteps(scaled));
  }
  return static_cast<float>(steps);
}

// The per-sample loop, with the quantiser in or out: the hold counter in
// float arithmetic, sample by sample. The counter and the held value live in
// locals: the output buffer could alias the module's own fields, which would
// force a store and a reload of both at every sample.
template <bool kQuantise>
void holdAndQuantise(const float* in, float* out, int32_t count, float hold,
                     float levels, float step, float& holdCounter,
                     float& heldValue) {
  float counter = holdCounter;
  float held = heldValue;
  for (int32_t i = 0; i < count; ++i) {
    if (counter >= hold) {
      held = in[i];
      counter -= hold;
      if (kQuantise) {
        held = wholeStepsOf(levels * held - 0.5f) * step;
      }
    }
    counter += 1.0f;
    out[i] = held;
  }
  holdCounter = counter;
  heldValue = held;
}

// ---- The same loop in whole numbers --------------------------------------
//
// The float loop above is bound by its counter: each sample's comparison
// waits for the previous sample's subtraction and addition. Where every
// value the counter passes through is a whole multiple of 2^-shift of at
// most 2^24 such units, each float step is exact, so the counter can be kept
// as a whole number of units instead. The samples taken then follow by
// integer arithmetic: the loop jumps from take to take, quantises only the
// taken samples and fills the held runs with 4-wide stores. A whole hold of
// 1, 2 or 3 samples, and any hold of at most 4 into an output apart from
// the signal, take and quantise four samples at once.

// The largest whole number of units the counter may reach: every whole
// number up to 2^24 is a float.
constexpr int32_t kMaxUnits = 1 << 24;

// Spans shorter than this keep the float loop for a fractional hold.
constexpr int32_t kShortestFractionalSpan = 32;

// The number of binary places after the point that a non-negative finite
// value needs; more than any counter can use for a subnormal, an infinity
// or not a number.
inline int32_t binaryPlacesOf(float value) {
  constexpr int32_t kTooMany = 255;
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  bits &= 0x7FFFFFFFu;  // -0.0 needs none, like 0.0
  if (bits == 0) {
    return 0;
  }
  const auto exponent = static_cast<int32_t>(bits >> 23);
  if (exponent == 0 || exponent == 0xFF) {
    return kTooMany;
  }
  // value = significand x 2^(exponent - 150), the significand's lowest set
  // bit giving the last binary place in use.
  const uint32_t significand = (bits & 0x7FFFFFu) | 0x800000u;
  const int32_t places =
      150 - exponent - static_cast<int32_t>(__builtin_ctz(significand));
  return places > 0 ? places : 0;
}

// Whether the float loop's counter arithmetic is exact for this hold (at
// least 1.0) and counter, and if so their units. Every value the counter
// takes lies between 0 and the larger of its start and hold + 1 (a take
// leaves counter - hold + 1, which is no more than the counter was, since
// hold >= 1; a held sample adds 1 to a counter below the hold), and is a
// multiple of the finer of the two values' last binary places: within
// 2^24 such units each step is exact.
inline bool countInUnits(float hold, float counter, CounterUnits& units) {
  units.counter = std::numeric_limits<float>::quiet_NaN();
  if (!(counter >= 0.0f)) {
    return false;  // not a number, or below zero
  }
  const int32_t holdPlaces = binaryPlacesOf(hold);
  const int32_t counterPlaces = binaryPlacesOf(counter);
  const int32_t shift = holdPlaces > counterPlaces ? holdPlaces : counterPlaces;
  if (shift > 23) {
    return false;  // hold + 1 alone would need more than 2^24 units
  }
  const float unit = static_cast<float>(1 << shift);
  const auto maxUnits = static_cast<float>(kMaxUnits);
  // Both products are exact: scaling by a power of two.
  if (!(hold * unit <= maxUnits - unit) || !(counter * unit <= maxUnits)) {
    return false;
  }
  units.counter = counter;
  units.hold = hold;
  units.holdUnits = static_cast<int32_t>(hold * unit);
  units.counterUnits = static_cast<int32_t>(counter * unit);
  units.shift = shift;
  units.period = (units.holdUnits & ((1 << shift) - 1)) == 0
                     ? units.holdUnits >> shift
                     : 0;
  units.sampleUnit = 1.0f / unit;
  return true;
}

// A taken sample, quantised or passed on.
template <bool kQuantise>
inline float takeOne(float x, float levels, float step) {
  return kQuantise ? wholeStepsOf(levels * x - 0.5f) * step : x;
}

// Four taken samples at once, each rounded exactly as takeOne rounds it.
// The conversion answers the 32-bit minimum for what it cannot convert;
// the four are then worked out as the single-sample path does.
template <bool kQuantise>
inline __m128 takeFour(__m128 x, float levels, float step) {
  if (!kQuantise) {
    return x;
  }
  const __m128 scaled =
      _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(levels), x), _mm_set1_ps(0.5f));
  const __m128i steps = _mm_cvttps_epi32(scaled);
  const __m128i unconverted = _mm_cmpeq_epi32(
      steps, _mm_set1_epi32(std::numeric_limits<int32_t>::min()));
  if (__builtin_expect(_mm_movemask_epi8(unconverted) != 0, 0)) {
    float lanes[4];
    _mm_storeu_ps(lanes, scaled);
    for (float& lane : lanes) {
      lane = wholeStepsOf(lane) * step;
    }
    return _mm_loadu_ps(lanes);
  }
  return _mm_mul_ps(_mm_cvtepi32_ps(steps), _mm_set1_ps(step));
}

// Eight taken samples, as two takeFour, with one look at the conversions.
template <bool kQuantise>
inline void takeEight(__m128& x0, __m128& x1, float levels, float step) {
  if (!kQuantise) {
    return;
  }
  const __m128 factor = _mm_set1_ps(levels);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i steps0 =
      _mm_cvttps_epi32(_mm_sub_ps(_mm_mul_ps(factor, x0), half));
  const __m128i steps1 =
      _mm_cvttps_epi32(_mm_sub_ps(_mm_mul_ps(factor, x1), half));
  const __m128i unconvertible =
      _mm_set1_epi32(std::numeric_limits<int32_t>::min());
  const __m128i unconverted =
      _mm_or_si128(_mm_cmpeq_epi32(steps0, unconvertible),
                   _mm_cmpeq_epi32(steps1, unconvertible));
  if (__builtin_expect(_mm_movemask_epi8(unconverted) != 0, 0)) {
    x0 = takeFour<kQuantise>(x0, levels, step);
    x1 = takeFour<kQuantise>(x1, levels, step);
    return;
  }
  const __m128 stepSize = _mm_set1_ps(step);
  x0 = _mm_mul_ps(_mm_cvtepi32_ps(steps0), stepSize);
  x1 = _mm_mul_ps(_mm_cvtepi32_ps(steps1), stepSize);
}

inline float lastLane(__m128 v) {
  return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
}

// Writes `value` to out[0, n).
inline void fillRun(float* out, int32_t n, float value) {
  if (n >= 4) {
    const __m128 v = _mm_set1_ps(value);
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
      _mm_storeu_ps(out + j, v);
    }
    if (j < n) {
      _mm_storeu_ps(out + n - 4, v);  // the last four, overlapping
    }
    return;
  }
  for (int32_t j = 0; j < n; ++j) {
    out[j] = value;
  }
}

// The steady state of a hold: a take finds the counter at hold + residual,
// the residual below one unit. The take leaves residual + 1 sample on the
// counter, which then waits ceil((hold - residual) / unit) - 1 held samples
// for the next take, found with the residual less the hold, modulo a unit.
// A whole hold keeps its residual and takes every `period` samples.

// A whole hold of 1, 2 or 3 samples in its steady state, four takes at a
// time: samples i, i + period, i + 2 x period and i + 3 x period are taken,
// quantised together and each held for the whole period. Renders as many
// such groups as fit before `count`, answers where they end and leaves the
// last value taken in `held`. A hold of 1 takes every sample whatever the
// residual. Each group reads its inputs before it writes, as the float loop
// does when the output is the input buffer itself.
template <bool kQuantise>
int32_t holdShortPeriods(const float* in, float* out, int32_t i, int32_t count,
                         int32_t period, float levels, float step,
                         float& held) {
  const int32_t begin = i;
  __m128 last = _mm_setzero_ps();
  if (period == 1) {
    const int32_t pairsEnd = i + ((count - i) & ~7);
    for (; i < pairsEnd; i += 8) {
      __m128 first = _mm_loadu_ps(in + i);
      last = _mm_loadu_ps(in + i + 4);
      takeEight<kQuantise>(first, last, levels, step);
      _mm_storeu_ps(out + i, first);
      _mm_storeu_ps(out + i + 4, last);
    }
    if (count - i >= 4) {
      last = takeFour<kQuantise>(_mm_loadu_ps(in + i), levels, step);
      _mm_storeu_ps(out + i, last);
      i += 4;
    }
  } else if (period == 2) {
    // The even samples of eight: a0 a2 b0 b2.
    const auto evens = [in](int32_t from) {
      return _mm_shuffle_ps(_mm_loadu_ps(in + from),
                            _mm_loadu_ps(in + from + 4),
                            _MM_SHUFFLE(2, 0, 2, 0));
    };
    const auto store = [out](int32_t from, __m128 taken) {
      _mm_storeu_ps(out + from, _mm_unpacklo_ps(taken, taken));
      _mm_storeu_ps(out + from + 4, _mm_unpackhi_ps(taken, taken));
    };
    const int32_t pairsEnd = i + ((count - i) & ~15);
    for (; i < pairsEnd; i += 16) {
      __m128 first = evens(i);
      last = evens(i + 8);
      takeEight<kQuantise>(first, last, levels, step);
      store(i, first);
      store(i + 8, last);
    }
    if (count - i >= 8) {
      last = takeFour<kQuantise>(evens(i), levels, step);
      store(i, last);
      i += 8;
    }
  } else {
    const int32_t groupsEnd = i + (count - i) / 12 * 12;
    for (; i < groupsEnd; i += 12) {
      const __m128 taken = _mm_setr_ps(in[i], in[i + 3], in[i + 6], in[i + 9]);
      last = takeFour<kQuantise>(taken, levels, step);
      _mm_storeu_ps(out + i,
                    _mm_shuffle_ps(last, last, _MM_SHUFFLE(1, 0, 0, 0)));
      _mm_storeu_ps(out + i + 4,
                    _mm_shuffle_ps(last, last, _MM_SHUFFLE(2, 2, 1, 1)));
      _mm_storeu_ps(out + i + 8,
                    _mm_shuffle_ps(last, last, _MM_SHUFFLE(3, 3, 3, 2)));
    }
  }
  if (i != begin) {
    held = lastLane(last);
  }
  return i;
}

// Any hold in its steady state, one take at a time: each take and the held
// run after it, as long as both fit before `count`. Answers where they end,
// with the residual of the next take in `residual`. With kOneStore (a hold
// of at most 4 samples, and an output that does not overlap the input) the
// take and its run of at most three are written by one 4-wide store whose
// lanes past the run the following samples overwrite.
template <bool kQuantise, bool kOneStore>
int32_t holdSteadily(const float* in, float* out, int32_t i, int32_t count,
                     int32_t hold, int32_t shift, int32_t& residual,
                     float levels, float step, float& held) {
  const uint32_t mask = (1u << shift) - 1u;
  int32_t r = residual;
  if (kOneStore) {
    // Four takes at a time: their positions from the residuals, their
    // samples quantised together, then each take's 4-wide store in order.
    // The four runs end at most 16 samples on.
    const auto next = [hold, shift, mask, &r](int32_t position) {
      const int32_t after = position + 1 + ((hold - 1 - r) >> shift);
      r = static_cast<int32_t>(static_cast<uint32_t>(r - hold) & mask);
      return after;
    };
    while (count - i >= 16) {
      const int32_t p1 = next(i);
      const int32_t p2 = next(p1);
      const int32_t p3 = next(p2);
      const __m128 taken = takeFour<kQuantise>(
          _mm_setr_ps(in[i], in[p1], in[p2], in[p3]), levels, step);
      _mm_storeu_ps(out + i,
                    _mm_shuffle_ps(taken, taken, _MM_SHUFFLE(0, 0, 0, 0)));
      _mm_storeu_ps(out + p1,
                    _mm_shuffle_ps(taken, taken, _MM_SHUFFLE(1, 1, 1, 1)));
      _mm_storeu_ps(out + p2,
                    _mm_shuffle_ps(taken, taken, _MM_SHUFFLE(2, 2, 2, 2)));
      _mm_storeu_ps(out + p3,
                    _mm_shuffle_ps(taken, taken, _MM_SHUFFLE(3, 3, 3, 3)));
      held = lastLane(taken);
      i = next(p3);
    }
    while (count - i >= 4) {
      held = takeOne<kQuantise>(in[i], levels, step);
      _mm_storeu_ps(out + i, _mm_set1_ps(held));
      i += 1 + ((hold - 1 - r) >> shift);
      r = static_cast<int32_t>(static_cast<uint32_t>(r - hold) & mask);
    }
  } else {
    for (;;) {
      const int32_t run = 1 + ((hold - 1 - r) >> shift);
      if (run > count - i) {
        break;
      }
      held = takeOne<kQuantise>(in[i], levels, step);
      fillRun(out + i, run, held);
      i += run;
      r = static_cast<int32_t>(static_cast<uint32_t>(r - hold) & mask);
    }
  }
  residual = r;
  return i;
}

// holdAndQuantise with the counter in whole units, for a hold and counter
// that countInUnits accepted, and an output that does not overlap the input
// ahead of it; `disjoint` when it does not overlap the input at all.
template <bool kQuantise>
void holdInUnits(const float* in, float* out, int32_t count,
                 CounterUnits& units, bool disjoint, float levels, float step,
                 float& holdCounter, float& heldValue) {
  const int32_t shift = units.shift;
  const int32_t unit = 1 << shift;
  const int32_t hold = units.holdUnits;
  const int32_t period = units.period;
  const bool oneStore = disjoint && hold <= 4 * unit;
  int32_t counter = units.counterUnits;
  float held = heldValue;
  int32_t i = 0;
  while (i < count) {
    if (counter >= hold) {
      if (counter - hold < unit || period == 1) {
        int32_t end = i;
        if (period >= 1 && period <= 3) {
          end = holdShortPeriods<kQuantise>(in, out, i, count, period, levels,
                                            step, held);
        } else {
          int32_t residual = counter - hold;
          end = oneStore ? holdSteadily<kQuantise, true>(in, out, i, count,
                                                         hold, shift, residual,
                                                         levels, step, held)
                         : holdSteadily<kQuantise, false>(in, out, i, count,
                                                          hold, shift, residual,
                                                          levels, step, held);
          counter = hold + residual;
        }
        if (end != i) {
          i = end;
          continue;
        }
      }
      // A counter above its steady state (the hold was made shorter), or
      // too few samples left for the steady loops: one take.
      held = takeOne<kQuantise>(in[i], levels, step);
      out[i] = held;
      counter += unit - hold;
      ++i;
    } else {
      // The samples until the counter reaches the hold.
      const int32_t wait = (hold - counter + unit - 1) >> shift;
      const int32_t run = wait < count - i ? wait : count - i;
      fillRun(out + i, run, held);
      counter += run << shift;
      i += run;
    }
  }
  // Exact: a whole number of at most 2^24, scaled by a power of two.
  holdCounter = static_cast<float>(counter) * units.sampleUnit;
  heldValue = held;
  units.counter = holdCounter;
  units.counterUnits = counter;
}

template <bool kQuantise>
void render(const float* in, float* out, int32_t count, float hold,
            float levels, float step, float& holdCounter, float& heldValue,
            CounterUnits& units) {
  // The whole-number loops read some inputs after writing the outputs
  // before them, where the float loop reads first: an output that overlaps
  // the input ahead of it keeps the float loop.
  const auto inAddress = reinterpret_cast<uintptr_t>(in);
  const auto outAddress = reinterpret_cast<uintptr_t>(out);
  const auto bytes = static_cast<uintptr_t>(count) * sizeof(float);
  const bool overlapsAhead =
      outAddress > inAddress && outAddress - inAddress < bytes;
  const bool disjoint =
      outAddress >= inAddress + bytes || inAddress >= outAddress + bytes;
  // Equal values stand for equal units (0.0 and -0.0 alike).
  const bool counted = holdCounter == units.counter && hold == units.hold;
  // A fractional hold's takes fall differently in every span; over a short
  // span the whole-number loop's way in and out costs more than it saves.
  // Whether a hold is whole does not depend on the counter.
  const bool shortSpan = count < kShortestFractionalSpan;
  const bool shortFractional =
      shortSpan && hold == units.hold && units.period == 0;
  if (!overlapsAhead && !shortFractional &&
      (counted || countInUnits(hold, holdCounter, units)) &&
      (units.period != 0 || !shortSpan)) {
    holdInUnits<kQuantise>(in, out, count, units, disjoint, levels, step,
                           holdCounter, heldValue);
  } else {
    holdAndQuantise<kQuantise>(in, out, count, hold, levels, step, holdCounter,
                               heldValue);
  }
}

}  // namespace

CrusherModule::CrusherModule(HostCallback callback)
    : EventModuleBase(callback, CRUSHER_MODULE_TAG) {
  selectProcessFunction(&CrusherModule::process);
}

CrusherModule::~CrusherModule() = default;

bool CrusherModule::getModuleInfo(ModuleInfo* info) noexcept {
  info->name = kModuleName;
  info->id = kModuleName;
  info->about = kAbout;
  return true;
}

bool CrusherModule::getPinProperties(int32_t index, PinInfo* info) noexcept {
  return eventframe::describePin(kPins, *this, index, info);
}

void CrusherModule::open() noexcept {
  EventModuleBase::open();
  holdCounter = 0.0f;
  heldValue = 0.0f;
  pin(kOutputPin).setStatus(getSampleClock(), eventframe::PIN_RUNNING);
}

void CrusherModule::onPinStatusChanged(Pin* /*changed*/) noexcept {
  // Whichever pin changed, the Output follows the Signal.
  const int32_t signalStatus = pin(kSignalPin).status;
  pin(kOutputPin).setStatus(getSampleClock(), signalStatus);
  if (signalStatus >= eventframe::PIN_RUNNING) {
    selectProcessFunction(&CrusherModule::process);
  } else {
    selectSleeping(sleepCountdown, &CrusherModule::processSleeping);
  }
}

void CrusherModule::process(int32_t start, int32_t count) noexcept {
  // An empty span has no first sample to read the controls from, and a
  // buffer the host has not given cannot be read: nothing is rendered.
  if (count <= 0 || signalIn == nullptr || bitsIn == nullptr ||
      downsampleIn == nullptr || output == nullptr) {
    return;
  }
  // The grid follows the call's first Bits sample; it is worked out again
  // only when that sample changes (a Bits sample that is not a number
  // never equals the last one).
  const float bits = bitsIn[start];
  if (!(bits == gridBits)) {
    gridBits = bits;
    // The nearest float to the power of two, the same on every target.
    gridLevels = exactmath::powerOfTwo(10.0f * bits - 1.0f);
    gridStep = 1.0f / gridLevels;
  }
  quantise = !(bits >= kUnquantisedBits);
  float hold = downsampleIn[start] * 10.0f;
  if (!(hold >= 1.0f)) {
    hold = 1.0f;
  }

  if (quantise) {
    render<true>(signalIn + start, output + start, count, hold, gridLevels,
                 gridStep, holdCounter, heldValue, countedHold);
  } else {
    render<false>(signalIn + start, output + start, count, hold, gridLevels,
                  gridStep, holdCounter, heldValue, countedHold);
  }
}

void CrusherModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace crusher
