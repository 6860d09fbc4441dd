// Instances: creation through either edition's entry, the pin buffers and
// clocks the host owns, the one host callback every instance calls, event
// delivery for each edition, and the lifecycle checks.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "control_text.h"
#include "host/host.h"

namespace host {

static_assert(sizeof(::HostEvent) == sizeof(eventframe::HostEvent),
              "the editions share the event record");
static_assert(sizeof(::PinInfo) == sizeof(eventframe::PinInfo),
              "the editions share the pin record");
static_assert(sizeof(::ModuleInfo) == sizeof(eventframe::ModuleInfo),
              "the editions share the module information record");

namespace {

// Upper bound on the pins asked for: a module that answers 1 for every
// index would otherwise be asked forever. The host keeps no more pin
// buffers than this either, whatever total pin count it answers.
constexpr int32_t kMaxPins = 4096;

// Entries each record holds from open on before it must grow.
constexpr size_t kRecordRoom = 1024;

intptr_t answerHost(void* descriptor, int32_t opcode, intptr_t a, intptr_t b,
                    intptr_t c, intptr_t d);

// The first edition's module information: getModuleProperties(0).
ModuleText moduleText(GetModulePropertiesFunction getModuleProperties,
                      const std::string& path) {
  ModuleInfo record;
  std::memset(&record, 0, sizeof record);
  if (getModuleProperties(0, &record) == 0) {
    throw LoadError("getModuleProperties(0) of plug-in file '" + path +
                    "' answered 0");
  }
  ModuleText text;
  text.name = record.name != nullptr ? record.name : "";
  text.id = record.id != nullptr ? record.id : "";
  text.about = record.about != nullptr ? record.about : "";
  text.frameVersion = record.frameVersion;
  return text;
}

}  // namespace

struct Instance::State {
  enum class Stage { Created, Open, Closed };

  // What the instance needs of its file, kept so that the file object may
  // go first: the library stays loaded while this reference lives.
  std::shared_ptr<void> library;
  std::string path;
  MakeModuleFunction makeModule = nullptr;
  GetModulePropertiesFunction getModuleProperties = nullptr;
  eventframe::MainFunction eventMain = nullptr;
  Edition edition = Edition::Module;
  InstanceOptions options;
  Stage stage = Stage::Created;

  ModuleDescriptor* module = nullptr;                        // first edition
  eventframe::EventModuleDescriptor* eventModule = nullptr;  // second
  void* descriptor = nullptr;  // null while being created and after close
  ProcessEntry announcedEntry = nullptr;

  float sampleRate = 44100.0f;
  int32_t blockSize = 1024;

  std::vector<PinDescription> pins;
  // One value per pin index: what the caller set (or the default at open),
  // carried in extra by the event-queue edition's status events.
  std::vector<uint32_t> controlValues;
  std::vector<bool> controlGiven;

  int32_t bufferLength = 0;
  std::vector<std::vector<float>> buffers;
  std::vector<int32_t> outputAudioPins;
  std::vector<float> lastOutput;  // parallel to outputAudioPins
  std::vector<int32_t> outputStatus;

  uint32_t bufferClock = 0;
  uint32_t nowClock = 0;
  bool sleeping = false;

  std::vector<HostRequest> requests;
  std::vector<StatusReport> statusReports;
  std::vector<MidiReport> midiReports;
  std::vector<ForwardedValue> forwardedValues;

  ~State();

  std::string who() const { return "instance of '" + path + "'"; }
  [[noreturn]] void refuse(const std::string& what) const {
    throw UsageError(who() + ": " + what);
  }
  void requireAlive(const char* operation) const {
    if (stage == Stage::Closed) {
      refuse(std::string(operation) + " after close()");
    }
  }
  void requireOpen(const char* operation) const {
    requireAlive(operation);
    if (stage != Stage::Open) {
      refuse(std::string(operation) + " before open()");
    }
  }

  int32_t totalPinCountAnswer() const {
    return options.totalPinCount.value_or(static_cast<int32_t>(pins.size()));
  }
  // Pin indices the instance has: the larger of the described pins and the
  // host's count (none when negative), at most kMaxPins. Open makes a
  // buffer for each.
  int32_t knownPinCount() const {
    int32_t count = std::clamp(totalPinCountAnswer(), 0, kMaxPins);
    return std::max(static_cast<int32_t>(pins.size()), count);
  }
  void requirePin(int32_t pin, const char* operation) const {
    if (pin < 0 || pin >= knownPinCount()) {
      refuse(std::string(operation) + ": pin " + std::to_string(pin) +
             " is not a pin of the instance (it has " +
             std::to_string(knownPinCount()) + ")");
    }
  }

  // The description that governs a pin index: its own, or the last
  // described pin's when that one repeats; null for an unbound index.
  const PinInfo* governingInfo(int32_t pin) const {
    if (pin >= 0 && pin < static_cast<int32_t>(pins.size())) {
      return &pins[static_cast<size_t>(pin)].info;
    }
    if (pin >= 0 && !pins.empty() &&
        (pins.back().info.flags & PIN_FLAG_REPEAT) != 0) {
      return &pins.back().info;
    }
    return nullptr;
  }
  std::string pinName(int32_t pin) const {
    if (pin >= 0 && pin < static_cast<int32_t>(pins.size())) {
      return "pin " + std::to_string(pin) + " (" +
             pins[static_cast<size_t>(pin)].name + ")";
    }
    return "pin " + std::to_string(pin);
  }

  void create();
  void describePins();
  intptr_t rawDispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                       float number);
  intptr_t openInstance();
  intptr_t closeInstance();
  void writeControl(int32_t pin, int32_t datatype, int32_t value,
                    const char* operation);
  void deliverEvent(const HostEvent& event);
  void callProcess(int32_t start, int32_t count);
  void checkSpan(int32_t start, int32_t count, const char* operation) const;
  intptr_t answer(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                  intptr_t d);
};

namespace {

// Every live instance by descriptor address, for requests that come from
// an instance other than the one the host is calling.
// Never destroyed, so that instances with static storage may still go at
// exit.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<void*, Instance::State*>& registry() {
  static auto* instances = new std::unordered_map<void*, Instance::State*>;
  return *instances;
}

// The instance the host is calling into on this thread. Requests come only
// from inside such calls, so this answers almost all of them without a
// look-up, and answers those made while makeModule or main is still
// constructing the instance, before its descriptor is known.
thread_local Instance::State* instanceInCall = nullptr;

class CallScope {
 public:
  explicit CallScope(Instance::State* state) : saved_(instanceInCall) {
    instanceInCall = state;
  }
  ~CallScope() { instanceInCall = saved_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Instance::State* saved_;
};

Instance::State* findInstance(void* descriptor) {
  Instance::State* state = instanceInCall;
  if (state != nullptr &&
      (state->descriptor == nullptr || state->descriptor == descriptor)) {
    return state;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  auto found = registry().find(descriptor);
  return found != registry().end() ? found->second : nullptr;
}

// The host callback of every instance. Requests from an unknown descriptor
// are answered 0. Nothing is thrown back into the plug-in.
intptr_t answerHost(void* descriptor, int32_t opcode, intptr_t a, intptr_t b,
                    intptr_t c, intptr_t d) {
  Instance::State* state = findInstance(descriptor);
  if (state == nullptr) {
    return 0;
  }
  try {
    return state->answer(opcode, a, b, c, d);
  } catch (...) {
    return 0;
  }
}

}  // namespace

intptr_t Instance::State::answer(int32_t opcode, intptr_t a, intptr_t b,
                                 intptr_t c, intptr_t d) {
  if (options.recordRequests) {
    requests.push_back(HostRequest{opcode, a, b, c, d});
  }
  switch (opcode) {
    case HOST_SET_PIN_STATUS:
      statusReports.push_back(StatusReport{static_cast<int32_t>(a),
                                           static_cast<int32_t>(b),
                                           static_cast<uint32_t>(c)});
      if (a >= 0 && a < static_cast<intptr_t>(outputStatus.size())) {
        outputStatus[static_cast<size_t>(a)] = static_cast<int32_t>(b);
      }
      return 0;
    case HOST_QUERY_PIN:
      // Every pin of the instance counts as wired.
      return a >= 0 && a < knownPinCount() ? 1 : 0;
    case HOST_FORWARD_PIN_VALUE:
      forwardedValues.push_back(ForwardedValue{static_cast<int32_t>(a), b});
      return 0;
    case HOST_GET_SAMPLE_CLOCK:
      return static_cast<intptr_t>(nowClock);
    case HOST_SEND_MIDI:
      midiReports.push_back(MidiReport{static_cast<int32_t>(a),
                                       static_cast<int32_t>(b),
                                       static_cast<uint32_t>(c)});
      return 0;
    case HOST_GET_PIN_BUFFER:
      if (a >= 0 && a < static_cast<intptr_t>(buffers.size())) {
        return reinterpret_cast<intptr_t>(
            buffers[static_cast<size_t>(a)].data());
      }
      return 0;
    case HOST_GET_BUFFER_CLOCK:
      return static_cast<intptr_t>(bufferClock);
    case HOST_SLEEP:
      sleeping = true;
      return 0;
    case HOST_MODULE_OPENED:
      // The area at c is the module's; the host keeps nothing of it.
      return 0;
    case HOST_GET_TOTAL_PIN_COUNT:
      return totalPinCountAnswer();
    case HOST_SET_PROCESS_FUNCTION:
      if (module != nullptr) {
        announcedEntry = module->processEntry;
      }
      return 0;
    default:
      return 0;
  }
}

intptr_t Instance::State::rawDispatch(int32_t opcode, int32_t index,
                                      intptr_t value, void* ptr, float number) {
  CallScope scope(this);
  if (edition == Edition::Module) {
    return module->dispatcher(module, opcode, index, value, ptr, number);
  }
  return eventModule->dispatcher(eventModule, opcode, index, value, ptr,
                                 number);
}

void Instance::State::create() {
  {
    CallScope scope(this);
    if (edition == Edition::Module) {
      module = makeModule(0, MAKE_MODULE_KIND, &answerHost, options.hostData);
      if (module == nullptr) {
        throw LoadError("makeModule(0, 1) of plug-in file '" + path +
                        "' answered null");
      }
      descriptor = module;
    } else {
      eventModule = eventMain(&answerHost);
      if (eventModule == nullptr) {
        throw LoadError("main of plug-in file '" + path + "' answered null");
      }
      descriptor = eventModule;
    }
  }
  bool hasDispatcher = edition == Edition::Module
                           ? module->dispatcher != nullptr
                           : eventModule->dispatcher != nullptr;
  if (!hasDispatcher) {
    descriptor = nullptr;
    stage = Stage::Closed;
    throw LoadError("plug-in file '" + path +
                    "': the new instance's descriptor has no dispatcher entry");
  }
  const char* missingEntry = nullptr;
  if (edition == Edition::Module) {
    announcedEntry = module->processEntry;
    if (module->processEntry == nullptr) {
      missingEntry = "process entry";
    } else if (module->eventEntry == nullptr) {
      missingEntry = "event entry";
    }
  } else if (eventModule->processEntry == nullptr) {
    missingEntry = "process entry";
  }
  if (missingEntry != nullptr) {
    closeInstance();
    throw LoadError("plug-in file '" + path +
                    "': the new instance's descriptor has no " + missingEntry);
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[descriptor] = this;
  }
  describePins();
}

void Instance::State::describePins() {
  pins.clear();
  for (int32_t index = 0; index < kMaxPins; ++index) {
    PinInfo info;
    std::memset(&info, 0, sizeof info);
    if (rawDispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info, 0.0f) == 0) {
      break;
    }
    PinDescription description;
    description.index = index;
    description.info = info;
    description.name = info.name != nullptr ? info.name : "";
    if (info.defaultText != nullptr) {
      description.defaultText = std::string(info.defaultText);
    }
    if (info.extraText != nullptr) {
      description.extraText = std::string(info.extraText);
    }
    pins.push_back(std::move(description));
  }
  controlValues.assign(static_cast<size_t>(knownPinCount()), 0);
  controlGiven.assign(static_cast<size_t>(knownPinCount()), false);
}

intptr_t Instance::State::openInstance() {
  size_t bufferCount = static_cast<size_t>(knownPinCount());
  int32_t length = options.bufferLength > 0 ? options.bufferLength : blockSize;
  if (length <= 0) {
    refuse("open(): the block size is " + std::to_string(blockSize) +
           "; pin buffers need a positive length");
  }
  try {
    // One sample more than the block: between the end of a block and the
    // next advance() the clock of now stands one past the block's last
    // sample, and a module reading its input's sample of now (valueNow)
    // must find defined memory there.
    buffers.assign(bufferCount,
                   std::vector<float>(static_cast<size_t>(length) + 1, 0.0f));
  } catch (const std::bad_alloc&) {
    buffers.clear();
    refuse("open(): cannot allocate " + std::to_string(bufferCount) +
           " pin buffers of " + std::to_string(length) + " samples");
  }
  bufferLength = length;
  outputStatus.assign(bufferCount, PIN_STOPPED);
  // Room for the records of many blocks, so that answering a request in a
  // process call does not allocate until a caller lets them grow this far.
  if (options.recordRequests) {
    requests.reserve(kRecordRoom);
  }
  statusReports.reserve(kRecordRoom);
  midiReports.reserve(kRecordRoom);
  forwardedValues.reserve(kRecordRoom);
  outputAudioPins.clear();
  for (size_t pin = 0; pin < bufferCount; ++pin) {
    const PinInfo* info = governingInfo(static_cast<int32_t>(pin));
    if (info != nullptr && info->datatype == PIN_AUDIO &&
        info->direction == PIN_OUTPUT) {
      outputAudioPins.push_back(static_cast<int32_t>(pin));
    }
  }
  lastOutput.assign(outputAudioPins.size(), 0.0f);

  for (const PinDescription& pin : pins) {
    if (pin.info.variable == nullptr) {
      continue;
    }
    if (pin.info.datatype == PIN_AUDIO) {
      float* address = buffers[static_cast<size_t>(pin.index)].data();
      std::memcpy(pin.info.variable, &address, sizeof address);
    }
  }
  for (const PinDescription& pin : pins) {
    int32_t value = 0;
    if (!controlGiven[static_cast<size_t>(pin.index)] &&
        parseControlDefault(pin, value)) {
      writeControl(pin.index, pin.info.datatype, value, "open()");
      controlGiven[static_cast<size_t>(pin.index)] = false;
    }
  }

  sleeping = false;
  stage = Stage::Open;
  return rawDispatch(MOD_OPEN, 0, 0, nullptr, 0.0f);
}

intptr_t Instance::State::closeInstance() {
  intptr_t answer = rawDispatch(MOD_CLOSE, 0, 0, nullptr, 0.0f);
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto found = registry().find(descriptor);
    if (found != registry().end() && found->second == this) {
      registry().erase(found);
    }
  }
  descriptor = nullptr;
  module = nullptr;
  eventModule = nullptr;
  stage = Stage::Closed;
  return answer;
}

Instance::State::~State() {
  if (stage != Stage::Closed && descriptor != nullptr) {
    try {
      closeInstance();
    } catch (...) {
    }
  }
}

void Instance::State::writeControl(int32_t pin, int32_t datatype, int32_t value,
                                   const char* operation) {
  requireAlive(operation);
  requirePin(pin, operation);
  const PinInfo* info = governingInfo(pin);
  if (info == nullptr || info->datatype != datatype) {
    static const char* const kNames[] = {
        "an enum", "a datatype 1", "a MIDI", "a datatype 3",
        "a bool",  "an audio",     "an int"};
    int32_t actual = info != nullptr ? info->datatype : -1;
    std::string kind = actual >= 0 && actual <= 6
                           ? std::string(kNames[actual]) + " pin"
                           : "an unbound pin";
    refuse(std::string(operation) + ": " + pinName(pin) + " is " + kind +
           ", not " + kNames[datatype] + " pin");
  }
  size_t slot = static_cast<size_t>(pin);
  controlValues[slot] = static_cast<uint32_t>(value);
  controlGiven[slot] = true;
  // The first edition reads control values from the variable its
  // description names; the event-queue edition gets them in extra.
  if (edition != Edition::Module || pin >= static_cast<int32_t>(pins.size()) ||
      info->variable == nullptr) {
    return;
  }
  if (datatype == PIN_ENUM) {
    int16_t narrow = static_cast<int16_t>(value);
    std::memcpy(info->variable, &narrow, sizeof narrow);
  } else if (datatype == PIN_BOOL) {
    uint8_t flag = value != 0 ? 1 : 0;
    std::memcpy(info->variable, &flag, sizeof flag);
  } else {
    std::memcpy(info->variable, &value, sizeof value);
  }
}

void Instance::State::deliverEvent(const HostEvent& event) {
  // Woken before the module sees the event, so that a module that asks to
  // sleep while handling it stays asleep.
  sleeping = false;
  if (edition == Edition::Module) {
    // An event at the end of the block: the signal still holds the value of
    // the block's last sample.
    if (bufferLength > 0 &&
        nowClock - bufferClock == static_cast<uint32_t>(bufferLength)) {
      for (std::vector<float>& samples : buffers) {
        samples[static_cast<size_t>(bufferLength)] =
            samples[static_cast<size_t>(bufferLength) - 1];
      }
    }
    HostEvent copy = event;
    CallScope scope(this);
    module->eventEntry(module->object, &copy);
  } else {
    eventframe::HostEvent copy;
    std::memcpy(&copy, &event, sizeof copy);
    rawDispatch(eventframe::MOD_QUEUE_EVENT, 0, 0, &copy, 0.0f);
  }
}

void Instance::State::checkSpan(int32_t start, int32_t count,
                                const char* operation) const {
  requireOpen(operation);
  if (start < 0 || count < 0 || start > bufferLength ||
      count > bufferLength - start) {
    refuse(std::string(operation) + ": span " + std::to_string(start) + "+" +
           std::to_string(count) + " does not lie inside the pin buffers of " +
           std::to_string(bufferLength) + " samples");
  }
}

void Instance::State::callProcess(int32_t start, int32_t count) {
  nowClock = bufferClock + static_cast<uint32_t>(start);
  {
    CallScope scope(this);
    if (edition == Edition::Module) {
      if (announcedEntry == nullptr) {
        throw LoadError("plug-in file '" + path +
                        "': the module announced a null process entry");
      }
      announcedEntry(module->object, start, count);
    } else {
      eventModule->processEntry(eventModule, start, count);
    }
  }
  nowClock = bufferClock + static_cast<uint32_t>(start + count);
  if (count > 0) {
    for (size_t k = 0; k < outputAudioPins.size(); ++k) {
      lastOutput[k] = buffers[static_cast<size_t>(outputAudioPins[k])]
                             [static_cast<size_t>(start + count - 1)];
    }
  }
}

// ---- Instance ------------------------------------------------------------

Instance::Instance(PluginFile& file, InstanceOptions options)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.library = file.library_;
  state.path = file.path();
  state.makeModule = file.makeModule_;
  state.getModuleProperties = file.getModuleProperties_;
  state.eventMain = file.eventMain_;
  state.edition = file.edition();
  state.options = options;
  if (options.bufferLength < 0) {
    throw UsageError("instance of '" + file.path() + "': buffer length " +
                     std::to_string(options.bufferLength) + " is negative");
  }
  state.create();
}

Instance::~Instance() = default;

Instance::Instance(Instance&&) noexcept = default;

Instance& Instance::operator=(Instance&&) noexcept = default;

Edition Instance::edition() const { return state_->edition; }

void* Instance::descriptor() const { return state_->descriptor; }

ModuleText Instance::info() {
  State& state = *state_;
  state.requireAlive("info()");
  ModuleText text;
  if (state.edition == Edition::Module) {
    return moduleText(state.getModuleProperties, state.path);
  }
  eventframe::ModuleInfo record;
  std::memset(&record, 0, sizeof record);
  if (state.rawDispatch(eventframe::MOD_GET_MODULE_INFO, 0, 0, &record, 0.0f) ==
      0) {
    throw LoadError("plug-in file '" + state.path +
                    "': MOD_GET_MODULE_INFO answered 0");
  }
  text.name = record.name != nullptr ? record.name : "";
  text.id = record.id != nullptr ? record.id : "";
  text.about = record.about != nullptr ? record.about : "";
  text.frameVersion = static_cast<int32_t>(state.rawDispatch(
      eventframe::MOD_GET_FRAME_VERSION, 0, 0, nullptr, 0.0f));
  return text;
}

intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float number) {
  State& state = *state_;
  state.requireAlive("dispatch()");
  switch (opcode) {
    case MOD_CLOSE:
      return state.closeInstance();
    case MOD_OPEN:
      if (state.stage == State::Stage::Created) {
        return state.openInstance();
      }
      break;
    case MOD_SET_SAMPLE_RATE:
      state.sampleRate = number;
      break;
    case MOD_SET_BLOCK_SIZE:
      state.blockSize = static_cast<int32_t>(value);
      break;
    case eventframe::MOD_QUEUE_EVENT:
      // An event delivered by hand wakes the instance like any other.
      if (state.edition == Edition::EventModule) {
        state.sleeping = false;
      }
      break;
    default:
      break;
  }
  return state.rawDispatch(opcode, index, value, ptr, number);
}

void Instance::setSampleRate(float rate) {
  state_->requireAlive("setSampleRate()");
  state_->sampleRate = rate;
  state_->rawDispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
}

void Instance::setBlockSize(int32_t size) {
  state_->requireAlive("setBlockSize()");
  state_->blockSize = size;
  state_->rawDispatch(MOD_SET_BLOCK_SIZE, 0, size, nullptr, 0.0f);
}

float Instance::sampleRate() const { return state_->sampleRate; }

int32_t Instance::blockSize() const { return state_->blockSize; }

const std::vector<PinDescription>& Instance::pins() {
  state_->requireAlive("pins()");
  return state_->pins;
}

int32_t Instance::pinIndex(const std::string& name) {
  for (const PinDescription& pin : pins()) {
    if (pin.name == name) {
      return pin.index;
    }
  }
  return -1;
}

void Instance::open() {
  State& state = *state_;
  state.requireAlive("open()");
  if (state.stage == State::Stage::Open) {
    state.refuse(
        "open() when already open (dispatch(MOD_OPEN) sends a second "
        "MOD_OPEN)");
  }
  state.openInstance();
}

bool Instance::isOpen() const { return state_->stage == State::Stage::Open; }

void Instance::close() {
  state_->requireAlive("close()");
  state_->closeInstance();
}

bool Instance::isClosed() const {
  return state_->stage == State::Stage::Closed;
}

float* Instance::buffer(int32_t pin) {
  State& state = *state_;
  state.requireOpen("buffer()");
  state.requirePin(pin, "buffer()");
  return state.buffers[static_cast<size_t>(pin)].data();
}

int32_t Instance::bufferLength() const { return state_->bufferLength; }

void Instance::setEnum(int32_t pin, int16_t value) {
  state_->writeControl(pin, PIN_ENUM, value, "setEnum()");
}

void Instance::setInt(int32_t pin, int32_t value) {
  state_->writeControl(pin, PIN_INT, value, "setInt()");
}

void Instance::setBool(int32_t pin, bool value) {
  state_->writeControl(pin, PIN_BOOL, value ? 1 : 0, "setBool()");
}

void Instance::sendStatus(int32_t pin, int32_t status,
                          std::optional<uint32_t> time) {
  State& state = *state_;
  state.requireOpen("sendStatus()");
  state.requirePin(pin, "sendStatus()");
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.time = time.value_or(state.nowClock);
  event.type = EVENT_PIN_STATUS;
  event.value = status;
  event.extra = state.edition == Edition::Module
                    ? 0
                    : state.controlValues[static_cast<size_t>(pin)];
  event.target = static_cast<uintptr_t>(pin);
  state.deliverEvent(event);
}

void Instance::sendMidi(int32_t pin, int32_t message,
                        std::optional<uint32_t> time, uint16_t extra) {
  State& state = *state_;
  state.requireOpen("sendMidi()");
  state.requirePin(pin, "sendMidi()");
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.time = time.value_or(state.nowClock);
  event.type = EVENT_MIDI;
  event.value = message;
  event.extra = extra;
  event.target = static_cast<uintptr_t>(pin);
  state.deliverEvent(event);
}

void Instance::deliver(const HostEvent& event) {
  state_->requireAlive("deliver()");
  state_->deliverEvent(event);
}

void Instance::process(int32_t start, int32_t count) {
  State& state = *state_;
  state.checkSpan(start, count, "process()");
  if (!state.sleeping) {
    state.callProcess(start, count);
    return;
  }
  for (size_t k = 0; k < state.outputAudioPins.size(); ++k) {
    float* samples =
        state.buffers[static_cast<size_t>(state.outputAudioPins[k])].data();
    std::fill(samples + start, samples + start + count, state.lastOutput[k]);
  }
  state.nowClock = state.bufferClock + static_cast<uint32_t>(start + count);
}

void Instance::processAlways(int32_t start, int32_t count) {
  state_->checkSpan(start, count, "processAlways()");
  state_->callProcess(start, count);
}

void Instance::advance(int32_t samples) {
  State& state = *state_;
  state.requireAlive("advance()");
  if (samples < 0) {
    state.refuse("advance(): " + std::to_string(samples) +
                 " samples; the clock only moves forward");
  }
  state.bufferClock += static_cast<uint32_t>(samples);
  // Now never lies before the start of the new block.
  if (static_cast<int32_t>(state.nowClock - state.bufferClock) < 0) {
    state.nowClock = state.bufferClock;
  }
}

void Instance::resume() {
  state_->requireOpen("resume()");
  state_->rawDispatch(MOD_RESUME, 0, 0, nullptr, 0.0f);
}

uint32_t Instance::bufferClock() const { return state_->bufferClock; }

uint32_t Instance::sampleClock() const { return state_->nowClock; }

void Instance::setBufferClock(uint32_t clock) {
  state_->requireAlive("setBufferClock()");
  state_->bufferClock = clock;
  state_->nowClock = clock;
}

bool Instance::sleeping() const { return state_->sleeping; }

const std::vector<HostRequest>& Instance::requests() const {
  return state_->requests;
}

const std::vector<StatusReport>& Instance::statusReports() const {
  return state_->statusReports;
}

const std::vector<MidiReport>& Instance::midiReports() const {
  return state_->midiReports;
}

const std::vector<ForwardedValue>& Instance::forwardedValues() const {
  return state_->forwardedValues;
}

void Instance::clearRecord() {
  state_->requests.clear();
  state_->statusReports.clear();
  state_->midiReports.clear();
  state_->forwardedValues.clear();
}

int32_t Instance::outputStatus(int32_t pin) const {
  const State& state = *state_;
  if (pin < 0 || pin >= static_cast<int32_t>(state.outputStatus.size())) {
    state.refuse("outputStatus(): pin " + std::to_string(pin) +
                 " is not a pin of the open instance");
  }
  return state.outputStatus[static_cast<size_t>(pin)];
}

ProcessEntry Instance::processEntry() const {
  const State& state = *state_;
  return state.module != nullptr ? state.module->processEntry : nullptr;
}

ProcessEntry Instance::announcedProcessEntry() const {
  return state_->announcedEntry;
}

int32_t Instance::totalPinCount() {
  state_->requireAlive("totalPinCount()");
  return state_->totalPinCountAnswer();
}

int32_t Instance::pinBufferCount() const {
  return static_cast<int32_t>(state_->buffers.size());
}

// ---- Module information ----------------------------------------------------

const char* datatypeName(int32_t datatype) {
  switch (datatype) {
    case PIN_ENUM:
      return "list";
    case PIN_MIDI:
      return "MIDI";
    case PIN_BOOL:
      return "switch";
    case PIN_AUDIO:
      return "audio";
    case PIN_INT:
      return "integer";
    default:
      return "unknown";
  }
}

ModuleText describeModule(PluginFile& file) {
  if (file.edition() == Edition::EventModule) {
    Instance temporary(file);
    return temporary.info();
  }
  return moduleText(file.getModuleProperties(), file.path());
}

}  // namespace host
