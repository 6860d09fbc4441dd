// The plug-in "Ketra Rennet": one module kind, BiquadModule.
#include "biquad_module.h"

FRAME_PLUGIN(biquad::BiquadModule, "Ketra Biquad 1",
             "Ketra Biquad 1\n"
             "Two-pole, two-zero filter, low-pass or high-pass by its Type\n"
             "Pitch 1.0 sets the cutoff to a third of the sample rate\n"
             "Resonance 0.9 or more resonates the most\n"
             "Tweaked butterworth - LP/HP Biquad Filter");
