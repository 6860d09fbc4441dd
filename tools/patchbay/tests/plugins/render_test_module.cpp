// Modules gone wrong, for patchbay render's tests, written straight on the
// binary interface: one audio output, "Output", and a process call chosen
// by RENDER_TEST_FAULT:
//   1 never returns (it spins until the process ends);
//   2 writes 0.25, except that every tenth sample is not a number and the
//     one five after it infinite.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "frame/interface.h"

#ifndef RENDER_TEST_FAULT
#define RENDER_TEST_FAULT 1
#endif

#define RENDER_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kTag = 0x7e57ba70u;
constexpr int32_t kOutput = 0;

#if RENDER_TEST_FAULT == 1
constexpr const char* kName = "Render Test Spin";
#else
constexpr const char* kName = "Render Test NaN";
#endif

struct TestModule {
  ModuleDescriptor descriptor;
  float* output = nullptr;
  uint32_t written = 0;  // samples so far
};

TestModule* moduleOf(void* object) { return static_cast<TestModule*>(object); }

void processSpan(void* object, int32_t start, int32_t count) {
  TestModule* module = moduleOf(object);
  if (module->output == nullptr || count <= 0) return;
#if RENDER_TEST_FAULT == 1
  // An atomic the loop reads keeps the compiler from proving it endless.
  static std::atomic<bool> release{false};
  while (!release.load(std::memory_order_relaxed)) {
  }
#endif
  float* out = module->output + start;
  for (int32_t i = 0; i < count; ++i, ++module->written) {
    float sample = 0.25f;
    if (module->written % 10 == 0) {
      sample = std::numeric_limits<float>::quiet_NaN();
    } else if (module->written % 10 == 5) {
      sample = std::numeric_limits<float>::infinity();
    }
    out[i] = sample;
  }
}

void handleEvent(void*, HostEvent*) {}

intptr_t dispatch(ModuleDescriptor* descriptor, int32_t opcode, int32_t index,
                  intptr_t, void* ptr, float) {
  TestModule* module = moduleOf(descriptor->object);
  switch (opcode) {
    case MOD_CLOSE:
      delete module;
      return 1;
    case MOD_GET_PIN_PROPERTIES: {
      auto* info = static_cast<PinInfo*>(ptr);
      if (info == nullptr || index != kOutput) return 0;
      info->variable = &module->output;
      info->direction = PIN_OUTPUT;
      info->datatype = PIN_AUDIO;
      info->name = "Output";
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

RENDER_TEST_EXPORT int32_t getModuleProperties(int32_t index,
                                               ModuleInfo* info) {
  if (info == nullptr) return 0;
  info->frameVersion = FRAME_VERSION;
  if (index != 0) return 0;
  info->name = kName;
  info->id = kName;
  info->about = "A module gone wrong, for patchbay render's tests";
  return 1;
}

RENDER_TEST_EXPORT ModuleDescriptor* makeModule(int32_t index, int32_t kind,
                                                HostCallback,
                                                uintptr_t hostData) {
  if (index != 0 || kind != MAKE_MODULE_KIND) return nullptr;
  auto* module = new (std::nothrow) TestModule;
  if (module == nullptr) return nullptr;
  std::memset(&module->descriptor, 0, sizeof module->descriptor);
  module->descriptor.moduleTag = kTag;
  module->descriptor.version = MODULE_DESCRIPTOR_VERSION;
  module->descriptor.hostData = hostData;
  module->descriptor.object = module;
  module->descriptor.dispatcher = &dispatch;
  module->descriptor.processEntry = &processSpan;
  module->descriptor.eventEntry = &handleEvent;
  return &module->descriptor;
}
