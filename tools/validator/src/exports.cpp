/*
 * Lists the symbol names that an ELF or PE file exports by parsing its bytes, without loading it.
 * The path form reads the whole file into memory and hands it to the byte form, which picks
 * readElf or readPe by the file's first bytes and then sorts the names and drops duplicates. Both
 * readers go through Image for bounds and NameReader for names. They set ok only when the table
 * has been read to its end; otherwise problem says why, and no names are returned.
 */
#include "exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace validator {
namespace {

// Bounds-checked little-endian reads from a file image. Every offset and
// length comes from the file, so each is checked with has() before it is
// read; read() itself only serves offsets that has() accepted.
class Image {
 public:
  // Keeps a pointer and does not copy, so the bytes must outlive the image.
  Image(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  uint64_t size() const { return size_; }
  bool has(uint64_t offset, uint64_t length) const {
    // Subtracting avoids the sum offset + length, which could wrap round for huge values and
    // appear to fit. In a file of 100 bytes, offset 90 with length 10 passes and length 11 does
    // not.
    return offset <= size_ && length <= size_ - offset;
  }
  uint64_t read(uint64_t offset, int width) const {
    uint64_t value = 0;
    // Goes from the last byte to the first, since the lowest byte is stored first: 50 45 00 00
    // reads as 0x4550.
    for (int i = width - 1; i >= 0; --i) {
      value = (value << 8) | bytes_[static_cast<size_t>(offset) + i];
    }
    return value;
  }
  // Does no check of its own; NameReader::read calls it only once the offset is known to lie
  // inside the file.
  const uint8_t* at(uint64_t offset) const {
    return bytes_ + static_cast<size_t>(offset);
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
};

// Collects symbol names, each NUL-terminated inside its table and at most
// kLongestExportName long. Names of a real file do not overlap, so their
// bytes together stay below the file's size; a file whose names add up to
// several times its size reuses its strings to make the reader work, and
// is refused before the work or the memory grows with what it declares.
class NameReader {
 public:
  // The budget is shared by all names read through one reader, so each table needs a reader of its
  // own. The extra kLongestExportName leaves room for a long name in a very small file.
  explicit NameReader(const Image& image)
      : image_(image), budget_(4 * image.size() + kLongestExportName) {}

  // Reads the name at `offset`, which must end before `limit`; on failure
  // sets `problem` and returns false.
  bool read(uint64_t offset, uint64_t limit, std::string& name,
            std::string& problem) {
    // The limit may come from the file's own tables, so it is cut to the file's size before
    // anything relies on it.
    limit = std::min(limit, image_.size());
    if (offset >= limit) {
      problem = "symbol name outside its string table";
      return false;
    }
    // One byte more than the longest name, for its NUL: a name of exactly kLongestExportName bytes
    // is still accepted.
    const uint64_t span =
        std::min<uint64_t>(limit - offset, kLongestExportName + 1);
    const auto* begin = image_.at(offset);
    const auto* end = static_cast<const uint8_t*>(
        std::memchr(begin, 0, static_cast<size_t>(span)));
    // A missing NUL has two causes. If the window was the full kLongestExportName + 1 bytes the
    // name is too long; if it was shorter, the table ended first.
    if (end == nullptr) {
      problem = span > kLongestExportName
                    ? "a symbol name is longer than " +
                          std::to_string(kLongestExportName) + " bytes"
                    : "symbol name runs past the end of its string table";
      return false;
    }
    const auto length = static_cast<uint64_t>(end - begin);
    // The NUL is charged too, so even empty names use up the budget and their number stays
    // bounded. Testing before subtracting keeps the unsigned budget from wrapping.
    if (length + 1 > budget_) {
      problem =
          "the symbol names add up to several times the file's size (its "
          "tables reuse their strings)";
      return false;
    }
    budget_ -= length + 1;
    name.assign(reinterpret_cast<const char*>(begin),
                static_cast<size_t>(length));
    return true;
  }

 private:
  const Image& image_;
  uint64_t budget_;
};

constexpr uint32_t kSectionStrings = 3;          // SHT_STRTAB
constexpr uint32_t kSectionDynamicSymbols = 11;  // SHT_DYNSYM
constexpr int kBindGlobal = 1, kBindWeak = 2, kBindUnique = 10;
constexpr int kTypeSection = 3, kTypeFile = 4;
constexpr int kVisibilityDefault = 0, kVisibilityProtected = 3;

// Needs the 16 bytes its caller has checked, which cover the class and encoding. Each later step
// tests a region of the file before reading from it, so the order of the checks must be kept.
ExportTable readElf(const Image& image) {
  ExportTable table;
  const uint64_t elfClass = image.read(4, 1);
  if (elfClass != 1 && elfClass != 2) {
    table.problem = "invalid ELF class " + std::to_string(elfClass) +
                    " (1 is 32-bit, 2 is 64-bit)";
    return table;
  }
  const bool wide = elfClass == 2;
  table.format = wide ? "ELF64" : "ELF32";
  const uint64_t encoding = image.read(5, 1);
  // Image reads little-endian only, so the encoding must be settled before any field wider than a
  // byte is read.
  if (encoding != 1) {
    table.problem =
        encoding == 2 ? "a big-endian ELF file"
                      : "invalid ELF data encoding " + std::to_string(encoding);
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
  // Entries may be larger than the standard header but not smaller, since section() reads fields
  // up to its end. Both factors are 16-bit values, so the product cannot overflow.
  if (sectionCount == 0 || sectionSize < (wide ? 64u : 40u) ||
      !image.has(sectionTable, sectionSize * sectionCount)) {
    table.problem = "ELF section table missing or truncated";
    return table;
  }
  // Reads one field of a section header by its position in the header. Field 4, the offset, lies
  // at byte 24 and is 8 bytes wide in a 64-bit file, and at byte 16 with 4 bytes in a 32-bit one.
  // The index must be below sectionCount, as only that many headers were checked.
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
  // A shared object has one dynamic symbol table; a file that declares
  // several is refused rather than read again and again.
  uint64_t symbols = sectionCount;
  // symbols starts at sectionCount, which is no valid index and so stands for "none found". The
  // loop runs to the end to notice a second table.
  for (uint64_t index = 0; index < sectionCount; ++index) {
    if (section(index, 1) != kSectionDynamicSymbols) {
      continue;
    }
    if (symbols != sectionCount) {
      table.problem = "more than one dynamic symbol table";
      return table;
    }
    symbols = index;
  }
  if (symbols == sectionCount) {
    table.problem = "no dynamic symbol table";
    return table;
  }
  const uint64_t offset = section(symbols, 4);
  const uint64_t size = section(symbols, 5);
  const uint64_t entrySize = section(symbols, 9);
  const uint64_t link = section(symbols, 6);
  const uint64_t symbolSize = wide ? 24 : 16;
  // The loop below steps by symbolSize and reads fields at fixed places, so any other entry size
  // would be misread.
  if (entrySize != symbolSize) {
    table.problem = "dynamic symbol table entries of " +
                    std::to_string(entrySize) + " bytes, not " +
                    std::to_string(symbolSize);
    return table;
  }
  // Passing this also means that offset + size, used as the loop's bound, cannot wrap.
  if (!image.has(offset, size)) {
    table.problem = "dynamic symbol table outside the file";
    return table;
  }
  // The link comes from the file, so it is compared with the section count before it is used as an
  // index.
  if (link >= sectionCount || section(link, 1) != kSectionStrings) {
    table.problem = "dynamic symbol table without a string table";
    return table;
  }
  const uint64_t strings = section(link, 4);
  const uint64_t stringsSize = section(link, 5);
  if (!image.has(strings, stringsSize)) {
    table.problem = "dynamic string table outside the file";
    return table;
  }
  NameReader names(image);
  // An incomplete entry at the end is ignored: 50 bytes of 24-byte entries give two symbols.
  for (uint64_t entry = offset; entry + symbolSize <= offset + size;
       entry += symbolSize) {
    const uint64_t nameOffset = image.read(entry, 4);
    const int info = static_cast<int>(image.read(entry + (wide ? 4 : 12), 1));
    const int other = static_cast<int>(image.read(entry + (wide ? 5 : 13), 1));
    const uint64_t sectionIndex = image.read(entry + (wide ? 6 : 14), 2);
    // The info byte packs two values: 0x12 is binding 1, global, and type 2, a function, which is
    // kept.
    const int bind = info >> 4;
    const int type = info & 0xf;
    const int visibility = other & 0x3;
    // Section index 0 marks a symbol that the file needs but does not define. Local, hidden and
    // internal symbols cannot be reached from outside, and section and file symbols name no code
    // or data to export.
    if (sectionIndex == 0 ||
        (bind != kBindGlobal && bind != kBindWeak && bind != kBindUnique) ||
        type == kTypeSection || type == kTypeFile ||
        (visibility != kVisibilityDefault &&
         visibility != kVisibilityProtected)) {
      continue;
    }
    std::string name;
    // The limit is the end of the string table, so a name cannot run on into whatever follows it
    // in the file.
    if (!names.read(strings + nameOffset, strings + stringsSize, name,
                    table.problem)) {
      return table;
    }
    if (!name.empty()) {
      table.names.push_back(std::move(name));
    }
  }
  table.ok = true;
  return table;
}

// The sections of a PE file, read once and ordered by address, so that
// each address is found in logarithmic time however many sections and
// names the file declares.
class PeSections {
 public:
  // The caller must have checked that count headers of 40 bytes fit in the file at table.
  PeSections(const Image& image, uint64_t table, uint64_t count) {
    sections_.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t base = table + i * 40;
      const uint64_t virtualSize = image.read(base + 8, 4);
      // Either size may be the larger one, as raw data is padded in the file and zeroed data takes
      // no room there. The larger is used as the extent.
      const uint64_t rawSize = image.read(base + 16, 4);
      sections_.push_back({image.read(base + 12, 4),
                           std::max(virtualSize, rawSize),
                           image.read(base + 20, 4)});
    }
    std::stable_sort(sections_.begin(), sections_.end(),
                     [](const Section& a, const Section& b) {
                       return a.address < b.address;
                     });
  }
  // The file offset of an address, if a section holds it.
  bool fileOffset(uint64_t address, uint64_t& offset) const {
    // Finds the first section that starts above the address; the one before it is the only
    // candidate. With sections at 0x1000 and 0x2000, address 0x1810 leads to the first.
    auto after = std::upper_bound(sections_.begin(), sections_.end(), address,
                                  [](uint64_t value, const Section& section) {
                                    return value < section.address;
                                  });
    if (after == sections_.begin()) {
      return false;
    }
    const Section& section = *(after - 1);
    // The address may fall in a gap after the section. The parts are 32-bit values held in 64
    // bits, so the sum cannot wrap.
    if (address >= section.address + section.extent) {
      return false;
    }
    // Address 0x1810 in a section at 0x1000 with raw offset 0x400 gives 0xc10. The result may
    // still lie beyond the file, so callers must check it against the image before reading.
    offset = address - section.address + section.rawOffset;
    return true;
  }

 private:
  struct Section {
    uint64_t address, extent, rawOffset;
  };
  std::vector<Section> sections_;
};

// Needs the first 64 bytes to exist, as its caller has checked, because the position of the PE
// header is stored at 0x3c. Apart from that, each region is tested before it is read.
ExportTable readPe(const Image& image) {
  ExportTable table;
  table.format = "PE32";
  const uint64_t header = image.read(0x3c, 4);
  // The 24 bytes are the 4-byte signature and the 20-byte file header, so the two fields read next
  // are covered as well.
  if (!image.has(header, 24) || image.read(header, 4) != 0x4550) {
    table.problem = "PE signature missing";
    return table;
  }
  const uint64_t sectionCount = image.read(header + 6, 2);
  const uint64_t optionalSize = image.read(header + 20, 2);
  const uint64_t optional = header + 24;
  if (!image.has(optional, optionalSize) || optionalSize < 2) {
    table.problem = "PE optional header truncated";
    return table;
  }
  const uint64_t magic = image.read(optional, 2);
  if (magic != 0x10b && magic != 0x20b) {
    table.problem = "unknown PE optional header kind " + std::to_string(magic);
    return table;
  }
  const bool plus = magic == 0x20b;
  table.format = plus ? "PE32+" : "PE32";
  const uint64_t directoryCount = optional + (plus ? 108 : 92);
  const uint64_t directories = optional + (plus ? 112 : 96);
  // The export directory is the first entry, 8 bytes long, and must end within the optional
  // header. The directory count lies just before it and is covered by the same test.
  if (directories + 8 > optional + optionalSize) {
    table.problem = "PE data directories truncated";
    return table;
  }
  const uint64_t sectionTable = optional + optionalSize;
  if (!image.has(sectionTable, sectionCount * 40)) {
    table.problem = "PE section table truncated";
    return table;
  }
  // A file without an export directory is a valid one with an empty list, so ok is set for that
  // return and withdrawn below until the names have been read.
  table.ok = true;
  const uint64_t exportRva = image.read(directories, 4);
  if (image.read(directoryCount, 4) == 0 || exportRva == 0) {
    return table;  // exports nothing
  }
  table.ok = false;
  const PeSections sections(image, sectionTable, sectionCount);
  uint64_t directory = 0;
  if (!sections.fileOffset(exportRva, directory) || !image.has(directory, 40)) {
    table.problem = "PE export directory outside the file";
    return table;
  }
  // Only named exports are listed; one exported by ordinal alone does not appear in this table.
  const uint64_t nameCount = image.read(directory + 24, 4);
  uint64_t namesTable = 0;
  // A directory without names may hold no usable table address, so the address is looked up only
  // when there are names.
  if (nameCount > 0 &&
      (!sections.fileOffset(image.read(directory + 32, 4), namesTable) ||
       !image.has(namesTable, nameCount * 4))) {
    table.problem = "PE export names outside the file";
    return table;
  }
  NameReader names(image);
  for (uint64_t i = 0; i < nameCount; ++i) {
    uint64_t nameOffset = 0;
    std::string name;
    if (!sections.fileOffset(image.read(namesTable + i * 4, 4), nameOffset)) {
      table.problem = "PE export name outside the file";
      return table;
    }
    // PE names have no string table of their own to end in, so the end of the file is the limit.
    if (!names.read(nameOffset, image.size(), name, table.problem)) {
      return table;
    }
    table.names.push_back(std::move(name));
  }
  table.ok = true;
  return table;
}

}  // namespace

// Recognizes the format by its first bytes: 7f 45 4c 46 for ELF, and 4d 5a for PE. The size tests
// guarantee the bytes each reader uses before making checks of its own.
ExportTable readExports(const uint8_t* bytes, size_t size) {
  const Image image(bytes, size);
  ExportTable table;
  if (image.has(0, 16) && image.read(0, 4) == 0x464c457f) {
    table = readElf(image);
  } else if (image.has(0, 0x40) && image.read(0, 2) == 0x5a4d) {
    table = readPe(image);
  } else {
    table.problem = "neither an ELF nor a PE file";
  }
  if (!table.ok) {
    table.names.clear();  // a table read halfway lists nothing
  }
  std::sort(table.names.begin(), table.names.end());
  // unique() drops only neighbours that are equal, so the sort must come first. An ELF file may
  // list one name several times, for instance with different symbol versions.
  table.names.erase(std::unique(table.names.begin(), table.names.end()),
                    table.names.end());
  return table;
}

ExportTable readExports(const std::string& path) {
  ExportTable table;
  auto failed = [&](const std::string& why) {
    table.problem = "cannot read " + path + ": " + why;
    return table;
  };
  // The kind of file is told before it is opened: opening a FIFO waits for
  // a writer, and a device has no end.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return failed(std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return failed("not a regular file");
  }
  // The path may name something else by now: O_NONBLOCK keeps the open from waiting if it has
  // become a FIFO. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    return failed(std::strerror(errno));
  }
  // The size is that of the file opened, which may differ from the one
  // looked at a moment before.
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(file);
    return failed("not a regular file");
  }
  // Tested before the buffer is allocated, so that the file's size alone cannot demand unbounded
  // memory.
  if (static_cast<uint64_t>(status.st_size) > kLargestExportFile) {
    close(file);
    return failed("larger than " + std::to_string(kLargestExportFile >> 20) +
                  " MiB, too large for a plug-in");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    // read() may deliver less than was asked for, so the loop goes on from done until the buffer
    // is full or the file ends.
    const ssize_t got = read(file, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // The text is fetched before close(), which may change errno.
      const std::string why = std::strerror(errno);
      close(file);
      return failed(why);
    }
    if (got == 0) {
      break;  // shrank while being read: what is there is the file
    }
    done += static_cast<size_t>(got);
  }
  close(file);
  // Cuts off the zeros left where a shrinking file gave no data. Bytes added after fstat() are not
  // read.
  bytes.resize(done);
  return readExports(bytes.data(), bytes.size());
}

}  // namespace validator
