/*
 * Builds a graph of audio, control and MIDI nodes and renders it one block at a time. Before
 * start, modules are added, cabled and given settings, and wiring mistakes throw WiringError.
 * start fixes a run order that puts sources ahead of their targets, opens the nodes and prepares
 * their inputs. renderBlock then walks that order: it copies cabled audio in, hands over the
 * events due in the block, renders the node and routes its reports to modules that run later in
 * the same block. Event times are compared by their distance from clock_, the time of the block's
 * first sample.
 */
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/live_inputs.h"

namespace engine {

// Returns the index of the first pin with this name, or -1. The index counts inputs and outputs
// together, as PinRef does.
int32_t findPin(const Node& node, const std::string& name) {
  const auto& pins = node.pins();
  for (size_t i = 0; i < pins.size(); ++i) {
    if (pins[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// The per-pin lists are all as long as the node's pin list and share its index, whatever the pin's
// direction: an input's entry in destinations stays empty, and an output's entry in sources stays
// unconnected.
struct Engine::Module {
  std::string name;
  std::unique_ptr<Node> node;
  // A module index below 0 marks an input without a cable.
  std::vector<PinRef> sources;                    // per input pin
  std::vector<std::vector<PinRef>> destinations;  // per output pin
  // An empty entry means that nothing was set and the pin's default applies, which keeps "unset"
  // apart from a setting of 0.
  std::vector<std::optional<float>> audioSettings;
  std::vector<std::optional<int32_t>> controlSettings;
  // The last status reported by each output, PIN_STOPPED until the first report.
  std::vector<int32_t> outputStatus;
  std::vector<bool> recorded;
  // An audio input and the output it copies at each block; buffers stay
  // where they are from open on.
  struct WiredAudio {
    float* input;
    const float* output;
  };
  std::vector<WiredAudio> wiredAudio;  // filled at start
  // Sorted by signed distance from the clock. It may hold events for later blocks, which stay here
  // until their block comes.
  std::vector<PinEvent> pending;       // in time order
  std::vector<PinEvent> due;           // the current block's share, reused
};

namespace {

// The sample value written by a default text such as "5" (sample 0.5).
float defaultSample(const ModulePin& pin) {
  return host::defaultSample(pin.defaultText ? pin.defaultText->c_str()
                                             : nullptr);
}

}  // namespace

Engine::Engine(float sampleRate, int32_t blockSize)
    : sampleRate_(sampleRate), blockSize_(blockSize) {
  // Written as a negation so that NaN, which fails every comparison, is rejected too.
  if (!(sampleRate > 0.0f)) {
    throw WiringError("the sample rate must be above 0");
  }
  if (blockSize <= 0) throw WiringError("the block size must be above 0");
}

Engine::~Engine() = default;

// Returns the module's index, which is also its place in modules_. Modules are appended and held
// by pointer, so indices and Module references stay valid as the list grows.
int32_t Engine::addModule(std::string name, std::unique_ptr<Node> node) {
  if (started_) throw WiringError("modules cannot be added after start");
  if (findModule(name) >= 0) {
    throw WiringError("there is already a module named \"" + name + "\"");
  }
  auto module = std::make_unique<Module>();
  // Read before the node is moved away. Giving the lists below this one size is what lets a single
  // range check on a pin index cover them all.
  const size_t pinCount = node->pins().size();
  module->name = std::move(name);
  module->node = std::move(node);
  module->sources.assign(pinCount, PinRef{});
  module->destinations.resize(pinCount);
  module->audioSettings.resize(pinCount);
  module->controlSettings.resize(pinCount);
  module->outputStatus.assign(pinCount, PIN_STOPPED);
  module->recorded.assign(pinCount, false);
  modules_.push_back(std::move(module));
  return static_cast<int32_t>(modules_.size() - 1);
}

int32_t Engine::moduleCount() const {
  return static_cast<int32_t>(modules_.size());
}

// An index out of range, negative ones included, throws std::out_of_range here, not WiringError.
const std::string& Engine::moduleName(int32_t module) const {
  return modules_.at(module)->name;
}

Node& Engine::node(int32_t module) { return *modules_.at(module)->node; }

const Node& Engine::node(int32_t module) const {
  return *modules_.at(module)->node;
}

int32_t Engine::findModule(const std::string& name) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i]->name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

std::string pinLabel(const std::string& module, const ModulePin& pin) {
  return module + "." + pin.name;
}

}  // namespace

// Gives the range check that the wiring methods rely on: once it returns, modules_ and the per-pin
// lists can be indexed with this PinRef without further checks.
const Engine::Module& Engine::moduleWithPin(PinRef pin) const {
  if (pin.module < 0 || pin.module >= moduleCount()) {
    throw WiringError("no module of index " + std::to_string(pin.module));
  }
  const Module& m = *modules_[pin.module];
  if (pin.pin < 0 || pin.pin >= static_cast<int32_t>(m.node->pins().size())) {
    throw WiringError("module \"" + m.name + "\" has no pin of index " +
                      std::to_string(pin.pin));
  }
  return m;
}

// Checks the moment and the range but not the direction, so outputs pass as well. The text in what
// opens the error message, as in "cables cannot be added after start".
void Engine::checkPin(PinRef input, const char* what) const {
  if (started_) throw WiringError(std::string(what) + " after start");
  moduleWithPin(input);
}

// Nothing is changed until every check has passed, so a refused cable leaves the graph as it was.
// An output may feed several inputs, but an input takes one source. Loops are not looked for here;
// runOrder finds them at start.
void Engine::connect(PinRef from, PinRef to) {
  checkPin(from, "cables cannot be added");
  checkPin(to, "cables cannot be added");
  Module& source = *modules_[from.module];
  Module& target = *modules_[to.module];
  const ModulePin& out = source.node->pins()[from.pin];
  const ModulePin& in = target.node->pins()[to.pin];
  const std::string outLabel = pinLabel(source.name, out);
  const std::string inLabel = pinLabel(target.name, in);
  if (out.isInput()) {
    throw WiringError("a cable must start at an output, but " + outLabel +
                      " is an input");
  }
  if (!in.isInput()) {
    throw WiringError("a cable must end at an input, but " + inLabel +
                      " is an output");
  }
  if (out.datatype != in.datatype) {
    throw WiringError(std::string("cannot wire the ") +
                      host::datatypeName(out.datatype) + " output " + outLabel +
                      " to the " + host::datatypeName(in.datatype) + " input " +
                      inLabel);
  }
  if (target.sources[to.pin].module >= 0) {
    const PinRef other = target.sources[to.pin];
    throw WiringError(
        "input " + inLabel + " has two sources: " +
        pinLabel(modules_[other.module]->name,
                 modules_[other.module]->node->pins()[other.pin]) +
        " and " + outLabel);
  }
  if (target.audioSettings[to.pin] || target.controlSettings[to.pin]) {
    throw WiringError("input " + inLabel +
                      " has two sources: a setting and the cable from " +
                      outLabel);
  }
  // The cable is stored at both ends: sources serves runOrder and the audio wiring in start,
  // destinations serves route. The two must stay in step, or runOrder would count down wrongly.
  target.sources[to.pin] = from;
  source.destinations[from.pin].push_back(to);
}

PinRef Engine::sourceOf(PinRef input) const {
  return modules_.at(input.module)->sources.at(input.pin);
}

// Throws unless the pin is an uncabled input that takes this sort of value. It does not look at
// started_, so settingChange can use it while the engine runs; the setters call checkPin first for
// that.
void Engine::checkSetting(PinRef input, bool audio) const {
  const Module& m = moduleWithPin(input);
  const ModulePin& pin = m.node->pins()[input.pin];
  const std::string label = pinLabel(m.name, pin);
  if (!pin.isInput()) throw WiringError(label + " is an output");
  if (audio && pin.datatype != PIN_AUDIO) {
    throw WiringError(label + " is an input of datatype " +
                      host::datatypeName(pin.datatype) +
                      ", not an audio input");
  }
  if (!audio && pin.datatype != PIN_ENUM && pin.datatype != PIN_BOOL &&
      pin.datatype != PIN_INT) {
    throw WiringError(label + " is an input of datatype " +
                      host::datatypeName(pin.datatype) +
                      " and takes no list value");
  }
  if (m.sources[input.pin].module >= 0) {
    throw WiringError("input " + label +
                      " has two sources: a cable and a setting");
  }
}

// Stores the sample only; start writes it into the input's buffer.
void Engine::setAudioValue(PinRef input, float sample) {
  checkPin(input, "settings cannot be changed");
  checkSetting(input, true);
  modules_[input.module]->audioSettings[input.pin] = sample;
}

void Engine::setControlValue(PinRef input, int32_t value) {
  checkPin(input, "settings cannot be changed");
  checkSetting(input, false);
  modules_[input.module]->controlSettings[input.pin] = value;
}

// Changes nothing: it checks the input and throws on a bad one, leaving applyChange to carry the
// change out later.
SettingChange Engine::settingChange(PinRef input, float sample) const {
  checkSetting(input, true);
  return {input, PIN_AUDIO, sample, 0};
}

SettingChange Engine::settingChange(PinRef input, int32_t value) const {
  checkSetting(input, false);
  // Enum, bool and int inputs share one value field, so the pin's own datatype goes along for
  // applyChange to compare.
  const int32_t datatype =
      modules_[input.module]->node->pins()[input.pin].datatype;
  return {input, datatype, 0.0f, value};
}

// Reports a change that does not fit by returning false instead of throwing. The new value holds
// from the first sample of the next block rendered. True also covers a value equal to the old one,
// which is stored but not announced to the node.
bool Engine::applyChange(const SettingChange& change) {
  if (!started_) return false;
  const PinRef input = change.input;
  if (input.module < 0 || input.module >= moduleCount()) return false;
  Module& m = *modules_[input.module];
  const auto& pins = m.node->pins();
  if (input.pin < 0 || input.pin >= static_cast<int32_t>(pins.size())) {
    return false;
  }
  const ModulePin& pin = pins[input.pin];
  if (!pin.isInput() || pin.datatype != change.datatype ||
      m.sources[input.pin].module >= 0) {
    return false;
  }
  if (pin.datatype == PIN_AUDIO) {
    // Taken before the setting is overwritten. An input never set counts as holding its default,
    // so setting that same value is no change.
    const float old = m.audioSettings[input.pin].value_or(defaultSample(pin));
    m.audioSettings[input.pin] = change.sample;
    // The whole block is filled because a constant input's buffer is not refilled by renderBlock.
    std::fill_n(m.node->buffer(input.pin), blockSize_, change.sample);
    // The same bits are no change (a NaN set again included).
    if (std::memcmp(&old, &change.sample, sizeof old) == 0) return true;
  } else if (pin.datatype == PIN_ENUM || pin.datatype == PIN_BOOL ||
             pin.datatype == PIN_INT) {
    // Still empty if nothing was set, and an empty optional equals no value, so the first control
    // value is announced even if it matches the node's default.
    const std::optional<int32_t> old = m.controlSettings[input.pin];
    m.controlSettings[input.pin] = change.value;
    m.node->setControlValue(input.pin, change.value);
    if (old == change.value) return true;
  } else {
    return false;
  }
  // At the clock's own time the event has offset 0, so the next block delivers it at its first
  // sample.
  queue(input.module,
        PinEvent{clock_, input.pin, EventKind::Status, PIN_STATIC});
  return true;
}

// Turns a controller value from 0 to 127 into a change for the mapped input; values outside are
// clamped. With low 0 and high 10, an int input gets 5 for value 64, as 10 * 64 / 127 is about
// 5.04.
SettingChange mappedChange(const ControllerMapping& mapping, int32_t value) {
  const int32_t cc = std::clamp(value, 0, 127);
  SettingChange change{mapping.input, mapping.datatype, 0.0f, 0};
  // Divided by 127, not 128, so that the top value gives a share of 1 and reaches high.
  const double share = static_cast<double>(cc) / 127.0;
  switch (mapping.datatype) {
    case PIN_AUDIO:
      change.sample = static_cast<float>(mapping.low +
                                         (mapping.high - mapping.low) * share);
      break;
    case PIN_BOOL:
      change.value = cc >= 64 ? 1 : 0;
      break;
    case PIN_ENUM:
      // Without choices the value stays 0.
      if (!mapping.choices.empty()) {
        const size_t count = mapping.choices.size();
        // Splits the range into nearly equal parts. Three choices get 0 to 42, 43 to 85 and 86 to
        // 127. Dividing by 128 keeps the index below count: 127 * 3 / 128 is 2.
        change.value = mapping.choices[static_cast<size_t>(cc) * count / 128];
      }
      break;
    default:
      change.value = static_cast<int32_t>(
          std::lround(mapping.low + (mapping.high - mapping.low) * share));
      break;
  }
  return change;
}

// One controller may be mapped several times to move several inputs; applyControllers goes through
// all the mappings.
void Engine::mapController(const ControllerMapping& mapping) {
  if (started_) throw WiringError("controllers cannot be mapped after start");
  if (mapping.controller < 0 || mapping.controller > 127) {
    throw WiringError("a MIDI controller number lies from 0 to 127, not " +
                      std::to_string(mapping.controller));
  }
  checkSetting(mapping.input, mapping.datatype == PIN_AUDIO);
  controllerMappings_.push_back(mapping);
}

// The control changes the midi-in modules bring into this block set their
// mapped inputs from the block's first sample. As all of them take effect
// there, only the last value of each controller counts: the messages are
// read from the last one back, and a controller already seen is skipped.
void Engine::applyControllers() {
  // Shared by all midi-in modules: if two of them bring the same controller in one block, the
  // module added last wins, because midiIns_ is read backwards.
  std::array<bool, 128> seen{};
  for (auto in = midiIns_.rbegin(); in != midiIns_.rend(); ++in) {
    int32_t count = 0;
    const MidiInNode::BlockMessage* messages =
        (*in)->blockMessages(blockSize_, &count);
    for (int32_t i = count - 1; i >= 0; --i) {
      const int32_t message = messages[i].message;
      // 0xb0 is the control change status. The mask drops the channel in the low four bits, so a
      // controller counts as the same one on every channel.
      if ((message & 0xf0) != 0xb0) continue;
      // The status is in the lowest byte, then the controller, then its value: 0x4007b0 is
      // controller 7 with value 64.
      const int32_t controller = (message >> 8) & 0x7f;
      if (seen[static_cast<size_t>(controller)]) continue;
      seen[static_cast<size_t>(controller)] = true;
      for (const ControllerMapping& mapping : controllerMappings_) {
        if (mapping.controller == controller) {
          applyChange(mappedChange(mapping, (message >> 16) & 0x7f));
        }
      }
    }
  }
}

void Engine::recordMidi(PinRef output) {
  checkPin(output, "recording cannot be changed");
  Module& m = *modules_[output.module];
  const ModulePin& pin = m.node->pins()[output.pin];
  if (pin.isInput() || pin.datatype != PIN_MIDI) {
    throw WiringError(pinLabel(m.name, pin) + " is not a MIDI output");
  }
  m.recorded[output.pin] = true;
}

// Repeatedly picks a module with no unfinished sources and releases its targets. With one cable
// from module 2 to module 0, the order is 1, 2, 0. Throws CycleError if some modules can never
// run.
std::vector<int32_t> Engine::runOrder() const {
  const int32_t count = moduleCount();
  std::vector<int32_t> waitingFor(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    for (const PinRef& source : modules_[i]->sources) {
      // Counts cables, not modules. Two cables from one module count twice and are taken off twice
      // below, since destinations lists both.
      if (source.module >= 0) ++waitingFor[i];
    }
  }
  // Modules whose sources have all run, lowest index first, so that the
  // order follows the patch where the cables leave it free.
  std::vector<int32_t> order;
  std::vector<bool> done(count, false);
  while (static_cast<int32_t>(order.size()) < count) {
    int32_t next = -1;
    for (int32_t i = 0; i < count; ++i) {
      if (!done[i] && waitingFor[i] == 0) {
        next = i;
        break;
      }
    }
    // Modules are left but none is free, so the cables must form a loop.
    if (next < 0) break;
    done[next] = true;
    order.push_back(next);
    for (const auto& targets : modules_[next]->destinations) {
      for (const PinRef& target : targets) --waitingFor[target.module];
    }
  }
  if (static_cast<int32_t>(order.size()) == count) return order;

  // A loop: walk back from a waiting module along its sources until a module
  // repeats; the modules from its first visit on form the loop.
  int32_t at = 0;
  while (done[at]) ++at;
  std::vector<int32_t> path;
  std::vector<int32_t> seenAt(count, -1);
  // A module left over still waits for at least one source that has not run, so each step finds
  // somewhere to go. With a finite number of modules the walk must come back to one it has seen.
  while (seenAt[at] < 0) {
    seenAt[at] = static_cast<int32_t>(path.size());
    path.push_back(at);
    for (const PinRef& source : modules_[at]->sources) {
      if (source.module >= 0 && !done[source.module]) {
        at = source.module;
        break;
      }
    }
  }
  // Drops the modules that only led to the loop. If the walk went 0, 3, 1, 2 and back to 3, the
  // loop is 3, 1, 2; reversed and rotated it becomes 1, 3, 2, told as 1 -> 3 -> 2 -> 1.
  std::vector<int32_t> loop(path.begin() + seenAt[at], path.end());
  std::reverse(loop.begin(), loop.end());  // in cable direction
  // Told from the module written first in the patch.
  std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()),
              loop.end());
  std::string message = "the cables form a loop: ";
  for (int32_t module : loop) message += modules_[module]->name + " -> ";
  message += modules_[loop.front()]->name;
  throw CycleError(message, loop);
}

// The order matters: a loop is reported before a node is opened, and buffers are asked for only
// once all nodes are open. started_ is set last, so the wiring methods stay locked out only after
// a start that succeeded.
void Engine::start() {
  if (started_) throw WiringError("the engine has already started");
  order_ = runOrder();
  // The per-block lists keep the room they are given here, so that a
  // running patch allocates nothing.
  reports_.reserve(kReservedEvents);
  recordedMidi_.reserve(kReservedEvents);
  for (auto& module : modules_) {
    module->pending.reserve(kReservedEvents);
    module->due.reserve(kReservedEvents);
    // Without mappings midiIns_ stays empty, and renderBlock then skips applyControllers.
    if (!controllerMappings_.empty()) {
      if (auto* in = dynamic_cast<MidiInNode*>(module->node.get())) {
        midiIns_.push_back(in);
      }
    }
  }
  for (int32_t m : order_) {
    Module& module = *modules_[m];
    // One list serves all nodes in turn, so it is emptied before each of them adds its reports.
    reports_.clear();
    module.node->open(sampleRate_, blockSize_, reports_);
    // Status reported while opening waits in the targets' pending lists until the first block.
    route(m, reports_);
  }
  // Every input without a cable holds its setting or its default from the
  // first sample on, and is announced as having just changed to it.
  for (int32_t m : order_) {
    Module& module = *modules_[m];
    const auto& pins = module.node->pins();
    for (size_t p = 0; p < pins.size(); ++p) {
      const ModulePin& pin = pins[p];
      const int32_t index = static_cast<int32_t>(p);
      if (!pin.isInput()) continue;
      if (module.sources[p].module >= 0) {
        if (pin.datatype == PIN_AUDIO) {
          const PinRef source = module.sources[p];
          Node& from = *modules_[source.module]->node;
          float* input = module.node->buffer(index);
          // An output with no other input to feed may be rendered straight
          // into this one; otherwise it is copied here at every block.
          const bool direct =
              modules_[source.module]->destinations[source.pin].size() == 1 &&
              from.renderOutputInto(source.pin, input);
          if (!direct)
            module.wiredAudio.push_back({input, from.buffer(source.pin)});
        }
        continue;
      }
      // An uncabled MIDI input has no value to hold, so it gets no status event either.
      if (pin.datatype == PIN_MIDI) continue;
      if (pin.datatype == PIN_AUDIO) {
        const float value =
            module.audioSettings[p].value_or(defaultSample(pin));
        std::fill_n(module.node->buffer(index), blockSize_, value);
      } else if (module.controlSettings[p]) {
        // Without a setting the module keeps the default it was opened with.
        module.node->setControlValue(index, *module.controlSettings[p]);
      }
      queue(m, PinEvent{0, index, EventKind::Status, PIN_STATIC});
    }
  }
  started_ = true;
}

// Inserts the event in time order, searching from the back. With the clock at 0xfffffff0, an event
// at 0x10 has offset 32 and goes after one at 0xfffffff8 with offset 8, although its raw time is
// smaller. This holds while times lie within 2^31 samples of the clock.
void Engine::queue(int32_t module, const PinEvent& event) {
  auto& pending = modules_[module]->pending;
  // Times compare by their distance from the current clock, so that the
  // order survives the 32-bit clock wrapping; equal times keep the order in
  // which they were reported.
  const int32_t offset = static_cast<int32_t>(event.time - clock_);
  auto at = pending.end();
  while (at != pending.begin() &&
         static_cast<int32_t>((at - 1)->time - clock_) > offset) {
    --at;
  }
  pending.insert(at, event);
}

// Passes a node's reports on to the inputs cabled to its outputs. It runs right after the node,
// before its targets render, so they can receive an event in the block that produced it.
void Engine::route(int32_t module, const std::vector<PinEvent>& reports) {
  Module& source = *modules_[module];
  const auto& pins = source.node->pins();
  for (const PinEvent& report : reports) {
    if (report.pin < 0 || report.pin >= static_cast<int32_t>(pins.size()) ||
        pins[report.pin].isInput()) {
      continue;  // nothing to deliver for a pin that is not an output
    }
    if (report.kind == EventKind::Status) {
      source.outputStatus[report.pin] = report.value;
    } else {
      // Events other than status are delivered from MIDI outputs only.
      if (pins[report.pin].datatype != PIN_MIDI) continue;
      if (source.recorded[report.pin]) {
        // The signed distance added to the 64-bit sample count gives a position that does not wrap
        // with the clock. A report from before the first sample is recorded at 0.
        const int64_t offset = static_cast<int32_t>(report.time - clock_);
        recordedMidi_.push_back(
            {static_cast<uint64_t>(std::max<int64_t>(
                 0, static_cast<int64_t>(samplesRendered_) + offset)),
             report.value});
      }
    }
    for (const PinRef& target : source.destinations[report.pin]) {
      // Each target gets its own copy with the pin number changed to its input; time and value
      // stay as reported.
      PinEvent delivered = report;
      delivered.pin = target.pin;
      queue(target.module, delivered);
    }
  }
}

// Renders one block of every module. The clock moves on only after the last one, so that all nodes
// and route work with the same block start.
void Engine::renderBlock() {
  if (!started_) throw WiringError("renderBlock before start");
  // Must come before the modules run, so that the new settings are in place for the whole block.
  if (!midiIns_.empty()) applyControllers();
  const size_t bytes = sizeof(float) * static_cast<size_t>(blockSize_);
  for (int32_t m : order_) {
    Module& module = *modules_[m];
    for (const auto& wired : module.wiredAudio) {
      // The source comes earlier in order_, so its output already holds this block's samples.
      std::memcpy(wired.input, wired.output, bytes);
    }
    module.due.clear();
    size_t taken = 0;
    // As pending is sorted, the first event past the block ends the search. With a block of 64 at
    // clock 128, events at 120 and 150 are taken, the first moved to 128, and one at 192 waits for
    // the next block.
    for (; taken < module.pending.size(); ++taken) {
      PinEvent event = module.pending[taken];
      const int32_t offset = static_cast<int32_t>(event.time - clock_);
      if (offset >= blockSize_) break;
      if (offset < 0) event.time = clock_;  // late: due at once
      module.due.push_back(event);
    }
    // Erasing keeps the list's capacity, so the room reserved at start is not lost.
    module.pending.erase(module.pending.begin(),
                         module.pending.begin() + static_cast<long>(taken));
    reports_.clear();
    module.node->render(clock_, blockSize_, module.due, reports_);
    if (!reports_.empty()) route(m, reports_);  // most blocks report nothing
  }
  // The clock wraps at 32 bits by design, while samplesRendered_ keeps the full count.
  clock_ += static_cast<uint32_t>(blockSize_);
  samplesRendered_ += static_cast<uint64_t>(blockSize_);
}

// Takes any audio pin, inputs included. The buffer belongs to the node, so the pointer must not
// outlive the engine.
const float* Engine::outputBuffer(PinRef pin) {
  Module& module = *modules_.at(pin.module);
  if (module.node->pins().at(pin.pin).datatype != PIN_AUDIO) {
    throw WiringError(pinLabel(module.name, module.node->pins()[pin.pin]) +
                      " is not an audio pin");
  }
  return module.node->buffer(pin.pin);
}

// An input gives PIN_STOPPED, since route stores status for outputs only.
int32_t Engine::outputStatus(PinRef output) const {
  return modules_.at(output.module)->outputStatus.at(output.pin);
}

}  // namespace engine
