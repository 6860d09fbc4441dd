// Reads the names a plug-in file exports, from the file itself: the dynamic
// symbol table of an ELF shared object (32 or 64 bits), or the export
// directory of a PE DLL. Nothing is loaded and nothing external is run.
#ifndef VALIDATOR_EXPORTS_H
#define VALIDATOR_EXPORTS_H

#include <string>
#include <vector>

namespace validator {

struct ExportTable {
  bool ok = false;
  std::string problem;             // why the table could not be read
  std::string format;              // "ELF32", "ELF64" or "PE32"
  std::vector<std::string> names;  // defined, visible symbols, sorted
};

ExportTable readExports(const std::string& path);

}  // namespace validator

#endif  // VALIDATOR_EXPORTS_H
