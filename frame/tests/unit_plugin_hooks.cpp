// The plug-in hooks that the frame's exported entry points call, supplied by
// the unit test executable: UnitModule is its module kind.
#include "unit_plugin_hooks.h"

#include <new>

namespace frame_test {
CreateBehaviour createBehaviour = CreateBehaviour::kConstruct;
int createCalls = 0;
}  // namespace frame_test

const frame::ModuleText frame::pluginModuleText = {
    frame_test::kUnitModuleName, frame_test::kUnitModuleName,
    frame_test::kUnitModuleAbout};

frame::ModuleBase* frame::createPluginModule(HostCallback callback,
                                             uintptr_t hostData) {
  using frame_test::CreateBehaviour;
  ++frame_test::createCalls;
  switch (frame_test::createBehaviour) {
    case CreateBehaviour::kFail:
      return nullptr;
    case CreateBehaviour::kThrow:
      throw std::bad_alloc();
    case CreateBehaviour::kConstruct:
      break;
  }
  return new (std::nothrow) frame_test::UnitModule(callback, hostData);
}
