// A plug-in on the frame for the frame's own tests. One source builds
// several plug-in files, each describing its pins from one of the tables
// below (TEST_MODULE_LAYOUT). The module follows its Signal input like the
// system's modules do: while Signal runs it renders and reports its outputs
// running; otherwise it reports them stopped and counts down to sleep. It
// forwards MIDI to its MIDI output and reports what the frame did inside
// it through MOD_CUSTOM (test_module_probe.h).
#include <cstring>
#include <new>

#include "frame/module_base.h"
#include "test_module_probe.h"

// The build picks a table by defining TEST_MODULE_LAYOUT as one of these numbers. The preprocessor
// reads an undefined name as 0, so a build without the definition gets this first table.
#define TEST_MODULE_LAYOUT_EVERY_DATATYPE 0
#define TEST_MODULE_LAYOUT_REPEAT 1
#define TEST_MODULE_LAYOUT_EMPTY 2

namespace {

// The module field a pin description names, if any.
enum class Field { kNone, kSignalIn, kMode, kSwitch, kOutput };

// A row names its field by enumerator, not by address: the table is a constant shared by all
// instances, while the address differs for each module object.
struct PinRow {
  const char* name;
  int32_t direction;
  int32_t datatype;
  uint32_t flags;
  Field field;
};

#if TEST_MODULE_LAYOUT == TEST_MODULE_LAYOUT_EVERY_DATATYPE
// Used as both name and id of the module, and compared as text by the plug-in tests.
constexpr const char* kModuleName = "Frame Test Module";
constexpr PinRow kPinTable[] = {
    {"Signal In", PIN_INPUT, PIN_AUDIO, 0, Field::kSignalIn},
    {"Level In", PIN_INPUT, PIN_AUDIO, 0, Field::kNone},
    {"Mode", PIN_INPUT, PIN_ENUM, 0, Field::kMode},
    {"Count", PIN_INPUT, PIN_INT, 0, Field::kNone},
    {"Switch", PIN_INPUT, PIN_BOOL, 0, Field::kSwitch},
    {"MIDI In", PIN_INPUT, PIN_MIDI, 0, Field::kNone},
    {"Forwarded", PIN_INPUT, 1, 0, Field::kNone},
    {"MIDI Out", PIN_OUTPUT, PIN_MIDI, 0, Field::kNone},
    {"Output", PIN_OUTPUT, PIN_AUDIO, 0, Field::kOutput},
};
constexpr int32_t kPinCount = sizeof kPinTable / sizeof kPinTable[0];
// Row positions in the table above, to be changed together with it. In the other layouts, -1
// stands for a pin the table does not have.
constexpr int32_t kLevelPin = 1;
constexpr int32_t kMidiOutPin = 7;
constexpr int32_t kFirstOutputPin = 8;
#elif TEST_MODULE_LAYOUT == TEST_MODULE_LAYOUT_REPEAT
constexpr const char* kModuleName = "Frame Test Repeat";
constexpr PinRow kPinTable[] = {
    {"Signal In", PIN_INPUT, PIN_AUDIO, 0, Field::kSignalIn},
    {"Output", PIN_OUTPUT, PIN_AUDIO, PIN_FLAG_REPEAT, Field::kOutput},
};
constexpr int32_t kPinCount = sizeof kPinTable / sizeof kPinTable[0];
constexpr int32_t kLevelPin = -1;
constexpr int32_t kMidiOutPin = -1;
constexpr int32_t kFirstOutputPin = 1;
#elif TEST_MODULE_LAYOUT == TEST_MODULE_LAYOUT_EMPTY
constexpr const char* kModuleName = "Frame Test Empty";
// C++ has no arrays of length zero, so one blank row stands in; the count of 0 keeps it from being
// read.
constexpr PinRow kPinTable[1] = {};
constexpr int32_t kPinCount = 0;
constexpr int32_t kLevelPin = -1;
constexpr int32_t kMidiOutPin = -1;
constexpr int32_t kFirstOutputPin = -1;
#else
#error "TEST_MODULE_LAYOUT names no pin table"
#endif

constexpr int32_t kSignalPin = 0;

class TestModule : public frame::ModuleBase {
 public:
  TestModule(HostCallback callback, uintptr_t hostData)
      : ModuleBase(callback, hostData, TEST_MODULE_TAG) {
    // The log is a plain structure without initialisers, so its counts have to be zeroed before
    // the first event is recorded.
    std::memset(&log, 0, sizeof log);
  }

  void open() noexcept override {
    log.openAskCount = 0;
    // Asks are recorded only while the base class opens, so later queries for pin descriptions do
    // not mix with the walk.
    walking = true;
    ModuleBase::open();
    walking = false;
    ++log.opens;
    // Has to follow the base class's open, which binds the pins; before that the report would go
    // to an unbound pin and be lost.
    reportOutputs(PIN_STOPPED);
    selectSleeping(sleepCountdown,
                   frame::processFunction<&TestModule::processSleeping>);
  }

  // The ask is recorded before the range check, so refused indices such as the one past the last
  // row appear in the log too. Every member the frame reads here is set, including the null texts.
  bool getPinProperties(int32_t index, PinInfo* info) noexcept override {
    if (walking && log.openAskCount < TEST_MODULE_LOG_LENGTH) {
      log.openAsks[log.openAskCount++] = index;
    }
    if (index < 0 || index >= kPinCount) {
      return false;
    }
    const PinRow& row = kPinTable[index];
    // Null for rows without a field; the frame then keeps the value of an audio or integer pin in
    // its own storage.
    info->variable = fieldAddress(row.field);
    info->direction = row.direction;
    info->datatype = row.datatype;
    info->name = row.name;
    info->defaultText = nullptr;
    info->extraText = nullptr;
    info->flags = row.flags;
    return true;
  }

  void onPinStatusChanged(frame::Pin* changed) noexcept override {
    // A full log only ends the recording; the change is still acted upon below.
    if (log.statusCount < TEST_MODULE_LOG_LENGTH) {
      const int32_t k = log.statusCount++;
      log.statusPin[k] = changed->index;
      log.statusSeen[k] = changed->status;
      // Read during the change, while the host's clock still points at the sample the event speaks
      // of.
      log.valueAtChange[k] =
          changed->datatype == PIN_AUDIO ? changed->valueNow() : 0.0f;
    }
    if (changed->index != kSignalPin) {
      return;
    }
    // Only running selects the full function. A static change takes the other branch, so the
    // module renders one more block with the new value and then sleeps.
    if (changed->status == PIN_RUNNING) {
      reportOutputs(PIN_RUNNING);
      selectProcessFunction(frame::processFunction<&TestModule::process>);
    } else {
      reportOutputs(PIN_STOPPED);
      selectSleeping(sleepCountdown,
                     frame::processFunction<&TestModule::processSleeping>);
    }
  }

  void onMidi(uint32_t time, int32_t message,
              uint16_t extra) noexcept override {
    if (log.midiCount < TEST_MODULE_LOG_LENGTH) {
      // The extra value is only logged; the message that is passed on carries just time and bytes.
      log.midiExtra[log.midiCount++] = extra;
    }
    if (kMidiOutPin >= 0) {
      pin(kMidiOutPin).sendMidi(time, message);
    }
  }

  // The value selects the record, and ptr has to point to the matching structure, because nothing
  // here can check its size.
  void onCustom(intptr_t value, int32_t index, void* ptr) noexcept override {
    if (ptr == nullptr) {
      return;
    }
    if (value == TEST_MODULE_READ_PIN) {
      readPin(index, *static_cast<TestModulePinProbe*>(ptr));
    } else if (value == TEST_MODULE_READ_LOG) {
      // The countdown lives outside the log, so its current value is copied in at each read.
      log.sleepCountdown = sleepCountdown;
      std::memcpy(ptr, &log, sizeof log);
    }
  }

  // Every audio output from the first on gets signal * its index + level.
  void process(int32_t start, int32_t count) {
    ++log.processCalls;
    const float* level = bufferOf(kLevelPin);
    // The loop has no upper limit of its own: pin(k) past the last pin is unbound and ends it. A
    // first output of -1 means no turn at all.
    for (int32_t k = kFirstOutputPin; k >= 0; ++k) {
      const frame::Pin& output = pin(k);
      if (!output.isBound() || output.datatype != PIN_AUDIO) {
        break;
      }
      float* samples = bufferOf(k);
      // An output without a buffer is skipped and the loop goes on, so a later repeat is still
      // rendered.
      if (samples == nullptr || signalIn == nullptr) {
        continue;
      }
      const float gain = static_cast<float>(k);
      for (int32_t i = start; i < start + count; ++i) {
        samples[i] = signalIn[i] * gain + (level != nullptr ? level[i] : 0.0f);
      }
    }
  }

  // Renders first and counts afterwards, so the span that ends the countdown is also written.
  void processSleeping(int32_t start, int32_t count) {
    process(start, count);
    countDownToSleep(sleepCountdown, count);
  }

 private:
  void* fieldAddress(Field field) {
    switch (field) {
      case Field::kSignalIn:
        return &signalIn;
      case Field::kMode:
        return &mode;
      case Field::kSwitch:
        return &switchOn;
      case Field::kOutput:
        return &output;
      case Field::kNone:
        break;
    }
    return nullptr;
  }

  // The buffer of an audio pin, wherever its address lives; null for a
  // pin that is not a bound audio pin.
  float* bufferOf(int32_t index) {
    // Layouts without a level input pass -1 here, and process then adds 0.
    if (index < 0) {
      return nullptr;
    }
    const frame::Pin& p = pin(index);
    if (!p.isBound() || p.datatype != PIN_AUDIO || p.variable == nullptr) {
      return nullptr;
    }
    float* buffer = nullptr;
    // The variable is an untyped address, either of a module field or of the pin's storage, and
    // what lies there is the buffer's address. Copying the bytes works for both, whatever type the
    // storage is declared with.
    std::memcpy(&buffer, p.variable, sizeof buffer);
    return buffer;
  }

  // Reports the first output only, stamped with the present sample clock; repeated outputs get no
  // report of their own.
  void reportOutputs(int32_t status) {
    if (kFirstOutputPin >= 0) {
      pin(kFirstOutputPin).setStatus(getSampleClock(), status);
    }
  }

  void readPin(int32_t index, TestModulePinProbe& probe) {
    std::memset(&probe, 0, sizeof probe);
    frame::Pin& p = pin(index);
    probe.bound = p.isBound() ? 1 : 0;
    probe.index = p.index;
    probe.status = p.status;
    probe.datatype = p.datatype;
    probe.storage = p.storage;
    void* field = nullptr;
    // Repeated pins and indices outside the table have no row, so their field stays null.
    if (index >= 0 && index < kPinCount) {
      field = fieldAddress(kPinTable[index].field);
    }
    probe.fieldAddress = reinterpret_cast<uintptr_t>(field);
    // Null has to be tested first: a pin without a field has a null field address as well, and
    // comparing the two would report a field where there is none.
    if (p.variable == nullptr) {
      probe.home = TEST_MODULE_HOME_NONE;
    } else if (p.variable == field) {
      probe.home = TEST_MODULE_HOME_FIELD;
    } else if (p.variable == &p.storage) {
      probe.home = TEST_MODULE_HOME_STORAGE;
    } else {
      probe.home = TEST_MODULE_HOME_OTHER;
    }
  }

  float* signalIn = nullptr;
  int16_t mode = 0;
  uint8_t switchOn = 0;
  float* output = nullptr;
  int32_t sleepCountdown = 0;
  // True only inside the base class's open.
  bool walking = false;
  TestModuleLog log;
};

}  // namespace

const frame::ModuleText frame::pluginModuleText = {
    kModuleName, kModuleName,
    "A module of the frame's tests.\nIt describes pins for one case."};

frame::ModuleBase* frame::createPluginModule(HostCallback callback,
                                             uintptr_t hostData) {
  // Yields null when memory runs out instead of throwing. Whoever calls has to check for that and
  // owns the new module.
  return new (std::nothrow) TestModule(callback, hostData);
}
