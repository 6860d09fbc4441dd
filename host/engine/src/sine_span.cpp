/*
 * Compiles one loop body for the baseline instruction set and, in GCC-style builds for x86-64,
 * again for AVX2 and AVX-512F; the processor is asked at run time which copies it can execute.
 * Callers get a plain function pointer, so they can choose once and then call without further
 * tests.
 */
#include "sine_span.h"

namespace engine {

namespace {

// Forced inline so that the body takes on the instruction set of the function around it; a real
// call would run baseline code from the wide versions too.
[[gnu::always_inline]] inline void sineSpanLoop(float* out, int32_t n, double s,
                                                double c, const double* cosines,
                                                const double* sines,
                                                float offset, float level) {
  for (int32_t j = 0; j < n; ++j) {
    const double shape = s * cosines[j] + c * sines[j];
    // The double sum is rounded to float before it is scaled; another order would change the low
    // bits.
    out[j] = offset + level * static_cast<float>(shape);
  }
}

void sineSpanPlain(float* out, int32_t n, double s, double c,
                   const double* cosines, const double* sines, float offset,
                   float level) {
  sineSpanLoop(out, n, s, c, cosines, sines, offset, level);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ENGINE_SINE_SPAN_WIDE 1
// The same loop on four and on eight doubles at once. The build contracts no
// product and sum into a fused multiply-add, on these instruction sets too.
[[gnu::target("avx2")]] void sineSpanAvx2(float* out, int32_t n, double s,
                                          double c, const double* cosines,
                                          const double* sines, float offset,
                                          float level) {
  sineSpanLoop(out, n, s, c, cosines, sines, offset, level);
}

[[gnu::target("avx512f")]] void sineSpanAvx512(float* out, int32_t n, double s,
                                               double c, const double* cosines,
                                               const double* sines,
                                               float offset, float level) {
  sineSpanLoop(out, n, s, c, cosines, sines, offset, level);
}
#endif

}  // namespace

std::vector<SineSpan> sineSpanVersions() {
  std::vector<SineSpan> versions = {sineSpanPlain};
#ifdef ENGINE_SINE_SPAN_WIDE
  __builtin_cpu_init();
  // Pushed from narrow to wide, because fastestSineSpan takes the last one.
  if (__builtin_cpu_supports("avx2")) versions.push_back(sineSpanAvx2);
  if (__builtin_cpu_supports("avx512f")) versions.push_back(sineSpanAvx512);
#endif
  return versions;
}

SineSpan fastestSineSpan() { return sineSpanVersions().back(); }

}  // namespace engine
