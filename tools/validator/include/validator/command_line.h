// The validate command's arguments and options, shared by `patchbay
// validate` and `ketra-validate`:
//
//   FILE... [--json] [--seed N] [--timeout SECONDS] [--list]
//   [--only CHECK,...] [--exclude CHECK,...]
//
// CHECK is a check's name ("process.span") or an area ("process").
#ifndef VALIDATOR_COMMAND_LINE_H
#define VALIDATOR_COMMAND_LINE_H

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "validator/validator.h"

namespace validator {

struct CommandLine {
  std::vector<std::string> files;
  Options options;
  bool list = false;
};

inline void addCommandLine(CLI::App& command, CommandLine& line) {
  command.add_option("FILE", line.files, "plug-in files (.sem, .sep)");
  command.add_flag("--json", line.options.json, "one JSON document");
  command.add_option("--seed", line.options.seed,
                     "seed of the randomised checks (default 1)");
  command
      .add_option("--timeout", line.options.checkSeconds,
                  "seconds each check may take before it counts as a hang "
                  "(default 10)")
      ->check(CLI::Range(0.001, kLongestCheckSeconds));
  command.add_flag("--list", line.list,
                   "list the checks: name, where each runs, what it checks");
  command
      .add_option("--only", line.options.only,
                  "run only these checks or areas (names, or the part before "
                  "the dot)")
      ->expected(1)
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  command
      .add_option("--exclude", line.options.exclude,
                  "leave out these checks or areas")
      ->expected(1)
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

// What the command line asks for: the list of checks, or the report on the
// files. Returns the exit status.
inline int runCommandLine(const CommandLine& line, std::ostream& out) {
  if (line.list) {
    listChecks(line.options.json, out);
    return 0;
  }
  return validateFiles(line.files, line.options, out);
}

}  // namespace validator

#endif  // VALIDATOR_COMMAND_LINE_H
