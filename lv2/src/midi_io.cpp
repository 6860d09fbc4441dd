// MIDI and transport in atom sequences, shared by the module and patch
// runners.
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runner.h"

namespace ketra_lv2 {

Urids::Urids(LV2_URID_Map* map) {
  // Without a map the members keep their initial values.
  if (map == nullptr) return;
  auto urid = [map](const char* uri) { return map->map(map->handle, uri); };
  midiEvent = urid(LV2_MIDI__MidiEvent);
  atomSequence = urid(LV2_ATOM__Sequence);
  atomObject = urid(LV2_ATOM__Object);
  atomBlank = urid(LV2_ATOM__Blank);
  atomFloat = urid(LV2_ATOM__Float);
  atomDouble = urid(LV2_ATOM__Double);
  atomInt = urid(LV2_ATOM__Int);
  atomLong = urid(LV2_ATOM__Long);
  timePosition = urid(LV2_TIME__Position);
  timeBar = urid(LV2_TIME__bar);
  timeBarBeat = urid(LV2_TIME__barBeat);
  timeBeatsPerBar = urid(LV2_TIME__beatsPerBar);
  timeBeatUnit = urid(LV2_TIME__beatUnit);
  timeBeatsPerMinute = urid(LV2_TIME__beatsPerMinute);
  timeSpeed = urid(LV2_TIME__speed);
}

namespace {

// Gives the length in bytes from the status alone: program change (0xC0) and channel pressure
// (0xD0) take 2, the other channel messages 3. A data byte in the status place gives 0, which
// writeMidiSequence skips.
uint8_t messageSize(uint8_t status) {
  if (status < 0x80) return 0;
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
      return 2;
    case 0xF0:
      switch (status) {
        case 0xF1:
        case 0xF3:
          return 2;
        case 0xF2:
          return 3;
        default:
          return 1;
      }
    default:
      return 3;
  }
}

}  // namespace

// The status sits in the lowest byte: 0x643C90 gives 0x90, 60 and 100 with size 3. Data bytes are
// cut to 7 bits, and all three bytes are filled even when the size is smaller.
TimedMidi unpackMidi(uint32_t frame, int32_t message) {
  TimedMidi midi;
  midi.frame = frame;
  const auto word = static_cast<uint32_t>(message);
  midi.bytes[0] = static_cast<uint8_t>(word & 0xFF);
  midi.bytes[1] = static_cast<uint8_t>((word >> 8) & 0x7F);
  midi.bytes[2] = static_cast<uint8_t>((word >> 16) & 0x7F);
  midi.size = messageSize(midi.bytes[0]);
  return midi;
}

// Packs in the order unpackMidi reads, but without masking: 0xC0, 5 gives 0x05C0. Bytes past the
// third are ignored and absent ones stay zero.
int32_t packMidi(const uint8_t* bytes, uint32_t size) {
  uint32_t word = 0;
  for (uint32_t k = 0; k < size && k < 3; ++k) {
    word |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  }
  return static_cast<int32_t>(word);
}

void writeMidiSequence(LV2_Atom_Sequence* port, LV2_Atom_Forge& forge,
                       LV2_URID midiEvent, const TimedMidi* messages,
                       size_t count) {
  if (port == nullptr) return;
  // The host gives the room it has in the atom's size, the header counted
  // as the LV2 examples count it.
  const uint32_t capacity = port->atom.size;
  lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(port), capacity);
  LV2_Atom_Forge_Frame frame;
  if (lv2_atom_forge_sequence_head(&forge, &frame, 0) == 0) return;
  // Events go out in the order given, so the caller must supply them sorted by frame.
  for (size_t k = 0; k < count; ++k) {
    const TimedMidi& midi = messages[k];
    if (midi.size == 0) continue;
    if (lv2_atom_forge_frame_time(&forge, midi.frame) == 0) break;
    if (lv2_atom_forge_atom(&forge, midi.size, midiEvent) == 0) break;
    if (lv2_atom_forge_write(&forge, midi.bytes, midi.size) == 0) break;
  }
  lv2_atom_forge_pop(&forge, &frame);
}

// Both lists must be sorted by frame, and a must have space for the merged total. At equal frames
// a's messages come before b's: a at 0, 10 and b at 5, 10 give 0, 5, 10 (a), 10 (b).
size_t mergeMidi(TimedMidi* a, size_t aCount, const TimedMidi* b, size_t bCount,
                 size_t room) {
  // From the back, so that a is merged in place.
  size_t total = aCount + bCount;
  if (total > room) {
    // Drop the latest of b first.
    bCount = room > aCount ? room - aCount : 0;
    total = aCount + bCount;
  }
  size_t i = aCount;
  size_t j = bCount;
  size_t out = total;
  // Once b is used up, what remains of a already stands in its place. Filling from the back never
  // overwrites an entry of a that is still to be moved.
  while (j > 0) {
    if (i > 0 && a[i - 1].frame > b[j - 1].frame) {
      a[--out] = a[--i];
    } else {
      a[--out] = b[--j];
    }
  }
  return total;
}

// ---- HostClock ------------------------------------------------------------

void HostClock::reset() { *this = HostClock(); }

namespace {

// Accepts the four number types, since hosts differ in which they send. The size is checked before
// the body is read; value counts only when true is returned.
bool numberOf(const LV2_Atom* atom, const Urids& urids, double& value) {
  if (atom == nullptr) return false;
  if (atom->type == urids.atomFloat && atom->size >= sizeof(float)) {
    value = reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
  } else if (atom->type == urids.atomDouble && atom->size >= sizeof(double)) {
    value = reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
  } else if (atom->type == urids.atomInt && atom->size >= sizeof(int32_t)) {
    value = reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
  } else if (atom->type == urids.atomLong && atom->size >= sizeof(int64_t)) {
    value =
        static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
  } else {
    return false;
  }
  return std::isfinite(value);
}

}  // namespace

void HostClock::position(const LV2_Atom_Object* object, const Urids& urids) {
  const LV2_Atom* bar = nullptr;
  const LV2_Atom* barBeat = nullptr;
  const LV2_Atom* beatsPerBar = nullptr;
  const LV2_Atom* beatUnit = nullptr;
  const LV2_Atom* beatsPerMinute = nullptr;
  const LV2_Atom* speed = nullptr;
  LV2_ATOM_OBJECT_FOREACH(object, property) {
    if (property->key == urids.timeBar) bar = &property->value;
    if (property->key == urids.timeBarBeat) barBeat = &property->value;
    if (property->key == urids.timeBeatsPerBar) beatsPerBar = &property->value;
    if (property->key == urids.timeBeatUnit) beatUnit = &property->value;
    if (property->key == urids.timeBeatsPerMinute) {
      beatsPerMinute = &property->value;
    }
    if (property->key == urids.timeSpeed) speed = &property->value;
  }
  // The beat reached so far becomes the anchor of the new tempo and speed.
  anchor_ = beatNow();
  // At 120 beats a minute, speed 1 and 48000 Hz, 24000 samples have just added one beat to the
  // anchor. Counting restarts from there, so the new tempo does not apply to samples already
  // played.
  since_ = 0;
  double value = 0.0;
  // Absent or unusable properties leave the former value. Speed may be zero (stopped) or negative,
  // while the beat unit and beats per bar are divisors and must stay above zero.
  if (numberOf(beatsPerMinute, urids, value) && value > 0.0) {
    beatsPerMinute_ = value;
  }
  if (numberOf(speed, urids, value)) speed_ = value;
  if (numberOf(beatUnit, urids, value) && value >= 1.0) beatUnit_ = value;
  if (numberOf(beatsPerBar, urids, value) && value > 0.0) beatsPerBar_ = value;
  double whole = 0.0;
  double within = 0.0;
  const bool hasBar = numberOf(bar, urids, whole);
  const bool hasBeat = numberOf(barBeat, urids, within);
  // Bars count from 0: bar 2 with beat 1.5 in 4 beats a bar sets the anchor to 9.5. A beat alone
  // stays in the current bar; a bar alone means its start.
  if (hasBar || hasBeat) {
    anchor_ =
        (hasBar ? whole : std::floor(anchor_ / beatsPerBar_)) * beatsPerBar_ +
        (hasBeat ? within : 0.0);
  }
}

double HostClock::beatNow() const {
  return anchor_ + static_cast<double>(since_) * speed_ * beatsPerMinute_ /
                       (60.0 * sampleRate_);
}

double HostClock::stepsAt(uint64_t since, double division) const {
  // A step is a 1/division note; a beat is a 1/beatUnit note.
  const double beat = anchor_ + static_cast<double>(since) * speed_ *
                                    beatsPerMinute_ / (60.0 * sampleRate_);
  // With division 16 and beat unit 4, a beat holds four steps, so beat 1.5 is step 6.
  return beat * division / beatUnit_;
}

void HostClock::fillGate(float* gate, int32_t count, double division,
                         double sampleRate) {
  // Kept in the member because beatNow needs it when the next position arrives.
  sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
  if (speed_ == 0.0 || count <= 0) {
    std::fill(gate, gate + std::max(count, 0), 0.0f);
    // Samples counted while stopped move nothing, as beatNow multiplies them by a speed of zero.
    since_ += static_cast<uint64_t>(std::max(count, 0));
    return;
  }
  // The gate is high for the first half of a step and low for the second.
  auto gateOf = [](double steps) {
    return steps - std::floor(steps) < 0.5 ? 1.0f : 0.0f;
  };
  if (speed_ < 0.0) {
    // Running backwards (a host rewinding as it plays): sample by sample.
    for (int32_t k = 0; k < count; ++k)
      gate[k] = gateOf(stepsAt(since_++, division));
    return;
  }
  // Forwards the steps only grow, so the gate holds from a sample to the
  // first sample whose steps reach the next half step.
  const double perSample =
      speed_ * beatsPerMinute_ / (60.0 * sampleRate_) * division / beatUnit_;
  // At speed 1, 120 beats a minute, 48000 Hz, division 16 and beat unit 4, perSample is 1/6000, so
  // the gate changes every 3000 samples.
  const uint64_t end = since_ + static_cast<uint64_t>(count);
  int32_t k = 0;
  while (k < count) {
    const double steps = stepsAt(since_, division);
    const float value = gateOf(steps);
    // The next multiple of a half above steps: 6.2 gives 6.5, and 6.5 gives 7.0.
    const double edge = std::floor(steps * 2.0) / 2.0 + 0.5;
    uint64_t next = end;
    // From 6.2 to 6.5 at 1/6000 a sample is about 1800 samples; rounding may miss by one, which
    // the two loops below correct.
    const double ahead = std::ceil((edge - steps) / perSample);
    // Compared as doubles before the cast, so a very slow clock, whose distance may not fit an
    // integer, simply holds the gate to the end of the block.
    if (ahead < static_cast<double>(end - since_)) {
      next = since_ + std::max<uint64_t>(1, static_cast<uint64_t>(ahead));
    }
    // The estimate put exactly on the first sample at or past the edge.
    while (next > since_ + 1 && stepsAt(next - 1, division) >= edge) --next;
    while (next < end && stepsAt(next, division) < edge) ++next;
    // At least 1, since next stays above since_; this is what lets the loop end.
    const auto run = static_cast<int32_t>(next - since_);
    std::fill(gate + k, gate + k + run, value);
    k += run;
    since_ = next;
  }
}

}  // namespace ketra_lv2
