#include "exports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

std::string fixture(const std::string& name) {
  return std::string(KETRA_FIXTURE_DIR) + "/" + name;
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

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
  std::ifstream in(fixture("Fixture Correct.sem"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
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

}  // namespace
