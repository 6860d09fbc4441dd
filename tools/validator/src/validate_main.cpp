// ketra-validate FILE... [--json] [--seed N]: the validator on its own, for
// builds where patchbay is not available. Same checks, same exit status.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "validator/validator.h"

int main(int argc, char** argv) {
  validator::Options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--seed") {
      char* rest = nullptr;
      if (i + 1 >= argc) {
        std::cerr << "ketra-validate: --seed needs a number\n";
        return 2;
      }
      const unsigned long seed = std::strtoul(argv[++i], &rest, 10);
      if (*argv[i] == '\0' || *rest != '\0' || seed > 0xffffffffUL) {
        std::cerr << "ketra-validate: --seed wants a number from 0 to "
                     "4294967295, not \""
                  << argv[i] << "\"\n";
        return 2;
      }
      options.seed = static_cast<uint32_t>(seed);
    } else if (argument == "--help" || argument == "-h") {
      std::cout << "usage: ketra-validate FILE... [--json] [--seed N]\n";
      return 0;
    } else if (argument.rfind("--", 0) == 0) {
      std::cerr << "ketra-validate: unknown option " << argument << "\n";
      return 2;
    } else {
      files.push_back(argument);
    }
  }
  return validator::validateFiles(files, options, std::cout);
}
