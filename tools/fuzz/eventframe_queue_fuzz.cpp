// The event-queue frame, with the bit crusher on it, driven by byte strings
// decoded into queued events of any type and time, process calls that the
// block driver splits at them, clock jumps with MOD_RESUME and dispatcher
// requests.
// The driver first: it includes both editions' interfaces in the order
// that keeps their shared names apart.
#include "eventframe/interface.h"
#include "fuzz_driver.h"

extern "C" eventframe::EventModuleDescriptor* eventframeMain(
    eventframe::HostCallback callback);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  validator::PluginEntries entries;
  entries.edition = validator::Edition::EventModule;
  entries.eventMain = &eventframeMain;
  fuzz::drive(entries, data, size);
  return 0;
}
