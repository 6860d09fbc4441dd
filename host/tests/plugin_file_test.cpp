// Loading plug-in files: the edition told by the exports, and the errors
// for files that cannot serve as plug-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <link.h>
#include <sys/stat.h>
#endif

#include "fixture_host.h"
#include "host/host.h"
#include "host_testing/file_bytes.h"

namespace {

using host::Edition;
using host::LoadError;
using host::PluginFile;
using host_test::fixturePath;
using testing::AllOf;
using testing::HasSubstr;

// The first edition is known by its pair getModuleProperties and makeModule, the event-queue
// edition by main. Entry points of the other edition come back null, and callers have to choose by
// edition() before using them.
TEST(PluginFileTest, TellsTheEditionByItsExports) {
  PluginFile module(fixturePath("Host Fixture.sem"));
  EXPECT_EQ(module.edition(), Edition::Module);
  EXPECT_NE(module.getModuleProperties(), nullptr);
  EXPECT_NE(module.makeModule(), nullptr);
  EXPECT_EQ(module.eventMain(), nullptr);
  // Asking for a symbol the file does not export gives null and does not throw.
  EXPECT_EQ(module.symbol("main"), nullptr);

  PluginFile eventModule(fixturePath("Host Fixture.sep"));
  EXPECT_EQ(eventModule.edition(), Edition::EventModule);
  EXPECT_EQ(eventModule.getModuleProperties(), nullptr);
  EXPECT_EQ(eventModule.makeModule(), nullptr);
  EXPECT_NE(eventModule.eventMain(), nullptr);
  EXPECT_EQ(eventModule.symbol("eventFixtureMain"), nullptr)
      << "only the entry points are exported";
}

// The file is a name inside the fixture folder; the reason is a part of the message that must
// appear.
struct RefusedFile {
  const char* file;
  const char* reason;
};

class RefusedFileTest : public testing::TestWithParam<RefusedFile> {};

// The message has to carry the full path as well as the reason, so that a user loading many files
// can tell which one was refused.
TEST_P(RefusedFileTest, LoadErrorNamesTheFileAndTheReason) {
  std::string path = fixturePath(GetParam().file);
  try {
    PluginFile file(path);
    FAIL() << "loaded " << path;
  } catch (const LoadError& error) {
    EXPECT_THAT(error.what(),
                AllOf(HasSubstr(path), HasSubstr(GetParam().reason)));
  }
}

// In order: a file that does not exist, one with half of the first edition's pair, one whose
// extension contradicts its exports, and one without entry points of either edition.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    testing::Values(
        RefusedFile{"No Such Plugin.sem", "cannot load plug-in file"},
        RefusedFile{"Host Fixture Half.sem", "missing export makeModule"},
        RefusedFile{"Host Fixture Misnamed.sem",
                    "named .sem but exports only main"},
        RefusedFile{"Host Fixture Bare.sem", "exports neither"}));

TEST(PluginFileTest, MissingFileCarriesTheSystemsReason) {
  std::string path = fixturePath("No Such Plugin.sem");
  try {
    PluginFile file(path);
    FAIL();
  } catch (const LoadError& error) {
    std::string message = error.what();
    // Everything after the file name is the loader's own text.
    size_t after = message.find(path) + path.size();
    // More than four characters must follow the path, which a bare colon or bracket would not
    // satisfy.
    EXPECT_GT(message.size(), after + 4) << message;
  }
}

TEST(PluginFileTest, FileThatIsNoLibraryIsRefused) {
  std::string path = fixturePath("Not A Library.sem");
  { std::ofstream(path) << "not a shared library\n"; }
  // Only the error type is checked, because this test also runs on Windows, where the system's
  // loader words its reasons differently.
  EXPECT_THROW(PluginFile file(path), LoadError);
  std::remove(path.c_str());
}

// The first 4 KiB of a real plug-in file: its headers promise segments
// the file no longer holds. Mapping them would end the process with a bus
// error; the file is refused instead.
TEST(PluginFileTest, TruncatedFileIsRefused) {
  const std::string whole = host_test::fixtureFile(Edition::Module);
  const std::string path = fixturePath("Truncated.sem");
  {
    std::ifstream in(whole, std::ios::binary);
    std::vector<char> head(4096);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // gcount() is what was really read, so a shorter source is not padded with zeros. The
    // temporary stream closes at the end of the statement, so the whole file is on disk before it
    // is loaded.
    std::ofstream(path, std::ios::binary)
        .write(head.data(), static_cast<std::streamsize>(in.gcount()));
  }
  try {
    PluginFile file(path);
    // FAIL would return at once and leave the truncated file in the fixture folder; ADD_FAILURE
    // goes on to the removal below.
    ADD_FAILURE() << "a truncated file was loaded";
  } catch (const LoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Truncated.sem"));
#ifndef _WIN32
    EXPECT_THAT(error.what(), HasSubstr("damaged or truncated"));
#endif
  }
  std::remove(path.c_str());
}

#if !defined(_WIN32)
// A real plug-in file of this build, to be changed by a test.
struct RealFile {
  // Each RealFile holds its own copy in memory, so a test can change the bytes without touching
  // the fixture that other tests load.
  std::string bytes =
      host_testing::fileBytes(host_test::fixtureFile(Edition::Module));
  // Returns a copy: a changed header has no effect until setValueAt puts it back at offset 0. ElfW
  // picks the 32-bit or 64-bit layout of this build.
  ElfW(Ehdr) header() const {
    return host_testing::valueAt<ElfW(Ehdr)>(bytes, 0);
  }
  // Gives the file offset of one program header. With a table at 64 and entries of 56 bytes, index
  // 2 is at 64 + 2 * 56 = 176. The header is read anew on each call, so the result follows a
  // changed e_phoff.
  uint64_t segment(unsigned index) const {
    return header().e_phoff + uint64_t{index} * sizeof(ElfW(Phdr));
  }
  // Hands each PT_LOAD entry to the callback as a copy and writes it back afterwards. The callback
  // must therefore take it by reference, or its change is lost.
  template <class Change>
  void eachLoadSegment(Change change) {
    for (unsigned i = 0; i < header().e_phnum; ++i) {
      auto segment = host_testing::valueAt<ElfW(Phdr)>(bytes, this->segment(i));
      if (segment.p_type != PT_LOAD) continue;
      change(segment);
      host_testing::setValueAt(bytes, this->segment(i), segment);
    }
  }
  // The caller owns the written file and has to remove it.
  std::string write(const std::string& name) const {
    const std::string path = fixturePath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

void setMachine(RealFile& file, uint16_t machine) {
  auto header = file.header();
  header.e_machine = machine;
  host_testing::setValueAt(file.bytes, 0, header);
}

// Plug-in files whose headers lie about them, each made from a real one.
// Each is refused before the system's loader sees it, with a reason that
// says what is wrong.
struct LyingFile {
  // This serves as both the test name and the file name, so it may hold only characters googletest
  // allows, with no spaces.
  const char* shows;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(RealFile& file);
  const char* reason;
};

const LyingFile kLyingFiles[] = {
    // The program headers past the first 64 KiB, where a check that read
    // only the start of the file did not look; the writable segment maps
    // bytes the file does not hold (SIGBUS in the loader).
    {"ProgramHeadersPast64KiBAndASegmentPastTheEnd",
     [](RealFile& file) {
       auto header = file.header();
       // The table is copied before the resize, which pads a shorter file and cuts a longer one.
       // Either way the copy is appended at 72 * 1024 = 73728, beyond 65536.
       const std::string table = file.bytes.substr(
           header.e_phoff, header.e_phnum * sizeof(ElfW(Phdr)));
       file.bytes.resize(72 * 1024, '\0');
       header.e_phoff = file.bytes.size();
       file.bytes += table;
       // This must come before the loop, since file.segment() reads e_phoff from the bytes and
       // would otherwise still point into the old table.
       host_testing::setValueAt(file.bytes, 0, header);
       uint64_t last = 0;
       for (unsigned i = 0; i < header.e_phnum; ++i) {
         if (host_testing::valueAt<ElfW(Phdr)>(file.bytes, file.segment(i))
                 .p_type == PT_LOAD) {
           // Overwritten at each match, so it ends as the offset of the last PT_LOAD entry.
           last = file.segment(i);
         }
       }
       auto segment = host_testing::valueAt<ElfW(Phdr)>(file.bytes, last);
       // Moves the segment's data 1 MiB on, far past the end of the file. The step is a whole
       // number of 4 KiB pages, so offset and address still agree within the page and only the
       // missing bytes are at fault.
       segment.p_offset += 0x100000;
       host_testing::setValueAt(file.bytes, last, segment);
     },
     "damaged or truncated"},
    {"ProgramHeadersPastTheEnd",
     [](RealFile& file) {
       auto header = file.header();
       // Eight bytes are left in the file, fewer than a single program header takes.
       header.e_phoff = file.bytes.size() - 8;
       host_testing::setValueAt(file.bytes, 0, header);
     },
     "damaged or truncated"},
    {"NoLoadableSegment",
     [](RealFile& file) {
       // PT_NULL marks an entry as unused. The table itself stays intact, so the refusal is about
       // having nothing to map.
       file.eachLoadSegment(
           [](ElfW(Phdr) & segment) { segment.p_type = PT_NULL; });
     },
     "no loadable segment"},
    {"BuiltForAArch64", [](RealFile& file) { setMachine(file, EM_AARCH64); },
     "built for AArch64, not for x86"},
    {"InvalidElfClass", [](RealFile& file) { file.bytes[EI_CLASS] = 0; },
     "invalid ELF class 0"},
    {"OtherWordSize",
     [](RealFile& file) {
       // Picks whichever class this build is not, so the case holds on 32-bit and 64-bit hosts.
       // The byte is set directly because it lies at the same place in both layouts.
       file.bytes[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
     },
     sizeof(void*) == 8 ? "a 32-bit ELF file; this host loads 64-bit"
                        : "a 64-bit ELF file; this host loads 32-bit"},
    {"BigEndian", [](RealFile& file) { file.bytes[EI_DATA] = ELFDATA2MSB; },
     "a big-endian ELF file"},
    {"NotASharedLibrary",
     [](RealFile& file) {
       auto header = file.header();
       header.e_type = ET_EXEC;
       host_testing::setValueAt(file.bytes, 0, header);
     },
     "not a shared library"},
};

class LyingFileTest : public testing::TestWithParam<LyingFile> {};

TEST_P(LyingFileTest, IsRefusedBeforeTheLoaderSeesIt) {
  RealFile file;
  GetParam().change(file);
  const std::string path = file.write(std::string(GetParam().shows) + ".sem");
  // Constructing a PluginFile and probing must both refuse the file with the same reason, so
  // neither way in may skip the header check.
  for (bool probed : {false, true}) {
    try {
      if (probed) {
        PluginFile::probe(path);
      } else {
        PluginFile loaded(path);
      }
      ADD_FAILURE() << "loaded " << path;
    } catch (const LoadError& error) {
      EXPECT_THAT(error.what(),
                  AllOf(HasSubstr(path), HasSubstr(GetParam().reason)));
    }
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, LyingFileTest, testing::ValuesIn(kLyingFiles),
                         [](const testing::TestParamInfo<LyingFile>& info) {
                           return std::string(info.param.shows);
                         });

// Opening a FIFO would wait for a writer for ever.
TEST(PluginFileTest, SpecialFilesAreRefusedBeforeTheyAreOpened) {
  const std::string fifo = fixturePath("Fifo.sem");
  // mkfifo fails if the path exists, so a FIFO left by a run that was cut short is removed first.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A folder is tried along with the FIFO, as another path that exists but is not a regular file.
  for (const std::string& path : {fifo, std::string(HOST_FIXTURE_DIR)}) {
    EXPECT_THROW(PluginFile::probe(path), LoadError);
    try {
      PluginFile file(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const LoadError& error) {
      EXPECT_THAT(error.what(), HasSubstr("not a regular file"));
    }
  }
  std::remove(fifo.c_str());
}

// The words a refusal and the validator use for a file that is not a
// regular one.
TEST(PluginFileTest, FileKindsAreNamed) {
  const std::pair<unsigned, const char*> kinds[] = {
      {S_IFDIR, "a folder"},  {S_IFIFO, "a FIFO"},
      {S_IFCHR, "a device"},  {S_IFBLK, "a device"},
      {S_IFSOCK, "a socket"}, {S_IFLNK, "a special file"},
  };
  for (const auto& [type, kind] : kinds) {
    // Permission bits are mixed in, as in a real st_mode, so fileKind has to look at the type bits
    // alone.
    EXPECT_STREQ(PluginFile::fileKind(type | 0644u), kind) << kind;
  }
}

// What the loader does with a file no check can judge is tried in a child:
// a crash or a hang ends the child and becomes the file's load error.
TEST(PluginFileProbe, TellsCrashesAndHangsWhileLoading) {
  RealFile nullFirst;
  bool changed = false;
  // Only the first loadable segment is voided; the flag leaves the later ones as they were. The
  // file still has loadable segments within its bounds, so the header check lets it through and
  // the crash happens in the loader.
  nullFirst.eachLoadSegment([&](ElfW(Phdr) & segment) {
    if (!changed) segment.p_type = PT_NULL;
    changed = true;
  });
  const std::string firstSegmentNull =
      nullFirst.write("First Segment Null.sem");
  // The time limit is short only for the fixture that hangs, where it also appears in the message.
  // The others get 10 seconds, so that a slow machine is not reported as a hang.
  const struct {
    std::string path;
    double seconds;
    const char* reason;
  } cases[] = {
      {fixturePath("Host Fixture Crashes On Load.sem"), 10,
       "the plug-in crashed while loading (SIGSEGV)"},
      {firstSegmentNull, 10, "the plug-in crashed while loading (SIG"},
      {fixturePath("Host Fixture Hangs On Load.sem"), 0.5,
       "the plug-in did not finish loading within 0.5 s"},
      {fixturePath("Host Fixture Half.sem"), 10, "missing export makeModule"},
      {fixturePath("No Such Plugin.sem"), 10, "No such file"},
  };
  for (const auto& c : cases) {
    try {
      PluginFile::probe(c.path, c.seconds);
      ADD_FAILURE() << "probed " << c.path;
    } catch (const LoadError& error) {
      EXPECT_THAT(error.what(), AllOf(HasSubstr(c.path), HasSubstr(c.reason)));
    }
  }
  std::remove(firstSegmentNull.c_str());
  // The counterpart to the cases above: good files of both editions must pass, here with the
  // default time limit.
  EXPECT_NO_THROW(PluginFile::probe(host_test::fixtureFile(Edition::Module)));
  EXPECT_NO_THROW(
      PluginFile::probe(host_test::fixtureFile(Edition::EventModule)));
}
#endif  // !_WIN32

TEST(PluginFileTest, LoadsByAPathRelativeToTheWorkingFolder) {
  std::filesystem::path saved = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it has to be put back for later tests.
  // That is why a LoadError is caught here and reported with ADD_FAILURE: the restore below still
  // runs.
  std::filesystem::current_path(HOST_FIXTURE_DIR);
  try {
    // A name without a slash is the harder case, because dlopen looks for it in the system's
    // library folders and not in the working folder.
    PluginFile bare("Host Fixture.sem");
    EXPECT_EQ(bare.edition(), Edition::Module);
    // This path works only while the fixture folder itself is called host-fixtures.
    PluginFile relative("../host-fixtures/Host Fixture.sep");
    EXPECT_EQ(relative.edition(), Edition::EventModule);
  } catch (const LoadError& error) {
    ADD_FAILURE() << error.what();
  }
  std::filesystem::current_path(saved);
}

TEST(PluginFileTest, EmptyPathIsRefused) {
  // An empty name needs its own refusal: glibc's dlopen takes it as the running program itself and
  // would succeed.
  EXPECT_THROW(PluginFile file(""), LoadError);
}

TEST(PluginFileTest, ExpectedEditionIsChecked) {
  EXPECT_NO_THROW(PluginFile(fixturePath("Host Fixture.sem"), Edition::Module));
  try {
    // The file is sound in itself; it is refused because the caller asked for the other edition.
    PluginFile file(fixturePath("Host Fixture.sem"), Edition::EventModule);
    FAIL();
  } catch (const LoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("not the event-queue edition"));
  }
}

TEST(PluginFileTest, DescribesEitherEdition) {
  PluginFile module(fixturePath("Host Fixture.sem"));
  host::ModuleText text = host::describeModule(module);
  EXPECT_EQ(text.name, "Host Fixture");
  EXPECT_EQ(text.id, "Host Fixture");
  EXPECT_EQ(text.about, "Host Fixture\nDrives the host library's callbacks");
  EXPECT_EQ(text.frameVersion, FRAME_VERSION);

  PluginFile eventModule(fixturePath("Host Fixture.sep"));
  text = host::describeModule(eventModule);
  EXPECT_EQ(text.name, "Host Event Fixture");
  EXPECT_EQ(text.frameVersion, eventframe::EVENT_FRAME_VERSION);
  // The event-queue edition exports no properties function, so describing it takes a short-lived
  // instance, which must be closed again before describeModule returns.
  EXPECT_EQ(eventModule.liveInstances(), 0) << "the temporary instance is gone";
}

TEST(PluginFileTest, InstancesMayOutliveTheFileObject) {
  auto file = std::make_unique<PluginFile>(fixturePath("Host Fixture.sem"));
  host::Instance instance(*file);
  EXPECT_EQ(file->liveInstances(), 1);
  // The instance has to keep the library loaded by itself. If the file object alone held it, the
  // calls below would jump into code that is no longer mapped.
  file.reset();
  // The library is still loaded: the instance can be driven and closed.
  instance.setBlockSize(16);
  instance.open();
  instance.process(0, 16);
  EXPECT_EQ(host_test::readState(instance).processCalls, 1);
  instance.close();
}

}  // namespace
