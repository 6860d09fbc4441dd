// The reader: the header chunk, then each track chunk in turn, every read
// bounded by the chunk that holds it; then the tracks' events merged in time
// order and given their seconds.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "midifile/midi_file.h"

namespace midifile {

namespace {

// Only the low eight bits are printed, so the text is four characters and its terminator, which
// fits the buffer: 0xF4 gives "0xF4".
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xffu);
  return text;
}

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit. The caller makes sure that four bytes are there.
uint32_t bigEndian32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 |
         static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

uint16_t bigEndian16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// Data bytes that follow a channel status byte.
int dataBytesOf(uint8_t status) {
  const int kind = status & 0xf0;
  return kind == 0xc0 || kind == 0xd0 ? 1 : 2;
}

// The four letters of a chunk's type, printable or in hexadecimal.
std::string chunkName(const uint8_t* at) {
  // One unprintable letter discards the quoted form and all four are given in hexadecimal: "MTr"
  // followed by a zero byte reads 0x4D 0x54 0x72 0x00.
  std::string name;
  for (int i = 0; i < 4; ++i) {
    if (at[i] < 0x20 || at[i] > 0x7e) {
      name.clear();
      for (int k = 0; k < 4; ++k) name += (k ? " " : "") + hex(at[k]);
      return name;
    }
    name += static_cast<char>(at[i]);
  }
  return "\"" + name + "\"";
}

// Reads the body of one track chunk, the bytes from `begin` up to `end`, and appends its events
// and payloads to the File that all tracks share. Every read first compares at_ with end_, so at_
// never passes the chunk's end. The File and the limits are held by reference and must outlive the
// reader.
class TrackReader {
 public:
  TrackReader(const uint8_t* file, size_t begin, size_t end, uint16_t track,
              File& out, const ReadLimits& limits)
      : file_(file),
        at_(begin),
        end_(end),
        track_(track),
        out_(out),
        limits_(limits) {}

  // Reads the events from `startTick` on; answers the tick where the track
  // ends.
  uint64_t read(uint64_t startTick) {
    uint64_t tick = startTick;
    uint8_t running = 0;
    while (at_ < end_) {
      // Points at the delta time, not the status byte; fail() reports this offset for whatever
      // goes wrong in the event.
      eventStart_ = at_;
      tick += number("delta time");
      // The delta time may have used up the chunk's last byte, so this must come before the next
      // byte is looked at.
      if (at_ == end_)
        fail("the track ends after a delta time, before its event");
      const uint8_t first = file_[at_];
      Event event;
      event.tick = tick;
      event.track = track_;
      if (first == 0xff) {
        ++at_;
        if (at_ == end_) fail("the track ends inside a meta event");
        event.kind = EventKind::Meta;
        event.status = 0xff;
        event.metaType = file_[at_++];
        payload(event, "meta event " + hex(event.metaType));
        // giveSeconds() later reads three bytes of every tempo payload without looking at its
        // size; this check is what allows that.
        if (event.metaType == kMetaTempo && event.payloadSize != 3) {
          fail("tempo event of " + std::to_string(event.payloadSize) +
               " bytes (a tempo has 3)");
        }
        // Running status goes on after a meta event: files that rely on it
        // are common, and no channel byte was sent in between.
        add(event);
        // Bytes left in the chunk do no harm: parse() has already worked out where the next chunk
        // starts and does not depend on at_.
        if (event.metaType == kMetaEndOfTrack) return tick;  // rest ignored
        continue;
      }
      if (first == 0xf0 || first == 0xf7) {
        ++at_;
        event.kind = first == 0xf0 ? EventKind::SysEx : EventKind::Escape;
        event.status = first;
        payload(event, first == 0xf0 ? "SysEx event" : "F7 escape");
        running = 0;  // SysEx events and escapes end running status
        add(event);
        continue;
      }
      // Only 0xF1 to 0xFE without 0xF7 get here, since 0xF0, 0xF7 and 0xFF were handled above.
      if (first > 0xf0) {
        fail("status byte " + hex(first) +
             " (a system message) cannot stand alone in a track; it "
             "belongs in an F7 escape");
      }
      // A status byte is consumed here; a data byte is left in place, because under running status
      // it is already the message's first data byte. After 90 3C 40, the bytes 00 3E 40 are a
      // delta time of 0 and a second message 90 3E 40.
      if (first & 0x80) {
        running = first;
        ++at_;
      } else if (running == 0) {
        fail("data byte " + hex(first) +
             " where an event begins, with no running status to continue");
      }
      event.kind = EventKind::Channel;
      event.status = running;
      const int count = dataBytesOf(running);
      // Compares with the bytes left instead of adding to at_, and so covers both data bytes
      // before the loop reads them.
      if (end_ - at_ < static_cast<size_t>(count)) {
        fail("the track ends inside the message " + hex(running));
      }
      for (int i = 0; i < count; ++i) {
        const uint8_t data = file_[at_++];
        if (data & 0x80) {
          fail("byte " + hex(data) + " inside the message " + hex(running) +
               " (data bytes run from 0x00 to 0x7F)");
        }
        (i == 0 ? event.data1 : event.data2) = data;
      }
      add(event);
    }
    // No End-of-Track: the track ends with the chunk, at its last event.
    return tick;
  }

 private:
  // The offset counts from the start of the whole file, because at_ indexes the file and not the
  // chunk. Tracks are numbered from 1 here, but from 0 in Event::track.
  [[noreturn]] void fail(const std::string& what) const {
    throw Error("track " + std::to_string(track_ + 1) + ", byte " +
                std::to_string(eventStart_) + ": " + what);
  }

  // A variable-length number: at most four bytes of seven bits.
  uint32_t number(const char* what) {
    // Each byte adds seven bits at the low end, and a clear top bit marks the last one: 0x81 0x48
    // gives 1 × 128 + 72 = 200. A fourth byte with its top bit still set leaves the loop and is an
    // error, so the value never exceeds 28 bits.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_ == end_) fail(std::string("the track ends inside a ") + what);
      const uint8_t byte = file_[at_++];
      value = value << 7 | (byte & 0x7fu);
      if ((byte & 0x80) == 0) return value;
    }
    fail(std::string("a ") + what +
         " of more than four bytes (the largest is 0x0FFFFFFF)");
  }

  // The length and the bytes of a SysEx, escape or meta event.
  void payload(Event& event, const std::string& what) {
    const uint32_t size = number("length");
    // Checked before anything is copied, so a huge declared length costs no memory.
    if (size > end_ - at_) {
      fail(what + " of " + std::to_string(size) +
           " bytes runs past the end of its track chunk (" +
           std::to_string(end_ - at_) + " bytes are left)");
    }
    // An offset is kept, not a pointer, because the vector may move its bytes as later payloads
    // are appended.
    event.payloadOffset = static_cast<uint32_t>(out_.payloads.size());
    event.payloadSize = size;
    out_.payloads.insert(out_.payloads.end(), file_ + at_, file_ + at_ + size);
    at_ += size;
  }

  void add(const Event& event) {
    // The count runs over all tracks, since they share one event list, and it is checked before
    // the event is stored.
    if (out_.events.size() >= limits_.maxEvents) {
      fail("more than " + std::to_string(limits_.maxEvents) +
           " events; larger files are not read");
    }
    out_.events.push_back(event);
  }

  const uint8_t* file_;
  size_t at_;
  size_t end_;
  size_t eventStart_ = 0;
  uint16_t track_;
  File& out_;
  const ReadLimits& limits_;
};

// Seconds of every event. Metrical time follows the tempo changes of every
// track (120 beats a minute until the first); SMPTE time has a fixed length
// of tick and no tempo.
void giveSeconds(File& file) {
  // Zero here can only mean SMPTE time, because parse() refuses a metrical division of 0.
  if (file.ticksPerQuarter == 0) {
    const double framesPerSecond =
        file.framesPerSecond == 29 ? 30000.0 / 1001.0 : file.framesPerSecond;
    // At 25 frames a second and 40 ticks a frame a tick lasts 1 ms, so tick 1500 falls at 1.5
    // seconds. Neither factor is 0 after the checks in parse().
    const double secondsPerTick = 1.0 / (framesPerSecond * file.ticksPerFrame);
    for (Event& event : file.events) {
      event.seconds = static_cast<double>(event.tick) * secondsPerTick;
    }
    return;
  }
  // The tick and time of the latest tempo change, from which later events are measured. The events
  // must already be in time order: an earlier tick would make the unsigned difference below wrap
  // round.
  uint64_t sinceTick = 0;
  double sinceSeconds = 0.0;
  double secondsPerTick = 0.5 / file.ticksPerQuarter;
  for (Event& event : file.events) {
    // With 480 ticks a quarter and a tempo of 250000 at tick 960, the tempo event itself falls at
    // 1.0 second by the default tempo, and tick 1440 at 1.0 + 480 × 0.25 / 480 = 1.25 seconds.
    event.seconds = sinceSeconds + static_cast<double>(event.tick - sinceTick) *
                                       secondsPerTick;
    // The tempo event has its own time by the old tempo; only what follows uses the new one.
    if (event.kind == EventKind::Meta && event.metaType == kMetaTempo) {
      const uint8_t* tempo = file.payload(event);
      // Three bytes, the highest first: 07 A1 20 is 500000.
      const uint32_t microseconds =
          static_cast<uint32_t>(tempo[0]) << 16 | tempo[1] << 8 | tempo[2];
      sinceTick = event.tick;
      sinceSeconds = event.seconds;
      secondsPerTick = microseconds * 1e-6 / file.ticksPerQuarter;
    }
  }
}

}  // namespace

File parse(const uint8_t* data, size_t size, const ReadLimits& limits) {
  if (size > limits.maxFileBytes) {
    throw Error("it holds " + std::to_string(size) +
                " bytes; MIDI files of more than " +
                std::to_string(limits.maxFileBytes) + " are not read");
  }
  // The size is tested first, so that the comparison never reads past a shorter input.
  if (size < 4 || std::memcmp(data, "MThd", 4) != 0) {
    throw Error("not a Standard MIDI File (it does not begin with \"MThd\")");
  }
  // Eight bytes of type and length and six of fields: from here on the fixed reads up to byte 13
  // are within the data, and size - 8 cannot wrap.
  if (size < 14) {
    throw Error("the file ends inside its header chunk (" +
                std::to_string(size) + " bytes)");
  }
  const uint32_t headerSize = bigEndian32(data + 4);
  if (headerSize < 6) {
    throw Error("a header chunk of " + std::to_string(headerSize) +
                " bytes (it needs 6)");
  }
  if (headerSize > size - 8) {
    throw Error("the header chunk declares " + std::to_string(headerSize) +
                " bytes; the file holds " + std::to_string(size - 8));
  }
  File file;
  file.format = bigEndian16(data + 8);
  const uint16_t declaredTracks = bigEndian16(data + 10);
  const uint16_t division = bigEndian16(data + 12);
  if (file.format > 2) {
    throw Error("format " + std::to_string(file.format) +
                " (MIDI files are of format 0, 1 or 2)");
  }
  if (file.format == 0 && declaredTracks != 1) {
    throw Error("a format-0 file holds one track, and this header declares " +
                std::to_string(declaredTracks));
  }
  // With the top bit set, the high byte is the frame rate as a negative number and the low byte
  // the ticks a frame: 0xE728 is -25 and 40, so 25 frames of 40 ticks.
  if (division & 0x8000) {
    const int frames = -static_cast<int>(static_cast<int8_t>(division >> 8));
    if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
      throw Error("SMPTE time of " + std::to_string(frames) +
                  " frames a second (it is 24, 25, 29 or 30)");
    }
    file.framesPerSecond = static_cast<uint8_t>(frames);
    file.ticksPerFrame = static_cast<uint8_t>(division & 0xff);
    if (file.ticksPerFrame == 0) throw Error("SMPTE time of 0 ticks a frame");
  } else {
    file.ticksPerQuarter = division;
    if (division == 0) throw Error("a division of 0 ticks a quarter note");
  }

  // Steps by the declared length, so a header longer than six bytes is accepted and its extra
  // bytes are skipped.
  size_t at = 8 + headerSize;
  uint64_t nextStart = 0;
  // Only MTrk chunks raise the count. The loop still ends, because every pass moves `at` on by at
  // least the eight bytes of a chunk's head.
  while (file.trackCount < declaredTracks) {
    if (at == size) {
      throw Error("the header declares " + std::to_string(declaredTracks) +
                  " tracks, and the file ends after " +
                  std::to_string(file.trackCount));
    }
    if (size - at < 8) {
      throw Error("byte " + std::to_string(at) +
                  ": the file ends inside a chunk's type and length");
    }
    const uint32_t length = bigEndian32(data + at + 4);
    // At least eight bytes are left at this point, so the subtraction cannot wrap, and `at` never
    // goes beyond `size`.
    if (length > size - at - 8) {
      throw Error("byte " + std::to_string(at) + ": the chunk " +
                  chunkName(data + at) + " declares " + std::to_string(length) +
                  " bytes, and the file holds " +
                  std::to_string(size - at - 8) + " after its header");
    }
    const size_t begin = at + 8;
    at = begin + length;
    if (std::memcmp(data + begin - 8, "MTrk", 4) != 0) continue;  // unknown
    TrackReader track(data, begin, at, file.trackCount, file, limits);
    // Format 2 continues from the tick where the track before it ended; in the other formats every
    // track starts at 0.
    const uint64_t end = track.read(file.format == 2 ? nextStart : 0);
    nextStart = end;
    ++file.trackCount;
  }
  // What follows the last declared track is not read.

  if (file.format == 1) {
    // Events were appended track by track, so a stable sort keeps track order where ticks are
    // equal. Formats 0 and 2 need no sort: ticks never decrease within a track, and format 2's
    // tracks are laid end to end.
    std::stable_sort(
        file.events.begin(), file.events.end(),
        [](const Event& a, const Event& b) { return a.tick < b.tick; });
  }
  // Has to follow the sort, since a tempo in one track governs the events of all the others.
  giveSeconds(file);
  return file;
}

File read(const std::string& path, const ReadLimits& limits) {
  const std::string prefix = "cannot read MIDI file \"" + path + "\": ";
  // Checked before opening: opening a FIFO would wait for a writer.
  namespace fs = std::filesystem;
  // With an error code the filesystem calls report failure here instead of throwing their own
  // exception type, so that it reaches the caller as an Error with the path.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) throw Error(prefix + error.message());
  if (!fs::is_regular_file(status)) {
    throw Error(prefix + (fs::is_directory(status)
                              ? "it is a folder"
                              : "it is not a regular file"));
  }
  // An early refusal only. If the size cannot be had, reading goes on and the loop below enforces
  // the limit.
  const uintmax_t declared = fs::file_size(path, error);
  if (!error && declared > limits.maxFileBytes) {
    throw Error(prefix + "it holds " + std::to_string(declared) +
                " bytes; MIDI files of more than " +
                std::to_string(limits.maxFileBytes) + " are not read");
  }
  // Closes the file on every way out, including the throws below.
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> in(std::fopen(path.c_str(), "rb"));
  if (!in) throw Error(prefix + std::strerror(errno));
  // Read to its end, up to the limit, whatever its size said a moment ago.
  std::vector<uint8_t> bytes;
  uint8_t block[65536];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) {
    // Tested before the block is appended, so the buffer never holds more than the limit.
    if (bytes.size() + got > limits.maxFileBytes) {
      throw Error(prefix + "it holds more than " +
                  std::to_string(limits.maxFileBytes) +
                  " bytes; larger MIDI files are not read");
    }
    bytes.insert(bytes.end(), block, block + got);
  }
  // fread answers 0 both at the end of the file and on an error; only this tells them apart, and
  // without it a failed read would pass for a shorter file.
  if (std::ferror(in.get())) throw Error(prefix + std::strerror(errno));
  // parse() knows nothing of the path, so its message is rethrown with the prefix in front.
  try {
    return parse(bytes.data(), bytes.size(), limits);
  } catch (const Error& fault) {
    throw Error(prefix + fault.what());
  }
}

}  // namespace midifile
