// The validator's report: what each check of each file gave, as text lines
// for people or as one JSON document for machines.
#ifndef VALIDATOR_REPORT_H
#define VALIDATOR_REPORT_H

#include <toml++/toml.h>

#include <ostream>
#include <string>
#include <vector>

#include "checks/load.h"

namespace validator {

struct FileReport {
  std::string path;
  std::string edition;  // "sem", "sep" or "" when unknown
  std::vector<NamedOutcome> checks;
  int count(Verdict verdict) const;
};

// One block per file: a line per check (verdict, name, reason), a line
// below it for each further finding, and the counts.
void writeText(const FileReport& report, std::ostream& out);

// The whole run as a table: {files = [{path, edition, passed, warnings,
// failed, skipped, checks = [{name, result, reason, findings, unlisted,
// nsPerSample}]}], failed}.
toml::table reportTable(const std::vector<FileReport>& reports);
void writeJson(const std::vector<FileReport>& reports, std::ostream& out);

}  // namespace validator

#endif  // VALIDATOR_REPORT_H
