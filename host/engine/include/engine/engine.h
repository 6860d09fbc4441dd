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

// A MIDI message that left a recorded output.
struct RecordedMidi {
  uint64_t time;  // sample position from the start of the render
  int32_t message;
};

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

  struct Module;

 private:
  void checkPin(PinRef input, const char* what) const;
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
};

}  // namespace engine

#endif  // ENGINE_ENGINE_H
