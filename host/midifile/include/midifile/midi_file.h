// Standard MIDI Files, read and written.
//
// The reader takes a whole file from memory or from disk and checks every
// length against the chunk that holds it: a damaged or hostile file gives a
// midifile::Error that says what is wrong and where, never a read outside
// the file. It reads formats 0, 1 and 2 (format 2's tracks are played one
// after the other), metrical and SMPTE time, running status, meta events,
// SysEx and F7 escapes, and converts every tick to seconds through the tempo
// changes. The number of events is capped (ReadLimits).
//
// The writer makes a format-0 file of channel messages in one pass over
// them, with a tempo event and the sounding notes released at its end on
// request.
#ifndef MIDIFILE_MIDI_FILE_H
#define MIDIFILE_MIDI_FILE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace midifile {

// What was wrong with a file, or why it could not be read or written.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class EventKind : uint8_t {
  Channel,  // a channel message, 0x80 to 0xEF, with one or two data bytes
  SysEx,    // F0: the bytes after F0 in `payload` (normally ending in F7)
  Escape,   // F7: bytes sent as they are (a SysEx continued, real time ...)
  Meta,     // FF: `metaType` and its data in `payload`
};

struct Event {
  uint64_t tick = 0;           // from the start of the file
  double seconds = 0.0;        // from the start, through the tempo changes
  uint32_t payloadOffset = 0;  // SysEx, Escape, Meta: into File::payloads
  uint32_t payloadSize = 0;
  uint16_t track = 0;  // index among the file's track chunks, from 0
  EventKind kind = EventKind::Channel;
  uint8_t status = 0;    // Channel: its status byte; else 0xF0, 0xF7, 0xFF
  uint8_t metaType = 0;  // Meta only
  uint8_t data1 = 0;     // Channel: the data bytes (data2 is 0 where the
  uint8_t data2 = 0;     // message has one)
};

// Meta types the reader itself interprets.
constexpr uint8_t kMetaEndOfTrack = 0x2f;
constexpr uint8_t kMetaTempo = 0x51;

struct File {
  int format = 0;           // 0, 1 or 2
  uint16_t trackCount = 0;  // track chunks read
  // Metrical time: ticks a quarter note (1 to 32767), and 0 in the two
  // fields below. SMPTE time: frames a second (24, 25, 29 for 29.97 drop
  // frame, 30) and ticks a frame, and 0 here.
  uint16_t ticksPerQuarter = 0;
  uint8_t framesPerSecond = 0;
  uint8_t ticksPerFrame = 0;
  // Every event of every track in time order; at one tick the tracks'
  // events keep the order of the tracks, and each track its own order.
  // Format 2's tracks follow each other: each starts at the tick where the
  // one before it ended (its End-of-Track, or else its last event), and a
  // tempo holds from where it stands into the tracks after it.
  // An End-of-Track meta event is listed where a track has one.
  std::vector<Event> events;
  std::vector<uint8_t> payloads;

  const uint8_t* payload(const Event& event) const {
    return payloads.data() + event.payloadOffset;
  }
};

struct ReadLimits {
  // More events than this (meta events included) is an error, not a file
  // held in memory whatever its size: 2,000,000 events take 64 MB.
  size_t maxEvents = 2000000;
  // Larger files are refused before they are read (and by parse).
  size_t maxFileBytes = size_t{64} << 20;
};

// The file in `data`; throws Error saying what is wrong, with the byte
// offset and track where there is one.
File parse(const uint8_t* data, size_t size, const ReadLimits& limits = {});

// The file at `path` (a regular file: a FIFO or a device is refused before
// it is opened); throws Error beginning "cannot read MIDI file "PATH": ".
File read(const std::string& path, const ReadLimits& limits = {});

// A channel message at a tick. The status byte is 0x80 to 0xEF; program
// change (0xC_) and channel pressure (0xD_) write data1 alone.
struct ChannelMessage {
  uint64_t tick = 0;
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
};

// What a track holds besides its messages.
struct TrackOptions {
  // Microseconds a quarter note, written as a tempo event at tick 0 (1 to
  // 0xFFFFFF); 0 writes none, and players take 120 beats a minute.
  uint32_t microsecondsPerQuarter = 0;
  // The End-of-Track's tick where it is later than the last message's.
  uint64_t endTick = 0;
  // A note-off (velocity 64) at the End-of-Track's tick for every note-on
  // not yet released, so that no note hangs where the file ends: by
  // channel, then by note, one for each press still held.
  bool releaseSoundingNotes = false;
};

// A format-0 file of one track: the tempo event where one is asked for,
// then the messages in the order given (their ticks must not decrease),
// each with its full status byte, and an End-of-Track at the last
// message's tick or options.endTick, whichever is later. Throws Error for a
// tick that goes back, a gap of more than 0x0FFFFFFF ticks, a status byte
// that is not a channel message's, ticksPerQuarter outside 1 to 32767, or a
// tempo above 0xFFFFFF microseconds a quarter.
std::vector<uint8_t> encode(const std::vector<ChannelMessage>& messages,
                            uint16_t ticksPerQuarter,
                            const TrackOptions& options = {});

// The microseconds a quarter note of a tempo in beats a minute, rounded to
// the nearest and held within 1 to 0xFFFFFF (3.58 to 60,000,000 beats a
// minute); 500000 for a tempo that is not a positive number.
uint32_t microsecondsPerQuarter(double beatsPerMinute);

// Writes `bytes` to `path`, checking every write and the close; throws
// Error beginning "cannot write the MIDI file "SHOWN": " where SHOWN is
// `shownPath`, or `path` when that is empty (a file written under a
// temporary name is reported by the name the user asked for).
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                const std::string& shownPath = {});

// The tick of a sample at the default tempo of 120 beats a minute, rounded
// down, computed exactly for any sample of a render.
uint64_t tickOfSample(uint64_t sample, uint32_t sampleRate,
                      uint16_t ticksPerQuarter);

// The tick of a sample at a tempo of `microsecondsPerQuarter` (1 to
// 0xFFFFFF), rounded down, computed exactly for sample rates below 2^24 and
// renders of up to 2^28 seconds.
uint64_t tickOfSample(uint64_t sample, uint32_t sampleRate,
                      uint16_t ticksPerQuarter,
                      uint32_t microsecondsPerQuarter);

}  // namespace midifile

#endif  // MIDIFILE_MIDI_FILE_H
