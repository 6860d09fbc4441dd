// The first frame's event entry with random events. A module on the frame
// describes a pin of every datatype, with and without a variable of its
// own and a repeated last pin, and reads and reports through every pin
// operation; the host answers any total pin count. Events of every type
// but EVENT_CALL (whose target is a function address from the host) arrive
// for any pin index between process calls.
// The driver first: it includes both editions' interfaces in the order
// that keeps their shared names apart.
#include "frame/module_base.h"
#include "fuzz_driver.h"

extern "C" int32_t getModuleProperties(int32_t index, ModuleInfo* info);
extern "C" ModuleDescriptor* makeModule(int32_t index, int32_t kind,
                                        HostCallback callback,
                                        uintptr_t hostData);

namespace {

constexpr int32_t kSignal = 0, kStoredAudio = 1, kChoice = 2, kSwitch = 3,
                  kAmount = 4, kMidiIn = 5, kOutput = 6, kMidiOut = 7,
                  kRepeated = 8;

class FuzzModule : public frame::ModuleBase {
 public:
  FuzzModule(HostCallback callback, uintptr_t hostData)
      : ModuleBase(callback, hostData, 0xf0220000u) {}

  void open() noexcept override {
    ModuleBase::open();
    selectProcessFunction(frame::processFunction<&FuzzModule::process>);
  }

  bool getPinProperties(int32_t index, PinInfo* info) noexcept override {
    switch (index) {
      case kSignal:
        *info = {&signalIn, PIN_INPUT, PIN_AUDIO, "Signal", "0", nullptr, 0, 0};
        return true;
      case kStoredAudio:
        *info = {nullptr, PIN_INPUT, PIN_AUDIO, "Stored", "0", nullptr, 0, 0};
        return true;
      case kChoice:
        *info = {nullptr, PIN_INPUT, PIN_ENUM, "Choice", "1", "A=1,B=2", 0, 0};
        return true;
      case kSwitch:
        *info = {nullptr, PIN_INPUT, PIN_BOOL, "Switch", "0", nullptr, 0, 0};
        return true;
      case kAmount:
        *info = {nullptr, PIN_INPUT, PIN_INT, "Amount", "0", nullptr, 0, 0};
        return true;
      case kMidiIn:
        *info = {nullptr, PIN_INPUT, PIN_MIDI, "MIDI In",
                 nullptr, nullptr,   0,        0};
        return true;
      case kOutput:
        *info = {&output, PIN_OUTPUT, PIN_AUDIO, "Output",
                 nullptr, nullptr,    0,         0};
        return true;
      case kMidiOut:
        *info = {nullptr, PIN_OUTPUT, PIN_MIDI, "MIDI Out",
                 nullptr, nullptr,    0,        0};
        return true;
      case kRepeated:
        *info = {nullptr, PIN_INPUT,       3, "More", nullptr,
                 nullptr, PIN_FLAG_REPEAT, 0};
        return true;
      default:
        return false;
    }
  }

  void onPinStatusChanged(frame::Pin* changed) noexcept override {
    const float now = pin(kSignal).valueNow() + pin(kStoredAudio).valueNow() +
                      changed->valueNow();
    pin(kOutput).setStatus(getSampleClock(), changed->status);
    if (changed->status == PIN_RUNNING || now > 0.0f) {
      selectProcessFunction(frame::processFunction<&FuzzModule::process>);
    } else {
      selectSleeping(sleepCountdown,
                     frame::processFunction<&FuzzModule::processSleeping>);
    }
  }

  void onMidi(uint32_t time, int32_t message,
              uint16_t extra) noexcept override {
    pin(kMidiOut).sendMidi(time + extra, message);
  }

  void process(int32_t start, int32_t count) {
    auto* stored = static_cast<float**>(pin(kStoredAudio).variable);
    const float* second = stored != nullptr ? *stored : nullptr;
    for (int32_t i = start; i < start + count; ++i) {
      output[i] = signalIn[i] + (second != nullptr ? second[i] : 0.0f);
    }
  }

  void processSleeping(int32_t start, int32_t count) {
    process(start, count);
    countDownToSleep(sleepCountdown, count);
  }

  float* signalIn = nullptr;
  float* output = nullptr;
  int32_t sleepCountdown = 0;
};

}  // namespace

namespace frame {
const ModuleText pluginModuleText = {"Frame Fuzz", "Frame Fuzz", "Frame Fuzz"};
ModuleBase* createPluginModule(HostCallback callback, uintptr_t hostData) {
  return new FuzzModule(callback, hostData);
}
}  // namespace frame

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  validator::PluginEntries entries;
  entries.getModuleProperties = &getModuleProperties;
  entries.makeModule = &makeModule;
  fuzz::DriveOptions options;
  options.randomHostCount = true;
  fuzz::drive(entries, data, size, options);
  return 0;
}
