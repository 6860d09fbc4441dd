// The inner loop of the sine LFO, in a version for each instruction set the
// processor may have: a sample is the anchor's sine and cosine combined with
// those of its advance from the anchor (the angle sum), offset and scaled.
#ifndef ENGINE_SINE_SPAN_H
#define ENGINE_SINE_SPAN_H

#include <cstdint>
#include <vector>

namespace engine {

// Writes n samples, out[j] = offset + level × (float)(s × cosines[j] +
// c × sines[j]): each step one rounded double or float operation, so that
// every version gives the same bits.
using SineSpan = void (*)(float* out, int32_t n, double s, double c,
                          const double* cosines, const double* sines,
                          float offset, float level);

// The versions this processor runs, the plain one first.
std::vector<SineSpan> sineSpanVersions();

// The one with the widest registers this processor has.
SineSpan fastestSineSpan();

}  // namespace engine

#endif  // ENGINE_SINE_SPAN_H
