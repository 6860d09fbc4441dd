// 2^x and sin x as the 32-bit float nearest to the exact value, the same
// on every target.
//
// The targets' C libraries round some arguments of exp2, pow and sin
// differently in the last place, which would make a module's output differ
// between them. These functions call no library: each is a fixed sequence
// of IEEE double operations (no fused multiply-add, no x87 excess
// precision: the builds use SSE2 arithmetic on 32-bit x86 too), so every
// target computes the same double, which is then rounded to float once.
//
// One rounding of an approximation gives the nearest float wherever the
// exact value lies further from every rounding boundary (a midpoint between
// two neighbouring floats) than the approximation's error. The error bounds
// stated below are held by the tests against a long double reference over
// every argument the modules use, and so is the distance of each of those
// exact values from the nearest boundary.
#ifndef EXACTMATH_EXACT_MATH_H
#define EXACTMATH_EXACT_MATH_H

#include <cstdint>
#include <cstring>
#include <limits>

namespace exactmath {

// A value as the sum of two doubles: the nearest double, and the nearest
// double to what that leaves.
struct DoubleSum {
  double high;
  double low;
};

// 2^(j / 32) for j = 0 to 31.
inline constexpr DoubleSum kPowersOfTwoIn32nds[32] = {
    {1.0, 0.0},
    {1.0218971486541166, 5.109225028973444e-17},
    {1.0442737824274138, 8.551889705537965e-17},
    {1.0671404006768237, -7.899853966841582e-17},
    {1.0905077326652577, -3.046782079812471e-17},
    {1.1143867425958924, 1.0410278456845571e-16},
    {1.1387886347566916, 8.912812676025408e-17},
    {1.1637248587775775, 3.8292048369240935e-17},
    {1.189207115002721, 3.982015231465646e-17},
    {1.215247359980469, -7.712630692681488e-17},
    {1.241857812073484, 4.658027591836937e-17},
    {1.2690509571917332, 2.667932131342186e-18},
    {1.2968395546510096, 2.5382502794888315e-17},
    {1.3252366431597413, -2.8587312100388614e-17},
    {1.3542555469368927, 7.70094837980299e-17},
    {1.383909881963832, -6.770511658794786e-17},
    {1.4142135623730951, -9.667293313452913e-17},
    {1.4451808069770467, -3.0237581349939873e-17},
    {1.4768261459394993, -3.483994556892796e-17},
    {1.5091644275934228, -1.016455327754295e-16},
    {1.5422108254079407, 7.949834809697621e-17},
    {1.5759808451078865, -1.0136916471278304e-17},
    {1.6104903319492543, 2.4707192569797888e-17},
    {1.645755478153965, -1.0125679913674773e-16},
    {1.681792830507429, 8.199010020581497e-17},
    {1.718619298122478, -1.851380418263111e-17},
    {1.7562521603732995, 2.960140695448873e-17},
    {1.7947090750031072, 1.8227458427912087e-17},
    {1.8340080864093424, 3.283107224245627e-17},
    {1.8741676341103, -6.122763413004143e-17},
    {1.9152065613971474, -1.0619946056195963e-16},
    {1.9571441241754002, 8.960767791036668e-17},
};

// ln(2)^k / k! for k = 1 to 6: 2^r - 1 = sum of c[k-1] r^k. For |r| <= 1/64
// the terms left out come to less than 2^-57 of 2^r.
inline constexpr double kPowerOfTwoSeries[6] = {
    0.6931471805599453,   0.24022650695910072,   0.05550410866482158,
    0.009618129107628477, 0.0013333558146428443, 0.0001540353039338161};

// The same divided by 32^k, exactly (powers of two): the series in u = 32 r.
inline constexpr double kPowerOfTwoSeriesIn32nds[6] = {
    kPowerOfTwoSeries[0] / 32.0,       kPowerOfTwoSeries[1] / 1024.0,
    kPowerOfTwoSeries[2] / 32768.0,    kPowerOfTwoSeries[3] / 1048576.0,
    kPowerOfTwoSeries[4] / 33554432.0, kPowerOfTwoSeries[5] / 1073741824.0};

// Relative error bound of scaledPowerOfTwo: half a unit in the last place
// of the final addition, the table's own rounding and the series'.
inline constexpr double kPowerOfTwoError = 0x1.8p-53;

// 1.5 * 2^52: adding it to a double of magnitude below 2^51 and taking it
// away again rounds that double to an integer (ties to even).
inline constexpr double kRoundingShift = 6755399441055744.0;

// 2^((j + u) / 32) times `scale`, for j in [0, 31], |u| <= 1/2 and a power
// of two `scale` that keeps the table entry a normal double (2^-160 to
// 2^130 does), within kPowerOfTwoError of it (relative). The scale goes
// onto the entry, where it is exact, so that it adds no step after the
// series.
inline double scaledPowerOfTwo(int32_t j, double u, double scale) {
  const double* c = kPowerOfTwoSeriesIn32nds;
  const double u2 = u * u;
  const double series = u * (c[0] + u * c[1]) +
                        (u2 * u) * ((c[2] + u * c[3]) + u2 * (c[4] + u * c[5]));
  const double high = kPowersOfTwoIn32nds[j].high * scale;
  const double low = kPowersOfTwoIn32nds[j].low * scale;
  return high + (high * series + low);
}

// Relative error bound of quickScaledPowerOfTwo: the series to r^4 leaves
// out less than 2^-39.5 of 2^r (|r| <= 1/64); the table's high part and
// the steps add a few units in the last place of a double.
inline constexpr double kQuickPowerOfTwoError = 0x1p-39;

// 2^(j / 32 + r) times `scale`, as scaledPowerOfTwo takes them (with
// r = u / 32), within kQuickPowerOfTwoError: fewer and shallower steps, the
// series to r^4 as r (c0 + c1 r) + r^3 (c2 + c3 r), whose halves are
// evaluated side by side, and the table's high part only.
inline double quickScaledPowerOfTwo(int32_t j, double r, double scale) {
  const double* c = kPowerOfTwoSeries;
  const double r3 = (r * r) * r;
  const double series = r * (c[0] + r * c[1]) + r3 * (c[2] + r * c[3]);
  const double high = kPowersOfTwoIn32nds[j].high * scale;
  return high + high * series;
}

// Whether rounding `value` to float gives the float nearest to every value
// within kQuickPowerOfTwoError of it (relative), for a value whose float is
// normal: the 29 bits of its significand below a float's must lie further
// from their midpoint, the only boundary of round to nearest, than that
// error. The error is below 2^-39 of a significand under 2, 2^14 units of
// those bits.
inline bool roundsClearOfBoundaries(double value) {
  constexpr uint32_t kBelowFloat = (1u << 29) - 1;
  constexpr uint32_t kMidpoint = 1u << 28;
  constexpr uint32_t kMargin = 1u << 14;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t below = static_cast<uint32_t>(bits) & kBelowFloat;
  return below - (kMidpoint - kMargin) > 2 * kMargin;
}

// The float nearest to 2^x. 32 x = 32 n + j + u with n and j whole (j from
// 0 to 31) and |u| <= 1/2, all exact; 2^n scales exactly. It is the
// nearest float for every x that is a whole multiple of 2^-24, which takes
// in every float of magnitude 1/2 and above and every argument the modules
// compute; elsewhere it lies within kPowerOfTwoError before its rounding.
// NaN gives NaN; results below the smallest float give 0, above the largest
// infinity.
inline float powerOfTwo(float x) {
  if (!(x >= -160.0f && x <= 130.0f)) {
    if (x != x) {
      return x;
    }
    return x < 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
  }
  // Adding 1.5 * 2^47, whose unit in the last place is 1/32, rounds x to
  // the nearest 32nd (ties to even) and leaves m = 32 n + j as the sum's
  // low bits; taking it away again gives m / 32, exactly.
  constexpr double kShiftIn32nds = 0x1.8p47;
  const auto exact = static_cast<double>(x);
  const double shifted = exact + kShiftIn32nds;
  uint64_t shiftedBits;
  std::memcpy(&shiftedBits, &shifted, sizeof shiftedBits);
  const auto m = static_cast<int32_t>(static_cast<uint32_t>(shiftedBits));
  const double r = exact - (shifted - kShiftIn32nds);  // exact, |r| <= 1/64
  const int32_t j = m & 31;
  // 2^n with n = (m - j) / 32, from -160 to 130: (m - j) 2^47 is n 2^52.
  const uint64_t scaleBits =
      (static_cast<uint64_t>(static_cast<int64_t>(m - j)) << 47) +
      (uint64_t{1023} << 52);
  double scale;
  std::memcpy(&scale, &scaleBits, sizeof scale);
  // Where the result is a normal float, the quick value gives it unless it
  // lies too near a rounding boundary (about one argument in 16000).
  if (x >= -126.0f) {
    const double quick = quickScaledPowerOfTwo(j, r, scale);
    if (roundsClearOfBoundaries(quick)) {
      return static_cast<float>(quick);
    }
  }
  return static_cast<float>(scaledPowerOfTwo(j, 32.0 * r, scale));
}

// (-1)^k / (2k + 1)! for k = 1 to 11: sin r = r + r^3 (c[0] + c[1] r^2 +
// ...). For |r| <= pi/2 the terms left out come to less than 2^-66 of sin r.
inline constexpr double kSineSeries[11] = {
    -0.16666666666666666,   0.008333333333333333,   -0.0001984126984126984,
    2.7557319223985893e-06, -2.505210838544172e-08, 1.6059043836821613e-10,
    -7.647163731819816e-13, 2.8114572543455206e-15, -8.22063524662433e-18,
    1.9572941063391263e-20, -3.868170170630684e-23};

// pi as the nearest double and the nearest double to what it leaves.
inline constexpr double kPiHigh = 3.141592653589793;
inline constexpr double kPiLow = 1.2246467991473532e-16;
inline constexpr double kHalfPi = 1.5707963267948966;

// Relative error bound of sineOf.
inline constexpr double kSineError = 0x1p-52;

// sin x for |x| <= 4, within kSineError of it (relative). Above pi/2 it
// takes sin(pi - |x|): kPiHigh - |x| is exact there (the two lie within a
// factor of two of each other), so the reduced argument keeps its full
// precision right up to the floats next to pi.
inline double sineOf(double x) {
  const double a = x < 0.0 ? -x : x;
  const double r = a > kHalfPi ? (kPiHigh - a) + kPiLow : a;
  const double z = r * r;
  double sum = kSineSeries[10];
  for (int k = 9; k >= 0; --k) {
    sum = kSineSeries[k] + z * sum;
  }
  const double s = r + (r * z) * sum;
  return x < 0.0 ? -s : s;
}

// sin x rounded once to float, for |x| <= 4: the nearest float for every
// argument of the oscillator's sine table.
inline float sine(float x) {
  return static_cast<float>(sineOf(static_cast<double>(x)));
}

}  // namespace exactmath

#endif  // EXACTMATH_EXACT_MATH_H
