// The bit crusher with control values of any kind on Bits and Downsample
// (NaN, infinities, huge and negative values) and any signal, read at
// every process call's first sample.
#include <cstring>

// The driver first: it includes both editions' interfaces in the order
// that keeps their shared names apart.
#include "eventframe/interface.h"
#include "fuzz_driver.h"

extern "C" eventframe::EventModuleDescriptor* eventframeMain(
    eventframe::HostCallback callback);

namespace {

float crusherSample(const PinInfo& info, fuzz::FuzzInput& input) {
  if (info.name != nullptr && std::strcmp(info.name, "Signal") == 0) {
    return (input.byte() & 3) == 0 ? input.anyFloat()
                                   : input.control(-70000.0f, 70000.0f);
  }
  return (input.byte() & 3) == 0 ? input.anyFloat()
                                 : input.control(-1.0f, 5.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  validator::PluginEntries entries;
  entries.edition = validator::Edition::EventModule;
  entries.eventMain = &eventframeMain;
  fuzz::DriveOptions options;
  options.sample = crusherSample;
  fuzz::drive(entries, data, size, options);
  return 0;
}
