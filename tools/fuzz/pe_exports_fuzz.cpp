// The validator's PE export reader on any bytes behind an "MZ" magic: the
// seeds are small DLL images with an export directory.
#include "exports_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMagic[] = {'M', 'Z'};
  fuzz::readExportsWithMagic(data, size, kMagic, sizeof kMagic);
  return 0;
}
