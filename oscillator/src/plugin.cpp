// The plug-in "Ketra Calder": one module kind, OscillatorModule.
#include "oscillator_module.h"

// The adjacent literals join into a single third argument, so every line but the last carries its
// own \n, and a comma between two of them would start a fourth argument.
FRAME_PLUGIN(oscillator::OscillatorModule, "Ketra Calder",
             "Ketra Calder\n"
             "Wavetable oscillator, band-limited by pitch range\n"
             "Version 1.0\n"
             "Basic Wave Oscillator\n"
             "\n"
             "Pitch - 0.1 per Octave, 0.5 = 440 Hz\n"
             "\n"
             "Sync - Restarts Waveform on VC Rising\n"
             "On/Off - Oscillator On/Off\n"
             "\n"
             "\n"
             "** CAUTION ! HIGH VOLTAGE **\n"
             "NO USER SERVICABLE PARTS INSIDE");
