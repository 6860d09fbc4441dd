/*
 * Picks the code for a plug-in file's edition, both to drive an instance and to describe the
 * module.
 */
#include "edition_driver.h"

namespace host {

std::unique_ptr<EditionDriver> makeDriver(Instance::State& state,
                                          const PluginFile& file) {
  switch (file.edition()) {
    case Edition::Module:
      return makeModuleDriver(state, file.makeModule(),
                              file.getModuleProperties());
    case Edition::EventModule:
      return makeEventModuleDriver(state, file.eventMain());
  }
  throw LoadError("plug-in file '" + file.path() + "': unknown edition");
}

ModuleText describeModule(PluginFile& file) {
  if (file.edition() == Edition::EventModule) {
    // This edition's information is asked of an instance, so one is made just for the question and
    // destroyed on return.
    Instance temporary(file);
    return temporary.info();
  }
  return moduleText(file.getModuleProperties(), file.path());
}

}  // namespace host
