// The patch engine: module instances wired by cables, run block by block in
// cable order.
//
// Every block, each module in turn gets its wired audio inputs copied from
// the outputs they are wired to (rendered earlier in the same block), the
// events due for its inputs, and renders; the statuses and MIDI it reports
// on its outputs go to the inputs wired to them at their own sample clock,
// so a module further down the cables sees them within the same block.
//
// Typical use:
//   engine::Engine patch(44100.0f, 256);
//   int lfo = patch.addModule("sweep", std::make_unique<engine::LfoNode>(..));
//   int filter = patch.addModule("filter", std::make_unique<PluginNode>(..));
//   patch.connect(lfo, 0, filter, 1);
//   patch.setAudioValue(filter, 2, 0.6f);
//   patch.start();
//   while (...) { patch.renderBlock(); use patch.outputBuffer(filter, 4); }
#ifndef ENGINE_ENGINE_H
#define ENGINE_ENGINE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/node.h"

namespace engine {

// A cable or a setting that the engine refuses; the message says which pins
// and why.
class WiringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cables form a loop; `modules` names the modules on it, in cable order.
class CycleError : public WiringError {
 public:
  CycleError(const std::string& message, std::vector<int32_t> modules)
      : WiringError(message), modules(std::move(modules)) {}
  std::vector<int32_t> modules;
};

struct PinRef {
  int32_t module = -1;
  int32_t pin = -1;
  bool operator==(const PinRef& other) const {
    return module == other.module && pin == other.pin;
  }
};

// A new value for an unwired input while the engine runs: a plain record,
// made off the audio thread (by the parser of "set MODULE.PIN VALUE"
// lines, or Engine::settingChange) and applied between blocks.
struct SettingChange {
  PinRef input;
  int32_t datatype = PIN_AUDIO;
  float sample = 0.0f;  // for an audio input
  int32_t value = 0;    // for a list, switch or whole-number input
};

// A MIDI controller that sets an input (the patch's [midi_map]): its 0 to
// 127 spread over the input's range. Audio and whole-number inputs go from
// `low` to `high` (linear, both ends reached; a whole number rounded), a
// switch is on from 64, and a list input takes `choices` in order, each
// for an equal share of the controller's values.
struct ControllerMapping {
  int32_t controller = 0;  // 0 to 127, on any channel
  PinRef input;
  int32_t datatype = PIN_AUDIO;
  double low = 0.0;
  double high = 1.0;
  std::vector<int32_t> choices;
};

// The change a controller value (0 to 127) makes through a mapping.
SettingChange mappedChange(const ControllerMapping& mapping, int32_t value);

// A MIDI message that left a recorded output.
struct RecordedMidi {
  uint64_t time;  // sample position from the start of the render
  int32_t message;
};

class MidiInNode;

class Engine {
 public:
  Engine(float sampleRate, int32_t blockSize);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  float sampleRate() const { return sampleRate_; }
  int32_t blockSize() const { return blockSize_; }

  // Adds a module under a name of the patch; answers its index.
  int32_t addModule(std::string name, std::unique_ptr<Node> node);
  int32_t moduleCount() const;
  const std::string& moduleName(int32_t module) const;
  Node& node(int32_t module);
  const Node& node(int32_t module) const;
  // Index of the module with this name, or -1.
  int32_t findModule(const std::string& name) const;

  // Wires an output to an input. Throws WiringError for a cable between two
  // inputs or two outputs, between different datatypes, or into an input
  // that already has a source (another cable or a setting).
  void connect(PinRef from, PinRef to);
  // The source of an input, or module -1 when it is not wired.
  PinRef sourceOf(PinRef input) const;

  // Settings of unwired inputs; they take effect at start. An audio input is
  // given its sample value, a list, switch or whole-number input its value.
  // Throws WiringError for an output, a MIDI pin, a datatype that does not
  // match, or an input that already has a cable.
  void setAudioValue(PinRef input, float sample);
  void setControlValue(PinRef input, int32_t value);

  // Marks an output whose MIDI messages are kept (recordedMidi).
  void recordMidi(PinRef output);

  // Maps a MIDI controller to an unwired input (checked as settingChange
  // checks); applied to the control changes that reach the patch through
  // its midi-in modules, at the start of the block they arrive in (the
  // last value of a controller in a block is the one that counts).
  void mapController(const ControllerMapping& mapping);
  const std::vector<ControllerMapping>& controllerMappings() const {
    return controllerMappings_;
  }

  // A change of an unwired input's setting, checked as setAudioValue and
  // setControlValue check one (WiringError), before or after start.
  SettingChange settingChange(PinRef input, float sample) const;
  SettingChange settingChange(PinRef input, int32_t value) const;
  // Applies a change from the next block on, between blocks: the input
  // holds the new value from the block's first sample, and when the value
  // differs from the one it held, its module is sent the status change at
  // that sample, as for a setting at start. Allocates nothing and takes no
  // lock; a change that does not name an unwired input of its datatype is
  // ignored (answers false), as is one before start.
  bool applyChange(const SettingChange& change);

  // The modules in the order they run; throws CycleError when the cables
  // loop.
  std::vector<int32_t> runOrder() const;

  // Orders the modules, opens them and announces every unwired input's
  // value as static at clock 0. No more modules, cables or settings after.
  void start();
  bool started() const { return started_; }

  // Renders the next block of blockSize samples.
  void renderBlock();
  // Samples rendered so far.
  uint64_t samplesRendered() const { return samplesRendered_; }

  // The last block of an audio pin (blockSize samples).
  const float* outputBuffer(PinRef pin);
  // Status last reported on an output (PIN_STOPPED before any report).
  int32_t outputStatus(PinRef output) const;

  const std::vector<RecordedMidi>& recordedMidi() const {
    return recordedMidi_;
  }
  // Forgets the recorded messages and keeps their room, for a caller that
  // takes them as they come (a live client, between blocks).
  void clearRecordedMidi() { recordedMidi_.clear(); }

  // Room reserved at start for the events of a block: each module's queue,
  // the reports of a module, the recorded MIDI. A block that brings more
  // makes room then (an allocation), and keeps it.
  static constexpr size_t kReservedEvents = 4096;

  struct Module;

 private:
  // The module of an existing pin; WiringError naming the missing module
  // or pin index.
  const Module& moduleWithPin(PinRef pin) const;
  void checkPin(PinRef input, const char* what) const;
  void checkSetting(PinRef input, bool audio) const;
  void applyControllers();
  void route(int32_t module, const std::vector<PinEvent>& reports);
  void queue(int32_t module, const PinEvent& event);

  float sampleRate_;
  int32_t blockSize_;
  bool started_ = false;
  uint32_t clock_ = 0;
  uint64_t samplesRendered_ = 0;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<int32_t> order_;
  std::vector<PinEvent> reports_;  // reused every render
  std::vector<RecordedMidi> recordedMidi_;
  std::vector<ControllerMapping> controllerMappings_;
  std::vector<MidiInNode*> midiIns_;  // filled at start, when mapped
};

}  // namespace engine

#endif  // ENGINE_ENGINE_H
