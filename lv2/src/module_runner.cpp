// One module of the plug-in format behind an LV2 instance, driven through
// the host library as any host drives it: control values written into the
// pins with a status event when they change, signals copied into the pin
// buffers and reported running once, MIDI delivered at its own sample, and
// every run() cut into process calls of at most kChunkSamples.
#include <lv2/atom/util.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ketra_lv2/bundle.h"
#include "runner.h"

namespace ketra_lv2 {

namespace {

// Keeps the MIDI a module sends during a run, in room made beforehand.
class MidiSink final : public host::ReportSink {
 public:
  // The reports are constructed here, up front, so storing one during a run only assigns to an
  // existing element.
  MidiSink() : reports_(kMidiRoom) {}
  void status(const host::StatusReport&) override {}
  void midi(const host::MidiReport& report) override {
    // Once kMidiRoom messages are held, further ones are dropped; growing the vector here would
    // allocate in the middle of a run.
    if (count_ < reports_.size()) reports_[count_++] = report;
  }
  // Resets the count alone. Old reports stay in the vector until overwritten, so operator[] means
  // something only for k below count().
  void clear() { count_ = 0; }
  size_t count() const { return count_; }
  const host::MidiReport& operator[](size_t k) const { return reports_[k]; }

 private:
  std::vector<host::MidiReport> reports_;
  size_t count_ = 0;
};

// The frame counts from the start of the run and may equal the run's length, for an event stamped
// at its very end.
struct IncomingMidi {
  uint32_t frame;
  int32_t pin;
  int32_t message;
};

// The object points into the host's own sequence buffer and is not a copy, so an entry is good
// only within the run() that read it; readMidiIn() empties the list at the start of each run.
struct IncomingPosition {
  uint32_t frame;
  const LV2_Atom_Object* object;
};

// The working lists get their full size in the constructor, and a run changes only their counts.
// In run(), readMidiIn() first sorts the host's events into messages for the module, messages that
// bypass it and transport positions; each chunk then consumes the first and last of these in time
// order, and writeMidiOut() joins the bypassed messages to what the module sent.
class ModuleRunner final : public Runner {
 public:
  ModuleRunner(std::shared_ptr<host::PluginFile> file, PluginMap map,
               double sampleRate, LV2_URID_Map* uridMap)
      : file_(std::move(file)),
        map_(std::move(map)),
        sampleRate_(sampleRate),
        uridMap_(uridMap),
        urids_(uridMap),
        data_(map_.ports.size(), nullptr),
        last_(map_.ports.size(), std::numeric_limits<float>::quiet_NaN()),
        events_(map_.ports.size() + kMidiRoom),
        incoming_(kMidiRoom),
        positions_(kMidiRoom),
        bypassed_(kMidiRoom),
        outgoing_(2 * kMidiRoom) {
    // Without a URID map the forge stays zeroed; makeModuleRunner() has by then refused a port map
    // that needs one.
    if (uridMap_ != nullptr) lv2_atom_forge_init(&forge_, uridMap_);
    for (const Port& port : map_.ports) {
      // These pointers reach into map_.ports, so that vector must not be changed or reallocated
      // after construction.
      if (port.role == Role::ClockSource) clockSource_ = &port;
      if (port.role == Role::ClockDivision) clockDivision_ = &port;
      if (port.type == PortType::Atom && !port.input && firstMidiOut_ < 0) {
        firstMidiOut_ = static_cast<int32_t>(port.index);
      }
    }
    openInstance();
  }

  // Keeps only the address: the data behind it is read or written in run(). An index beyond the
  // port map is ignored.
  void connect(uint32_t port, void* data) override {
    if (port < data_.size()) data_[port] = data;
  }

  void activate() override {
    // A new activation starts from a freshly opened module.
    if (ran_) openInstance();
    // The constructor has already opened an instance, so an activation before any run reuses it.
    // After a reopening the module knows none of the old values, which is why first_ and the NaNs
    // make the next run write the controls again.
    ran_ = false;
    first_ = true;
    clock_.reset();
    std::fill(last_.begin(), last_.end(),
              std::numeric_limits<float>::quiet_NaN());
  }

  void run(uint32_t samples) override;

 private:
  // Used by the constructor and by activate(). The sink, sample rate and block size are set before
  // open(), so the module starts with them in place.
  void openInstance() {
    host::InstanceOptions options;
    options.recordRequests = false;
    options.bufferLength = kChunkSamples;
    // The old instance is destroyed before the new one is built, so two never exist at once; a
    // plain assignment would build the new one first.
    instance_.reset();
    instance_ = std::make_unique<host::Instance>(*file_, options);
    instance_->reportTo(&sink_);
    instance_->setSampleRate(static_cast<float>(sampleRate_));
    instance_->setBlockSize(kChunkSamples);
    instance_->open();
  }

  // An unconnected port reads as its default, or as 0 if it has none.
  float controlValue(const Port& port) const {
    const auto* value = static_cast<const float*>(data_[port.index]);
    return value != nullptr ? *value : port.defaultValue.value_or(0.0f);
  }

  void readMidiIn(uint32_t samples);
  size_t controlEvents(uint32_t at);
  void fillClockedPin(const Port& port, int32_t start, int32_t count,
                      size_t& nextPosition);
  void writeMidiOut(uint32_t samples, uint32_t runStart);

  // Declared before instance_, because members are destroyed in reverse order and the file has to
  // outlive the instance built from it.
  std::shared_ptr<host::PluginFile> file_;
  // Has to stay ahead of data_, last_ and events_: members are initialised in declaration order,
  // and those take their sizes from this map.
  PluginMap map_;
  double sampleRate_;
  LV2_URID_Map* uridMap_;
  Urids urids_;
  LV2_Atom_Forge forge_{};
  std::unique_ptr<host::Instance> instance_;
  MidiSink sink_;
  std::vector<void*> data_;
  std::vector<float> last_;  // control values last written (NaN: none yet)
  std::vector<host::PinEvent> events_;
  std::vector<IncomingMidi> incoming_;
  size_t incomingCount_ = 0;
  std::vector<IncomingPosition> positions_;
  size_t positionCount_ = 0;
  std::vector<TimedMidi> bypassed_;
  size_t bypassedCount_ = 0;
  std::vector<TimedMidi> outgoing_;
  const Port* clockSource_ = nullptr;
  const Port* clockDivision_ = nullptr;
  int32_t firstMidiOut_ = -1;
  HostClock clock_;
  bool ran_ = false;
  bool first_ = true;
};

// Walks the input sequences once per run and fills incoming_, bypassed_ and positions_. An event
// that finds its list full is dropped.
void ModuleRunner::readMidiIn(uint32_t samples) {
  incomingCount_ = 0;
  positionCount_ = 0;
  bypassedCount_ = 0;
  for (const Port& port : map_.ports) {
    if (port.type != PortType::Atom || !port.input) continue;
    const auto* sequence =
        static_cast<const LV2_Atom_Sequence*>(data_[port.index]);
    // A URID of 0 is never a valid mapping, so without a mapped MIDI type no event could be
    // recognised.
    if (sequence == nullptr || urids_.midiEvent == 0) continue;
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
      const int64_t time = event->time.frames;
      // Negative times become 0 and late ones become samples, not samples - 1; run() has a
      // matching case that delivers an event standing exactly at the end.
      const auto frame = static_cast<uint32_t>(
          std::clamp<int64_t>(time, 0, static_cast<int64_t>(samples)));
      if (event->body.type == urids_.midiEvent) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&event->body + 1);
        const uint32_t size = event->body.size;
        // A first byte below 0x80 is a data byte without its status, so there is no complete
        // message to pass on.
        if (size == 0 || bytes[0] < 0x80) continue;
        // Drops the channel: 0xB2, a controller on the third channel, gives 0xB0 and is bypassed
        // below. Notes (0x80, 0x90) and system messages (0xF0) fall outside the bypassed range.
        const uint8_t kind = bytes[0] & 0xF0;
        if (port.midiNotes && kind >= 0xA0 && kind <= 0xE0) {
          // Pitch bend, controllers, pressure and programs pass around the
          // module to the plug-in's MIDI output.
          if (bypassedCount_ < bypassed_.size()) {
            TimedMidi& midi = bypassed_[bypassedCount_++];
            midi.frame = frame;
            midi.size = static_cast<uint8_t>(std::min<uint32_t>(size, 3));
            std::copy(bytes, bytes + midi.size, midi.bytes);
          }
          continue;
        }
        int32_t message = packMidi(bytes, size);
        // A note-off becomes a note-on without velocity: for 0x83 0x3C 0x40 only the first two
        // bytes are packed, and OR with 0x10 turns status 0x83 into 0x93, keeping channel and
        // note. A port without midiNotes gets the message unchanged.
        if (port.midiNotes && kind == 0x80 && size >= 3) {
          // The module reads a release from a second data byte of 0 only.
          message = packMidi(bytes, 2) | 0x10;
        }
        if (incomingCount_ < incoming_.size()) {
          incoming_[incomingCount_++] = {frame, port.pin, message};
        }
      } else if ((event->body.type == urids_.atomObject ||
                  event->body.type == urids_.atomBlank) &&
                 clockSource_ != nullptr) {
        const auto* object =
            reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (object->body.otype == urids_.timePosition &&
            positionCount_ < positions_.size()) {
          positions_[positionCount_++] = {frame, object};
        }
      }
    }
  }
  // Several MIDI inputs: their messages in one time order.
  sortByFrame(incoming_.data(), incomingCount_);
}

// Writes changed controls into the instance and returns how many events it put at the front of
// events_. A port adds at most one, so the list's size of ports plus kMidiRoom still leaves room
// for the MIDI that run() appends.
size_t ModuleRunner::controlEvents(uint32_t at) {
  size_t count = 0;
  for (const Port& port : map_.ports) {
    if (port.role != Role::Pin || !port.input) continue;
    if (port.type == PortType::Control) {
      const float value = controlValue(port);
      const float last = last_[port.index];
      // NaN never equals itself, so without the second test a host that holds a control at NaN
      // would cause a write and an event on each run.
      if (!first_ &&
          (value == last || (std::isnan(value) && std::isnan(last)))) {
        continue;
      }
      last_[port.index] = value;
      switch (port.datatype) {
        case PIN_AUDIO: {
          const float sample = convertToSample(port.conversion, value,
                                               static_cast<float>(sampleRate_));
          float* buffer = instance_->buffer(port.pin);
          // Fills the whole buffer and not just this chunk, because the value is written again
          // only when it changes and has to serve later chunks and runs too.
          std::fill(buffer, buffer + instance_->bufferLength(), sample);
          break;
        }
        case PIN_ENUM:
          instance_->setEnum(
              port.pin, static_cast<int16_t>(convertToControl(port, value)));
          break;
        case PIN_BOOL:
          instance_->setBool(port.pin, convertToControl(port, value) != 0);
          break;
        case PIN_INT:
          instance_->setInt(port.pin, convertToControl(port, value));
          break;
        default:
          // Goes on to the next port, past the event below, so a datatype not handled here reports
          // nothing.
          continue;
      }
      events_[count++] = {at, port.pin, host::EventKind::Status, PIN_STATIC};
    } else if (first_ &&
               (port.type == PortType::Audio || port.type == PortType::Cv)) {
      // A signal changes from sample to sample: said once.
      events_[count++] = {at, port.pin, host::EventKind::Status, PIN_RUNNING};
    }
  }
  return count;
}

// Fills count samples of the pin, start being their offset in the run. The caller keeps
// nextPosition across chunks, so a position is applied once and in order.
void ModuleRunner::fillClockedPin(const Port& port, int32_t start,
                                  int32_t count, size_t& nextPosition) {
  float* buffer = instance_->buffer(port.pin);
  const bool fromGate =
      clockSource_ != nullptr && controlValue(*clockSource_) >= 0.5f;
  if (fromGate) {
    const auto* gate = static_cast<const float*>(data_[port.index]);
    if (gate != nullptr) {
      std::copy(gate + start, gate + start + count, buffer);
    } else {
      std::fill(buffer, buffer + count, 0.0f);
    }
    return;
  }
  double division =
      clockDivision_ != nullptr ? controlValue(*clockDivision_) : 16.0;
  // Written as a negated range so that NaN fails it as well: 0.5, 300 and NaN all become 16, while
  // 1 and 256 are kept.
  if (!(division >= 1.0 && division <= 256.0)) division = 16.0;
  // From each position the host sent to the next, the clock runs on.
  int32_t k = 0;
  while (k < count) {
    const auto frame = static_cast<uint32_t>(start + k);
    // Applies the positions due at or before this sample. The next one left is then strictly
    // later, so until is greater than k and the loop always advances.
    while (nextPosition < positionCount_ &&
           positions_[nextPosition].frame <= frame) {
      clock_.position(positions_[nextPosition].object, urids_);
      ++nextPosition;
    }
    int32_t until = count;
    if (nextPosition < positionCount_) {
      // Positions count from the run's start and the buffer from the chunk's. With start 64, a
      // position at 80 ends this stretch at buffer sample 16.
      until = std::min<int32_t>(
          count, static_cast<int32_t>(positions_[nextPosition].frame) - start);
    }
    clock_.fillGate(buffer + k, until - k, division, sampleRate_);
    k = until;
  }
}

void ModuleRunner::writeMidiOut(uint32_t samples, uint32_t runStart) {
  // The last frame an output event may have; 0 for an empty run, where samples - 1 would wrap
  // around.
  const uint32_t last = samples > 0 ? samples - 1 : 0;
  for (const Port& port : map_.ports) {
    if (port.type != PortType::Atom || port.input) continue;
    auto* sequence = static_cast<LV2_Atom_Sequence*>(data_[port.index]);
    if (sequence == nullptr) continue;
    size_t count = 0;
    // Stopping at kMidiRoom leaves half of outgoing_ free, enough for all the bypassed messages
    // merged in below.
    for (size_t k = 0; k < sink_.count() && count < kMidiRoom; ++k) {
      const host::MidiReport& report = sink_[k];
      if (report.pin != port.pin) continue;
      // Reports carry the instance's clock. The unsigned difference from the run's start stays
      // right even if that clock wraps in between.
      const uint32_t frame = std::min(report.time - runStart, last);
      outgoing_[count++] = unpackMidi(frame, report.message);
    }
    // The module's messages come in time order within each process call;
    // a late one is put in its place.
    sortByFrame(outgoing_.data(), count);
    if (static_cast<int32_t>(port.index) == firstMidiOut_) {
      // Bypassed messages go to the first MIDI output alone; on every port they would be sent
      // several times.
      count = mergeMidi(outgoing_.data(), count, bypassed_.data(),
                        bypassedCount_, outgoing_.size());
    }
    writeMidiSequence(sequence, forge_, urids_.midiEvent, outgoing_.data(),
                      count);
  }
}

void ModuleRunner::run(uint32_t samples) {
  ran_ = true;
  sink_.clear();
  // Taken before any chunk is processed, since writeMidiOut() needs the clock at which the whole
  // run began.
  const uint32_t runStart = instance_->bufferClock();
  readMidiIn(samples);
  size_t nextIncoming = 0;
  size_t nextPosition = 0;
  uint32_t position = 0;
  // The body runs once even for 0 samples, so control changes and events still reach the module.
  do {
    const auto count = static_cast<int32_t>(
        std::min<uint32_t>(samples - position, kChunkSamples));
    const uint32_t chunkStart = instance_->bufferClock();
    // A control port holds one value for the whole run, so only the first chunk looks at the
    // controls.
    size_t eventCount = position == 0 ? controlEvents(chunkStart) : 0;
    first_ = false;
    const uint32_t end = position + static_cast<uint32_t>(count);
    // Takes the messages that fall inside this chunk. One stamped at the end of the run belongs to
    // no chunk, so the last takes it: with a chunk from 96 to 100, a message at 100 is delivered 4
    // samples after chunkStart.
    while (nextIncoming < incomingCount_ &&
           (incoming_[nextIncoming].frame < end ||
            (end == samples && incoming_[nextIncoming].frame == end)) &&
           eventCount < events_.size()) {
      const IncomingMidi& midi = incoming_[nextIncoming++];
      events_[eventCount++] = {chunkStart + (midi.frame - position), midi.pin,
                               host::EventKind::Midi, midi.message};
    }
    for (const Port& port : map_.ports) {
      if (port.role != Role::Pin) continue;
      if (port.type != PortType::Audio && port.type != PortType::Cv) continue;
      if (!port.input) continue;
      if (port.clocked) {
        fillClockedPin(port, static_cast<int32_t>(position), count,
                       nextPosition);
        continue;
      }
      float* buffer = instance_->buffer(port.pin);
      const auto* source = static_cast<const float*>(data_[port.index]);
      if (source != nullptr) {
        // All inputs of the chunk are copied before any output is written, so a host may use one
        // buffer for both.
        std::copy(source + position, source + position + count, buffer);
      } else {
        std::fill(buffer, buffer + count, 0.0f);
      }
    }
    instance_->run(count, events_.data(), eventCount, sink_);
    for (const Port& port : map_.ports) {
      if (port.role != Role::Pin || port.input) continue;
      if (port.type != PortType::Audio && port.type != PortType::Cv) continue;
      auto* target = static_cast<float*>(data_[port.index]);
      if (target == nullptr) continue;
      const float* buffer = instance_->buffer(port.pin);
      std::copy(buffer, buffer + count, target + position);
    }
    position = end;
  } while (position < samples);
  writeMidiOut(samples, runStart);
}

}  // namespace

std::unique_ptr<Runner> makeModuleRunner(const std::string& bundleDir,
                                         const BundleEntry& entry,
                                         double sampleRate, LV2_URID_Map* map) {
  auto file = std::make_shared<host::PluginFile>(bundleDir + "/" + entry.file);
  PluginMap portMap = mapModuleEntry(bundleDir, entry);
  // Checked before a runner is built, so the host gets an error instead of an instance that cannot
  // exchange events.
  if (portMap.needsUridMap() && map == nullptr) {
    throw MapError(entry.uri + " needs the host's urid:map feature");
  }
  return std::make_unique<ModuleRunner>(std::move(file), std::move(portMap),
                                        sampleRate, map);
}

}  // namespace ketra_lv2
