// Instances, whatever their edition: the pin buffers and clocks the host
// owns, control values, events, spans and whole blocks, and the lifecycle
// checks. What differs between the editions is in their drivers
// (edition_driver.h); the host's answers are in host_answers.cpp.
#include <algorithm>
#include <cstring>
#include <new>

#include "control_text.h"
#include "edition_driver.h"
#include "instance_state.h"

namespace host {

// Takes an instance from Created through Open to Closed: the public methods that act on the module
// check the stage first, then change the shared State and reach the module through the edition's
// driver. Construction asks for the pins, open() makes the buffers and sends MOD_OPEN, and
// process() or run() then call the module on spans of those buffers. Two clocks tie this together:
// bufferClock is the time of buffer index 0, and nowClock is the current position, which spans
// move on. A caller of process() ends a block with advance(), while run() does that itself.
// Refused calls throw UsageError.
static_assert(sizeof(::HostEvent) == sizeof(eventframe::HostEvent),
              "the editions share the event record");
// describePins() passes a ::PinInfo as a raw pointer to a module of either edition, which fills it
// in its own layout. Equal size does not prove equal field order, so both definitions must change
// together.
static_assert(sizeof(::PinInfo) == sizeof(eventframe::PinInfo),
              "the editions share the pin record");
static_assert(sizeof(::ModuleInfo) == sizeof(eventframe::ModuleInfo),
              "the editions share the module information record");

// The bound is knownPinCount(), not the number of described pins: with 3 described pins and a
// total count of 8, pin 5 passes and pin 8 is refused.
void Instance::State::requirePin(int32_t pin, const char* operation) const {
  if (pin < 0 || pin >= knownPinCount()) {
    refuse(std::string(operation) + ": pin " + std::to_string(pin) +
           " is not a pin of the instance (it has " +
           std::to_string(knownPinCount()) + ")");
  }
}

// With 4 described pins, the last one repeating, index 6 gets the record of pin 3. No upper bound
// is applied here, so callers check the index first. The pointer leads into pins and lasts only
// until describePins() fills that list again.
const PinInfo* Instance::State::governingInfo(int32_t pin) const {
  if (pin >= 0 && pin < static_cast<int32_t>(pins.size())) {
    return &pins[static_cast<size_t>(pin)].info;
  }
  if (pin >= 0 && !pins.empty() &&
      (pins.back().info.flags & PIN_FLAG_REPEAT) != 0) {
    return &pins.back().info;
  }
  return nullptr;
}

std::string Instance::State::pinName(int32_t pin) const {
  if (pin >= 0 && pin < static_cast<int32_t>(pins.size())) {
    return "pin " + std::to_string(pin) + " (" +
           pins[static_cast<size_t>(pin)].name + ")";
  }
  return "pin " + std::to_string(pin);
}

// The driver must have made the module before its pins can be asked for. If describing them
// throws, the descriptor is already set, so ~State() still sends MOD_CLOSE.
void Instance::State::create() {
  driver->create();
  describePins();
}

void Instance::State::refuseWithoutDispatcher() {
  // A null descriptor and the Closed stage both keep ~State() from sending MOD_CLOSE through the
  // entry that is not there.
  descriptor = nullptr;
  stage = Stage::Closed;
  throw LoadError("plug-in file '" + path +
                  "': the new instance's descriptor has no dispatcher entry");
}

void Instance::State::describePins() {
  pins.clear();
  // A limit of zero or less still asks for one pin.
  const int32_t limit = std::clamp(options.pinLimit, 1, kMaxPins);
  for (int32_t index = 0; index < limit; ++index) {
    PinInfo info;
    // Fields the module leaves alone then read as null or 0, which the null checks below depend
    // on.
    std::memset(&info, 0, sizeof info);
    // The first 0 ends the list, so the described pins have no gaps and each one's index equals
    // its position in pins. Look-ups by index rely on that.
    if (driver->dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info, 0.0f) == 0) {
      break;
    }
    PinDescription description;
    description.index = index;
    description.info = info;
    // The texts are copied, while the stored info keeps the module's own pointers. A string must
    // not be built from null, hence the checks here and below.
    description.name = info.name != nullptr ? info.name : "";
    if (info.defaultText != nullptr) {
      description.defaultText = std::string(info.defaultText);
    }
    if (info.extraText != nullptr) {
      description.extraText = std::string(info.extraText);
    }
    pins.push_back(std::move(description));
  }
  // Sized now rather than at open, so that controls can be set before open(). setTotalPinCount()
  // resizes both lists when the count changes.
  controlValues.assign(static_cast<size_t>(knownPinCount()), 0);
  controlGiven.assign(static_cast<size_t>(knownPinCount()), false);
}

// Everything the module may look at while it handles MOD_OPEN is prepared first: buffers, their
// addresses in its variables, and control defaults. The module's answer is returned unjudged.
intptr_t Instance::State::openInstance() {
  size_t bufferCount = static_cast<size_t>(knownPinCount());
  // An explicit buffer length wins over the block size. The length is fixed from here on; a later
  // change of block size does not resize the buffers.
  int32_t length = options.bufferLength > 0 ? options.bufferLength : blockSize;
  if (length <= 0) {
    refuse("open(): the block size is " + std::to_string(blockSize) +
           "; pin buffers need a positive length");
  }
  // For a length of 1024 and a guard of 16, each pin gets 1024 + 1 + 32 = 1057 floats, all zero.
  try {
    // One sample more than the block: between the end of a block and the
    // next advance() the clock of now stands one past the block's last
    // sample, and a module reading its input's sample of now (valueNow)
    // must find defined memory there.
    buffers.assign(bufferCount,
                   std::vector<float>(static_cast<size_t>(length) + 1 +
                                          2 * static_cast<size_t>(guard()),
                                      0.0f));
  } catch (const std::bad_alloc&) {
    // Drops whatever was allocated. The stage is still Created, so open() may be tried again, for
    // instance with a smaller block size.
    buffers.clear();
    refuse("open(): cannot allocate " + std::to_string(bufferCount) +
           " pin buffers of " + std::to_string(length) + " samples");
  }
  bufferLength = length;
  outputStatus.assign(bufferCount, PIN_STOPPED);
  reserveRecords();
  outputAudioPins.clear();
  for (size_t pin = 0; pin < bufferCount; ++pin) {
    // Asking for the governing record also catches the indices past the described pins that a
    // repeating audio output covers.
    const PinInfo* info = governingInfo(static_cast<int32_t>(pin));
    if (info != nullptr && info->datatype == PIN_AUDIO &&
        info->direction == PIN_OUTPUT) {
      outputAudioPins.push_back(static_cast<int32_t>(pin));
    }
  }
  // Starts at zero, so an instance that sleeps before its first processed span gives silence.
  lastOutput.assign(outputAudioPins.size(), 0.0f);

  for (const PinDescription& pin : pins) {
    // The module's variable receives the address of the pin's sample 0, behind the guard. Copying
    // the bytes avoids assuming the type behind the pointer. These addresses hold because the
    // buffers are not reassigned once the instance is open.
    if (pin.info.variable != nullptr && pin.info.datatype == PIN_AUDIO) {
      float* address = samples(pin.index);
      std::memcpy(pin.info.variable, &address, sizeof address);
    }
  }
  for (const PinDescription& pin : pins) {
    int32_t value = 0;
    // A value the caller set before open() takes precedence over the pin's default text.
    if (!controlGiven[static_cast<size_t>(pin.index)] &&
        parseControlDefault(pin, value)) {
      writeControl(pin.index, pin.info.datatype, value, "open()");
      // writeControl() has just marked the pin as given; this takes the mark back, since a default
      // is not the caller's choice.
      controlGiven[static_cast<size_t>(pin.index)] = false;
    }
  }

  // Both are set before MOD_OPEN goes out, so a module that asks to sleep while opening stays
  // asleep.
  sleeping = false;
  stage = Stage::Open;
  return driver->dispatch(MOD_OPEN, 0, 0, nullptr, 0.0f);
}

// forget() comes after MOD_CLOSE because the driver needs its module for the dispatch. The answer
// is kept in a local, as the module is not to be called again afterwards.
intptr_t Instance::State::closeInstance() {
  intptr_t answer = driver->dispatch(MOD_CLOSE, 0, 0, nullptr, 0.0f);
  driver->forget();
  descriptor = nullptr;
  stage = Stage::Closed;
  return answer;
}

Instance::State::~State() {
  // The descriptor is null when creation failed early, and then there is nothing to close.
  // Exceptions are swallowed because one leaving a destructor would end the program.
  if (stage != Stage::Closed && descriptor != nullptr) {
    try {
      closeInstance();
    } catch (...) {
    }
  }
}

// Works before and after open(). All checks come before the first store, so a refused call changes
// nothing. The type must match exactly, and an index without a governing record is refused.
void Instance::State::writeControl(int32_t pin, int32_t datatype, int32_t value,
                                   const char* operation) {
  requireAlive(operation);
  requirePin(pin, operation);
  const PinInfo* info = governingInfo(pin);
  if (info == nullptr || info->datatype != datatype) {
    std::string kind =
        info != nullptr ? datatypePinText(info->datatype) : "an unbound pin";
    refuse(std::string(operation) + ": " + pinName(pin) + " is " + kind +
           ", not " + datatypePinText(datatype));
  }
  size_t slot = static_cast<size_t>(pin);
  // Keeps the bit pattern: -1 is stored as 0xFFFFFFFF.
  controlValues[slot] = static_cast<uint32_t>(value);
  controlGiven[slot] = true;
  // Only described pins have a variable of their own.
  if (pin < static_cast<int32_t>(pins.size())) {
    driver->writeVariable(*info, datatype, value);
  }
}

void Instance::State::sendEvent(int32_t pin, int32_t type, int32_t value,
                                uint32_t time, uint32_t extra) {
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.time = time;
  event.type = type;
  event.value = value;
  event.extra = extra;
  event.target = static_cast<uintptr_t>(pin);
  deliverEvent(event);
}

void Instance::State::deliverEvent(const HostEvent& event) {
  // Woken before the module sees the event, so that a module that asks to
  // sleep while handling it stays asleep.
  sleeping = false;
  driver->deliver(event);
}

void Instance::State::checkSpan(int32_t start, int32_t count,
                                const char* operation) const {
  requireOpen(operation);
  // Compares count with the room left instead of adding start and count, which could overflow.
  // With 1024 samples and start 1000, a count of 24 passes and 25 does not; start 1024 with count
  // 0 is allowed.
  if (start < 0 || count < 0 || start > bufferLength ||
      count > bufferLength - start) {
    refuse(std::string(operation) + ": span " + std::to_string(start) + "+" +
           std::to_string(count) + " does not lie inside the pin buffers of " +
           std::to_string(bufferLength) + " samples");
  }
}

// The clock stands at the span's start during the call, since the module may ask for it, and at
// its end afterwards. With bufferClock 4096, start 64 and count 32, it reads 4160 and then 4192.
void Instance::State::callProcess(int32_t start, int32_t count) {
  nowClock = bufferClock + static_cast<uint32_t>(start);
  driver->process(start, count);
  nowClock = bufferClock + static_cast<uint32_t>(start + count);
  // An empty span has no last sample; index start - 1 would lie before it, so the held values stay
  // as they are.
  if (count > 0) {
    for (size_t k = 0; k < outputAudioPins.size(); ++k) {
      lastOutput[k] = samples(outputAudioPins[k])[start + count - 1];
    }
  }
}

void Instance::State::processSpan(int32_t start, int32_t count) {
  if (!sleeping || options.processWhileSleeping) {
    callProcess(start, count);
    return;
  }
  // The clock moves on exactly as in callProcess(), so events sent later without a time get the
  // same time whether or not the module slept.
  for (size_t k = 0; k < outputAudioPins.size(); ++k) {
    float* output = samples(outputAudioPins[k]);
    std::fill(output + start, output + start + count, lastOutput[k]);
  }
  nowClock = bufferClock + static_cast<uint32_t>(start + count);
}

// ---- Instance ------------------------------------------------------------

Instance::Instance(PluginFile& file, InstanceOptions options)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.library = file.library_;
  state.path = file.path();
  state.edition = file.edition();
  state.options = options;
  // Checked before the driver exists, so no module has to be closed when this throws.
  if (options.bufferLength < 0) {
    throw UsageError("instance of '" + file.path() + "': buffer length " +
                     std::to_string(options.bufferLength) + " is negative");
  }
  state.driver = makeDriver(state, file);
  state.create();
}

Instance::~Instance() = default;

// Drivers may hold a reference to the State, as the event-queue driver does. It lives on the heap
// and does not move with the Instance, so such references stay good. The moved-from object has no
// State, and its methods must not be called.
Instance::Instance(Instance&&) noexcept = default;

// The State held before is destroyed, which closes its module if it was still alive.
Instance& Instance::operator=(Instance&&) noexcept = default;

Edition Instance::edition() const { return state_->edition; }

void* Instance::descriptor() const { return state_->descriptor; }

uintptr_t Instance::hostData() const { return state_->driver->hostData(); }

ModuleText Instance::info() {
  state_->requireAlive("info()");
  return state_->driver->info();
}

// Raw opcodes that affect the host's own records are followed here, so that stage, rates and sleep
// stay in step with what the module was told.
intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float number) {
  State& state = *state_;
  state.requireAlive("dispatch()");
  switch (opcode) {
    case MOD_CLOSE:
      return state.closeInstance();
    case MOD_OPEN:
      // Only the first MOD_OPEN prepares buffers. One sent while already open goes straight to the
      // module and leaves the buffers, and the addresses it holds, untouched.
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
    default:
      // An event delivered by hand wakes the instance like any other.
      if (state.driver->isEventOpcode(opcode)) {
        state.sleeping = false;
      }
      break;
  }
  return state.driver->dispatch(opcode, index, value, ptr, number);
}

void Instance::setSampleRate(float rate) {
  state_->requireAlive("setSampleRate()");
  state_->sampleRate = rate;
  state_->driver->dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, rate);
}

void Instance::setBlockSize(int32_t size) {
  state_->requireAlive("setBlockSize()");
  state_->blockSize = size;
  state_->driver->dispatch(MOD_SET_BLOCK_SIZE, 0, size, nullptr, 0.0f);
}

float Instance::sampleRate() const { return state_->sampleRate; }

int32_t Instance::blockSize() const { return state_->blockSize; }

const std::vector<PinDescription>& Instance::pins() {
  state_->requireAlive("pins()");
  return state_->pins;
}

// Names need not be unique; the lowest matching index wins, and -1 means no match.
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
  return state.samples(pin);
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

// Picks the setter by the pin's own type, so the caller need not know it. An enum value is
// narrowed to 16 bits, so 70000 becomes 4464. Pins of other types, and indices without a record,
// are passed over silently, where the typed setters would refuse.
void Instance::setControl(int32_t pin, int32_t value) {
  state_->requirePin(pin, "setControl()");
  const PinInfo* info = state_->governingInfo(pin);
  switch (info != nullptr ? info->datatype : PIN_AUDIO) {
    case PIN_ENUM:
      setEnum(pin, static_cast<int16_t>(value));
      break;
    case PIN_BOOL:
      setBool(pin, value != 0);
      break;
    case PIN_INT:
      setInt(pin, value);
      break;
    default:
      break;
  }
}

void Instance::sendStatus(int32_t pin, int32_t status,
                          std::optional<uint32_t> time) {
  State& state = *state_;
  state.requireOpen("sendStatus()");
  state.requirePin(pin, "sendStatus()");
  // Without a time the event is stamped with the current clock, an absolute sample time rather
  // than an offset into the block.
  state.sendEvent(
      pin, EVENT_PIN_STATUS, status, time.value_or(state.nowClock),
      state.driver->statusExtra(state.controlValues[static_cast<size_t>(pin)]));
}

void Instance::sendMidi(int32_t pin, int32_t message,
                        std::optional<uint32_t> time, uint16_t extra) {
  State& state = *state_;
  state.requireOpen("sendMidi()");
  state.requirePin(pin, "sendMidi()");
  state.sendEvent(pin, EVENT_MIDI, message, time.value_or(state.nowClock),
                  extra);
}

void Instance::deliver(const HostEvent& event) {
  state_->requireAlive("deliver()");
  state_->deliverEvent(event);
}

void Instance::process(int32_t start, int32_t count) {
  state_->checkSpan(start, count, "process()");
  state_->processSpan(start, count);
}

// Calls the module even while it sleeps, and leaves the sleeping flag as it is.
void Instance::processAlways(int32_t start, int32_t count) {
  state_->checkSpan(start, count, "processAlways()");
  state_->callProcess(start, count);
}

namespace {

// Reports go to the caller's sink for the length of a run, also when the
// module throws out of it.
class SinkScope {
 public:
  SinkScope(Instance::State& state, ReportSink& sink)
      : state_(state), saved_(state.sink) {
    state_.sink = &sink;
  }
  ~SinkScope() { state_.sink = saved_; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  Instance::State& state_;
  ReportSink* saved_;
};

}  // namespace

void Instance::run(int32_t count, const PinEvent* events, size_t eventCount,
                   ReportSink& sink) {
  State& state = *state_;
  state.checkSpan(0, count, "run()");
  // All pins are checked before the driver starts, so a bad one in the list leaves no earlier
  // event delivered. The event-queue driver also indexes controlValues by these pins without a
  // check of its own.
  for (size_t k = 0; k < eventCount; ++k) {
    state.requirePin(events[k].pin, "run()");
  }
  {
    SinkScope scope(state, sink);
    state.driver->run(count, events, eventCount);
  }
  // Reached only if the driver did not throw; after an exception the buffer clock still stands at
  // the start of the block.
  advance(count);
}

void Instance::reportTo(ReportSink* sink) {
  State& state = *state_;
  state.defaultSink = sink != nullptr ? sink : &state.recorder;
  state.sink = state.defaultSink;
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
  state_->driver->dispatch(MOD_RESUME, 0, 0, nullptr, 0.0f);
}

uint32_t Instance::bufferClock() const { return state_->bufferClock; }

uint32_t Instance::sampleClock() const { return state_->nowClock; }

// Moves both clocks together, backwards too, and sends the module nothing.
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
  return state_->recorder.statusReports();
}

const std::vector<MidiReport>& Instance::midiReports() const {
  return state_->recorder.midiReports();
}

const std::vector<ForwardedValue>& Instance::forwardedValues() const {
  return state_->recorder.forwardedValues();
}

void Instance::clearRecord() {
  state_->requests.clear();
  state_->recorder.clear();
}

int32_t Instance::outputStatus(int32_t pin) const {
  const State& state = *state_;
  // The list is empty until open(), so every pin is refused before then.
  if (pin < 0 || pin >= static_cast<int32_t>(state.outputStatus.size())) {
    state.refuse("outputStatus(): pin " + std::to_string(pin) +
                 " is not a pin of the open instance");
  }
  return state.outputStatus[static_cast<size_t>(pin)];
}

ProcessEntry Instance::processEntry() const {
  return state_->driver->processEntry();
}

ProcessEntry Instance::announcedProcessEntry() const {
  return state_->driver->announcedProcessEntry();
}

int32_t Instance::totalPinCount() {
  state_->requireAlive("totalPinCount()");
  return state_->totalPinCountAnswer();
}

void Instance::setTotalPinCount(int32_t count) {
  State& state = *state_;
  state.requireAlive("setTotalPinCount()");
  // Buffers and output states are sized from this count at open and could not follow a later
  // change.
  if (state.stage == State::Stage::Open) {
    state.refuse("setTotalPinCount() after open()");
  }
  state.options.totalPinCount = count;
  // With 6 described pins, a count of 10 gives 10 slots, while a count of 2 still leaves 6,
  // although the module is then answered 2. Values already set in the remaining slots are kept.
  const auto known = static_cast<size_t>(state.knownPinCount());
  state.controlValues.resize(known, 0);
  state.controlGiven.resize(known, false);
}

int32_t Instance::pinBufferCount() const {
  return static_cast<int32_t>(state_->buffers.size());
}

}  // namespace host
