// The writer: the whole file built in memory in one pass over the messages,
// then written at once with every write and the close checked.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "midifile/midi_file.h"

namespace midifile {

namespace {

constexpr uint32_t kLargestDelta = 0x0fffffff;

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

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
                            uint16_t ticksPerQuarter) {
  if (ticksPerQuarter == 0 || ticksPerQuarter > 0x7fff) {
    throw Error("a MIDI file has 1 to 32767 ticks a quarter note, not " +
                std::to_string(ticksPerQuarter));
  }
  std::vector<uint8_t> out;
  out.reserve(26 + 4 * messages.size());
  const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  out.insert(out.end(), header, header + sizeof header);
  out.push_back(static_cast<uint8_t>(ticksPerQuarter >> 8));
  out.push_back(static_cast<uint8_t>(ticksPerQuarter & 0xff));
  out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
  const size_t trackStart = out.size();

  uint64_t tick = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const ChannelMessage& message = messages[i];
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
    out.push_back(message.data1 & 0x7f);
    const int kind = message.status & 0xf0;
    if (kind != 0xc0 && kind != 0xd0) out.push_back(message.data2 & 0x7f);
  }
  out.insert(out.end(), {0x00, 0xff, 0x2f, 0x00});  // End-of-Track

  const size_t trackSize = out.size() - trackStart;
  if (trackSize > 0xffffffffu) {
    throw Error("the track of " + std::to_string(messages.size()) +
                " messages is larger than a MIDI file's chunk can be");
  }
  std::vector<uint8_t> length;
  put32(length, static_cast<uint32_t>(trackSize));
  std::copy(length.begin(), length.end(), out.begin() + trackStart - 4);
  return out;
}

namespace {

// What the C library said went wrong, or a plain word where it said nothing.
std::string reason(int error) {
  return error != 0 ? std::strerror(error) : "the write failed";
}

}  // namespace

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                const std::string& shownPath) {
  const std::string prefix = "cannot write the MIDI file \"" +
                             (shownPath.empty() ? path : shownPath) + "\": ";
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Error(prefix + reason(errno));
  errno = 0;
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  if (written != bytes.size()) {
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
  const uint64_t whole = sample / sampleRate;
  const uint64_t rest = sample % sampleRate;
  return whole * ticksPerSecond + rest * ticksPerSecond / sampleRate;
}

}  // namespace midifile
