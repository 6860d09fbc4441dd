// The first edition: made by makeModule, called through the descriptor's
// dispatcher, event and process entries, events delivered at once. The
// host hands makeModule the address of the instance's state as hostData
// and finds the instance again through the descriptor it is called with.
#include <algorithm>
#include <cstring>

#include "edition_driver.h"
#include "instance_state.h"

namespace host {

// Drives one instance of a module by direct calls through the descriptor that makeModule returned.
// create() has to succeed before dispatch(), deliver() or process() is called, since these follow
// module_ without a check, and forget() ends that period. run() cuts a block at its events and
// passes the pieces to the shared Instance::State, whose clock and buffers deliver() reads back.
ModuleText moduleText(GetModulePropertiesFunction getModuleProperties,
                      const std::string& path) {
  ModuleInfo record;
  // Zeroed first, so a text the module leaves unset is still null and becomes an empty string
  // below.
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

namespace {

// The host callback of every first-edition instance. A request whose
// descriptor carries no hostData is answered 0; nothing is thrown back into
// the plug-in.
intptr_t answerModule(void* descriptor, int32_t opcode, intptr_t a, intptr_t b,
                      intptr_t c, intptr_t d) {
  if (descriptor == nullptr) {
    return 0;
  }
  // A hostData of 0 turns into a null state pointer here, so answerFor has to accept one.
  return answerFor(reinterpret_cast<Instance::State*>(
                       static_cast<ModuleDescriptor*>(descriptor)->hostData),
                   opcode, a, b, c, d);
}

class ModuleDriver final : public EditionDriver {
 public:
  ModuleDriver(Instance::State& state, MakeModuleFunction makeModule,
               GetModulePropertiesFunction getModuleProperties)
      : state_(state),
        makeModule_(makeModule),
        getModuleProperties_(getModuleProperties) {}

  void create() override {
    module_ = makeModule_(0, MAKE_MODULE_KIND, &answerModule, hostData());
    if (module_ == nullptr) {
      throw LoadError("makeModule(0, 1) of plug-in file '" + state_.path +
                      "' answered null");
    }
    state_.descriptor = module_;
    if (module_->dispatcher == nullptr) {
      // Dropped before the refusal, which must not return: the lines below read through module_.
      module_ = nullptr;
      state_.refuseWithoutDispatcher();
    }
    // process() calls this saved pointer, not the descriptor's field. A module that swaps its
    // entry therefore keeps running the old one until processEntryChanged() copies the new one.
    announced_ = module_->processEntry;
    const char* missing = module_->processEntry == nullptr ? "process entry"
                          : module_->eventEntry == nullptr ? "event entry"
                                                           : nullptr;
    if (missing != nullptr) {
      // The dispatcher is known to exist by now, so the instance can be closed before the error
      // leaves. When both entries are missing, the message names the process entry.
      state_.closeInstance();
      throw LoadError("plug-in file '" + state_.path +
                      "': the new instance's descriptor has no " + missing);
    }
  }

  // Afterwards processEntry() answers null and processEntryChanged() does nothing, while
  // announced_ keeps its last value.
  void forget() override { module_ = nullptr; }

  uintptr_t hostData() const override {
    return reinterpret_cast<uintptr_t>(&state_);
  }

  intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                    float number) override {
    return module_->dispatcher(module_, opcode, index, value, ptr, number);
  }

  bool isEventOpcode(int32_t) const override { return false; }

  ModuleText info() override {
    return moduleText(getModuleProperties_, state_.path);
  }

  // The width written depends on the datatype: two bytes for a list, one for a switch, four for
  // the rest. A wider write would overrun the module's variable. A switch value of 5 is stored as
  // 1.
  void writeVariable(const PinInfo& info, int32_t datatype,
                     int32_t value) override {
    if (info.variable == nullptr) {
      return;
    }
    if (datatype == PIN_ENUM) {
      int16_t narrow = static_cast<int16_t>(value);
      std::memcpy(info.variable, &narrow, sizeof narrow);
    } else if (datatype == PIN_BOOL) {
      uint8_t flag = value != 0 ? 1 : 0;
      std::memcpy(info.variable, &flag, sizeof flag);
    } else {
      std::memcpy(info.variable, &value, sizeof value);
    }
  }

  uint32_t statusExtra(uint32_t) const override { return 0; }

  void deliver(const HostEvent& event) override {
    // An event at the end of the block: the signal still holds the value of
    // the block's last sample.
    const int32_t length = state_.bufferLength;
    // With bufferClock 1000, length 64 and nowClock 1064, samples[64] receives samples[63]. Each
    // buffer therefore needs room for one sample more than bufferLength. The unsigned subtraction
    // stays right when the clock wraps past zero.
    if (length > 0 &&
        state_.nowClock - state_.bufferClock == static_cast<uint32_t>(length)) {
      const auto pins = static_cast<int32_t>(state_.buffers.size());
      for (int32_t pin = 0; pin < pins; ++pin) {
        float* samples = state_.samples(pin);
        samples[length] = samples[length - 1];
      }
    }
    // The entry takes a non-const pointer, so the module gets a copy and cannot alter the caller's
    // event.
    HostEvent copy = event;
    module_->eventEntry(module_->object, &copy);
  }

  void process(int32_t start, int32_t count) override {
    if (announced_ == nullptr) {
      throw LoadError("plug-in file '" + state_.path +
                      "': the module announced a null process entry");
    }
    announced_(module_->object, start, count);
  }

  // Processes up to each event's sample, delivers it there, processes on.
  void run(int32_t count, const PinEvent* events, size_t eventCount) override {
    const uint32_t blockStart = state_.bufferClock;
    int32_t position = 0;
    for (size_t k = 0; k < eventCount; ++k) {
      const PinEvent& event = events[k];
      // The signed difference makes a time before the block negative, and the clamp keeps position
      // from moving back. With blockStart 1000 and count 64, times 1010, 1005 and 1100 give 10, 10
      // and 64.
      const int32_t at = std::clamp(
          static_cast<int32_t>(event.time - blockStart), position, count);
      if (at > position) {
        state_.processSpan(position, at - position);
        position = at;
      }
      const bool status = event.kind == EventKind::Status;
      // The event carries the clamped time, matching the sample reached, not the time it was
      // queued with.
      state_.sendEvent(event.pin, status ? EVENT_PIN_STATUS : EVENT_MIDI,
                       event.value, blockStart + static_cast<uint32_t>(at), 0);
    }
    // Without events this is the whole block in one span; after an event at count nothing is left.
    if (position < count) {
      state_.processSpan(position, count - position);
    }
  }

  ProcessEntry processEntry() const override {
    return module_ != nullptr ? module_->processEntry : nullptr;
  }
  ProcessEntry announcedProcessEntry() const override { return announced_; }
  void processEntryChanged() override {
    if (module_ != nullptr) {
      announced_ = module_->processEntry;
    }
  }

 private:
  // Its address is the module's hostData, so the state must neither move nor end before the module
  // does.
  Instance::State& state_;
  MakeModuleFunction makeModule_;
  GetModulePropertiesFunction getModuleProperties_;
  ModuleDescriptor* module_ = nullptr;
  ProcessEntry announced_ = nullptr;
};

}  // namespace

std::unique_ptr<EditionDriver> makeModuleDriver(
    Instance::State& state, MakeModuleFunction makeModule,
    GetModulePropertiesFunction getModuleProperties) {
  return std::make_unique<ModuleDriver>(state, makeModule, getModuleProperties);
}

}  // namespace host
