// patchbay play: a patch played live as a JACK client, its engine run in
// the server's process callback at the server's rate and buffer size.
#ifndef PATCHBAY_PLAY_H
#define PATCHBAY_PLAY_H

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace patchbay {

struct PlayRequest {
  std::string patch;
  std::optional<std::string> clientName;  // the patch file's stem if unset
  std::optional<double> seconds;          // play until stopped if unset
  bool connectSystem = false;             // --connect
  std::vector<std::string> connectTo;     // --connect-to, in port order
  std::optional<std::string> recordPath;  // --record FILE.wav
};

// Exit statuses: 0 for a requested stop (quit, --seconds, a signal), 1 when
// the patch cannot be played, no JACK server answers, a port cannot be
// connected or the server goes away while it plays, 2 for a usage error
// (given by the command line).
inline constexpr int kPlayFailed = 1;

CLI::App* addPlayCommand(CLI::App& app, PlayRequest& request);

// Plays until a stop; messages go to `out` and `errors`, the live
// commands come from standard input.
int playPatch(const PlayRequest& request, std::ostream& out,
              std::ostream& errors);

}  // namespace patchbay

#endif  // PATCHBAY_PLAY_H
