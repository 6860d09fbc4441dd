// The writer: the whole file built in memory in one pass over the messages,
// then written at once with every write and the close checked.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "midifile/midi_file.h"

namespace midifile {

namespace {

// Four groups of seven bits, the most putNumber() has room for; encode() checks each gap against
// this before writing it.
constexpr uint32_t kLargestDelta = 0x0fffffff;

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// Splits the value into seven-bit groups, lowest first, then writes them in reverse with the top
// bit set on all but the last: 200 becomes 0x81 0x48. Zero still writes one byte. The value must
// not exceed kLargestDelta, or `groups` would overflow.
void putNumber(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t groups[4];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(groups[--count] | 0x80);
  out.push_back(groups[0]);
}

}  // namespace

std::vector<uint8_t> encode(const std::vector<ChannelMessage>& messages,
                            uint16_t ticksPerQuarter,
                            const TrackOptions& options) {
  // A sixteenth bit would make readers take the division for SMPTE time.
  if (ticksPerQuarter == 0 || ticksPerQuarter > 0x7fff) {
    throw Error("a MIDI file has 1 to 32767 ticks a quarter note, not " +
                std::to_string(ticksPerQuarter));
  }
  const uint32_t tempo = options.microsecondsPerQuarter;
  if (tempo > 0xffffff) {
    throw Error(
        "a MIDI file's tempo is at most 16777215 microseconds a "
        "quarter note, not " +
        std::to_string(tempo));
  }
  std::vector<uint8_t> out;
  // 14 bytes of header chunk, 8 of track chunk head and 4 of End-of-Track; a message takes 4 when
  // its delta fits one byte. This is only a first guess, and the vector grows if more is needed.
  out.reserve(26 + 4 * messages.size());
  const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  out.insert(out.end(), header, header + sizeof header);
  out.push_back(static_cast<uint8_t>(ticksPerQuarter >> 8));
  out.push_back(static_cast<uint8_t>(ticksPerQuarter & 0xff));
  // The four zeros hold the place of the track's length, which is known only at the end and is
  // then written just before trackStart.
  out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
  const size_t trackStart = out.size();
  if (tempo != 0) {
    // Its delta time is 0, so the first message's gap still counts from tick 0.
    out.insert(out.end(),
               {0x00, 0xff, kMetaTempo, 0x03, static_cast<uint8_t>(tempo >> 16),
                static_cast<uint8_t>(tempo >> 8), static_cast<uint8_t>(tempo)});
  }

  // Presses not yet released, by channel and note.
  std::vector<uint32_t> held(options.releaseSoundingNotes ? 16 * 128 : 0);
  uint64_t tick = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const ChannelMessage& message = messages[i];
    // Must come before the subtraction below, which is unsigned and would turn a step back into a
    // huge gap.
    if (message.tick < tick) {
      throw Error("message " + std::to_string(i) + " at tick " +
                  std::to_string(message.tick) + " comes after tick " +
                  std::to_string(tick));
    }
    if (message.tick - tick > kLargestDelta) {
      throw Error("message " + std::to_string(i) + " comes " +
                  std::to_string(message.tick - tick) +
                  " ticks after the one before it; a MIDI file's largest "
                  "gap is 268435455");
    }
    if (message.status < 0x80 || message.status >= 0xf0) {
      throw Error("message " + std::to_string(i) +
                  " is not a channel message (its status byte is " +
                  std::to_string(message.status) + ")");
    }
    putNumber(out, static_cast<uint32_t>(message.tick - tick));
    tick = message.tick;
    out.push_back(message.status);
    // Data bytes are cut to seven bits; with the top bit set, a reader would take them for status
    // bytes.
    out.push_back(message.data1 & 0x7f);
    const int kind = message.status & 0xf0;
    if (kind != 0xc0 && kind != 0xd0) out.push_back(message.data2 & 0x7f);
    // `held` is empty unless sounding notes are to be released, and then no counting is done.
    if (!held.empty() && (kind == 0x80 || kind == 0x90)) {
      // One counter for each channel and note: note 60 on channel 1, counted from 0, is 128 + 60 =
      // 188.
      uint32_t& presses =
          held[(message.status & 0x0fu) * 128u + (message.data1 & 0x7fu)];
      // A note-on of velocity 0 counts as a release, as MIDI defines it. A release without a press
      // is ignored, so the counter cannot fall below 0 and wrap.
      if (kind == 0x90 && (message.data2 & 0x7f) != 0) {
        ++presses;
      } else if (presses > 0) {
        --presses;
      }
    }
  }

  if (options.endTick > tick && options.endTick - tick > kLargestDelta) {
    throw Error("the track ends " + std::to_string(options.endTick - tick) +
                " ticks after its last message; a MIDI file's largest gap "
                "is 268435455");
  }
  // Stays 0 when endTick is not after the last message: the track is never cut short.
  uint32_t delta = options.endTick > tick
                       ? static_cast<uint32_t>(options.endTick - tick)
                       : 0;
  // The first note-off carries the whole gap and the rest follow at 0. With the last message at
  // tick 960, endTick 1440 and two presses held, the deltas are 480 and 0, then 0 for the
  // End-of-Track; with none held, the End-of-Track takes the 480 itself.
  for (size_t key = 0; key < held.size(); ++key) {
    for (uint32_t i = 0; i < held[key]; ++i) {
      putNumber(out, delta);
      delta = 0;
      out.push_back(static_cast<uint8_t>(0x80 | (key / 128)));
      out.push_back(static_cast<uint8_t>(key % 128));
      out.push_back(0x40);
    }
  }
  putNumber(out, delta);
  out.insert(out.end(), {0xff, kMetaEndOfTrack, 0x00});

  const size_t trackSize = out.size() - trackStart;
  if (trackSize > 0xffffffffu) {
    throw Error("the track of " + std::to_string(messages.size()) +
                " messages is larger than a MIDI file's chunk can be");
  }
  // put32() can only append, so the length is built apart and copied over the four zeros.
  std::vector<uint8_t> length;
  put32(length, static_cast<uint32_t>(trackSize));
  std::copy(length.begin(), length.end(), out.begin() + trackStart - 4);
  return out;
}

namespace {

// What the C library said went wrong, or a plain word where it said nothing.
std::string reason(int error) {
  // An error number of 0 would yield a text that speaks of success.
  return error != 0 ? std::strerror(error) : "the write failed";
}

}  // namespace

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                const std::string& shownPath) {
  const std::string prefix = "cannot write the MIDI file \"" +
                             (shownPath.empty() ? path : shownPath) + "\": ";
  // Cleared before each call, so that a failure which sets no error number is not reported with a
  // stale one.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Error(prefix + reason(errno));
  errno = 0;
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  if (written != bytes.size()) {
    // Saved first, because fclose may change errno.
    const int writeError = errno;
    std::fclose(file);
    throw Error(prefix + reason(writeError));
  }
  // The close flushes what the library still holds: a full disk can show
  // only here.
  errno = 0;
  if (std::fclose(file) != 0) throw Error(prefix + reason(errno));
}

uint64_t tickOfSample(uint64_t sample, uint32_t sampleRate,
                      uint16_t ticksPerQuarter) {
  // Two quarter notes a second. Whole seconds and the rest apart, so that
  // nothing overflows for any sample below 2^57.
  const uint64_t ticksPerSecond = 2u * ticksPerQuarter;
  // At 44100 samples a second and 480 ticks a quarter, sample 66150 is 1 whole second and 22050
  // samples: 960 + 22050 × 960 / 44100 = 1440. The sample rate must not be 0.
  const uint64_t whole = sample / sampleRate;
  const uint64_t rest = sample % sampleRate;
  return whole * ticksPerSecond + rest * ticksPerSecond / sampleRate;
}

uint32_t microsecondsPerQuarter(double beatsPerMinute) {
  // Written as a negation so that NaN, which fails every comparison, is caught too.
  if (!(beatsPerMinute > 0.0)) return 500000;
  const double microseconds = std::round(60e6 / beatsPerMinute);
  // The limits are applied while the value is still a double, since converting one out of range to
  // an integer is undefined. An infinite tempo gives 0 and ends here as 1.
  if (microseconds < 1.0) return 1;
  if (microseconds > 16777215.0) return 0xffffff;
  return static_cast<uint32_t>(microseconds);
}

uint64_t tickOfSample(uint64_t sample, uint32_t sampleRate,
                      uint16_t ticksPerQuarter,
                      uint32_t microsecondsPerQuarter) {
  // ticks = sample × ticksPerQuarter × 10^6 / (sampleRate × tempo), rounded
  // down. With sample = whole × sampleRate + rest and
  // whole × ticksPerQuarter × 10^6 = q × tempo + r, that is
  // q + floor((r × sampleRate + rest × ticksPerQuarter × 10^6) /
  // (sampleRate × tempo)), whose every term fits 64 bits.
  const uint64_t perSecond = uint64_t{ticksPerQuarter} * 1000000u;
  const uint64_t whole = sample / sampleRate;
  const uint64_t rest = sample % sampleRate;
  // At 48000 samples a second, 480 ticks a quarter and a tempo of 600000, sample 72000 gives whole
  // = 1 and rest = 24000; q is 800 with r = 0, the last division adds 400, and the tick is 1200.
  const uint64_t scaled = whole * perSecond;
  const uint64_t q = scaled / microsecondsPerQuarter;
  const uint64_t r = scaled % microsecondsPerQuarter;
  // r is below the tempo and `rest` below the sample rate, so for rates under 2^24 the two
  // products stay below 2^48 and 2^60. Both remainders are added before the one division; dividing
  // them apart could lose a tick.
  return q + (r * sampleRate + rest * perSecond) /
                 (uint64_t{sampleRate} * microsecondsPerQuarter);
}

}  // namespace midifile
