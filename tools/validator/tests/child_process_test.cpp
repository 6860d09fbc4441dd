#include "child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "process_watch.h"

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
      0.5);
  EXPECT_EQ(hang.verdict, Verdict::Fail);
  EXPECT_NE(hang.reason.find("did not finish within 0.5 s (hang)"),
            std::string::npos)
      << hang.reason;

  // The deadline is the parent's: no signal the child can ignore.
  const Outcome deaf = validator::runInChild(
      [] {
        for (int number = 1; number < NSIG; ++number) {
          std::signal(number, SIG_IGN);
        }
        for (;;) {
        }
        return Outcome{};
      },
      0.5);
  EXPECT_EQ(deaf.verdict, Verdict::Fail);
  EXPECT_NE(deaf.reason.find("hang"), std::string::npos) << deaf.reason;

  const Outcome exited =
      validator::runInChild([]() -> Outcome { std::_Exit(3); }, 10);
  EXPECT_EQ(exited.verdict, Verdict::Fail);
  EXPECT_NE(exited.reason.find("exit status 3"), std::string::npos)
      << exited.reason;
}

// A process the child starts keeps the channel open after the child has
// ended: the report still arrives as soon as the child ends, and the
// process goes with the child's group.
TEST(RunInChild, ASleeperHoldingTheChannelDelaysNothing) {
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const Outcome outcome = validator::runInChild(
      [&] {
        const pid_t sleeper = fork();
        if (sleeper == 0) {
          sleep(600);
          _exit(0);
        }
        const int sent = static_cast<int>(sleeper);
        if (write(pids[1], &sent, sizeof sent) != sizeof sent) _exit(9);
        return Outcome{Verdict::Pass, "done"};
      },
      30);
  // Waiting for the sleeper would have reached the deadline.
  EXPECT_EQ(outcome.verdict, Verdict::Pass) << outcome.reason;
  EXPECT_EQ(outcome.reason, "done");
  int sleeper = 0;
  ASSERT_EQ(read(pids[0], &sleeper, sizeof sleeper),
            static_cast<ssize_t>(sizeof sleeper));
  close(pids[0]);
  close(pids[1]);
  EXPECT_TRUE(validator_test::endsSoon(sleeper)) << "sleeper " << sleeper;
}

}  // namespace
