// The built-in modules that play files: "midi-file" sends the channel
// messages of a standard MIDI file on its "MIDI Out" at their time, and
// "wav-file" plays a sound file on "Left" and "Right" (a mono file on
// both). Builds without libsndfile throw when asked for a sound file.
#ifndef ENGINE_FILE_PLAYERS_H
#define ENGINE_FILE_PLAYERS_H

#include <cstdint>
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

// Every track merged; note-offs go out as note-ons of velocity 0. Messages
// later than `untilSeconds`, the render's length, are left out.
std::unique_ptr<Node> makeMidiFilePlayer(const std::string& path,
                                         double untilSeconds);

// The file's sample rate must be the patch's. After the end the outputs
// hold 0.0 (reported static there), unless `loop` starts the file again.
// At most `maxFrames`, the render's length, are read: what the file holds,
// whatever its header declares.
std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool loop,
                                        double sampleRate, uint64_t maxFrames);

}  // namespace engine

#endif  // ENGINE_FILE_PLAYERS_H
