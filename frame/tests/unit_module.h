// A module on the frame for the unit tests: it describes whatever pins a
// test gives it and records every call the frame makes into it.
#ifndef FRAME_TESTS_UNIT_MODULE_H
#define FRAME_TESTS_UNIT_MODULE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/module_base.h"
#include "host_testing/module_fake_host.h"

namespace frame_test {

using FakeHost = host_testing::ModuleFakeHost;
using Request = host_testing::ModuleRequest;

// Tests fill descriptions and the optional callbacks, then drive the module through the base
// class's interface; the overrides append what they receive to vectors that the test reads
// afterwards. getPinProperties answers from descriptions, and open runs the base's open before
// whenOpened. The process functions share one log, processed. The destructor reports through
// pointers to the test's own variables, because the module's logs are gone by then.
constexpr uint32_t kUnitModuleTag = 0x5e3d0a11u;

// A pin description with only the fields the frame reads set.
inline PinInfo describePin(int32_t datatype, void* variable = nullptr,
                           uint32_t flags = 0) {
  PinInfo info;
  // Clears the whole record, so the text pointers and other fields not set below are null or 0.
  std::memset(&info, 0, sizeof info);
  info.variable = variable;
  info.datatype = datatype;
  info.flags = flags;
  info.name = "Pin";
  return info;
}

class UnitModule : public frame::ModuleBase {
 public:
  UnitModule(HostCallback callback, uintptr_t hostData)
      : ModuleBase(callback, hostData, kUnitModuleTag) {}
  ~UnitModule() noexcept override {
    // Both targets are written during destruction, so they must outlive the module; null means the
    // test isn't watching.
    if (destroyed != nullptr) *destroyed = true;
    if (lifecycle != nullptr) lifecycle->push_back("destroyed");
  }

  // ---- What the module describes and does.
  std::vector<PinInfo> descriptions;
  std::function<void(UnitModule&)> whenOpened;  // after the base open
  std::function<void(UnitModule&, frame::Pin&)> whenStatusChanged;
  bool* destroyed = nullptr;
  std::vector<std::string>* lifecycle = nullptr;  // "close", "destroyed"

  // ---- What the frame asked of it.
  struct PinAsk {
    int32_t index;
    bool recordWasZero;
  };
  std::vector<PinAsk> pinAsks;
  struct StatusSeen {
    int32_t index;
    int32_t status;
  };
  std::vector<StatusSeen> statusSeen;
  struct MidiSeen {
    uint32_t time;
    int32_t message;
    uint16_t extra;
  };
  std::vector<MidiSeen> midiSeen;
  struct CustomSeen {
    intptr_t value;
    int32_t index;
    void* ptr;
  };
  std::vector<CustomSeen> customSeen;
  int resumeCalls = 0;
  struct Span {
    int32_t start;
    int32_t count;
  };
  std::vector<Span> processed;

  std::vector<int32_t> askedIndices() const {
    std::vector<int32_t> result;
    for (const PinAsk& ask : pinAsks) result.push_back(ask.index);
    return result;
  }

  // ---- Process functions.
  int32_t sleepCountdown = 0;
  void process(int32_t start, int32_t count) {
    processed.push_back({start, count});
  }
  void processSleeping(int32_t start, int32_t count) {
    process(start, count);
    countDownToSleep(sleepCountdown, count);
  }
  void processQuietly(int32_t start, int32_t count) noexcept {
    // The negated count tells these spans apart from those of process in the shared list: 64
    // samples from 0 are logged as {0, -64}.
    processed.push_back({start, -count});
  }

  // ---- Overridden operations.
  void open() noexcept override {
    ModuleBase::open();
    // An empty callback must be skipped, and a set one must not throw: an exception leaving this
    // noexcept function ends the program.
    if (whenOpened) whenOpened(*this);
  }
  void close() noexcept override {
    if (lifecycle != nullptr) lifecycle->push_back("close");
  }
  bool getPinProperties(int32_t index, PinInfo* info) noexcept override {
    const auto* bytes = reinterpret_cast<const unsigned char*>(info);
    bool zero = true;
    // Checks every byte before anything is written; one nonzero byte keeps the result false.
    for (size_t i = 0; i < sizeof *info; ++i) zero = zero && bytes[i] == 0;
    // Logged before the range check, so refused indices also appear in askedIndices.
    pinAsks.push_back({index, zero});
    // With two descriptions, 0 and 1 are answered, while -1 and 2 return false and leave the
    // record untouched.
    if (index < 0 || static_cast<size_t>(index) >= descriptions.size()) {
      return false;
    }
    // Every field but the last word, which no module writes.
    const PinInfo& described = descriptions[static_cast<size_t>(index)];
    info->variable = described.variable;
    info->direction = described.direction;
    info->datatype = described.datatype;
    info->name = described.name;
    info->defaultText = described.defaultText;
    info->extraText = described.extraText;
    info->flags = described.flags;
    return true;
  }
  void onPinStatusChanged(frame::Pin* changed) noexcept override {
    // Index and status are copied before the callback runs, so whatever it does to the pin doesn't
    // alter this entry.
    statusSeen.push_back({changed->index, changed->status});
    if (whenStatusChanged) whenStatusChanged(*this, *changed);
  }
  void onMidi(uint32_t time, int32_t message,
              uint16_t extra) noexcept override {
    midiSeen.push_back({time, message, extra});
  }
  void onCustom(intptr_t value, int32_t index, void* ptr) noexcept override {
    // Keeps only the address; the memory behind it may be gone when a test reads the entry.
    customSeen.push_back({value, index, ptr});
  }
  void resume() noexcept override { ++resumeCalls; }
};

}  // namespace frame_test

#endif  // FRAME_TESTS_UNIT_MODULE_H
