// Outcomes and reports: every finding of a check is kept, repeats of one
// kind are counted on the first, outcomes survive the trip from a child
// process, and the report shows each finding on a line of its own.
#include "outcome.h"

#include <gtest/gtest.h>

#include <sstream>

#include "report.h"

namespace {

using validator::Findings;
using validator::Outcome;
using validator::Verdict;

TEST(Findings, TheWorstVerdictLeadsAndEveryFindingIsKept) {
  Findings findings;
  // Asking for the outcome before anything was found gives PASS with the caller's text, and the
  // collector can still be added to afterwards.
  EXPECT_EQ(findings.outcome("all well").verdict, Verdict::Pass);
  EXPECT_EQ(findings.outcome("all well").reason, "all well");

  // The warning comes first on purpose: the reason must follow weight, not order, while the list
  // keeps the order found.
  findings.warn("a warning");
  findings.fail("first fault", "span");
  // These two share the kind "span" with the first fault, so they only raise its repeats to 2.
  // With the warning and the fault without a kind, five calls leave three entries.
  findings.fail("the same fault in another span", "span");
  findings.fail("the same fault a third time", "span");
  findings.fail("another fault");
  const Outcome outcome = findings.outcome("all well");
  EXPECT_EQ(outcome.verdict, Verdict::Fail);
  EXPECT_EQ(outcome.reason, "first fault");
  ASSERT_EQ(outcome.findings.size(), 3u);
  EXPECT_EQ(outcome.findings[0].verdict, Verdict::Warn);
  EXPECT_EQ(outcome.findings[1].text, "first fault");
  EXPECT_EQ(outcome.findings[1].repeats, 2);
  EXPECT_EQ(outcome.findings[2].text, "another fault");
  EXPECT_EQ(outcome.unlisted, 0);
}

TEST(Findings, BeyondTheListedOnesFindingsAreCounted) {
  Findings findings;
  // With kListed at 24 this makes 29 warnings. None has a kind, so none are merged: 24 are listed
  // and 5 counted as unlisted.
  for (size_t i = 0; i < Findings::kListed + 5; ++i) {
    findings.warn("warning " + std::to_string(i));
  }
  const Outcome outcome = findings.outcome({});
  EXPECT_EQ(outcome.verdict, Verdict::Warn);
  EXPECT_EQ(outcome.findings.size(), Findings::kListed);
  EXPECT_EQ(outcome.unlisted, 5);
}

TEST(EncodeOutcome, SurvivesTheTripWithAnyText) {
  Findings findings;
  findings.fail("quote \" backslash \\ apostrophes ''' newline\n tab\t");
  // The zero byte is appended as a string of its own, because one inside the literal would end the
  // text there.
  findings.warn(std::string("control \x01, \x7f, \xff\xfe (not UTF-8) and ") +
                    std::string(1, '\0') + " bytes",
                "kind");
  // The same kind again gives the warning a repeats of 1, so a count lost on the way would show.
  findings.warn("again", "kind");
  Outcome sent = findings.outcome({});
  // Both values differ from the defaults of -1 and 0, so a field that was not carried over cannot
  // pass unnoticed.
  sent.measure = 12.5;
  sent.unlisted = 3;
  const auto received = validator::decodeOutcome(encodeOutcome(sent));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->verdict, sent.verdict);
  EXPECT_EQ(received->reason, sent.reason);
  EXPECT_DOUBLE_EQ(received->measure, 12.5);
  EXPECT_EQ(received->unlisted, 3);
  ASSERT_EQ(received->findings.size(), 2u);
  EXPECT_EQ(received->findings[1].text, sent.findings[1].text);
  EXPECT_EQ(received->findings[1].repeats, 1);

  // Only a whole outcome decodes: nothing at all, one byte too few and one byte too many are each
  // refused.
  EXPECT_FALSE(validator::decodeOutcome("").has_value());
  const std::string whole = encodeOutcome(sent);
  EXPECT_FALSE(
      validator::decodeOutcome(whole.substr(0, whole.size() - 1)).has_value());
  EXPECT_FALSE(validator::decodeOutcome(whole + " ").has_value());
  EXPECT_FALSE(validator::decodeOutcome("7 -1 0 0 0:").has_value());
  EXPECT_FALSE(validator::decodeOutcome("1 -1 0 0 99:short").has_value());
}

TEST(Report, ShowsEachFurtherFindingOnALineOfItsOwn) {
  Findings findings;
  findings.fail("wrote outside the span", "outside");
  // Same kind as the line before, so it becomes "(and 1 more time)" on the reason line and gets no
  // line of its own.
  findings.fail("wrote outside the span again", "outside");
  findings.warn("a warning");
  validator::FileReport report;
  report.path = "Some.sem";
  report.checks.push_back({"process.span", findings.outcome({})});
  report.checks.push_back({"events.midi", validator::skip("no MIDI input")});
  std::ostringstream text;
  validator::writeText(report, text);
  // The match is exact, spaces included: names are padded to 30 columns, so a new width in
  // writeCheck must be changed here too.
  EXPECT_EQ(text.str(),
            "Some.sem\n"
            "  FAIL  process.span                  wrote outside the span "
            "(and 1 more time)\n"
            "        - WARN  a warning\n"
            "  SKIP  events.midi                   no MIDI input\n"
            "  0 passed, 0 warnings, 1 failed, 1 skipped\n");

  const toml::table table = validator::reportTable({report});
  // The fallback of -1 is no possible count, so a missing key fails the comparison.
  EXPECT_EQ(table["failed"].value_or(-1), 1);
  const auto file = table["files"][0];
  EXPECT_EQ(file["skipped"].value_or(-1), 1);
  EXPECT_EQ(file["checks"][0]["result"].value_or(""), std::string("FAIL"));
  // Unlike the text, the table keeps the finding behind the reason in its list, at index 0, so the
  // warning is at 1.
  EXPECT_EQ(file["checks"][0]["findings"][1]["text"].value_or(""),
            std::string("a warning"));
  EXPECT_EQ(file["checks"][0]["findings"][0]["repeats"].value_or(-1), 1);
  // No measure was set, so the key must be absent; looking up a missing key gives a view that
  // tests false.
  EXPECT_FALSE(file["checks"][0]["nsPerSample"]);
}

}  // namespace
