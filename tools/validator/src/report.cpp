/*
 * Renders the outcomes of each file's checks, either as indented text or as a toml++ table printed
 * as JSON. Both forms start from the same FileReport: writeText hands its checks to writeCheck one
 * by one, while reportTable collects what checkTable builds and writeJson formats the result. The
 * totals are counted anew from the list of checks on each call, so they cannot fall out of step
 * with it.
 */
#include "report.h"

#include <iomanip>

namespace validator {

int FileReport::count(Verdict verdict) const {
  int n = 0;
  for (const auto& check : checks) {
    n += check.outcome.verdict == verdict ? 1 : 0;
  }
  return n;
}

namespace {

// Zero or less gives an empty string, so callers append the result without a test; 1 gives " (and
// 1 more time)" and 2 gives " (and 2 more times)".
std::string repeatsText(int64_t repeats) {
  if (repeats <= 0) return {};
  return " (and " + std::to_string(repeats) + " more time" +
         (repeats == 1 ? "" : "s") + ")";
}

// The finding that the reason line shows: the first of the worst.
size_t reasonIndex(const Outcome& outcome) {
  for (size_t i = 0; i < outcome.findings.size(); ++i) {
    if (outcome.findings[i].verdict == outcome.verdict) return i;
  }
  // No match, as for a PASS without findings, gives an index one past the end; writeCheck tests
  // for that before it uses the index.
  return outcome.findings.size();
}

void writeCheck(const NamedOutcome& check, std::ostream& out) {
  const Outcome& outcome = check.outcome;
  const size_t shown = reasonIndex(outcome);
  out << "  " << verdictText(outcome.verdict) << "  " << std::left
      << std::setw(30) << check.name << outcome.reason
      << (shown < outcome.findings.size()
              ? repeatsText(outcome.findings[shown].repeats)
              : std::string())
      << "\n";
  for (size_t i = 0; i < outcome.findings.size(); ++i) {
    // The reason line has already shown this finding with its repeats. When no finding was shown,
    // `shown` equals the size and nothing is left out.
    if (i == shown) continue;
    const Finding& finding = outcome.findings[i];
    out << "        - " << verdictText(finding.verdict) << "  " << finding.text
        << repeatsText(finding.repeats) << "\n";
  }
  if (outcome.unlisted > 0) {
    out << "        - and " << outcome.unlisted << " more findings\n";
  }
}

toml::table checkTable(const NamedOutcome& check) {
  const Outcome& outcome = check.outcome;
  toml::array findings;
  for (const Finding& finding : outcome.findings) {
    findings.push_back(toml::table{{"result", verdictText(finding.verdict)},
                                   {"text", finding.text},
                                   {"repeats", finding.repeats}});
  }
  toml::table table{{"name", check.name},
                    {"result", verdictText(outcome.verdict)},
                    {"reason", outcome.reason},
                    {"findings", std::move(findings)},
                    {"unlisted", outcome.unlisted}};
  // A negative measure means the check reports no figure: the key is then left out, not written as
  // -1. A measure of 0.0 is still written.
  if (outcome.measure >= 0.0) {
    table.insert("nsPerSample", outcome.measure);
  }
  return table;
}

}  // namespace

void writeText(const FileReport& report, std::ostream& out) {
  out << report.path << "\n";
  for (const auto& check : report.checks) {
    writeCheck(check, out);
  }
  out << "  " << report.count(Verdict::Pass) << " passed, "
      << report.count(Verdict::Warn) << " warnings, "
      << report.count(Verdict::Fail) << " failed, "
      << report.count(Verdict::Skip) << " skipped\n";
}

toml::table reportTable(const std::vector<FileReport>& reports) {
  toml::array files;
  int64_t failed = 0;
  for (const FileReport& report : reports) {
    toml::array checks;
    for (const auto& check : report.checks) {
      checks.push_back(checkTable(check));
    }
    // Adds up failed checks, not failed files: two files with 2 and 1 failed checks give 3.
    failed += report.count(Verdict::Fail);
    files.push_back(toml::table{{"path", report.path},
                                {"edition", report.edition},
                                {"passed", report.count(Verdict::Pass)},
                                {"warnings", report.count(Verdict::Warn)},
                                {"failed", report.count(Verdict::Fail)},
                                {"skipped", report.count(Verdict::Skip)},
                                {"checks", std::move(checks)}});
  }
  // toml::table keeps its keys sorted, so "failed" is printed before "files" whatever the order
  // here.
  return toml::table{{"files", std::move(files)}, {"failed", failed}};
}

void writeJson(const std::vector<FileReport>& reports, std::ostream& out) {
  out << toml::json_formatter{reportTable(reports)} << "\n";
}

}  // namespace validator
