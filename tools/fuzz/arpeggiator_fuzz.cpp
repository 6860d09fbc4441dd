// The arpeggiator with random MIDI and gate streams: any MIDI word, note
// presses and releases, On/Off and Mode of any 16-bit value, and a gate
// that crosses 0.5 at any sample.
// The driver first: it includes both editions' interfaces in the order
// that keeps their shared names apart.
#include "frame/interface.h"
#include "fuzz_driver.h"

extern "C" int32_t getModuleProperties(int32_t index, ModuleInfo* info);
extern "C" ModuleDescriptor* makeModule(int32_t index, int32_t kind,
                                        HostCallback callback,
                                        uintptr_t hostData);

namespace {

float gateSample(const PinInfo&, fuzz::FuzzInput& input) {
  const uint8_t choice = input.byte();
  if (choice < 100) return 0.0f;
  if (choice < 200) return 1.0f;
  return input.control(0.49f, 0.51f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  validator::PluginEntries entries;
  entries.getModuleProperties = &getModuleProperties;
  entries.makeModule = &makeModule;
  fuzz::DriveOptions options;
  options.sample = gateSample;
  fuzz::drive(entries, data, size, options);
  return 0;
}
