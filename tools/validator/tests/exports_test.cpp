#include "exports.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_testing/file_bytes.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(KETRA_FIXTURE_DIR) + "/" + name;
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

validator::ExportTable readBytes(const std::string& bytes) {
  return validator::readExports(reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size());
}

// A real plug-in of this build's word size, and where its dynamic symbol
// table's section header lies, for the mutations below.
struct RealPlugin {
  std::string bytes = host_testing::fileBytes(fixture("Fixture Correct.sem"));
  ElfW(Ehdr) header = host_testing::valueAt<ElfW(Ehdr)>(bytes, 0);
  uint64_t dynsymHeader() const {
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      const uint64_t at = header.e_shoff + uint64_t{i} * sizeof(ElfW(Shdr));
      if (host_testing::valueAt<ElfW(Shdr)>(bytes, at).sh_type == SHT_DYNSYM)
        return at;
    }
    ADD_FAILURE() << "the fixture has no dynamic symbol table";
    return 0;
  }
};

TEST(ReadExports, ListsExactlyTheVisibleEntryPoints) {
  const auto sem = validator::readExports(fixture("Fixture Correct.sem"));
  ASSERT_TRUE(sem.ok) << sem.problem;
  EXPECT_EQ(sem.names,
            (std::vector<std::string>{"getModuleProperties", "makeModule"}));
  EXPECT_EQ(sem.format, sizeof(void*) == 8 ? "ELF64" : "ELF32");

  const auto extra =
      validator::readExports(fixture("Fixture Extra Export.sem"));
  ASSERT_TRUE(extra.ok) << extra.problem;
  EXPECT_EQ(extra.names,
            (std::vector<std::string>{"fixtureDebugCounter",
                                      "getModuleProperties", "makeModule"}));

  const auto sep = validator::readExports(fixture("Fixture Event Correct.sep"));
  ASSERT_TRUE(sep.ok) << sep.problem;
  EXPECT_EQ(sep.names, std::vector<std::string>{"main"});
}

TEST(ReadExports, RefusesDamagedFilesWithAReason) {
  const std::string whole =
      host_testing::fileBytes(fixture("Fixture Correct.sem"));
  ASSERT_GT(whole.size(), 200u);
  const std::string damaged[] = {
      "",
      "not a plug-in at all, just some text",
      whole.substr(0, 40),    // header cut short
      whole.substr(0, 4096),  // section table missing
      "MZ" + std::string(100, '\0'),
  };
  int index = 0;
  for (const std::string& bytes : damaged) {
    const auto table = validator::readExports(
        writeFile("damaged" + std::to_string(index++) + ".sem", bytes));
    EXPECT_FALSE(table.ok) << "case " << index;
    EXPECT_FALSE(table.problem.empty()) << "case " << index;
  }
  EXPECT_FALSE(validator::readExports("/nonexistent/file.sem").ok);
}

// Files made from a real plug-in, each changed to show one way its headers
// can lie about it. Each is refused with a reason that says what is wrong,
// after work bounded by the file's real size.
struct MutatedElf {
  const char* shows;
  void (*mutate)(RealPlugin& plugin);
  const char* problem;
};

const MutatedElf kMutatedElves[] = {
    // Padded to 512 KiB, its symbol table one byte at the file's last byte
    // with entries of one byte: each symbol read takes 16 or 24.
    {"SymbolTableOfOneByteAtTheEnd",
     [](RealPlugin& plugin) {
       const uint64_t at = plugin.dynsymHeader();
       plugin.bytes.resize(512 * 1024, '\0');
       auto section = host_testing::valueAt<ElfW(Shdr)>(plugin.bytes, at);
       section.sh_entsize = 1;
       section.sh_size = 1;
       section.sh_offset = plugin.bytes.size() - 1;
       host_testing::setValueAt(plugin.bytes, at, section);
     },
     "entries of 1 bytes"},
    {"SymbolTablePastTheEnd",
     [](RealPlugin& plugin) {
       const uint64_t at = plugin.dynsymHeader();
       auto section = host_testing::valueAt<ElfW(Shdr)>(plugin.bytes, at);
       section.sh_offset = plugin.bytes.size() - sizeof(ElfW(Sym));
       section.sh_size = 10 * sizeof(ElfW(Sym));
       host_testing::setValueAt(plugin.bytes, at, section);
     },
     "outside the file"},
    // 200 more section headers, each another copy of the symbol table.
    {"TwoHundredDuplicateSymbolTables",
     [](RealPlugin& plugin) {
       const std::string dynsym =
           plugin.bytes.substr(plugin.dynsymHeader(), sizeof(ElfW(Shdr)));
       std::string table = plugin.bytes.substr(
           plugin.header.e_shoff, plugin.header.e_shnum * sizeof(ElfW(Shdr)));
       for (int i = 0; i < 200; ++i) table += dynsym;
       plugin.header.e_shoff = plugin.bytes.size();
       plugin.header.e_shnum += 200;
       plugin.bytes += table;
       host_testing::setValueAt(plugin.bytes, 0, plugin.header);
     },
     "more than one dynamic symbol table"},
    {"SymbolTableLinkedToItself",
     [](RealPlugin& plugin) {
       const uint64_t at = plugin.dynsymHeader();
       auto section = host_testing::valueAt<ElfW(Shdr)>(plugin.bytes, at);
       section.sh_link = static_cast<uint32_t>((at - plugin.header.e_shoff) /
                                               sizeof(ElfW(Shdr)));
       host_testing::setValueAt(plugin.bytes, at, section);
     },
     "without a string table"},
    {"InvalidElfClass", [](RealPlugin& plugin) { plugin.bytes[EI_CLASS] = 7; },
     "invalid ELF class 7"},
    {"BigEndian",
     [](RealPlugin& plugin) { plugin.bytes[EI_DATA] = ELFDATA2MSB; },
     "big-endian"},
};

class MutatedElfTest : public ::testing::TestWithParam<MutatedElf> {};

TEST_P(MutatedElfTest, IsRefusedSayingWhatIsWrong) {
  RealPlugin plugin;
  ASSERT_EQ(plugin.header.e_shentsize, sizeof(ElfW(Shdr)));
  GetParam().mutate(plugin);
  const auto table = readBytes(plugin.bytes);
  EXPECT_FALSE(table.ok);
  EXPECT_NE(table.problem.find(GetParam().problem), std::string::npos)
      << table.problem;
}

INSTANTIATE_TEST_SUITE_P(Mutations, MutatedElfTest,
                         ::testing::ValuesIn(kMutatedElves),
                         [](const ::testing::TestParamInfo<MutatedElf>& info) {
                           return std::string(info.param.shows);
                         });

// A PE DLL of `sectionCount` sections (the first holds everything) whose
// export directory lists `nameCount` names, all pointing at one string.
std::string peFile(uint32_t sectionCount, uint32_t nameCount,
                   const std::string& name) {
  const uint32_t header = 0x40, optional = header + 24, optionalSize = 224;
  const uint32_t sections = optional + optionalSize;
  const uint32_t directory = sections + sectionCount * 40;
  const uint32_t names = directory + 40;
  const uint32_t text = names + nameCount * 4;
  std::string bytes(text + name.size() + 1, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  host_testing::setValueAt<uint32_t>(bytes, 0x3c, header);
  host_testing::setValueAt<uint32_t>(bytes, header, 0x4550);
  host_testing::setValueAt<uint16_t>(bytes, header + 4, 0x14c);
  host_testing::setValueAt<uint16_t>(bytes, header + 6,
                                     static_cast<uint16_t>(sectionCount));
  host_testing::setValueAt<uint16_t>(bytes, header + 20,
                                     static_cast<uint16_t>(optionalSize));
  host_testing::setValueAt<uint16_t>(bytes, optional, 0x10b);
  host_testing::setValueAt<uint32_t>(bytes, optional + 92,
                                     16);  // data directories
  host_testing::setValueAt<uint32_t>(bytes, optional + 96,
                                     directory);  // export table address
  // Addresses equal file offsets in the first section; the others are
  // empty and lie beyond it.
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint32_t at = sections + i * 40;
    const auto size = static_cast<uint32_t>(bytes.size());
    host_testing::setValueAt<uint32_t>(bytes, at + 8, i == 0 ? size : 0x10);
    host_testing::setValueAt<uint32_t>(bytes, at + 12,
                                       i == 0 ? 0 : size + i * 0x10);
    host_testing::setValueAt<uint32_t>(bytes, at + 16, i == 0 ? size : 0);
  }
  host_testing::setValueAt<uint32_t>(bytes, directory + 24, nameCount);
  host_testing::setValueAt<uint32_t>(bytes, directory + 32, names);
  for (uint32_t i = 0; i < nameCount; ++i) {
    host_testing::setValueAt<uint32_t>(bytes, names + i * 4, text);
  }
  std::memcpy(&bytes[text], name.data(), name.size());
  return bytes;
}

TEST(ReadExports, ReadsAPeExportDirectory) {
  const auto table = readBytes(peFile(3, 2, "main"));
  ASSERT_TRUE(table.ok) << table.problem;
  EXPECT_EQ(table.format, "PE32");
  EXPECT_EQ(table.names, std::vector<std::string>{"main"});
}

// 65,535 sections and 400,000 names: each name's address is found among
// the sections read once and sorted (it took 23 s when every name searched
// every section).
TEST(ReadExports, PeWithAllTheSectionsAndNamesItCanDeclare) {
  const auto table = readBytes(peFile(65535, 400000, "main"));
  ASSERT_TRUE(table.ok) << table.problem;
  EXPECT_EQ(table.names, std::vector<std::string>{"main"});
}

// Names that reuse one long string make the names many times the file's
// size: refused before the memory grows with them.
TEST(ReadExports, PeNamesReusingOneLongStringAreRefused) {
  const auto table = readBytes(peFile(1, 20000, std::string(4000, 'x')));
  EXPECT_FALSE(table.ok);
  EXPECT_NE(table.problem.find("add up to"), std::string::npos)
      << table.problem;

  const auto endless = readBytes(peFile(1, 1, std::string(5000, 'x')));
  EXPECT_FALSE(endless.ok);
  EXPECT_NE(endless.problem.find("longer than 4096"), std::string::npos)
      << endless.problem;
}

TEST(ReadExports, PeSectionTableMustLieInTheFile) {
  std::string bytes = peFile(1, 1, "main");
  host_testing::setValueAt<uint16_t>(bytes, 0x40 + 6, 60000);
  const auto table = readBytes(bytes);
  EXPECT_FALSE(table.ok);
  EXPECT_NE(table.problem.find("section table truncated"), std::string::npos)
      << table.problem;
}

// A FIFO would hang the open, a device would be read without end: both
// are refused before anything opens them.
TEST(ReadExports, RefusesSpecialFilesWithoutOpeningThem) {
  const std::string fifo = ::testing::TempDir() + "exports-fifo.sem";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {fifo, std::string("/dev/zero"), std::string(KETRA_FIXTURE_DIR)}) {
    const auto table = validator::readExports(path);
    EXPECT_FALSE(table.ok) << path;
    EXPECT_NE(table.problem.find("not a regular file"), std::string::npos)
        << table.problem;
  }
  std::remove(fifo.c_str());
}

}  // namespace
