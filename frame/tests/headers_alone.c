/* The interface header on its own, compiled as C with every warning: a host
 * written in C includes nothing else. */
#include "frame/interface.h"

int32_t frameHeaderCompilesAsC(void) {
  ModuleInfo info = {0};
  PinInfo pin = {0};
  HostEvent event = {0};
  ModuleDescriptor descriptor = {0};
  pin.flags = PIN_FLAG_REPEAT;
  event.value = MIDI_PACK(0x90, 60, 100);
  info.frameVersion = FRAME_VERSION;
  descriptor.version = MODULE_DESCRIPTOR_VERSION;
  return info.frameVersion + (int32_t)pin.flags + event.value +
         descriptor.version;
}
