// What differs between the two editions, behind one interface: how an
// instance is made and told apart, how it is called, how it takes an event
// and how a whole block is run. instance.cpp drives every instance through
// this; module_driver.cpp and event_module_driver.cpp hold one edition each.
//
// A third edition would be one more driver and one more case in
// makeDriver() (edition_driver.cpp).
#ifndef HOST_SRC_EDITION_DRIVER_H
#define HOST_SRC_EDITION_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/host.h"

namespace host {

class EditionDriver {
 public:
  virtual ~EditionDriver() = default;

  // Makes the module and checks its descriptor's entries; sets the state's
  // descriptor. Throws LoadError naming what is missing.
  virtual void create() = 0;
  // The instance is closed: the module is gone.
  virtual void forget() = 0;
  virtual uintptr_t hostData() const { return 0; }

  virtual intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float number) = 0;
  // True when dispatching this opcode hands the module an event (which
  // wakes it).
  virtual bool isEventOpcode(int32_t opcode) const = 0;
  virtual ModuleText info() = 0;

  // The control value of a pin as the edition takes it: written into the
  // pin's variable (first edition) or carried in the status event's extra.
  virtual void writeVariable(const PinInfo& info, int32_t datatype,
                             int32_t value) = 0;
  virtual uint32_t statusExtra(uint32_t controlValue) const = 0;

  virtual void deliver(const HostEvent& event) = 0;
  virtual void process(int32_t start, int32_t count) = 0;
  // A whole block from index 0; the events are checked and in time order.
  virtual void run(int32_t count, const PinEvent* events,
                   size_t eventCount) = 0;

  // First edition: the process entry in the descriptor, and the one the
  // host calls.
  virtual ProcessEntry processEntry() const { return nullptr; }
  virtual ProcessEntry announcedProcessEntry() const { return nullptr; }
  // HOST_SET_PROCESS_FUNCTION came.
  virtual void processEntryChanged() {}
};

// The driver of the file's edition.
std::unique_ptr<EditionDriver> makeDriver(Instance::State& state,
                                          const PluginFile& file);

std::unique_ptr<EditionDriver> makeModuleDriver(
    Instance::State& state, MakeModuleFunction makeModule,
    GetModulePropertiesFunction getModuleProperties);
std::unique_ptr<EditionDriver> makeEventModuleDriver(
    Instance::State& state, eventframe::MainFunction eventMain);

// The first edition's module information: getModuleProperties(0).
ModuleText moduleText(GetModulePropertiesFunction getModuleProperties,
                      const std::string& path);

}  // namespace host

#endif  // HOST_SRC_EDITION_DRIVER_H
