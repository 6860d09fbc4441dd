// The one module kind of the "Dorn-Granor" plug-in.
#include "crusher_module.h"

EVENTFRAME_PLUGIN(crusher::CrusherModule);
