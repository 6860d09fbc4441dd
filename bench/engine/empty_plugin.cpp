// A plug-in on the module frame's interface that does nothing: one audio
// input, one audio output, a process entry that returns at once. What a
// patch spends on it is the engine's and the host library's own cost.
#include <cstring>
#include <new>

#include "frame/interface.h"

namespace {

struct EmptyModule {
  ModuleDescriptor descriptor;
  float* input = nullptr;
  float* output = nullptr;
};

void processNothing(void*, int32_t, int32_t) {}
void handleNothing(void*, HostEvent*) {}

intptr_t dispatch(ModuleDescriptor* descriptor, int32_t opcode, int32_t index,
                  intptr_t, void* ptr, float) {
  auto* module = static_cast<EmptyModule*>(descriptor->object);
  switch (opcode) {
    case MOD_CLOSE:
      delete module;
      return 1;
    case MOD_GET_PIN_PROPERTIES: {
      if (index < 0 || index > 1) return 0;
      auto* info = static_cast<PinInfo*>(ptr);
      info->direction = index == 0 ? PIN_INPUT : PIN_OUTPUT;
      info->datatype = PIN_AUDIO;
      info->name = index == 0 ? "In" : "Out";
      info->variable = index == 0 ? static_cast<void*>(&module->input)
                                  : static_cast<void*>(&module->output);
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t getModuleProperties(
    int32_t index, ModuleInfo* info) {
  info->frameVersion = FRAME_VERSION;
  if (index != 0) return 0;
  info->name = "Empty";
  info->id = "Empty";
  info->about = "Does nothing";
  return 1;
}

extern "C" __attribute__((visibility("default"))) ModuleDescriptor* makeModule(
    int32_t index, int32_t kind, HostCallback, uintptr_t hostData) {
  if (index != 0 || kind != MAKE_MODULE_KIND) return nullptr;
  auto* module = new (std::nothrow) EmptyModule{};
  if (module == nullptr) return nullptr;
  std::memset(&module->descriptor, 0, sizeof module->descriptor);
  module->descriptor.version = MODULE_DESCRIPTOR_VERSION;
  module->descriptor.hostData = hostData;
  module->descriptor.object = module;
  module->descriptor.dispatcher = dispatch;
  module->descriptor.processEntry = processNothing;
  module->descriptor.eventEntry = handleNothing;
  return &module->descriptor;
}
