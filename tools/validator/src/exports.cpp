#include "exports.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace validator {
namespace {

// Bounds-checked little-endian reads from the file image.
class Image {
 public:
  explicit Image(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const { return bytes_.size(); }
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  uint64_t read(uint64_t offset, int width) const {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = (value << 8) | bytes_[static_cast<size_t>(offset) + i];
    }
    return value;
  }
  // A NUL-terminated name starting at offset and ending before `limit`.
  bool name(uint64_t offset, uint64_t limit, std::string& out) const {
    limit = std::min<uint64_t>(limit, bytes_.size());
    if (offset >= limit) {
      return false;
    }
    const auto* begin = bytes_.data() + offset;
    const auto* end = static_cast<const unsigned char*>(
        std::memchr(begin, 0, static_cast<size_t>(limit - offset)));
    if (end == nullptr) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(begin),
               static_cast<size_t>(end - begin));
    return true;
  }

 private:
  std::vector<unsigned char> bytes_;
};

constexpr uint32_t kSectionDynamicSymbols = 11;  // SHT_DYNSYM
constexpr int kBindGlobal = 1, kBindWeak = 2, kBindUnique = 10;
constexpr int kTypeSection = 3, kTypeFile = 4;
constexpr int kVisibilityDefault = 0, kVisibilityProtected = 3;

ExportTable readElf(const Image& image) {
  ExportTable table;
  const bool wide = image.read(4, 1) == 2;
  table.format = wide ? "ELF64" : "ELF32";
  if (image.read(5, 1) != 1) {
    table.problem = "not a little-endian ELF file";
    return table;
  }
  const int word = wide ? 8 : 4;
  const uint64_t headerSize = wide ? 64 : 52;
  if (!image.has(0, headerSize)) {
    table.problem = "ELF header truncated";
    return table;
  }
  const uint64_t sectionTable = image.read(wide ? 40 : 32, word);
  const uint64_t sectionSize = image.read(wide ? 58 : 46, 2);
  const uint64_t sectionCount = image.read(wide ? 60 : 48, 2);
  if (sectionCount == 0 || sectionSize < (wide ? 64u : 40u) ||
      !image.has(sectionTable, sectionSize * sectionCount)) {
    table.problem = "ELF section table missing or truncated";
    return table;
  }
  auto section = [&](uint64_t index, int field) -> uint64_t {
    // Fields: 1 type, 4 offset, 5 size, 6 link, 9 entry size.
    const uint64_t base = sectionTable + index * sectionSize;
    static const int offsets64[] = {0, 4, 8, 16, 24, 32, 40, 44, 48, 56};
    static const int offsets32[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36};
    static const int widths64[] = {4, 4, 8, 8, 8, 8, 4, 4, 8, 8};
    static const int widths32[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    return image.read(base + (wide ? offsets64 : offsets32)[field],
                      (wide ? widths64 : widths32)[field]);
  };
  bool found = false;
  for (uint64_t index = 0; index < sectionCount; ++index) {
    if (section(index, 1) != kSectionDynamicSymbols) {
      continue;
    }
    found = true;
    const uint64_t offset = section(index, 4);
    const uint64_t size = section(index, 5);
    const uint64_t entrySize = section(index, 9);
    const uint64_t link = section(index, 6);
    if (entrySize == 0 || !image.has(offset, size) || link >= sectionCount) {
      table.problem = "dynamic symbol table truncated";
      return table;
    }
    const uint64_t strings = section(link, 4);
    const uint64_t stringsEnd = strings + section(link, 5);
    for (uint64_t entry = offset; entry + entrySize <= offset + size;
         entry += entrySize) {
      const uint64_t nameOffset = image.read(entry, 4);
      const int info = static_cast<int>(image.read(entry + (wide ? 4 : 12), 1));
      const int other =
          static_cast<int>(image.read(entry + (wide ? 5 : 13), 1));
      const uint64_t sectionIndex = image.read(entry + (wide ? 6 : 14), 2);
      const int bind = info >> 4;
      const int type = info & 0xf;
      const int visibility = other & 0x3;
      if (sectionIndex == 0 ||
          (bind != kBindGlobal && bind != kBindWeak && bind != kBindUnique) ||
          type == kTypeSection || type == kTypeFile ||
          (visibility != kVisibilityDefault &&
           visibility != kVisibilityProtected)) {
        continue;
      }
      std::string name;
      if (!image.name(strings + nameOffset, stringsEnd, name)) {
        table.problem = "symbol name outside the string table";
        return table;
      }
      if (!name.empty()) {
        table.names.push_back(name);
      }
    }
  }
  if (!found) {
    table.problem = "no dynamic symbol table";
    return table;
  }
  table.ok = true;
  return table;
}

ExportTable readPe(const Image& image) {
  ExportTable table;
  table.format = "PE32";
  const uint64_t header = image.read(0x3c, 4);
  if (!image.has(header, 24) || image.read(header, 4) != 0x4550) {
    table.problem = "PE signature missing";
    return table;
  }
  const uint64_t sections = image.read(header + 6, 2);
  const uint64_t optionalSize = image.read(header + 20, 2);
  const uint64_t optional = header + 24;
  if (!image.has(optional, optionalSize) || optionalSize < 2) {
    table.problem = "PE optional header truncated";
    return table;
  }
  const bool plus = image.read(optional, 2) == 0x20b;
  table.format = plus ? "PE32+" : "PE32";
  const uint64_t directories = optional + (plus ? 112 : 96);
  if (!image.has(directories, 8)) {
    table.problem = "PE data directories truncated";
    return table;
  }
  const uint64_t exportRva = image.read(directories, 4);
  const uint64_t sectionTable = optional + optionalSize;
  auto fileOffset = [&](uint64_t rva, uint64_t& offset) {
    for (uint64_t i = 0; i < sections; ++i) {
      const uint64_t base = sectionTable + i * 40;
      if (!image.has(base, 40)) {
        return false;
      }
      const uint64_t virtualSize = image.read(base + 8, 4);
      const uint64_t virtualAddress = image.read(base + 12, 4);
      const uint64_t rawSize = image.read(base + 16, 4);
      const uint64_t rawOffset = image.read(base + 20, 4);
      const uint64_t extent = std::max(virtualSize, rawSize);
      if (rva >= virtualAddress && rva < virtualAddress + extent) {
        offset = rva - virtualAddress + rawOffset;
        return true;
      }
    }
    return false;
  };
  table.ok = true;
  if (exportRva == 0) {
    return table;  // exports nothing
  }
  uint64_t directory = 0;
  if (!fileOffset(exportRva, directory) || !image.has(directory, 40)) {
    table.ok = false;
    table.problem = "PE export directory outside the file";
    return table;
  }
  const uint64_t nameCount = image.read(directory + 24, 4);
  uint64_t namesTable = 0;
  if (nameCount > 0 &&
      (!fileOffset(image.read(directory + 32, 4), namesTable) ||
       !image.has(namesTable, nameCount * 4))) {
    table.ok = false;
    table.problem = "PE export names outside the file";
    return table;
  }
  for (uint64_t i = 0; i < nameCount; ++i) {
    uint64_t nameOffset = 0;
    std::string name;
    if (!fileOffset(image.read(namesTable + i * 4, 4), nameOffset) ||
        !image.name(nameOffset, image.size(), name)) {
      table.ok = false;
      table.problem = "PE export name outside the file";
      return table;
    }
    table.names.push_back(name);
  }
  return table;
}

}  // namespace

ExportTable readExports(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ExportTable table;
    table.problem = "cannot open " + path;
    return table;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const Image image(std::move(bytes));
  ExportTable table;
  if (image.has(0, 16) && image.read(0, 4) == 0x464c457f) {
    table = readElf(image);
  } else if (image.has(0, 0x40) && image.read(0, 2) == 0x5a4d) {
    table = readPe(image);
  } else {
    table.problem = "neither an ELF nor a PE file";
  }
  std::sort(table.names.begin(), table.names.end());
  table.names.erase(std::unique(table.names.begin(), table.names.end()),
                    table.names.end());
  return table;
}

}  // namespace validator
