// ketra-validate FILE... [--json] [--seed N] [--list] [--only CHECK,...]
// [--exclude CHECK,...]: the validator on its own, for builds where
// patchbay is not available. Same checks, same options, same exit status.
#include <iostream>

#include "validator/command_line.h"

int main(int argc, char** argv) {
  CLI::App app{
      "ketra-validate: check plug-in files for conformance and robustness"};
  validator::CommandLine line;
  validator::addCommandLine(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }
  return validator::runCommandLine(line, std::cout);
}
