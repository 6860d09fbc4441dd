#include "harness.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace validator {

float markerSample() {
  float sample;
  std::memcpy(&sample, &kMarkerBits, sizeof sample);
  return sample;
}

bool isMarker(float sample) {
  uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  return bits == kMarkerBits;
}

namespace {

// Instances by descriptor address, so that the host callback finds the
// harness of the calling instance without allocating. A module that calls
// the host while it is being created is answered by `constructing`.
constexpr int kMaxInstances = 1024;
std::array<std::pair<void*, Harness*>, kMaxInstances> registry{};
Harness* constructing = nullptr;

void registerInstance(void* descriptor, Harness* harness) {
  for (auto& entry : registry) {
    if (entry.first == nullptr) {
      entry = {descriptor, harness};
      return;
    }
  }
}

void unregisterInstance(void* descriptor) {
  for (auto& entry : registry) {
    if (entry.first == descriptor) {
      entry = {nullptr, nullptr};
    }
  }
}

intptr_t hostCallback(void* descriptor, int32_t opcode, intptr_t a, intptr_t b,
                      intptr_t c, intptr_t d) {
  for (auto& entry : registry) {
    if (entry.first == descriptor && descriptor != nullptr) {
      return entry.second->answer(opcode, a, b, c, d);
    }
  }
  if (constructing != nullptr) {
    return constructing->answer(opcode, a, b, c, d);
  }
  return 0;
}

intptr_t eventHostCallback(void* descriptor, int32_t opcode, intptr_t a,
                           intptr_t b, intptr_t c, intptr_t d) {
  return hostCallback(descriptor, opcode, a, b, c, d);
}

}  // namespace

Harness::Harness(const PluginEntries& entries, int32_t bufferLength,
                 uintptr_t hostData)
    : edition_(entries.edition), bufferLength_(bufferLength) {
  record_.midi.reserve(HostRecord::kMidiCapacity);
  constructing = this;
  if (edition_ == Edition::Module) {
    if (entries.makeModule != nullptr) {
      descriptor_ =
          entries.makeModule(0, MAKE_MODULE_KIND, &hostCallback, hostData);
    }
  } else if (entries.eventMain != nullptr) {
    descriptor_ = entries.eventMain(&eventHostCallback);
  }
  constructing = nullptr;
  if (descriptor_ != nullptr) {
    registerInstance(descriptor_, this);
  }
}

Harness::~Harness() {
  if (descriptor_ != nullptr) {
    close();
  }
}

intptr_t Harness::dispatch(int32_t opcode, int32_t index, intptr_t value,
                           void* ptr, float number) {
  if (descriptor_ == nullptr) {
    return 0;
  }
  nowClock_ = clock_;
  if (edition_ == Edition::Module) {
    auto* d = static_cast<ModuleDescriptor*>(descriptor_);
    return d->dispatcher(d, opcode, index, value, ptr, number);
  }
  auto* d = static_cast<eventframe::EventModuleDescriptor*>(descriptor_);
  return d->dispatcher(d, opcode, index, value, ptr, number);
}

void Harness::setSampleRate(float rate) {
  dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
}

void Harness::setBlockSize(int32_t size) {
  dispatch(MOD_SET_BLOCK_SIZE, 0, size);
}

const std::vector<PinInfo>& Harness::pins() {
  if (!pinsAsked_ && descriptor_ != nullptr) {
    pinsAsked_ = true;
    for (int32_t index = 0; index < kMaxPins; ++index) {
      PinInfo info{};
      if (dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info) == 0) {
        break;
      }
      pins_.push_back(info);
    }
  }
  return pins_;
}

void Harness::open() {
  const auto& described = pins();
  const size_t count = std::max(
      described.size(), static_cast<size_t>(std::max(totalPinCount_, 0)));
  storage_.assign(count,
                  std::vector<float>(static_cast<size_t>(bufferLength_) +
                                         2 * static_cast<size_t>(kGuardSamples),
                                     0.0f));
  controls_.assign(count, 0);
  outputStatus_.assign(count, PIN_STOPPED);
  for (size_t pin = 0; pin < described.size(); ++pin) {
    const PinInfo& info = described[pin];
    if (info.datatype == PIN_AUDIO && info.variable != nullptr) {
      *static_cast<float**>(info.variable) = buffer(static_cast<int32_t>(pin));
    }
    if (info.direction == PIN_INPUT &&
        (info.datatype == PIN_ENUM || info.datatype == PIN_BOOL ||
         info.datatype == PIN_INT) &&
        info.defaultText != nullptr) {
      setControl(
          static_cast<int32_t>(pin),
          static_cast<int32_t>(std::strtol(info.defaultText, nullptr, 10)));
    }
  }
  dispatch(MOD_OPEN);
  open_ = true;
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
  if (descriptor_ == nullptr) {
    return;
  }
  dispatch(MOD_CLOSE);
  unregisterInstance(descriptor_);
  descriptor_ = nullptr;
  open_ = false;
}

float* Harness::buffer(int32_t pin) {
  if (pin < 0 || static_cast<size_t>(pin) >= storage_.size()) {
    return nullptr;
  }
  return storage_[static_cast<size_t>(pin)].data() + kGuardSamples;
}

void Harness::redirectAudioPin(int32_t pin, float* samples) {
  const auto& described = pins();
  if (pin < 0 || static_cast<size_t>(pin) >= described.size()) {
    return;
  }
  const PinInfo& info = described[static_cast<size_t>(pin)];
  if (info.datatype == PIN_AUDIO && info.variable != nullptr) {
    *static_cast<float**>(info.variable) = samples;
  }
}

void Harness::setControl(int32_t pin, int32_t value) {
  const auto& described = pins();
  if (pin < 0 || static_cast<size_t>(pin) >= described.size()) {
    return;
  }
  if (controls_.size() < described.size()) {
    controls_.resize(described.size(), 0);
  }
  controls_[static_cast<size_t>(pin)] = value;
  const PinInfo& info = described[static_cast<size_t>(pin)];
  if (edition_ != Edition::Module || info.variable == nullptr) {
    return;
  }
  switch (info.datatype) {
    case PIN_ENUM:
      *static_cast<int16_t*>(info.variable) = static_cast<int16_t>(value);
      break;
    case PIN_BOOL:
      *static_cast<uint8_t*>(info.variable) = value != 0 ? 1 : 0;
      break;
    case PIN_INT:
      *static_cast<int32_t*>(info.variable) = value;
      break;
    default:
      break;
  }
}

void Harness::sendStatus(int32_t pin, int32_t status) {
  HostEvent event{};
  event.time = clock_;
  event.type = EVENT_PIN_STATUS;
  event.value = status;
  if (pin >= 0 && static_cast<size_t>(pin) < controls_.size()) {
    event.extra = static_cast<uint32_t>(controls_[static_cast<size_t>(pin)]);
  }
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
  if (descriptor_ == nullptr) {
    return;
  }
  nowClock_ = clock_;
  // Between blocks "now" is the first sample of the next span; keep it
  // inside the buffers, as a host does.
  if (clock_ - bufferClock_ >= static_cast<uint32_t>(bufferLength_)) {
    bufferClock_ = clock_;
  }
  ++eventsDelivered_;
  HostEvent copy = event;
  if (edition_ == Edition::Module) {
    auto* d = static_cast<ModuleDescriptor*>(descriptor_);
    d->eventEntry(d->object, &copy);
  } else {
    dispatch(MOD_QUEUE_EVENT, 0, 0, &copy);
  }
}

void Harness::process(int32_t start, int32_t count) {
  if (descriptor_ == nullptr) {
    return;
  }
  bufferClock_ = clock_ - static_cast<uint32_t>(start);
  nowClock_ = clock_;
  if (edition_ == Edition::Module) {
    auto* d = static_cast<ModuleDescriptor*>(descriptor_);
    d->processEntry(d->object, start, count);
  } else {
    auto* d = static_cast<eventframe::EventModuleDescriptor*>(descriptor_);
    d->processEntry(d, start, count);
  }
  if (count > 0) {
    clock_ += static_cast<uint32_t>(count);
  }
}

int32_t Harness::outputStatus(int32_t pin) const {
  if (pin < 0 || static_cast<size_t>(pin) >= outputStatus_.size()) {
    return PIN_STOPPED;
  }
  return outputStatus_[static_cast<size_t>(pin)];
}

intptr_t Harness::answer(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                         intptr_t /*d*/) {
  const auto pinCount = static_cast<intptr_t>(
      totalPinCount_ >= 0 ? totalPinCount_
                          : static_cast<int32_t>(pins_.size()));
  switch (opcode) {
    case HOST_SET_PIN_STATUS:
      ++record_.statusReports;
      if (a >= 0 && a < static_cast<intptr_t>(outputStatus_.size())) {
        outputStatus_[static_cast<size_t>(a)] = static_cast<int32_t>(b);
      }
      return 0;
    case HOST_QUERY_PIN:
      return 0;
    case HOST_FORWARD_PIN_VALUE:
      ++record_.forwardedValues;
      return 0;
    case HOST_GET_SAMPLE_CLOCK:
      return static_cast<intptr_t>(nowClock_);
    case HOST_SEND_MIDI:
      if (record_.midi.size() < record_.midi.capacity()) {
        record_.midi.push_back({static_cast<int32_t>(a),
                                static_cast<int32_t>(b),
                                static_cast<uint32_t>(c)});
      } else {
        ++record_.midiDropped;
      }
      return 0;
    case HOST_GET_PIN_BUFFER:
      if (a >= 0 && a < static_cast<intptr_t>(storage_.size())) {
        return reinterpret_cast<intptr_t>(buffer(static_cast<int32_t>(a)));
      }
      return 0;
    case HOST_GET_BUFFER_CLOCK:
      return static_cast<intptr_t>(bufferClock_);
    case HOST_SLEEP:
      ++record_.sleepRequests;
      return 0;
    case HOST_MODULE_OPENED:
      ++record_.moduleOpened;
      (void)c;
      return 0;
    case HOST_GET_TOTAL_PIN_COUNT:
      return pinCount;
    case HOST_SET_PROCESS_FUNCTION:
      ++record_.processFunctionChanges;
      return 0;
    default:
      ++record_.unknownRequests;
      record_.lastUnknownOpcode = opcode;
      return 0;
  }
}

}  // namespace validator
