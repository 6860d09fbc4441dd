// How the unit test executable's createPluginModule behaves, and what it
// reports through getModuleProperties.
#ifndef FRAME_TESTS_UNIT_PLUGIN_HOOKS_H
#define FRAME_TESTS_UNIT_PLUGIN_HOOKS_H

#include "frame/interface.h"
#include "unit_module.h"

// The frame's exported entry points, linked into the test executable.
extern "C" int32_t getModuleProperties(int32_t index, ModuleInfo* info);
extern "C" ModuleDescriptor* makeModule(int32_t index, int32_t kind,
                                        HostCallback callback,
                                        uintptr_t hostData);

namespace frame_test {

constexpr const char* kUnitModuleName = "Frame Unit Module";
constexpr const char* kUnitModuleAbout = "A module of the frame's tests\nv1";

enum class CreateBehaviour { kConstruct, kFail, kThrow };
extern CreateBehaviour createBehaviour;
extern int createCalls;

}  // namespace frame_test

#endif  // FRAME_TESTS_UNIT_PLUGIN_HOOKS_H
