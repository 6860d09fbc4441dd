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

// Any file libsndfile opens (WAV, FLAC, Ogg, AIFF, CAF, ...). A file at
// the patch's sample rate plays sample for sample; one at another rate is
// converted to the patch's as it is decoded (without libsoxr in the build
// it is refused). After the end the outputs hold 0.0 (reported static
// there), unless `loop` starts the file again. At most `maxFrames` at the
// patch's rate, the render's length, are kept: what the file holds,
// whatever its header declares.
std::unique_ptr<Node> makeWavFilePlayer(const std::string& path, bool loop,
                                        double sampleRate, uint64_t maxFrames);

// Whether this build converts sound files of another sample rate.
bool canResampleSoundFiles();

}  // namespace engine

#endif  // ENGINE_FILE_PLAYERS_H
