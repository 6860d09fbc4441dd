// The two exported entry points of a plug-in built on the frame. Each
// plug-in supplies pluginModuleText and createPluginModule.
#include "frame/module_base.h"

#if defined(_WIN32)
#define FRAME_EXPORT __declspec(dllexport)
#else
#define FRAME_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FRAME_EXPORT int32_t getModuleProperties(int32_t index,
                                                    ModuleInfo* info) noexcept {
  if (info == nullptr) {
    return 0;
  }
  info->frameVersion = FRAME_VERSION;
  if (index != 0) {
    return 0;
  }
  info->name = frame::pluginModuleText.name;
  info->id = frame::pluginModuleText.id;
  info->about = frame::pluginModuleText.about;
  return 1;
}

extern "C" FRAME_EXPORT ModuleDescriptor* makeModule(
    int32_t index, int32_t kind, HostCallback callback,
    uintptr_t hostData) noexcept {
  if (index != 0 || kind != MAKE_MODULE_KIND) {
    return nullptr;
  }
  // Nothing may be thrown across the interface: a module whose own
  // construction fails to get memory is a failed allocation like any other.
  try {
    frame::ModuleBase* module = frame::createPluginModule(callback, hostData);
    return module != nullptr ? &module->descriptor : nullptr;
  } catch (...) {
    return nullptr;
  }
}
