// The export table reader on any bytes: the checks every result must pass,
// whatever the file declares. A broken promise aborts, so the fuzzer keeps
// the input.
#ifndef FUZZ_EXPORTS_FUZZ_H
#define FUZZ_EXPORTS_FUZZ_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exports.h"

namespace fuzz {

// Reads `data` with `magic` written over its first bytes, so that nearly
// every input reaches the reader of that format.
inline void readExportsWithMagic(const uint8_t* data, size_t size,
                                 const char* magic, size_t magicSize) {
  std::vector<uint8_t> bytes(data, data + size);
  if (!bytes.empty()) {
    std::memcpy(bytes.data(), magic, std::min(magicSize, bytes.size()));
  }
  const validator::ExportTable table =
      validator::readExports(bytes.data(), bytes.size());
  uint64_t total = 0;
  for (const auto& name : table.names) {
    if (name.size() > validator::kLongestExportName) std::abort();
    total += name.size() + 1;
  }
  // Names are bounded by the file's size, not by what it declares.
  if (total > 4 * size + validator::kLongestExportName) std::abort();
  if (!std::is_sorted(table.names.begin(), table.names.end())) std::abort();
  if (std::adjacent_find(table.names.begin(), table.names.end()) !=
      table.names.end()) {
    std::abort();
  }
  if (!table.ok && !table.names.empty()) std::abort();  // half a table
  if (table.ok == table.problem.empty()) {
    return;
  }
  std::abort();  // a refusal without a reason, or a reason with success
}

}  // namespace fuzz

#endif  // FUZZ_EXPORTS_FUZZ_H
