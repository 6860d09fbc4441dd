// The threads of a live session besides the audio server's: the recorder,
// which moves what the callback played into a sound file, and the command
// reader, which reads standard input a line at a time. Neither is on the
// real-time path; the callback meets them only through the LiveLink.
#ifndef PATCHBAY_LIVE_THREADS_H
#define PATCHBAY_LIVE_THREADS_H

#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "live_session.h"
#include "pending_file.h"

namespace patchbay {

// Writes the link's recording to `path` (its format by its extension, as
// render's), every 5 ms, until finish(). The file appears under its name
// only once finished; a recorder dropped without finish leaves nothing.
class Recorder {
 public:
  Recorder(const std::string& path, int channels, double sampleRate,
           LiveLink& link);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes what is left once the callback has stopped, closes the file and
  // gives it its name; answers the frames written. Throws when a write
  // failed (a full disk).
  uint64_t finish();

 private:
  void run();

  PendingFile file_;
  LiveLink& link_;
  size_t channels_;
  SNDFILE* sound_ = nullptr;
  std::vector<float> chunk_;
  std::atomic<bool> finishing_{false};
  std::string failure_;
  uint64_t frames_ = 0;
  std::thread thread_;
};

// Standard input, a line at a time, on a thread of its own. `quit` asks
// for a stop; an empty line or a comment (#) does nothing; a `set` line is
// handed to `set` with its line number, which answers the error message
// to print or nothing. Anything else is an error naming the commands. End
// of input leaves the patch playing (a player started in the background
// with its input closed).
class CommandReader {
 public:
  using SetHandler =
      std::function<std::string(const std::string& line, int lineNumber)>;
  CommandReader(SetHandler set, std::ostream& errors);
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  bool quitAsked() const { return quit_.load(); }

 private:
  void run();
  void handle(std::string line, int lineNumber);

  SetHandler set_;
  std::ostream& errors_;
  std::atomic<bool> done_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace patchbay

#endif  // PATCHBAY_LIVE_THREADS_H
