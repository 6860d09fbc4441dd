// The interface header on its own, compiled as C++ with every warning.
#include "frame/interface.h"

static_assert(sizeof(PinInfo) >= 32, "the pin record has all its fields");
