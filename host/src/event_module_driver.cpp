// The event-queue edition: made by main, everything through the
// dispatcher and the process entry, events queued with MOD_QUEUE_EVENT and
// rendered by the module at their times. The edition gives the module no
// word of the host's, so its instances are found by descriptor address,
// and the one being created by the call the host is making on this thread.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "edition_driver.h"
#include "instance_state.h"

namespace host {

namespace {

// Every live event-queue instance by descriptor address. Never destroyed,
// so that instances with static storage may still go at exit.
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
// look-up, and answers those made while main is still constructing the
// instance, before its descriptor is known.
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

// The host callback of every event-queue instance. Requests from an unknown
// descriptor are answered 0; nothing is thrown back into the plug-in.
intptr_t answerEventModule(void* descriptor, int32_t opcode, intptr_t a,
                           intptr_t b, intptr_t c, intptr_t d) {
  return answerFor(findInstance(descriptor), opcode, a, b, c, d);
}

class EventModuleDriver final : public EditionDriver {
 public:
  EventModuleDriver(Instance::State& state, eventframe::MainFunction eventMain)
      : state_(state), eventMain_(eventMain) {}

  void create() override {
    {
      CallScope scope(&state_);
      module_ = eventMain_(&answerEventModule);
    }
    if (module_ == nullptr) {
      throw LoadError("main of plug-in file '" + state_.path +
                      "' answered null");
    }
    state_.descriptor = module_;
    if (module_->dispatcher == nullptr) {
      module_ = nullptr;
      state_.refuseWithoutDispatcher();
    }
    if (module_->processEntry == nullptr) {
      state_.closeInstance();
      throw LoadError("plug-in file '" + state_.path +
                      "': the new instance's descriptor has no process entry");
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[module_] = &state_;
  }

  void forget() override {
    {
      std::lock_guard<std::mutex> lock(registryMutex());
      auto found = registry().find(module_);
      if (found != registry().end() && found->second == &state_) {
        registry().erase(found);
      }
    }
    module_ = nullptr;
  }

  intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                    float number) override {
    CallScope scope(&state_);
    return module_->dispatcher(module_, opcode, index, value, ptr, number);
  }

  bool isEventOpcode(int32_t opcode) const override {
    return opcode == eventframe::MOD_QUEUE_EVENT;
  }

  ModuleText info() override {
    eventframe::ModuleInfo record;
    std::memset(&record, 0, sizeof record);
    if (dispatch(eventframe::MOD_GET_MODULE_INFO, 0, 0, &record, 0.0f) == 0) {
      throw LoadError("plug-in file '" + state_.path +
                      "': MOD_GET_MODULE_INFO answered 0");
    }
    ModuleText text;
    text.name = record.name != nullptr ? record.name : "";
    text.id = record.id != nullptr ? record.id : "";
    text.about = record.about != nullptr ? record.about : "";
    text.frameVersion = static_cast<int32_t>(
        dispatch(eventframe::MOD_GET_FRAME_VERSION, 0, 0, nullptr, 0.0f));
    return text;
  }

  // The edition reads control values from the status event's extra only.
  void writeVariable(const PinInfo&, int32_t, int32_t) override {}
  uint32_t statusExtra(uint32_t controlValue) const override {
    return controlValue;
  }

  void deliver(const HostEvent& event) override {
    eventframe::HostEvent copy;
    std::memcpy(&copy, &event, sizeof copy);
    dispatch(eventframe::MOD_QUEUE_EVENT, 0, 0, &copy, 0.0f);
  }

  void process(int32_t start, int32_t count) override {
    CallScope scope(&state_);
    module_->processEntry(module_, start, count);
  }

  // The frame splits the block itself at the queued times.
  void run(int32_t count, const PinEvent* events, size_t eventCount) override {
    // The frame keeps its own clock, which stood still while it slept; it
    // takes the host's clock again before the events are queued.
    if (state_.sleeping && eventCount > 0) {
      dispatch(MOD_RESUME, 0, 0, nullptr, 0.0f);
    }
    for (size_t k = 0; k < eventCount; ++k) {
      const PinEvent& event = events[k];
      const bool status = event.kind == EventKind::Status;
      state_.sendEvent(
          event.pin, status ? EVENT_PIN_STATUS : EVENT_MIDI, event.value,
          event.time,
          status ? state_.controlValues[static_cast<size_t>(event.pin)] : 0);
    }
    state_.processSpan(0, count);
  }

 private:
  Instance::State& state_;
  eventframe::MainFunction eventMain_;
  eventframe::EventModuleDescriptor* module_ = nullptr;
};

}  // namespace

std::unique_ptr<EditionDriver> makeEventModuleDriver(
    Instance::State& state, eventframe::MainFunction eventMain) {
  return std::make_unique<EventModuleDriver>(state, eventMain);
}

}  // namespace host
