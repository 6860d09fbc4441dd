// The validator's ELF export reader on any bytes behind an ELF magic: the
// seeds are real plug-in files, so mutations reach the section and symbol
// tables.
#include "exports_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMagic[] = {0x7f, 'E', 'L', 'F'};
  fuzz::readExportsWithMagic(data, size, kMagic, sizeof kMagic);
  return 0;
}
