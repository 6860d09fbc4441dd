// The validator's host, on the host library's core: an instance of either
// edition made and driven by host::Instance, with guard zones around every
// pin buffer, the module called whether or not it sleeps, and a sink that
// counts what the module asks without allocating, so that allocations
// counted around a process call are the module's own.
#include "harness.h"

#include <cstring>

namespace validator {

// Copies the bits instead of converting the number: a cast from kMarkerBits would give a float of
// about 2.14e9, not a NaN.
float markerSample() {
  float sample;
  std::memcpy(&sample, &kMarkerBits, sizeof sample);
  return sample;
}

// Compares bit patterns because a NaN never equals itself as a float. A module that writes a
// different NaN, such as 0x7fc00000, is therefore still seen to have written the sample.
bool isMarker(float sample) {
  uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  return bits == kMarkerBits;
}

namespace {

// The library's own handle of a module linked into the program (the
// fuzzers), or the file the entries came from.
std::shared_ptr<host::PluginFile> fileOf(const PluginEntries& entries) {
  // A handle already in the entries wins. A null result means the edition's entry point is
  // missing, which the constructor turns into creationError_.
  if (entries.file != nullptr) {
    return entries.file;
  }
  if (entries.edition == Edition::Module) {
    if (entries.makeModule == nullptr) return nullptr;
    return host::PluginFile::linkedIn(entries.path, entries.getModuleProperties,
                                      entries.makeModule);
  }
  if (entries.eventMain == nullptr) return nullptr;
  return host::PluginFile::linkedIn(entries.path, entries.eventMain);
}

}  // namespace

void Harness::Counter::status(const host::StatusReport&) {
  ++record.statusReports;
}

void Harness::Counter::midi(const host::MidiReport& report) {
  // Storing only within the capacity keeps push_back from ever reallocating; later messages are
  // just counted.
  if (record.midi.size() < record.midi.capacity()) {
    record.midi.push_back({report.pin, report.message, report.time});
  } else {
    ++record.midiDropped;
  }
}

void Harness::Counter::forwarded(const host::ForwardedValue&) {
  ++record.forwardedValues;
}

void Harness::Counter::request(const host::HostRequest& request) {
  switch (request.opcode) {
    case HOST_SLEEP:
      ++record.sleepRequests;
      break;
    case HOST_MODULE_OPENED:
      ++record.moduleOpened;
      break;
    case HOST_SET_PROCESS_FUNCTION:
      ++record.processFunctionChanges;
      break;
    // Known requests that are not counted are listed here so that they don't fall into the default
    // and pass for unknown opcodes.
    case HOST_SET_PIN_STATUS:
    case HOST_QUERY_PIN:
    case HOST_FORWARD_PIN_VALUE:
    case HOST_GET_SAMPLE_CLOCK:
    case HOST_SEND_MIDI:
    case HOST_GET_PIN_BUFFER:
    case HOST_GET_BUFFER_CLOCK:
    case HOST_GET_TOTAL_PIN_COUNT:
      break;
    default:
      ++record.unknownRequests;
      record.lastUnknownOpcode = request.opcode;
      break;
  }
}

Harness::Harness(const PluginEntries& entries, int32_t bufferLength)
    : edition_(entries.edition), bufferLength_(bufferLength) {
  // Must come before reportTo(), since midi() stores no more than the capacity it finds.
  counter_.record.midi.reserve(HostRecord::kMidiCapacity);
  file_ = fileOf(entries);
  if (file_ == nullptr) {
    creationError_ = "no entry point to make an instance with";
    return;
  }
  host::InstanceOptions options;
  options.bufferLength = bufferLength;
  options.guardSamples = kGuardSamples;
  options.recordRequests = false;
  options.processWhileSleeping = true;
  options.pinsWired = false;
  options.pinLimit = kMaxPins;
  // A failure leaves instance_ null, so created() and live() are both false and the other calls
  // have nothing to drive.
  try {
    instance_ = std::make_unique<host::Instance>(*file_, options);
    instance_->reportTo(&counter_);
  } catch (const std::exception& error) {
    creationError_ = error.what();
    instance_.reset();
  }
}

Harness::~Harness() { close(); }

bool Harness::live() const {
  return instance_ != nullptr && !instance_->isClosed();
}

void* Harness::descriptor() const {
  return live() ? instance_->descriptor() : nullptr;
}

// Asks only for an instance, not a live one, so unlike descriptor() it still answers after
// close().
uintptr_t Harness::hostData() const {
  return instance_ != nullptr ? instance_->hostData() : 0;
}

intptr_t Harness::dispatch(int32_t opcode, int32_t index, intptr_t value,
                           void* ptr, float number) {
  if (!live()) {
    return 0;
  }
  const intptr_t answer =
      instance_->dispatch(opcode, index, value, ptr, number);
  // A raw MOD_OPEN or MOD_CLOSE moves open_ too, whatever the module answers. Only isOpen() reads
  // this flag; buffer(), process() and run() ask the instance itself.
  if (opcode == MOD_OPEN) {
    open_ = true;
  } else if (opcode == MOD_CLOSE) {
    open_ = false;
  }
  return answer;
}

void Harness::setSampleRate(float rate) {
  if (live()) instance_->setSampleRate(rate);
}

void Harness::setBlockSize(int32_t size) {
  if (live()) instance_->setBlockSize(size);
}

void Harness::setTotalPinCount(int32_t count) {
  if (live()) instance_->setTotalPinCount(count);
}

const std::vector<PinInfo>& Harness::pins() {
  if (!pinsTaken_ && live()) {
    // Set before the loop, so a module that describes no pins isn't asked again. A call without a
    // live instance leaves it unset.
    pinsTaken_ = true;
    for (const host::PinDescription& pin : instance_->pins()) {
      pins_.push_back(pin.info);
    }
  }
  return pins_;
}

void Harness::open() {
  if (!live()) {
    return;
  }
  const auto& described = pins();
  // Clears any value given by setControl() before open(); the loop below then fills in the
  // defaults.
  controls_.assign(described.size(), 0);
  // Controls start at the defaults a host takes; the event-queue edition
  // gets them in the status events below.
  for (size_t pin = 0; pin < described.size(); ++pin) {
    const PinInfo& info = described[pin];
    if (info.direction == PIN_INPUT &&
        (info.datatype == PIN_ENUM || info.datatype == PIN_BOOL ||
         info.datatype == PIN_INT) &&
        info.defaultText != nullptr) {
      // strtol stops at the first character that isn't part of a decimal number: "3" gives 3, and
      // text that doesn't start with a number gives 0.
      setControl(
          static_cast<int32_t>(pin),
          static_cast<int32_t>(std::strtol(info.defaultText, nullptr, 10)));
    }
  }
  instance_->open();
  open_ = true;
  // Has to follow the default loop, because sendStatus() takes each event's extra from controls_.
  // MIDI inputs get no status.
  for (size_t pin = 0; pin < described.size(); ++pin) {
    const PinInfo& info = described[pin];
    if (info.direction != PIN_INPUT || info.datatype == PIN_MIDI) {
      continue;
    }
    sendStatus(static_cast<int32_t>(pin),
               info.datatype == PIN_AUDIO ? PIN_RUNNING : PIN_STATIC);
  }
}

void Harness::close() {
  if (live()) {
    instance_->close();
  }
  open_ = false;
}

// The limit is the instance's buffer count, which can exceed the number of described pins after
// setTotalPinCount().
float* Harness::buffer(int32_t pin) {
  if (!live() || !instance_->isOpen() || pin < 0 ||
      pin >= instance_->pinBufferCount()) {
    return nullptr;
  }
  return instance_->buffer(pin);
}

void Harness::redirectAudioPin(int32_t pin, float* samples) {
  const auto& described = pins();
  if (pin < 0 || static_cast<size_t>(pin) >= described.size()) {
    return;
  }
  const PinInfo& info = described[static_cast<size_t>(pin)];
  if (info.datatype == PIN_AUDIO && info.variable != nullptr) {
    // Overwrites the module's own pointer variable with the new address; no samples are copied.
    // The caller keeps ownership of the buffer and must keep it alive while the module may use it.
    std::memcpy(info.variable, &samples, sizeof samples);
  }
}

void Harness::setControl(int32_t pin, int32_t value) {
  const auto& described = pins();
  if (pin < 0 || static_cast<size_t>(pin) >= described.size()) {
    return;
  }
  // Lets a control be set before open() has sized the list; new entries start at 0.
  if (controls_.size() < described.size()) {
    controls_.resize(described.size(), 0);
  }
  controls_[static_cast<size_t>(pin)] = value;
  instance_->setControl(pin, value);
}

void Harness::sendStatus(int32_t pin, int32_t status) {
  HostEvent event{};
  event.time = clock_;
  event.type = EVENT_PIN_STATUS;
  event.value = status;
  // A pin outside the list still gets its event, with extra left at 0.
  if (pin >= 0 && static_cast<size_t>(pin) < controls_.size()) {
    event.extra = static_cast<uint32_t>(controls_[static_cast<size_t>(pin)]);
  }
  // Widening while still signed keeps a negative pin recognisable: -1 becomes a target with all
  // bits set.
  event.target = static_cast<uintptr_t>(static_cast<intptr_t>(pin));
  deliver(event);
}

void Harness::sendMidi(int32_t pin, int32_t message) {
  HostEvent event{};
  event.time = clock_;
  event.type = EVENT_MIDI;
  event.value = message;
  event.target = static_cast<uintptr_t>(static_cast<intptr_t>(pin));
  deliver(event);
}

void Harness::deliver(const HostEvent& event) {
  if (!live()) {
    return;
  }
  // Between blocks "now" is the first sample of the next span; keep it
  // inside the buffers, as a host does.
  if (clock_ - instance_->bufferClock() >=
      static_cast<uint32_t>(bufferLength_)) {
    instance_->setBufferClock(clock_);
  }
  ++eventsDelivered_;
  instance_->deliver(event);
}

void Harness::process(int32_t start, int32_t count) {
  if (!live() || !instance_->isOpen()) {
    return;
  }
  // The span's first sample is the current clock.
  instance_->setBufferClock(clock_ - static_cast<uint32_t>(start));
  instance_->process(start, count);
  // A zero or negative count still reaches the module but leaves the clock where it is.
  if (count > 0) {
    clock_ += static_cast<uint32_t>(count);
  }
}

void Harness::run(int32_t count, const std::vector<host::PinEvent>& events) {
  if (!live() || !instance_->isOpen()) {
    return;
  }
  // The block starts at index 0, so the buffer clock is the current clock with no offset, unlike
  // in process().
  instance_->setBufferClock(clock_);
  instance_->run(count, events, counter_);
  eventsDelivered_ += events.size();
  clock_ += static_cast<uint32_t>(count);
}

void Harness::setClock(uint32_t clock) {
  // Kept even without a live instance; only the buffer clock needs one.
  clock_ = clock;
  if (live()) instance_->setBufferClock(clock);
}

int32_t Harness::outputStatus(int32_t pin) const {
  if (!live() || !instance_->isOpen() || pin < 0 ||
      pin >= instance_->pinBufferCount()) {
    // Also the answer for a closed instance or a pin out of range, so a caller can't tell those
    // from a pin that really stopped.
    return PIN_STOPPED;
  }
  return instance_->outputStatus(pin);
}

}  // namespace validator
