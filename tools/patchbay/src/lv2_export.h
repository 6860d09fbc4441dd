// patchbay lv2: a patch exported as an LV2 plug-in bundle of its own.
#ifndef PATCHBAY_LV2_EXPORT_H
#define PATCHBAY_LV2_EXPORT_H

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

namespace patchbay {

struct Lv2Request {
  std::string patch;
  std::string uri;
  std::string bundle;
};

CLI::App* addLv2Command(CLI::App& app, Lv2Request& request);

// Writes the bundle; 0 when it is written, 1 when the patch or the bundle
// fails (the message on `err`), 2 for a missing patch file.
int exportLv2(const Lv2Request& request, std::ostream& out, std::ostream& err);

}  // namespace patchbay

#endif  // PATCHBAY_LV2_EXPORT_H
