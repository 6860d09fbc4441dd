// ModuleBase: the instance side of the binary interface (dispatcher and
// event entries), the pin array built at open, process-function selection
// and the sleep countdown.
#include "frame/module_base.h"

#include <cstring>
#include <limits>
#include <new>

namespace frame {

extern "C" {
static intptr_t dispatcherEntry(ModuleDescriptor* descriptor, int32_t opcode,
                                int32_t index, intptr_t value, void* ptr,
                                float number) noexcept {
  if (descriptor == nullptr || descriptor->object == nullptr) {
    return 0;
  }
  auto* module = static_cast<ModuleBase*>(descriptor->object);
  if (opcode == MOD_CLOSE) {
    module->dispatch(MOD_CLOSE, index, value, ptr, number);
    delete module;  // the descriptor goes with it
    return 1;
  }
  return module->dispatch(opcode, index, value, ptr, number);
}

static void eventEntry(void* object, HostEvent* event) noexcept {
  if (object != nullptr && event != nullptr) {
    static_cast<ModuleBase*>(object)->handleEvent(event);
  }
}
}

ModuleBase::ModuleBase(HostCallback callback, uintptr_t hostData,
                       uint32_t moduleTag)
    : hostCallback(callback),
      descriptor(),
      sampleRate(44100.0f),
      blockSize(1024),
      pins(nullptr),
      currentProcess(&ModuleBase::emptyProcess),
      pinCount(0) {
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.moduleTag = moduleTag;
  descriptor.version = MODULE_DESCRIPTOR_VERSION;
  descriptor.hostData = hostData;
  descriptor.object = this;
  descriptor.dispatcher = &dispatcherEntry;
  descriptor.processEntry = currentProcess;
  descriptor.eventEntry = &eventEntry;
}

ModuleBase::~ModuleBase() { delete[] pins; }

void ModuleBase::onPinStatusChanged(Pin*) noexcept {}

void ModuleBase::handleEvent(HostEvent* event) noexcept {
  if (closed) {
    return;
  }
  switch (event->type) {
    case EVENT_PIN_STATUS:
      // Only indices the instance has; none before open.
      if (event->target < static_cast<uintptr_t>(pinCount)) {
        pins[event->target].statusChanged(event->value);
      }
      break;
    case EVENT_MIDI:
      onMidi(event->time, event->value,
             static_cast<uint16_t>(event->extra & 0xffffu));
      break;
    case EVENT_CALL:
      if (event->target != 0) {
        reinterpret_cast<EventCallFunction>(event->target)(descriptor.object);
      }
      break;
    default:
      break;
  }
}

intptr_t ModuleBase::dispatch(int32_t opcode, int32_t index, intptr_t value,
                              void* ptr, float number) noexcept {
  switch (opcode) {
    case MOD_OPEN:
      open();
      return 0;
    case MOD_CLOSE:
      close();
      shutDown();
      return 1;
    case MOD_SET_SAMPLE_RATE:
      setSampleRate(number);
      return 0;
    case MOD_SET_BLOCK_SIZE:
      setBlockSize(static_cast<int32_t>(value));
      return 0;
    case MOD_GET_PIN_PROPERTIES:
      // Without a record to fill there is nothing to describe into.
      if (ptr == nullptr) {
        return 0;
      }
      return getPinProperties(index, static_cast<PinInfo*>(ptr)) ? 1 : 0;
    case MOD_RESUME:
      resume();
      return 0;
    case MOD_CUSTOM:
      onCustom(value, index, ptr);
      return 0;
    default:
      return 0;
  }
}

void ModuleBase::open() noexcept {
  const intptr_t hostCount = callHost(HOST_GET_TOTAL_PIN_COUNT, 0, 0, 0, 0);

  // The pins of an earlier open belong to that open's count: they go first,
  // so that a second open with a count of 0 leaves no pins behind either.
  delete[] pins;
  pins = nullptr;
  pinCount = 0;

  // A count of 0 or below means no pins. If the array cannot be had, open
  // goes on without pins and events for pins are ignored.
  if (hostCount > 0 && hostCount <= std::numeric_limits<int32_t>::max()) {
    pins = new (std::nothrow) Pin[static_cast<size_t>(hostCount)];
    if (pins != nullptr) {
      pinCount = static_cast<int32_t>(hostCount);
    }
  }
  const int32_t count = pinCount;

  int32_t j = 0;
  for (;;) {
    PinInfo info;
    std::memset(&info, 0, sizeof info);
    if (!getPinProperties(j, &info) || j >= count) {
      break;
    }
    pins[j].initialise(this, j, info.datatype, info.variable);
    ++j;
  }

  PinInfo last;
  std::memset(&last, 0, sizeof last);
  getPinProperties(j - 1, &last);
  if ((last.flags & PIN_FLAG_REPEAT) != 0) {
    for (int32_t k = j; k < count; ++k) {
      pins[k].initialise(this, k, last.datatype, nullptr);
    }
  }
}

void ModuleBase::close() noexcept {}
void ModuleBase::reservedHook(intptr_t, intptr_t) noexcept {}
void ModuleBase::setSampleRate(float rate) noexcept { sampleRate = rate; }
void ModuleBase::setBlockSize(int32_t size) noexcept { blockSize = size; }
float ModuleBase::getSampleRate() noexcept { return sampleRate; }
int32_t ModuleBase::getBlockSize() noexcept { return blockSize; }
bool ModuleBase::getPinProperties(int32_t, PinInfo*) noexcept { return false; }
bool ModuleBase::reservedQueryA(intptr_t) noexcept { return false; }
bool ModuleBase::reservedQueryB(intptr_t) noexcept { return false; }
void ModuleBase::resume() noexcept {}
void ModuleBase::onMidi(uint32_t, int32_t, uint16_t) noexcept {}
void ModuleBase::onCustom(intptr_t, int32_t, void*) noexcept {}

intptr_t ModuleBase::callHost(int32_t opcode, intptr_t a, intptr_t b,
                              intptr_t c, intptr_t d) noexcept {
  if (hostCallback == nullptr) {
    return 0;
  }
  return hostCallback(&descriptor, opcode, a, b, c, d);
}

uint32_t ModuleBase::getSampleClock() noexcept {
  return static_cast<uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK, 0, 0, 0, 0));
}

Pin& ModuleBase::pin(int32_t index) noexcept {
  if (index >= 0 && index < pinCount) {
    return pins[index];
  }
  return unboundPin;
}

void ModuleBase::selectProcessFunction(ProcessFunction function) noexcept {
  if (function == currentProcess) {
    return;
  }
  currentProcess = function;
  descriptor.processEntry = function;
  callHost(HOST_SET_PROCESS_FUNCTION, 0, 0, 0, 0);
}

void ModuleBase::selectSleeping(int32_t& sleepCountdown,
                                ProcessFunction sleeping) noexcept {
  sleepCountdown = getBlockSize();
  selectProcessFunction(sleeping);
}

void ModuleBase::countDownToSleep(int32_t& sleepCountdown,
                                  int32_t count) noexcept {
  // Saturates instead of wrapping, so that a host which keeps calling after
  // the request still gets asked on every call.
  const int64_t left = static_cast<int64_t>(sleepCountdown) - count;
  sleepCountdown = left < std::numeric_limits<int32_t>::min()
                       ? std::numeric_limits<int32_t>::min()
                   : left > std::numeric_limits<int32_t>::max()
                       ? std::numeric_limits<int32_t>::max()
                       : static_cast<int32_t>(left);
  if (sleepCountdown <= 0) {
    callHost(HOST_SLEEP, 0, 0, 0, 0);
  }
}

void ModuleBase::shutDown() noexcept {
  closed = true;
  delete[] pins;
  pins = nullptr;
  pinCount = 0;
  // The host is not told: it is closing the instance.
  currentProcess = &ModuleBase::emptyProcess;
  descriptor.processEntry = currentProcess;
}

void ModuleBase::emptyProcess(void*, int32_t, int32_t) noexcept {}

}  // namespace frame
