// The Standard MIDI File reader on any bytes: it reads them or refuses them
// with midifile::Error, and what it reads holds together (events in time
// order, payloads inside the pool, channel messages of valid bytes, seconds
// that never run backwards). The channel messages read are written again
// and must read back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "midifile/midi_file.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  midifile::File file;
  try {
    file = midifile::parse(data, size);
  } catch (const midifile::Error&) {
    return 0;
  }
  check(file.format >= 0 && file.format <= 2);
  check((file.ticksPerQuarter == 0) != (file.ticksPerFrame == 0));
  std::vector<midifile::ChannelMessage> messages;
  for (size_t i = 0; i < file.events.size(); ++i) {
    const midifile::Event& event = file.events[i];
    check(event.track < file.trackCount);
    check(std::isfinite(event.seconds) && event.seconds >= 0.0);
    if (i > 0) {
      check(file.events[i - 1].tick <= event.tick);
      check(file.events[i - 1].seconds <= event.seconds);
    }
    check(uint64_t{event.payloadOffset} + event.payloadSize <=
          file.payloads.size());
    if (event.kind == midifile::EventKind::Channel) {
      check(event.status >= 0x80 && event.status < 0xf0);
      check(event.data1 < 0x80 && event.data2 < 0x80);
      messages.push_back({event.tick, event.status, event.data1, event.data2});
    }
  }
  // Metrical files only: the writer writes ticks a quarter note.
  if (file.ticksPerQuarter == 0 || file.ticksPerQuarter > 0x7fff) return 0;
  std::vector<uint8_t> written;
  try {
    written = midifile::encode(messages, file.ticksPerQuarter);
  } catch (const midifile::Error&) {
    return 0;  // a gap wider than one delta time can hold
  }
  const midifile::File again = midifile::parse(written.data(), written.size());
  size_t k = 0;
  for (const midifile::Event& event : again.events) {
    if (event.kind != midifile::EventKind::Channel) continue;
    check(k < messages.size());
    const midifile::ChannelMessage& message = messages[k++];
    check(event.tick == message.tick && event.status == message.status &&
          event.data1 == message.data1 && event.data2 == message.data2);
  }
  check(k == messages.size());
  return 0;
}
