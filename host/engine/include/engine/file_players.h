// The built-in modules that play files: "midi-file" sends the channel
// messages of a standard MIDI file on its "MIDI Out" at their time, and
// "wav-file" plays a sound file on "Left" and "Right" (a mono file on
// both). Builds without the file libraries throw when asked for them.
#ifndef ENGINE_FILE_PLAYERS_H
#define ENGINE_FILE_PLAYERS_H

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/node.h"

namespace engine {

// The file cannot be read or does not fit the patch; the message says why.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every track merged; note-offs go out as note-ons of velocity 0.
std::unique_ptr<Node> makeMidiFilePlayer(const std::string& path);

// The file's sample rate must be the patch's. After the end the outputs
// hold 0.0 (reported static there), unless `loop` starts the file again.
std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool loop,
                                        double sampleRate);

}  // namespace engine

#endif  // ENGINE_FILE_PLAYERS_H
