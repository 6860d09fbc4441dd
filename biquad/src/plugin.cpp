// The plug-in "Ketra Rennet": one module kind, BiquadModule.
#include <new>

#include "biquad_module.h"

namespace frame {

const ModuleText pluginModuleText = {
    "Ketra Biquad 1", "Ketra Biquad 1",
    "Ketra Biquad 1\n"
    "Two-pole, two-zero filter, low-pass or high-pass by its Type\n"
    "Pitch 1.0 sets the cutoff to a third of the sample rate\n"
    "Resonance 0.9 or more resonates the most\n"
    "Tweaked butterworth - LP/HP Biquad Filter"};

ModuleBase* createPluginModule(HostCallback callback, uintptr_t hostData) {
  return new (std::nothrow) biquad::BiquadModule(callback, hostData);
}

}  // namespace frame
