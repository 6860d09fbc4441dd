// The wave oscillator with control values of any kind: Pitch and Sync of
// any float, Wave and On/Off of any 16-bit value, any sample rate.
// The driver first: it includes both editions' interfaces in the order
// that keeps their shared names apart.
#include "frame/interface.h"
#include "fuzz_driver.h"

extern "C" int32_t getModuleProperties(int32_t index, ModuleInfo* info);
extern "C" ModuleDescriptor* makeModule(int32_t index, int32_t kind,
                                        HostCallback callback,
                                        uintptr_t hostData);

namespace {

float oscillatorSample(const PinInfo&, fuzz::FuzzInput& input) {
  return (input.byte() & 3) == 0 ? input.anyFloat()
                                 : input.control(-2.0f, 2.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  validator::PluginEntries entries;
  entries.getModuleProperties = &getModuleProperties;
  entries.makeModule = &makeModule;
  fuzz::DriveOptions options;
  options.sample = oscillatorSample;
  fuzz::drive(entries, data, size, options);
  return 0;
}
