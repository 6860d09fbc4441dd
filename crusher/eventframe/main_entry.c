/* The plug-in's only export, `main`: the host calls it with its callback and
 * receives the new instance's descriptor. C++ reserves the name main for the
 * program's entry, so the export is defined here in C and forwards to the
 * frame. This file is compiled freestanding, where main is an ordinary
 * function with any signature. */
#include <stdint.h>

struct EventModuleDescriptor;
typedef intptr_t (*HostCallback)(void* descriptor, int32_t opcode, intptr_t a,
                                 intptr_t b, intptr_t c, intptr_t d);

struct EventModuleDescriptor* eventframeMain(HostCallback callback);

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    struct EventModuleDescriptor* main(HostCallback callback) {
  return eventframeMain(callback);
}
