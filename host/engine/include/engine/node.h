// One module of a patch as the engine sees it: a list of pins, one sample
// buffer per audio pin, and a render call per block that takes the events
// due for its inputs and reports what happened on its outputs. Plug-in
// instances and the built-in modules both take this shape.
#ifndef ENGINE_NODE_H
#define ENGINE_NODE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records of both editions; host.h includes their headers in the one
// order in which they can be combined.
#include "host/host.h"

namespace engine {

// A pin as the patch and the engine know it. Directions, datatypes and
// statuses carry the values of the plug-in interface (PIN_INPUT, PIN_AUDIO,
// PIN_RUNNING ...).
struct ModulePin {
  std::string name;
  int32_t direction = PIN_INPUT;
  int32_t datatype = PIN_AUDIO;
  std::optional<std::string> defaultText;
  std::optional<std::string> extraText;

  bool isInput() const { return direction == PIN_INPUT; }
};

// What travels between modules besides samples: a status change or a MIDI
// message, at a sample clock; the host library's records, so that a
// plug-in's events go to its instance as they are.
using EventKind = host::EventKind;

// An event for one of a node's inputs (render) or from one of its outputs
// (reports).
using PinEvent = host::PinEvent;

class Node {
 public:
  virtual ~Node() = default;

  // What kind of module this is, for messages: the module name of a
  // plug-in, or the built-in's name.
  virtual std::string kindName() const = 0;
  virtual const std::vector<ModulePin>& pins() const = 0;

  // Sets the sample rate and block size and opens the module. Statuses and
  // MIDI the module reports while it opens are appended to `reports`.
  virtual void open(float sampleRate, int32_t blockSize,
                    std::vector<PinEvent>& reports) = 0;

  // The sample buffer of an audio pin, blockSize samples long; index 0 is
  // the first sample of the block being rendered. Valid from open on.
  virtual float* buffer(int32_t pin) = 0;

  // The value of a list, switch or whole-number input, written before the
  // status event that announces it.
  virtual void setControlValue(int32_t pin, int32_t value) = 0;

  // Renders `count` samples whose first one has the sample clock
  // `blockStart`. `events` are the events for the inputs that fall inside
  // the block, in time order; each is handled at its own sample. Statuses
  // and MIDI the module reports are appended to `reports`.
  virtual void render(uint32_t blockStart, int32_t count,
                      const std::vector<PinEvent>& events,
                      std::vector<PinEvent>& reports) = 0;

  // Offers the buffer of the one input an audio output is wired to, for the
  // module to render that output straight into it from now on (buffer(pin)
  // then answers `into`), which saves the engine copying it at every block.
  // A module takes it only where it writes every sample of that output at
  // every block, so that what the input holds never depends on an earlier
  // block. Answers whether it took it. Called after open, before the first
  // render.
  virtual bool renderOutputInto(int32_t /*pin*/, float* /*into*/) {
    return false;
  }

  // True while the module asked to sleep and no event has woken it.
  virtual bool sleeping() const { return false; }
};

// Index of the pin with this name, or -1.
int32_t findPin(const Node& node, const std::string& name);

}  // namespace engine

#endif  // ENGINE_NODE_H
