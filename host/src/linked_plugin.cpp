// Modules linked into the program itself, driven like those of a file.
#include "host/host.h"

namespace host {

// Builds a PluginFile from function pointers already present in the process, so no library is
// opened and the name merely fills path_. Each overload refuses a null entry with LoadError before
// it allocates, then sets the edition and the pointers belonging to it.
std::shared_ptr<PluginFile> PluginFile::linkedIn(
    const std::string& name, GetModulePropertiesFunction getModuleProperties,
    MakeModuleFunction makeModule) {
  if (getModuleProperties == nullptr || makeModule == nullptr) {
    throw LoadError("linked-in module '" + name +
                    "': getModuleProperties and makeModule are both needed");
  }
  // While library_ stays empty, symbol() answers null and liveInstances() 0.
  std::shared_ptr<PluginFile> file(new PluginFile);
  file->path_ = name;
  file->edition_ = Edition::Module;
  file->getModuleProperties_ = getModuleProperties;
  file->makeModule_ = makeModule;
  return file;
}

std::shared_ptr<PluginFile> PluginFile::linkedIn(
    const std::string& name, eventframe::MainFunction main) {
  if (main == nullptr) {
    throw LoadError("linked-in module '" + name + "': main is needed");
  }
  std::shared_ptr<PluginFile> file(new PluginFile);
  file->path_ = name;
  file->edition_ = Edition::EventModule;
  file->eventMain_ = main;
  return file;
}

}  // namespace host
