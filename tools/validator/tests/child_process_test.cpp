#include "child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using validator::Outcome;
using validator::Verdict;

TEST(RunInChild, PassesTheChildsVerdictAndReasonBack) {
  const Outcome outcome = validator::runInChild(
      [] {
        Outcome result{Verdict::Warn, "reason with  spaces\nand a line"};
        result.measure = 12.5;
        return result;
      },
      10);
  EXPECT_EQ(outcome.verdict, Verdict::Warn);
  EXPECT_EQ(outcome.reason, "reason with  spaces\nand a line");
  EXPECT_DOUBLE_EQ(outcome.measure, 12.5);
}

TEST(RunInChild, TurnsCrashesHangsAndExitsIntoFailures) {
  const Outcome crash = validator::runInChild(
      [] {
        std::raise(SIGSEGV);
        return Outcome{};
      },
      10);
  EXPECT_EQ(crash.verdict, Verdict::Fail);
  EXPECT_NE(crash.reason.find("SIGSEGV"), std::string::npos) << crash.reason;

  const Outcome hang = validator::runInChild(
      [] {
        for (;;) {
        }
        return Outcome{};
      },
      1);
  EXPECT_EQ(hang.verdict, Verdict::Fail);
  EXPECT_NE(hang.reason.find("hang"), std::string::npos) << hang.reason;

  const Outcome exited =
      validator::runInChild([]() -> Outcome { std::_Exit(3); }, 10);
  EXPECT_EQ(exited.verdict, Verdict::Fail);
  EXPECT_NE(exited.reason.find("exit status 3"), std::string::npos)
      << exited.reason;
}

}  // namespace
