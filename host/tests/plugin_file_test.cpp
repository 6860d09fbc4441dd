// Loading plug-in files: the edition told by the exports, and the errors
// for files that cannot serve as plug-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "fixture_host.h"
#include "host/host.h"

namespace {

using host::Edition;
using host::LoadError;
using host::PluginFile;
using host_test::fixturePath;
using testing::AllOf;
using testing::HasSubstr;

TEST(PluginFileTest, TellsTheEditionByItsExports) {
  PluginFile module(fixturePath("Host Fixture.sem"));
  EXPECT_EQ(module.edition(), Edition::Module);
  EXPECT_NE(module.getModuleProperties(), nullptr);
  EXPECT_NE(module.makeModule(), nullptr);
  EXPECT_EQ(module.eventMain(), nullptr);
  EXPECT_EQ(module.symbol("main"), nullptr);

  PluginFile eventModule(fixturePath("Host Fixture.sep"));
  EXPECT_EQ(eventModule.edition(), Edition::EventModule);
  EXPECT_EQ(eventModule.getModuleProperties(), nullptr);
  EXPECT_EQ(eventModule.makeModule(), nullptr);
  EXPECT_NE(eventModule.eventMain(), nullptr);
  EXPECT_EQ(eventModule.symbol("eventFixtureMain"), nullptr)
      << "only the entry points are exported";
}

struct RefusedFile {
  const char* file;
  const char* reason;
};

class RefusedFileTest : public testing::TestWithParam<RefusedFile> {};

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
    EXPECT_GT(message.size(), after + 4) << message;
  }
}

TEST(PluginFileTest, FileThatIsNoLibraryIsRefused) {
  std::string path = fixturePath("Not A Library.sem");
  { std::ofstream(path) << "not a shared library\n"; }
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
    std::ofstream(path, std::ios::binary)
        .write(head.data(), static_cast<std::streamsize>(in.gcount()));
  }
  try {
    PluginFile file(path);
    ADD_FAILURE() << "a truncated file was loaded";
  } catch (const LoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Truncated.sem"));
#ifndef _WIN32
    EXPECT_THAT(error.what(), HasSubstr("damaged or truncated"));
#endif
  }
  std::remove(path.c_str());
}

TEST(PluginFileTest, LoadsByAPathRelativeToTheWorkingFolder) {
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(HOST_FIXTURE_DIR);
  try {
    PluginFile bare("Host Fixture.sem");
    EXPECT_EQ(bare.edition(), Edition::Module);
    PluginFile relative("../host-fixtures/Host Fixture.sep");
    EXPECT_EQ(relative.edition(), Edition::EventModule);
  } catch (const LoadError& error) {
    ADD_FAILURE() << error.what();
  }
  std::filesystem::current_path(saved);
}

TEST(PluginFileTest, EmptyPathIsRefused) {
  EXPECT_THROW(PluginFile file(""), LoadError);
}

TEST(PluginFileTest, ExpectedEditionIsChecked) {
  EXPECT_NO_THROW(PluginFile(fixturePath("Host Fixture.sem"), Edition::Module));
  try {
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
  EXPECT_EQ(eventModule.liveInstances(), 0) << "the temporary instance is gone";
}

TEST(PluginFileTest, InstancesMayOutliveTheFileObject) {
  auto file = std::make_unique<PluginFile>(fixturePath("Host Fixture.sem"));
  host::Instance instance(*file);
  EXPECT_EQ(file->liveInstances(), 1);
  file.reset();
  // The library is still loaded: the instance can be driven and closed.
  instance.setBlockSize(16);
  instance.open();
  instance.process(0, 16);
  EXPECT_EQ(host_test::readState(instance).processCalls, 1);
  instance.close();
}

}  // namespace
