// What the wrapper runs behind one LV2 instance: a module of the plug-in
// format (ModuleRunner) or a whole patch (PatchRunner). The LV2 entries in
// wrapper_entry.cpp turn each C call into a call of these.
//
// Lifecycle as LV2 has it: made in instantiate, ports connected at any time
// outside run(), activate() before the first run and after every
// deactivate(), run(n) for any n (0 too) with the same or new buffers.
// run() allocates nothing and takes no lock.
#ifndef KETRA_LV2_RUNNER_H
#define KETRA_LV2_RUNNER_H

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ketra_lv2/port_map.h"

namespace ketra_lv2 {

// The samples a module instance is given at most per process call: a run()
// of more samples is cut into chunks of this many.
inline constexpr int32_t kChunkSamples = 128;

// MIDI messages the wrapper keeps per run(), in each direction; what comes
// beyond is dropped (an atom sequence of the host holds far fewer).
inline constexpr size_t kMidiRoom = 2048;

// Orders messages by frame, those of one frame as they came. An insertion
// sort: the lists are short and nearly in order, and std::stable_sort may
// allocate a buffer.
template <typename Item>
void sortByFrame(Item* items, size_t count) {
  for (size_t k = 1; k < count; ++k) {
    const Item item = items[k];
    size_t at = k;
    while (at > 0 && items[at - 1].frame > item.frame) {
      items[at] = items[at - 1];
      --at;
    }
    items[at] = item;
  }
}

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void connect(uint32_t port, void* data) = 0;
  virtual void activate() = 0;
  virtual void run(uint32_t samples) = 0;
  virtual void deactivate() {}
};

// The URIs the wrapper reads and writes in atom sequences, mapped once.
struct Urids {
  explicit Urids(LV2_URID_Map* map);
  LV2_URID midiEvent = 0;
  LV2_URID atomSequence = 0;
  LV2_URID atomObject = 0;
  LV2_URID atomBlank = 0;
  LV2_URID atomFloat = 0;
  LV2_URID atomDouble = 0;
  LV2_URID atomInt = 0;
  LV2_URID atomLong = 0;
  LV2_URID timePosition = 0;
  LV2_URID timeBar = 0;
  LV2_URID timeBarBeat = 0;
  LV2_URID timeBeatsPerBar = 0;
  LV2_URID timeBeatUnit = 0;
  LV2_URID timeBeatsPerMinute = 0;
  LV2_URID timeSpeed = 0;
};

// A MIDI message of at most three bytes at a frame of the run.
struct TimedMidi {
  uint32_t frame = 0;
  uint8_t bytes[3] = {0, 0, 0};
  uint8_t size = 0;
};

// The bytes a packed message (status in bits 0 to 7, data above) stands
// for, and how many of them the status byte calls for.
TimedMidi unpackMidi(uint32_t frame, int32_t message);
int32_t packMidi(const uint8_t* bytes, uint32_t size);

// Writes messages, in frame order, as the atom sequence of an output port
// whose capacity the host gave in its atom's size, with a forge set up at
// instantiate (lv2_atom_forge_init maps URIs, which is not for run()).
// Messages that do not fit are dropped.
void writeMidiSequence(LV2_Atom_Sequence* port, LV2_Atom_Forge& forge,
                       LV2_URID midiEvent, const TimedMidi* messages,
                       size_t count);

// Merges b into a (both in frame order; a keeps room for both); a message
// of a at the same frame as one of b goes first.
size_t mergeMidi(TimedMidi* a, size_t aCount, const TimedMidi* b, size_t bCount,
                 size_t room);

// The host's tempo and transport as time:Position objects tell them, and
// the gate a clock at a division of the whole note makes from them. Until
// a host sends a position the clock runs at 120 beats a minute, so that a
// host without a transport still hears the arpeggio.
class HostClock {
 public:
  void reset();
  // Reads a time:Position object arriving at the given frame of the run.
  void position(const LV2_Atom_Object* object, const Urids& urids);
  // The gate of the next `count` samples (1 in the first half of each step
  // of the division, 0 while the transport stands), and the clock that many
  // samples on. Each sample's gate is that of its own beat; runs between
  // edges are filled whole.
  void fillGate(float* gate, int32_t count, double division, double sampleRate);

 private:
  double beatNow() const;
  // Steps of the division at `since` samples from the anchor.
  double stepsAt(uint64_t since, double division) const;
  double sampleRate_ = 48000.0;
  // The clock stands at anchor_ beats (of beatUnit_, from the start of bar
  // 0) and has run `since_` samples from there: each sample's beat is taken
  // from the anchor, not summed, so that edges fall where the tempo puts
  // them however long the clock runs.
  double anchor_ = 0.0;
  uint64_t since_ = 0;
  double beatsPerMinute_ = 120.0;
  double speed_ = 1.0;
  double beatUnit_ = 4.0;
  double beatsPerBar_ = 4.0;
};

// Makes the runner of a bundle's entry; throws (MapError, host::LoadError,
// engine errors) with a message naming what failed.
std::unique_ptr<Runner> makeRunner(const std::string& bundleDir,
                                   const std::string& uri, double sampleRate,
                                   LV2_URID_Map* map);

std::unique_ptr<Runner> makeModuleRunner(const std::string& bundleDir,
                                         const struct BundleEntry& entry,
                                         double sampleRate, LV2_URID_Map* map);
std::unique_ptr<Runner> makePatchRunner(const std::string& bundleDir,
                                        const struct BundleEntry& entry,
                                        double sampleRate, LV2_URID_Map* map);

}  // namespace ketra_lv2

#endif  // KETRA_LV2_RUNNER_H
