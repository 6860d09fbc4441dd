#include "eventframe/event_module_base.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace eventframe {

namespace {

// The dispatcher entry: plain function of the descriptor's address.
intptr_t dispatcherEntry(EventModuleDescriptor* descriptor, int32_t opcode,
                         int32_t index, intptr_t value, void* ptr,
                         float number) noexcept {
  if (descriptor == nullptr || descriptor->object == nullptr) {
    return 0;
  }
  auto* module = static_cast<EventModuleBase*>(descriptor->object);
  if (opcode == MOD_CLOSE) {
    module->dispatch(MOD_CLOSE, index, value, ptr, number);
    delete module;  // the descriptor goes with it
    return 1;
  }
  return module->dispatch(opcode, index, value, ptr, number);
}

// The process entry: never changes; the block driver picks the span's
// process function.
void processEntry(EventModuleDescriptor* descriptor, int32_t start,
                  int32_t count) noexcept {
  if (descriptor == nullptr || descriptor->object == nullptr) {
    return;
  }
  static_cast<EventModuleBase*>(descriptor->object)->processBlock(start, count);
}

}  // namespace

EventModuleBase::EventModuleBase(HostCallback callback, uint32_t moduleTag)
    : hostCallback(callback),
      sampleRate(44100.0f),
      blockSize(1024),
      pins(nullptr),
      sampleClock(0),
      currentProcess(&EventModuleBase::renderNothing),
      eventQueue(nullptr),
      pinCount(0),
      opened(false),
      eventQueueTail(nullptr) {
  // Zeroed as a whole, padding of wider targets included.
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.moduleTag = moduleTag;
  descriptor.dispatcher = &dispatcherEntry;
  descriptor.object = this;
  descriptor.version = 1;
  descriptor.processEntry = &processEntry;
}

EventModuleBase::~EventModuleBase() {
  while (eventQueue != nullptr) {
    ModuleEvent* event = eventQueue;
    eventQueue = event->next;
    releaseEvent(event);
  }
  eventQueueTail = nullptr;
  releasePins();
}

void EventModuleBase::onPinStatusChanged(Pin* /*changed*/) noexcept {}

void EventModuleBase::processBlock(int32_t start, int32_t count) noexcept {
  if (count < 0) {
    return;
  }
  uint32_t now = sampleClock;
  const uint32_t end = now + static_cast<uint32_t>(count);
  int32_t remaining = count;
  while (eventQueue != nullptr) {
    ModuleEvent* event = eventQueue;
    int32_t span = 0;
    if (event->time >= end) {
      span = remaining;
    } else if (event->time > now) {
      span = static_cast<int32_t>(event->time - now);
    }
    if (span != 0) {
      renderSpan(start, span);
      now += static_cast<uint32_t>(span);
      sampleClock = now;
      remaining -= span;
      if (remaining == 0) {
        return;  // the event and every later one wait for the next block
      }
      start += span;
    }
    // Unlinked before it is handled, so that handling may queue more.
    eventQueue = event->next;
    if (eventQueue == nullptr) {
      eventQueueTail = nullptr;
    }
    handleEvent(event);
    releaseEvent(event);
  }
  renderSpan(start, remaining);
  sampleClock = end;
}

intptr_t EventModuleBase::dispatch(int32_t opcode, int32_t index,
                                   intptr_t value, void* ptr,
                                   float number) noexcept {
  switch (opcode) {
    case MOD_OPEN:
      open();
      return 0;
    case MOD_CLOSE:
      close();
      opened = false;
      releasePins();
      return 0;
    case MOD_SET_SAMPLE_RATE:
      setSampleRate(number);
      return 0;
    case MOD_SET_BLOCK_SIZE:
      setBlockSize(static_cast<int32_t>(value));
      return 0;
    case MOD_RESERVED_QUERY_B:
      return reservedQueryB(ptr) ? 1 : 0;
    case MOD_RESERVED_QUERY_A:
      return reservedQueryA(ptr) ? 1 : 0;
    case MOD_GET_PIN_PROPERTIES:
      if (ptr == nullptr) {
        return 0;
      }
      return getPinProperties(index, static_cast<PinInfo*>(ptr)) ? 1 : 0;
    case MOD_QUEUE_EVENT:
      copyHostEvent(static_cast<const HostEvent*>(ptr));
      return 0;
    case MOD_RESUME:
      resume();
      return 0;
    case MOD_GET_MODULE_INFO:
      if (ptr == nullptr) {
        return 0;
      }
      return getModuleInfo(static_cast<ModuleInfo*>(ptr)) ? 1 : 0;
    case MOD_IS_QUEUE_EMPTY:
      return eventQueue == nullptr ? 1 : 0;
    case MOD_GET_FRAME_VERSION:
      return EVENT_FRAME_VERSION;
    default:
      return 0;
  }
}

void EventModuleBase::open() noexcept {
  sampleClock =
      static_cast<uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK, 0, 0, 0, 0));
  releasePins();
  int32_t count =
      static_cast<int32_t>(callHost(HOST_GET_TOTAL_PIN_COUNT, 0, 0, 0, 0));
  if (count > 0) {
    pins = new (std::nothrow) Pin[static_cast<size_t>(count)];
    if (pins == nullptr) {
      count = 0;  // no array: every pin reads unbound
    }
  } else {
    count = 0;
  }
  pinCount = count;

  // Asks about each index until the module answers false or the host's
  // count is reached (so the module is asked about index `count` too).
  int32_t described = 0;
  PinInfo info{};
  while (getPinProperties(described, &info) && described < count) {
    pins[described].initialise(this, described, info.datatype, info.variable);
    ++described;
    info = PinInfo{};
  }
  // The last described pin, repeated over the remaining indices when it
  // says so; the frame then provides the storage.
  info = PinInfo{};
  getPinProperties(described - 1, &info);
  if ((info.flags & PIN_FLAG_REPEAT) != 0) {
    for (int32_t index = described; index < count; ++index) {
      pins[index].initialise(this, index, info.datatype, nullptr);
    }
  }
  opened = true;
}

void EventModuleBase::close() noexcept {}

void EventModuleBase::reservedHook(intptr_t /*first*/,
                                   intptr_t /*second*/) noexcept {}

void EventModuleBase::setSampleRate(float rate) noexcept { sampleRate = rate; }

void EventModuleBase::setBlockSize(int32_t size) noexcept { blockSize = size; }

float EventModuleBase::getSampleRate() noexcept { return sampleRate; }

int32_t EventModuleBase::getBlockSize() noexcept { return blockSize; }

void EventModuleBase::handleEvent(ModuleEvent* event) noexcept {
  if (event->type == EVENT_DEFERRED_CALL) {
    auto* call = reinterpret_cast<DeferredCall*>(event->target);
    event->target = 0;
    if (call != nullptr && opened) {
      (call->module->*call->function)();
    }
    delete call;
    return;
  }
  if (!opened) {
    return;
  }
  switch (event->type) {
    case EVENT_PIN_STATUS:
      if (event->target < static_cast<uintptr_t>(pinCount)) {
        pins[event->target].statusChanged(event->value, event->extra);
      }
      break;
    case EVENT_MIDI:
      onMidi(event->time, event->value,
             static_cast<uint16_t>(event->extra & 0xffffu));
      break;
    default:
      break;
  }
}

bool EventModuleBase::getModuleInfo(ModuleInfo* /*info*/) noexcept {
  return false;
}

bool EventModuleBase::getPinProperties(int32_t /*index*/,
                                       PinInfo* /*info*/) noexcept {
  return false;
}

bool EventModuleBase::reservedQueryA(void* /*ptr*/) noexcept { return false; }

bool EventModuleBase::reservedQueryB(void* /*ptr*/) noexcept { return false; }

void EventModuleBase::resume() noexcept {
  sampleClock =
      static_cast<uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK, 0, 0, 0, 0));
  // Overdue events stand at the front; moving them up to the clock keeps
  // the queue ordered and their order unchanged.
  for (ModuleEvent* event = eventQueue;
       event != nullptr && event->time < sampleClock; event = event->next) {
    event->time = sampleClock;
  }
}

void EventModuleBase::onMidi(uint32_t /*time*/, int32_t /*message*/,
                             uint16_t /*extra*/) noexcept {}

intptr_t EventModuleBase::callHost(int32_t opcode, intptr_t a, intptr_t b,
                                   intptr_t c, intptr_t d) noexcept {
  if (hostCallback == nullptr) {
    return 0;
  }
  return hostCallback(&descriptor, opcode, a, b, c, d);
}

Pin& EventModuleBase::pin(int32_t index) noexcept {
  if (index >= 0 && index < pinCount) {
    return pins[index];
  }
  unboundPin.status = PIN_STOPPED;
  return unboundPin;
}

void EventModuleBase::queueEvent(ModuleEvent* event) noexcept {
  event->next = nullptr;
  if (eventQueue == nullptr) {
    eventQueue = event;
    eventQueueTail = event;
    return;
  }
  // The host sends events in time order: append after the last one.
  if (eventQueueTail->time <= event->time) {
    eventQueueTail->next = event;
    eventQueueTail = event;
    return;
  }
  if (event->time < eventQueue->time) {
    event->next = eventQueue;
    eventQueue = event;
    return;
  }
  // Somewhere inside: after every event of an earlier or equal time. The
  // walk ends before the tail, whose time is later.
  ModuleEvent* before = eventQueue;
  while (before->next->time <= event->time) {
    before = before->next;
  }
  event->next = before->next;
  before->next = event;
}

void EventModuleBase::countDownToSleep(int32_t& sleepCountdown,
                                       int32_t count) noexcept {
  const int64_t left = static_cast<int64_t>(sleepCountdown) - count;
  sleepCountdown = static_cast<int32_t>(
      std::clamp<int64_t>(left, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
  if (sleepCountdown <= 0 && !hasPendingEvents()) {
    callHost(HOST_SLEEP, 0, 0, 0, 0);
  }
}

bool EventModuleBase::scheduleCall(uint32_t time,
                                   DeferredFunction function) noexcept {
  auto* call = new (std::nothrow) DeferredCall{this, function};
  if (call == nullptr) {
    return false;
  }
  auto* event = new (std::nothrow) ModuleEvent{
      time,   EVENT_DEFERRED_CALL, 0, 0, reinterpret_cast<uintptr_t>(call),
      nullptr};
  if (event == nullptr) {
    delete call;
    return false;
  }
  queueEvent(event);
  return true;
}

void EventModuleBase::renderSpan(int32_t start, int32_t count) noexcept {
  // Before open and after close nothing is rendered; events falling due are
  // still taken off the queue, and handleEvent drops them.
  if (opened) {
    (this->*currentProcess)(start, count);
  }
}

void EventModuleBase::renderNothing(int32_t /*start*/,
                                    int32_t /*count*/) noexcept {}

void EventModuleBase::copyHostEvent(const HostEvent* hostEvent) noexcept {
  // Only scheduleCall makes deferred calls: a host-sent one would have the
  // frame call and free whatever address the host put in target.
  if (hostEvent == nullptr || hostEvent->type == EVENT_DEFERRED_CALL) {
    return;
  }
  auto* event = new (std::nothrow)
      ModuleEvent{hostEvent->time,  hostEvent->type,   hostEvent->value,
                  hostEvent->extra, hostEvent->target, nullptr};
  if (event == nullptr) {
    return;  // dropped; the queue stays as it was
  }
  queueEvent(event);
}

void EventModuleBase::releaseEvent(ModuleEvent* event) noexcept {
  if (event->type == EVENT_DEFERRED_CALL) {
    delete reinterpret_cast<DeferredCall*>(event->target);
  }
  delete event;
}

void EventModuleBase::releasePins() noexcept {
  delete[] pins;
  pins = nullptr;
  pinCount = 0;
}

}  // namespace eventframe
