// The one module kind of the "Dorn-Granor" plug-in.
#include <new>

#include "crusher_module.h"

eventframe::EventModuleBase* eventframe::createPluginModule(
    HostCallback callback) {
  return new (std::nothrow) crusher::CrusherModule(callback);
}
