/*
 * Runs the chosen checks over plug-in files, reports what they gave and turns the verdicts into an
 * exit status; it can also list the checks. validateFiles settles the selection before it touches
 * a file, then has validateFile load each one and pass the loaded entries to every chosen check.
 * Text is written as each file ends, JSON once after the last, because it is a single document.
 */
#include "validator/validator.h"

#include <iomanip>

#include "checks/check.h"
#include "checks/load.h"
#include "child_process.h"
#include "report.h"

namespace validator {
namespace {

FileReport validateFile(const std::string& path,
                        const std::vector<const Check*>& checks,
                        const Options& options) {
  FileReport report;
  report.path = path;
  PluginEntries entries;
  // Loading records its own steps in report.checks, so they come before the chosen checks and
  // appear whatever was selected.
  const bool loaded =
      loadPlugin(path, options.checkSeconds, entries, report.checks);
  // The edition stays empty when the first loading step failed; a later step may fail and still
  // leave it set.
  if (!report.checks.empty() &&
      report.checks.front().outcome.verdict != Verdict::Fail) {
    report.edition = entries.edition == Edition::Module ? "sem" : "sep";
  }
  for (const Check* check : checks) {
    if (!loaded) {
      // Each chosen check keeps its entry when loading fails, but as a SKIP, so only the loading
      // fault counts as a failure.
      report.checks.push_back({check->name, skip("the file did not load")});
      continue;
    }
    // A Parent check runs in this process, without the time limit. The others go through
    // runInChild, which turns a crash or a hang into a FAIL, so the loop goes on to the next
    // check.
    Outcome outcome =
        check->where == Where::Parent
            ? check->run(entries, options.seed)
            : runInChild([&] { return check->run(entries, options.seed); },
                         options.checkSeconds);
    report.checks.push_back({check->name, std::move(outcome)});
  }
  return report;
}

const char* whereText(const Check& check) {
  // The loading steps have no run function, so this test comes before `where` is considered.
  if (check.run == nullptr) return "first";
  return check.where == Where::Parent ? "parent" : "child";
}

}  // namespace

int validateFiles(const std::vector<std::string>& files, const Options& options,
                  std::ostream& out) {
  std::vector<std::string> unknown;
  const std::vector<const Check*> checks =
      selectChecks(options.only, options.exclude, unknown);
  if (!unknown.empty()) {
    out << options.errorPrefix << "no check or area is named \""
        << unknown.front() << "\"; --list shows them\n";
    return 2;
  }
  if (files.empty()) {
    out << options.errorPrefix << "no plug-in file given\n";
    return 2;
  }
  std::vector<FileReport> reports;
  int failed = 0;
  for (const auto& path : files) {
    reports.push_back(validateFile(path, checks, options));
    failed += reports.back().count(Verdict::Fail);
    if (!options.json) {
      writeText(reports.back(), out);
      out.flush();
    }
  }
  if (options.json) {
    writeJson(reports, out);
  }
  // Warnings and skips leave the status at 0; 2 is kept for the usage errors above.
  return failed > 0 ? 1 : 0;
}

void listChecks(bool json, std::ostream& out) {
  // Holds pointers used after the two loops below, so the lists they point into must outlive those
  // loops.
  std::vector<const Check*> every;
  for (const Check& step : loadingSteps()) every.push_back(&step);
  for (const Check& check : allChecks()) every.push_back(&check);
  if (json) {
    toml::array checks;
    for (const Check* check : every) {
      checks.push_back(toml::table{{"name", check->name},
                                   {"runs", whereText(*check)},
                                   {"description", check->description}});
    }
    out << toml::json_formatter{toml::table{{"checks", std::move(checks)}}}
        << "\n";
    return;
  }
  for (const Check* check : every) {
    out << std::left << std::setw(30) << check->name << std::setw(8)
        << whereText(*check) << check->description << "\n";
  }
  out << "\nfirst: always runs, before the others; child: in a child process "
         "of its own; parent: in the validator (reads only the file)\n";
}

}  // namespace validator
