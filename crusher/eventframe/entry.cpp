// The C++ side of the plug-in's one export: creates an instance of the
// plug-in's module and hands back its descriptor, or null when the object
// cannot be allocated.
#include "eventframe/event_module_base.h"

extern "C" eventframe::EventModuleDescriptor* eventframeMain(
    eventframe::HostCallback callback) noexcept {
  // Nothing may be thrown across the interface: a module whose own
  // construction fails is a failed allocation like any other.
  try {
    eventframe::EventModuleBase* module =
        eventframe::createPluginModule(callback);
    return module != nullptr ? &module->descriptor : nullptr;
  } catch (...) {
    return nullptr;
  }
}
