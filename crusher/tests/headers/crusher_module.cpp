// Compiles the header on its own: it includes everything it needs.
#include "crusher_module.h"
