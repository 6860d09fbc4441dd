// The base class of every module on the event-queue frame: the instance's
// side of the binary interface (embedded descriptor, dispatcher, process
// entry), the time-ordered event queue, the block driver that renders each
// block in spans ending at queued events, the frame's own sample clock, the
// pin array and deferred calls.
//
// The lifecycle the host drives, and what each call may do, are stated in
// eventframe/interface.h. Every operation a host call reaches is noexcept:
// a module's overrides are too, and nothing may leave them by an exception.
#ifndef EVENTFRAME_EVENT_MODULE_BASE_H
#define EVENTFRAME_EVENT_MODULE_BASE_H

#include <cstdint>
#include <new>

#include "eventframe/interface.h"
#include "eventframe/pin.h"

namespace eventframe {

class EventModuleBase;

// A process function: a member function taking the start offset into the
// host's buffers and the sample count. A pointer to a virtual member calls
// whatever overrides it.
using ProcessFunction = void (EventModuleBase::*)(int32_t start, int32_t count);
// A member function that a deferred call runs: no argument, no result.
using DeferredFunction = void (EventModuleBase::*)();

// One queued event. The first five fields copy a HostEvent.
struct ModuleEvent {
  uint32_t time;      // sample clock at which it takes effect
  int32_t type;       // EVENT_PIN_STATUS, EVENT_MIDI, EVENT_DEFERRED_CALL
  int32_t value;      // pin status: new status; MIDI: packed message
  uint32_t extra;     // pin status: new value; MIDI: low 16 bits passed on
  uintptr_t target;   // pin status: pin index; deferred call: DeferredCall*
  ModuleEvent* next;  // the next later (or equal) event; null at the end
};

// A call of one of the module's own member functions, made by the block
// driver at a sample time. Owned by the event that carries it.
struct DeferredCall {
  EventModuleBase* module;
  DeferredFunction function;
};

class EventModuleBase {
 public:
  EventModuleBase(HostCallback callback, uint32_t moduleTag);
  EventModuleBase(const EventModuleBase&) = delete;
  EventModuleBase& operator=(const EventModuleBase&) = delete;

  // ---- Overridable operations, in the order of the table of operations.
  // Every EVENT_PIN_STATUS for a pin of the instance, after the pin stored
  // the new status and value.
  virtual void onPinStatusChanged(Pin* changed) noexcept;
  // Releases the pin array and every event still queued.
  virtual ~EventModuleBase();
  // The block driver: renders [start, start + count) in spans that end at
  // queued events and handles each event between two spans.
  virtual void processBlock(int32_t start, int32_t count) noexcept;
  // The dispatcher table, opcodes 0 to 11; any other opcode answers 0.
  // MOD_CLOSE closes (close(), then the pins go and events are no longer
  // handled); the dispatcher entry then destroys the object.
  virtual intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float number) noexcept;
  // Takes the host's clock and builds the pin array. A module's open calls
  // this first.
  virtual void open() noexcept;
  virtual void close() noexcept;
  virtual void reservedHook(intptr_t first, intptr_t second) noexcept;
  virtual void setSampleRate(float rate) noexcept;
  virtual void setBlockSize(int32_t size) noexcept;
  virtual float getSampleRate() noexcept;
  virtual int32_t getBlockSize() noexcept;
  // Pin status, MIDI and deferred calls; any other type does nothing.
  virtual void handleEvent(ModuleEvent* event) noexcept;
  // Fills name, id and about and answers true; the base answers false.
  virtual bool getModuleInfo(ModuleInfo* info) noexcept;
  // True and `info` filled for each pin the module has; false for any other
  // index, negative ones included.
  virtual bool getPinProperties(int32_t index, PinInfo* info) noexcept;
  virtual bool reservedQueryA(void* ptr) noexcept;
  virtual bool reservedQueryB(void* ptr) noexcept;
  // Takes the host's clock and moves overdue events up to it.
  virtual void resume() noexcept;
  // An EVENT_MIDI: its time, packed message and the low 16 bits of extra.
  virtual void onMidi(uint32_t time, int32_t message, uint16_t extra) noexcept;

  // ---- Plain operations for modules.
  // The host's answer, or 0 without calling when there is no callback.
  intptr_t callHost(int32_t opcode, intptr_t a, intptr_t b, intptr_t c,
                    intptr_t d) noexcept;
  // The pin of that index; an unbound pin for an index the instance lacks.
  Pin& pin(int32_t index) noexcept;
  // The frame's clock: in a process function the span's first sample, while
  // an event is handled the event's sample. No host request.
  uint32_t getSampleClock() const noexcept { return sampleClock; }
  void setSampleClock(uint32_t time) noexcept { sampleClock = time; }
  // The next span the block driver renders uses `function`.
  void selectProcessFunction(ProcessFunction function) noexcept {
    currentProcess = function;
  }
  template <class Module>
  void selectProcessFunction(void (Module::*function)(int32_t,
                                                      int32_t)) noexcept {
    currentProcess = static_cast<ProcessFunction>(function);
  }
  // Links an event into the queue by time, after every event of the same
  // time. Appending at or after the last event's time costs O(1).
  void queueEvent(ModuleEvent* event) noexcept;
  bool hasPendingEvents() const noexcept { return eventQueue != nullptr; }
  // Queues a call of `function` on this module at sample `time`: it runs
  // after every sample before `time` is rendered. False, and nothing
  // queued, when memory cannot be had.
  bool scheduleCall(uint32_t time, DeferredFunction function) noexcept;
  template <class Module>
  bool scheduleCall(uint32_t time, void (Module::*function)()) noexcept {
    return scheduleCall(time, static_cast<DeferredFunction>(function));
  }

  // The sleep countdown. When a module's output is not running it selects
  // its sleeping process function with one block of countdown; that
  // function renders as usual and asks the host to sleep once the countdown
  // has run out and no event is queued, and on every call after that:
  //
  //   void MyModule::processSleeping(int32_t start, int32_t count) noexcept {
  //     process(start, count);
  //     countDownToSleep(sleepCountdown, count);
  //   }
  //
  // selectSleeping sets the countdown to getBlockSize(), then selects the
  // function. countDownToSleep subtracts the span's count, saturating at the
  // int32 limits (so that a countdown kept running by queued events never
  // wraps round to a large value and stops asking), and makes HOST_SLEEP
  // once the countdown is 0 or below while the queue is empty.
  template <class Module>
  void selectSleeping(int32_t& sleepCountdown,
                      void (Module::*sleeping)(int32_t, int32_t)) noexcept {
    sleepCountdown = getBlockSize();
    selectProcessFunction(sleeping);
  }
  void countDownToSleep(int32_t& sleepCountdown, int32_t count) noexcept;

  // ---- Fields, in the order of the record.
  HostCallback hostCallback;         // may be null: every request answers 0
  EventModuleDescriptor descriptor;  // handed to the host; lives with us
  float sampleRate;                  // 44100.0 until the host sets it
  int32_t blockSize;                 // 1024 until the host sets it
  Pin* pins;                         // built by open; null before
  uint32_t sampleClock;              // first sample of the current span
  ProcessFunction currentProcess;    // what processBlock renders with
  ModuleEvent* eventQueue;           // earliest queued event, or null

 protected:
  // Number of records in `pins` (the host's total pin count at open).
  int32_t pinCount;
  // Set by open, cleared by MOD_CLOSE. While it is false, events falling
  // due are released without effect and spans render nothing.
  bool opened;

 private:
  void renderSpan(int32_t start, int32_t count) noexcept;
  void renderNothing(int32_t start, int32_t count) noexcept;
  void copyHostEvent(const HostEvent* hostEvent) noexcept;
  void releaseEvent(ModuleEvent* event) noexcept;
  void releasePins() noexcept;

  ModuleEvent* eventQueueTail;  // the last queued event, or null
  Pin unboundPin;
};

// Each plug-in on this frame supplies the construction of its one module
// kind; null when it cannot be allocated. `main` calls it (and answers null
// should it throw).
EventModuleBase* createPluginModule(HostCallback callback);

}  // namespace eventframe

// The plug-in's `main` export forwards here (the export itself lives in a C
// translation unit, since C++ reserves the name).
extern "C" eventframe::EventModuleDescriptor* eventframeMain(
    eventframe::HostCallback callback) noexcept;

// createPluginModule for a plug-in, at namespace scope in one of its source
// files:
//   EVENTFRAME_PLUGIN(crusher::CrusherModule);
#define EVENTFRAME_PLUGIN(ModuleClass)                         \
  eventframe::EventModuleBase* eventframe::createPluginModule( \
      eventframe::HostCallback callback) {                     \
    return new (std::nothrow) ModuleClass(callback);           \
  }                                                            \
  static_assert(sizeof(ModuleClass) > 0, "a complete module class")

#endif  // EVENTFRAME_EVENT_MODULE_BASE_H
