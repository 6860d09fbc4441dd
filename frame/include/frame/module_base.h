// The base class of every module built on the frame: the instance's side of
// the binary interface (embedded descriptor, dispatcher, event handling),
// sample rate and block size, the pin array, process-function switching and
// the sleep countdown.
//
// The lifecycle the host drives, and what each call may do, are stated in
// frame/interface.h. Every operation a host call reaches is noexcept: a
// module's overrides are too, and nothing may leave them by an exception.
#ifndef FRAME_MODULE_BASE_H
#define FRAME_MODULE_BASE_H

#include <cstdint>
#include <new>

#include "frame/interface.h"
#include "frame/pin.h"

namespace frame {

// A process function as the host calls it: a plain function of (object,
// start, count). Two selections of the same member function give the same
// entry, so they compare equal.
using ProcessFunction = ProcessEntry;

namespace detail {
// The module class of a process member function, noexcept or not.
template <class MemberPointer>
struct ProcessMemberOf;
template <class Module>
struct ProcessMemberOf<void (Module::*)(int32_t, int32_t)> {
  using type = Module;
};
template <class Module>
struct ProcessMemberOf<void (Module::*)(int32_t, int32_t) noexcept> {
  using type = Module;
};

template <auto Member>
struct ProcessTrampoline {
  using Module = typename ProcessMemberOf<decltype(Member)>::type;
  static void entry(void* object, int32_t start, int32_t count) noexcept;
};
}  // namespace detail

// processFunction<&MyModule::process> is the plain entry that calls the
// member function on the object the host passes.
template <auto Member>
inline constexpr ProcessFunction processFunction =
    &detail::ProcessTrampoline<Member>::entry;

class ModuleBase {
 public:
  ModuleBase(HostCallback callback, uintptr_t hostData, uint32_t moduleTag);
  ModuleBase(const ModuleBase&) = delete;
  ModuleBase& operator=(const ModuleBase&) = delete;

  // ---- Overridable operations, in the order of the table of operations.
  virtual ~ModuleBase();
  // Every EVENT_PIN_STATUS, after the pin stored the new status.
  virtual void onPinStatusChanged(Pin* changed) noexcept;
  // The event entry. EVENT_PIN_STATUS goes to the pin `target` if the
  // instance has it bound, EVENT_MIDI to onMidi, EVENT_CALL calls `target`
  // as a void (*)(void* object) unless it is 0; other types, and every
  // event after MOD_CLOSE, are ignored.
  virtual void handleEvent(HostEvent* event) noexcept;
  // The dispatcher table. MOD_CLOSE closes (close(), then the pins go and
  // the empty process function is back) and answers 1; the dispatcher entry
  // then destroys the object. MOD_GET_PIN_PROPERTIES without a record
  // answers 0 unasked.
  virtual intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float number) noexcept;
  // Builds the pin array. A module's open calls this from within its own.
  // The pins of an earlier open are freed first. The host's total pin count
  // sizes the array (none for a count of 0 or below, or when the memory
  // cannot be had); the module is asked getPinProperties(0, 1, ...) until it
  // answers false or the count is reached, then once more for the last pin
  // bound, whose PIN_FLAG_REPEAT extends its datatype to the remaining
  // indices with frame storage. Indices left over stay unbound.
  virtual void open() noexcept;
  // MOD_CLOSE calls this just before the object destroys itself.
  virtual void close() noexcept;
  virtual void reservedHook(intptr_t first, intptr_t second) noexcept;
  virtual void setSampleRate(float rate) noexcept;
  virtual void setBlockSize(int32_t size) noexcept;
  virtual float getSampleRate() noexcept;
  virtual int32_t getBlockSize() noexcept;
  // True and `info` filled for each pin the module has; false for any other
  // index, negative ones included.
  virtual bool getPinProperties(int32_t index, PinInfo* info) noexcept;
  virtual bool reservedQueryA(intptr_t value) noexcept;
  virtual bool reservedQueryB(intptr_t value) noexcept;
  virtual void resume() noexcept;
  // An EVENT_MIDI: its time, packed message and the low 16 bits of extra.
  virtual void onMidi(uint32_t time, int32_t message, uint16_t extra) noexcept;
  virtual void onCustom(intptr_t value, int32_t index, void* ptr) noexcept;

  // ---- Plain operations for modules.
  // The host's answer, or 0 without calling when there is no callback.
  intptr_t callHost(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                    intptr_t d) noexcept;
  // The host's sample clock of now: in a process call, the span's start.
  uint32_t getSampleClock() noexcept;
  // The pin of that index; an unbound pin for an index the instance does
  // not have.
  Pin& pin(int32_t index) noexcept;
  // Installs a process function; announces a change to the host once.
  void selectProcessFunction(ProcessFunction function) noexcept;

  // The sleep countdown. When a module's output is not running it selects
  // its sleeping process function with one block of countdown; that
  // function renders as usual and asks the host to sleep once the countdown
  // has run out, and on every call after that:
  //
  //   void MyModule::processSleeping(int32_t start, int32_t count) {
  //     process(start, count);
  //     countDownToSleep(sleepCountdown, count);
  //   }
  //
  // selectSleeping sets the countdown to getBlockSize() first, also when the
  // sleeping function is already in force (the selection then costs
  // nothing). countDownToSleep subtracts the span's count, saturating at the
  // int32 limits, and makes HOST_SLEEP once the countdown is 0 or below.
  void selectSleeping(int32_t& sleepCountdown,
                      ProcessFunction sleeping) noexcept;
  void countDownToSleep(int32_t& sleepCountdown, int32_t count) noexcept;

  // ---- Fields, in the order of the record.
  HostCallback hostCallback;       // may be null: every request then answers 0
  ModuleDescriptor descriptor;     // handed to the host; lives with the object
  float sampleRate;                // 44100.0 until the host sets it
  int32_t blockSize;               // 1024 until the host sets it
  Pin* pins;                       // built by open; null before
  ProcessFunction currentProcess;  // its entry is descriptor.processEntry

  // Number of records in `pins` (the host's total pin count at open), so
  // that pin() and status events can refuse indices the instance lacks.
  int32_t pinCount;

 private:
  static void emptyProcess(void* object, int32_t start, int32_t count) noexcept;
  // What MOD_CLOSE does after close(): the pins go, and the process entry
  // goes back to the empty one, so that nothing reaching the closed
  // instance before it is freed touches a pin or renders.
  void shutDown() noexcept;
  bool closed = false;  // set by MOD_CLOSE: no event is handled after it
  Pin unboundPin;
};

template <auto Member>
void detail::ProcessTrampoline<Member>::entry(void* object, int32_t start,
                                              int32_t count) noexcept {
  auto* module = static_cast<Module*>(static_cast<ModuleBase*>(object));
  (module->*Member)(start, count);
}

// What each plug-in built on the frame provides: the texts reported by
// getModuleProperties and the construction of its one module kind. The
// frame's exported entry points call these.
struct ModuleText {
  const char* name;
  const char* id;
  const char* about;
};
extern const ModuleText pluginModuleText;
// Allocates the plug-in's module; null on failure. Should it throw,
// makeModule answers null all the same.
ModuleBase* createPluginModule(HostCallback callback, uintptr_t hostData);

// Both of the above for a plug-in, at namespace scope in one of its source
// files; the identifier is the module's name:
//   FRAME_PLUGIN(biquad::BiquadModule, "Ketra Biquad 1", "Ketra Biquad
//   1\n...");
#define FRAME_PLUGIN(ModuleClass, moduleName, aboutText)                     \
  const frame::ModuleText frame::pluginModuleText = {moduleName, moduleName, \
                                                     aboutText};             \
  frame::ModuleBase* frame::createPluginModule(HostCallback callback,        \
                                               uintptr_t hostData) {         \
    return new (std::nothrow) ModuleClass(callback, hostData);               \
  }                                                                          \
  static_assert(sizeof(ModuleClass) > 0, "a complete module class")

}  // namespace frame

#endif  // FRAME_MODULE_BASE_H
