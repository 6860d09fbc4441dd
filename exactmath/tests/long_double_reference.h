// Long double references for the tests of exact_math.h and of the modules
// that use it: Taylor series summed in long double (64-bit significands,
// 11 bits beyond a double) from arguments it holds exactly, each within
// kReferenceError of the exact value (relative).
#ifndef EXACTMATH_LONG_DOUBLE_REFERENCE_H
#define EXACTMATH_LONG_DOUBLE_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace exactmath::reference {

static_assert(std::numeric_limits<long double>::digits >= 64,
              "the reference needs an extended long double");

constexpr long double kReferenceError = 0x1p-59L;

// Whether long double arithmetic keeps its 64-bit significands when the
// test runs: under valgrind, for one, it is carried out in double, and the
// references are then no better than what they check.
inline bool extendedPrecisionAtRuntime() {
  volatile long double one = 1.0L;
  volatile long double tiny = 0x1p-60L;
  const long double sum = one + tiny;
  return sum - one == tiny;
}

// Skips the calling test where the references lose their precision.
#define SKIP_WITHOUT_EXTENDED_PRECISION()                                     \
  do {                                                                        \
    if (!::exactmath::reference::extendedPrecisionAtRuntime()) {              \
      GTEST_SKIP() << "long double runs at double precision here (under "     \
                      "valgrind, say): the reference is no better than what " \
                      "it checks";                                            \
    }                                                                         \
  } while (false)
constexpr long double kLn2 = 0.693147180559945309417232121458176568L;

// exp(t) for |t| <= 0.75 by its Taylor series to t^22 (the rest is below
// 2^-80); from t^9 on for |t| <= 1/90 (the rest below 2^-70).
inline long double referenceExp(long double t) {
  static const std::vector<long double> inverseFactorials = [] {
    std::vector<long double> c(23);
    long double factorial = 1.0L;
    for (int k = 0; k < 23; ++k) {
      if (k > 0) factorial *= k;
      c[static_cast<size_t>(k)] = 1.0L / factorial;
    }
    return c;
  }();
  const int last = std::fabs(t) <= 1.0L / 90 ? 9 : 22;
  long double sum = inverseFactorials[static_cast<size_t>(last)];
  for (int k = last - 1; k >= 0; --k) {
    sum = inverseFactorials[static_cast<size_t>(k)] + t * sum;
  }
  return sum;
}

// 2^e for e in [-1, 1.1], e exact in long double.
inline long double referencePowerOfTwo(long double e) {
  return referenceExp(e * kLn2);
}

// The distance, relative to v, from v (not zero, in the normal range) to
// the nearest number of the grid of half a float unit at v's binade: every
// boundary at which rounding to float changes its result lies on that grid
// or on a coarser one (subnormal results and the overflow to infinity),
// whatever power of two v is later scaled by.
inline long double distanceFromBoundaries(long double v) {
  v = std::fabs(v);
  int exponent = 0;
  std::frexp(v, &exponent);  // v = m 2^exponent, m in [1/2, 1)
  const long double spacing = std::ldexp(1.0L, exponent - 25);
  const long double units = v / spacing;  // 2^24 to 2^25
  const auto nearest = static_cast<int64_t>(units + 0.5L);
  return std::fabs(units - static_cast<long double>(nearest)) * spacing / v;
}

constexpr long double kPiHighL = 3.14159265358979323846264338327950288L;
constexpr long double kPiLowL = -5.01655761266833202345e-20L;

// sin x for |x| <= 4 in long double, reduced to |r| <= pi/2 with pi to
// 128 bits; Taylor series to r^29.
inline long double referenceSine(long double x) {
  const long double a = std::fabs(x);
  const long double r = a > kPiHighL / 2 ? (kPiHighL - a) + kPiLowL : a;
  const long double z = r * r;
  long double term = r;
  long double sum = r;
  for (int k = 1; k <= 14; ++k) {
    term = -term * z / ((2 * k) * (2 * k + 1));
    sum += term;
  }
  return x < 0 ? -sum : sum;
}

}  // namespace exactmath::reference

#endif  // EXACTMATH_LONG_DOUBLE_REFERENCE_H
