// The validator against its fixture plug-ins: each faulty fixture fails
// exactly the check meant to catch its fault, and the correct ones pass.
#include "validator/validator.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "allocation_counter.h"
#include "harness.h"
#include "process_watch.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(KETRA_FIXTURE_DIR) + "/" + name;
}

struct ValidatorRun {
  int status = -1;
  std::string text;
  std::map<std::string, std::string> failed;  // check name -> reason
  std::set<std::string> checks;
  std::set<std::string> ran;  // checks with a verdict other than SKIP
};

ValidatorRun validate(const std::vector<std::string>& files,
                      validator::Options options = {}) {
  std::ostringstream out;
  ValidatorRun run;
  run.status = validator::validateFiles(files, options, out);
  run.text = out.str();
  std::istringstream lines(run.text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string verdict, name;
    fields >> verdict >> name;
    if (verdict != "PASS" && verdict != "WARN" && verdict != "FAIL" &&
        verdict != "SKIP") {
      continue;
    }
    run.checks.insert(name);
    if (verdict != "SKIP") run.ran.insert(name);
    if (verdict == "FAIL") {
      std::string reason;
      std::getline(fields, reason);
      run.failed[name] = reason;
    }
  }
  return run;
}

constexpr const char* kCrashReason = "SIGSEGV";

struct FixtureCase {
  const char* file;
  const char* failingCheck;  // null: the fixture is correct
  const char* reasonNames;   // a text the reason must carry
};

class FixtureVerdict : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureVerdict, FailsExactlyTheCheckMeantForItsFault) {
  const FixtureCase& c = GetParam();
  if (c.failingCheck != nullptr &&
      std::string(c.failingCheck) == "realtime.allocation" &&
      !validator::allocation_counter::available()) {
    GTEST_SKIP() << "allocations are not counted in this build";
  }
  const ValidatorRun run = validate({fixture(c.file)});
  EXPECT_TRUE(run.checks.count("cost.per-sample")) << run.text;
  if (c.failingCheck == nullptr) {
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_TRUE(run.failed.empty()) << run.text;
    return;
  }
  EXPECT_EQ(run.status, 1) << run.text;
  ASSERT_EQ(run.failed.size(), 1u) << run.text;
  EXPECT_EQ(run.failed.begin()->first, c.failingCheck) << run.text;
  const std::string& reason = run.failed.begin()->second;
  // Where a sanitizer owns the allocator it also reports the crash first
  // and ends the child with an exit status.
  const bool sanitizerReport = c.reasonNames == kCrashReason &&
                               !validator::allocation_counter::available() &&
                               reason.find("exit status") != std::string::npos;
  EXPECT_TRUE(reason.find(c.reasonNames) != std::string::npos ||
              sanitizerReport)
      << reason << " lacks " << c.reasonNames;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureVerdict,
    ::testing::Values(FixtureCase{"Fixture Correct.sem", nullptr, ""},
                      FixtureCase{"Fixture Event Correct.sep", nullptr, ""},
                      FixtureCase{"Fixture Writes Past Span.sem",
                                  "process.span", "outside the span"},
                      FixtureCase{"Fixture Leaves Unwritten.sem",
                                  "process.span", "left unwritten"},
                      FixtureCase{"Fixture Allocates.sem",
                                  "realtime.allocation", "heap allocations"},
                      FixtureCase{"Fixture Crashes On NaN.sem", "input.nan",
                                  "SIGSEGV"},
                      FixtureCase{"Fixture Extra Export.sem", "load.exports",
                                  "fixtureDebugCounter"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name;
      for (const char* c = info.param.file; *c != '.'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST(ValidateFiles, ReportsUnreadableFilesAndMissingArguments) {
  std::ostringstream out;
  EXPECT_EQ(validator::validateFiles({}, {}, out), 2);
  EXPECT_NE(out.str().find("no plug-in file"), std::string::npos);

  const ValidatorRun missing = validate({fixture("No Such Module.sem")});
  EXPECT_EQ(missing.status, 1);
  ASSERT_TRUE(missing.failed.count("load.file")) << missing.text;
  EXPECT_NE(missing.failed.at("load.file").find("cannot open"),
            std::string::npos);
}

// A FIFO would hang the open and a device never ends: both are refused
// before anything opens them. A name without a slash names a file in the
// working folder; it is never looked for on the library path.
TEST(ValidateFiles, RefusesSpecialFilesAndSearchesNoLibraryPath) {
  const std::string fifo = ::testing::TempDir() + "validate-fifo.sem";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string file;
    const char* reason;
  } cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {"/dev/zero", "is a device, not a regular file"},
      {"libm.so.6", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const ValidatorRun run = validate({c.file});
    EXPECT_EQ(run.status, 1) << run.text;
    ASSERT_TRUE(run.failed.count("load.file")) << run.text;
    EXPECT_NE(run.failed.at("load.file").find(c.reason), std::string::npos)
        << run.text;
    EXPECT_EQ(run.ran, std::set<std::string>{"load.file"}) << run.text;
  }
  std::remove(fifo.c_str());
}

// A file the host's loader would refuse is refused in the host's words:
// not "No such file or directory" for a file built for another machine.
TEST(ValidateFiles, AFileForAnotherMachineIsNamedSo) {
  std::ifstream in(fixture("Fixture Correct.sem"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const uint16_t aarch64 = EM_AARCH64;
  std::memcpy(&bytes[offsetof(ElfW(Ehdr), e_machine)], &aarch64,
              sizeof aarch64);
  const std::string path = ::testing::TempDir() + "Built For AArch64.sem";
  std::ofstream(path, std::ios::binary) << bytes;
  const ValidatorRun run = validate({path});
  EXPECT_EQ(run.status, 1) << run.text;
  ASSERT_TRUE(run.failed.count("load.file")) << run.text;
  EXPECT_NE(run.failed.at("load.file").find("built for AArch64"),
            std::string::npos)
      << run.text;
  std::remove(path.c_str());
}

// The deadline of each check is kept by the validator: a plug-in that
// hangs in every call, or that ignores SIGALRM, fails check by check, and
// the run ends.
TEST(Deadline, HangsAreFailuresOfTheirChecks) {
  validator::Options options;
  options.checkSeconds = 0.2;
  const struct {
    const char* file;
    const char* hangs;  // a check that must hang
  } cases[] = {
      {"Fixture Hangs Everywhere.sem", "load.module-info"},
      {"Fixture Ignores Alarm.sem", "process.span"},
  };
  std::map<std::string, ValidatorRun> runs;
  for (const auto& c : cases) {
    const ValidatorRun& run = runs[c.file] =
        validate({fixture(c.file)}, options);
    EXPECT_EQ(run.status, 1) << run.text;
    EXPECT_TRUE(run.checks.count("cost.per-sample")) << run.text;
    ASSERT_TRUE(run.failed.count(c.hangs)) << run.text;
    for (const auto& [name, reason] : run.failed) {
      EXPECT_NE(reason.find("did not finish within 0.2 s (hang)"),
                std::string::npos)
          << name << ": " << reason;
    }
  }
  const ValidatorRun& everywhere = runs["Fixture Hangs Everywhere.sem"];
  // Only what is read from the file, and not called, passes (and the
  // allocation check where a sanitizer owns the allocator: a WARN).
  const std::set<std::string> uncalled = {
      "load.file", "load.entry-points", "load.exports", "realtime.allocation"};
  for (const std::string& name : everywhere.checks) {
    EXPECT_TRUE(everywhere.failed.count(name) || uncalled.count(name))
        << name << " did not fail:\n"
        << everywhere.text;
  }
  EXPECT_GE(everywhere.failed.size(), 18u) << everywhere.text;
}

// A plug-in whose makeModule starts a process that holds the validator's
// channel open: each check still ends when its child ends, and the
// process goes with the check's process group.
TEST(Deadline, ASleeperHoldingTheChannelHoldsUpNoCheck) {
  const std::string pids = ::testing::TempDir() + "fixture-sleepers.txt";
  std::remove(pids.c_str());
  setenv("FIXTURE_SLEEPER_FILE", pids.c_str(), 1);
  const ValidatorRun run = validate({fixture("Fixture Forks A Sleeper.sem")});
  unsetenv("FIXTURE_SLEEPER_FILE");
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_TRUE(run.failed.empty()) << run.text;
  std::ifstream in(pids);
  int pid = 0, sleepers = 0;
  while (in >> pid) {
    ++sleepers;
    EXPECT_TRUE(validator_test::endsSoon(pid)) << "sleeper " << pid;
  }
  EXPECT_GT(sleepers, 10);
  std::remove(pids.c_str());
}

TEST(ValidateFiles, OneFaultyFileFailsARunOfSeveral) {
  const ValidatorRun run = validate(
      {fixture("Fixture Correct.sem"), fixture("Fixture Extra Export.sem")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.failed.size(), 1u) << run.text;
}

TEST(ValidateFiles, JsonCarriesEveryCheckAndTheCost) {
  validator::Options options;
  options.json = true;
  std::ostringstream out;
  const int status = validator::validateFiles(
      {fixture("Fixture Crashes On NaN.sem")}, options, out);
  EXPECT_EQ(status, 1);
  const std::string json = out.str();
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  // One object per check; the failed one names its verdict.
  const size_t nan = json.find("\"name\" : \"input.nan\"");
  ASSERT_NE(nan, std::string::npos) << json;
  const size_t end = json.find('}', nan);
  EXPECT_NE(json.substr(nan, end - nan).find("\"result\" : \"FAIL\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"nsPerSample\" : "), std::string::npos) << json;
  EXPECT_EQ(json.rfind("{\n    \"failed\" : 1,", 0), 0u) << json;
}

TEST(ValidateFiles, OnlyAndExcludeChooseChecksByNameOrArea) {
  validator::Options options;
  options.only = {"process", "load.exports"};
  options.exclude = {"process.shared-buffer"};
  const ValidatorRun run = validate({fixture("Fixture Correct.sem")}, options);
  EXPECT_EQ(run.status, 0) << run.text;
  // The loading steps run whatever is chosen.
  EXPECT_EQ(run.checks, (std::set<std::string>{"load.file", "load.entry-points",
                                               "load.exports", "process.span",
                                               "process.subnormal-decay"}))
      << run.text;

  options = {};
  options.exclude = {"input"};
  const ValidatorRun faulty =
      validate({fixture("Fixture Crashes On NaN.sem")}, options);
  EXPECT_EQ(faulty.status, 0) << faulty.text;
  EXPECT_EQ(faulty.checks.count("input.nan"), 0u) << faulty.text;
}

TEST(ValidateFiles, NamesThatMatchNoCheckAreUsageErrors) {
  for (const char* wanted : {"proces", "process.spans", "load.file.x"}) {
    validator::Options options;
    options.only = {wanted};
    std::ostringstream out;
    EXPECT_EQ(validator::validateFiles({fixture("Fixture Correct.sem")},
                                       options, out),
              2)
        << wanted;
    EXPECT_NE(out.str().find(std::string("\"") + wanted + "\""),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("--list"), std::string::npos) << out.str();
  }
}

TEST(ValidateFiles, ChecksWithNothingToCheckAreSkippedAndFailNothing) {
  // The event fixture has no MIDI input; a file that does not load skips
  // every check after loading.
  const ValidatorRun event = validate({fixture("Fixture Event Correct.sep")});
  EXPECT_NE(event.text.find("  SKIP  events.midi"), std::string::npos)
      << event.text;
  EXPECT_EQ(event.status, 0);

  validator::Options options;
  options.only = {"pins"};
  const ValidatorRun missing =
      validate({fixture("No Such Module.sem")}, options);
  EXPECT_NE(missing.text.find("  SKIP  pins.enumeration"), std::string::npos)
      << missing.text;
  EXPECT_NE(missing.text.find("1 failed, 1 skipped"), std::string::npos)
      << missing.text;
}

TEST(ListChecks, NamesEveryCheckWithWhereItRunsAndWhatItDoes) {
  std::ostringstream text;
  validator::listChecks(false, text);
  for (const char* name :
       {"load.file", "load.exports", "pins.enumeration", "lifecycle.instances",
        "process.span", "input.nan", "events.midi", "realtime.allocation",
        "cost.per-sample"}) {
    EXPECT_NE(text.str().find(std::string(name) + " "), std::string::npos)
        << name << " missing from\n"
        << text.str();
  }
  EXPECT_NE(text.str().find("load.exports                  parent"),
            std::string::npos)
      << text.str();
  std::ostringstream json;
  validator::listChecks(true, json);
  EXPECT_EQ(json.str().front(), '{');
  EXPECT_NE(json.str().find("\"name\" : \"process.span\""), std::string::npos);
}

TEST(AllocationCounter, SeesAllocationsMadeInsideSharedLibraries) {
  if (!validator::allocation_counter::available()) {
    GTEST_SKIP() << "sanitizer build: the sanitizer owns the allocator";
  }
  validator::allocation_counter::start();
  std::string* text = new std::string(100, 'x');  // operator new in libstdc++
  delete text;
  const validator::AllocationCount seen = validator::allocation_counter::stop();
  EXPECT_GE(seen.allocations, 1u);
  EXPECT_GE(seen.releases, 1u);
}

}  // namespace
