// Compiles the header on its own: it includes everything it needs.
#include "eventframe/pin_table.h"
