// Reads the names a plug-in file exports, from the file itself: the dynamic
// symbol table of an ELF shared object (32 or 64 bits), or the export
// directory of a PE DLL. Nothing is loaded and nothing external is run.
//
// The file is hostile until proven otherwise: every read is bounded by the
// bytes it holds, each table is read once, and the work and the memory are
// bounded by the file's real size, whatever its headers declare.
#ifndef VALIDATOR_EXPORTS_H
#define VALIDATOR_EXPORTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace validator {

struct ExportTable {
  bool ok = false;
  std::string problem;             // why the table could not be read
  std::string format;              // "ELF32", "ELF64", "PE32" or "PE32+"
  std::vector<std::string> names;  // defined, visible symbols, sorted
};

// Longest file read; no plug-in comes near it.
constexpr uint64_t kLargestExportFile = uint64_t{1} << 30;
// Longest symbol name taken from a file.
constexpr size_t kLongestExportName = 4096;

// The file must be a regular file (a FIFO or a device is refused before it
// is opened) of at most kLargestExportFile bytes.
ExportTable readExports(const std::string& path);

// The same for a file image in memory, told by its first bytes.
ExportTable readExports(const uint8_t* bytes, size_t size);

}  // namespace validator

#endif  // VALIDATOR_EXPORTS_H
