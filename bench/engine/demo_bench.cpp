// What the demo patch costs, and where: the patch file itself rendered block
// after block (its realtime factor), the same chain built module by module
// with each module's render timed (nanoseconds per sample of each), and each
// built-in on its own at several block sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "engine/plugin_node.h"
#ifdef KETRA_ENGINE_WITH_PATCHES
#include "engine/patch.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Rendered seconds per second of work: the realtime factor.
void countRealtime(benchmark::State& state, const engine::Engine& patch) {
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(patch.blockSize()) / patch.sampleRate(),
      benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef KETRA_ENGINE_WITH_PATCHES
void BM_DemoPatch(benchmark::State& state) {
  engine::PatchOptions options;
  options.blockSize = static_cast<int32_t>(state.range(0));
  options.pluginFolders = {ENGINE_BENCH_PLUGIN_DIR};
  engine::Patch demo = engine::loadPatch(ENGINE_BENCH_DEMO_PATCH, options);
  for (auto _ : state) demo.engine->renderBlock();
  countRealtime(state, *demo.engine);
}
BENCHMARK(BM_DemoPatch)->ArgName("block")->Arg(64)->Arg(256)->Arg(1024);
#endif

// A node that forwards everything to the one it wraps and adds up the time
// its renders take.
class TimedNode : public engine::Node {
 public:
  explicit TimedNode(std::unique_ptr<engine::Node> node)
      : node_(std::move(node)) {}
  std::string kindName() const override { return node_->kindName(); }
  const std::vector<engine::ModulePin>& pins() const override {
    return node_->pins();
  }
  void open(float sampleRate, int32_t blockSize,
            std::vector<engine::PinEvent>& reports) override {
    node_->open(sampleRate, blockSize, reports);
  }
  float* buffer(int32_t pin) override { return node_->buffer(pin); }
  void setControlValue(int32_t pin, int32_t value) override {
    node_->setControlValue(pin, value);
  }
  void render(uint32_t blockStart, int32_t count,
              const std::vector<engine::PinEvent>& events,
              std::vector<engine::PinEvent>& reports) override {
    const auto began = Clock::now();
    node_->render(blockStart, count, events, reports);
    spent_ += Clock::now() - began;
    ++renders_;
  }
  bool sleeping() const override { return node_->sleeping(); }
  bool renderOutputInto(int32_t pin, float* into) override {
    return node_->renderOutputInto(pin, into);
  }
  // The time of its renders, less what `timing` nanoseconds a render the
  // clock reads themselves add.
  double nanoseconds(double timing) const {
    return std::chrono::duration<double, std::nano>(spent_).count() -
           timing * static_cast<double>(renders_);
  }

 private:
  std::unique_ptr<engine::Node> node_;
  Clock::duration spent_{};
  uint64_t renders_ = 0;
};

// What the two clock reads around a render measure when there is nothing
// between them, in nanoseconds: the median of a few batches' averages. A
// built-in's render takes a few tens of nanoseconds a block, about what a
// clock read costs on some machines.
double timingNanoseconds() {
  constexpr int kBatches = 15;
  constexpr int kPairs = 1000;
  std::vector<double> averages;
  for (int b = 0; b < kBatches; ++b) {
    Clock::duration total{};
    for (int i = 0; i < kPairs; ++i) {
      const auto began = Clock::now();
      total += Clock::now() - began;
    }
    averages.push_back(std::chrono::duration<double, std::nano>(total).count() /
                       kPairs);
  }
  std::nth_element(averages.begin(), averages.begin() + kBatches / 2,
                   averages.end());
  return averages[kBatches / 2];
}

// The value of a list input's choice, from the pin's "Label=value,..." text.
int32_t choice(const engine::Node& node, const std::string& pin,
               const std::string& label) {
  const int32_t index = engine::findPin(node, pin);
  if (index < 0) throw std::runtime_error("no pin " + pin);
  const std::string list = node.pins()[index].extraText.value_or("") + ",";
  size_t at = 0;
  for (size_t comma; (comma = list.find(',', at)) != std::string::npos;
       at = comma + 1) {
    const std::string entry = list.substr(at, comma - at);
    const size_t equals = entry.rfind('=');
    if (equals != std::string::npos && entry.substr(0, equals) == label) {
      return std::stoi(entry.substr(equals + 1));
    }
  }
  throw std::runtime_error(pin + " has no choice " + label);
}

// examples/demo.toml, module for module, in the order of the file.
class DemoChain {
 public:
  explicit DemoChain(int32_t blockSize) : patch_(44100.0f, blockSize) {
    engine::SequenceSettings chords;
    chords.tempo = 120.0;
    chords.steps = {{{57, 60, 64, 69}, 0.0, 4.0, 100},
                    {{53, 57, 60, 65}, 4.0, 4.0, 100},
                    {{60, 64, 67, 72}, 8.0, 4.0, 100},
                    {{55, 59, 62, 67}, 12.0, 4.0, 100}};
    const int32_t sequence =
        add("chords", std::make_unique<engine::SequenceNode>(chords));
    engine::ClockSettings sixteenths;
    sixteenths.tempo = 120.0;
    sixteenths.division = 4.0;
    sixteenths.duty = 0.5;
    const int32_t clock =
        add("clock", std::make_unique<engine::ClockNode>(sixteenths));
    const int32_t arp = addPlugin("arp", "Ketra Marrow Arpeggiator.sem");
    const int32_t pitch =
        add("pitch", std::make_unique<engine::MidiToPitchNode>());
    const int32_t osc = addPlugin("osc", "Ketra Calder.sem");
    const int32_t crusher = addPlugin("crusher", "Dorn-Granor.sep");
    engine::LfoSettings sweepSettings;
    sweepSettings.shape = engine::LfoShape::Sine;
    sweepSettings.rate = 0.25;
    sweepSettings.offset = 0.18f;
    sweepSettings.level = 0.14f;
    sweepSettings.phase = 0.75;
    const int32_t sweep =
        add("sweep", std::make_unique<engine::LfoNode>(sweepSettings));
    const int32_t filter = addPlugin("filter", "Ketra Rennet.sem");

    set(arp, "On/Off", "On");
    set(arp, "Mode", "Up");
    set(osc, "Wave", "Saw");
    patch_.setAudioValue(pin(crusher, "Bits"), 0.6f);
    patch_.setAudioValue(pin(crusher, "Downsample"), 0.2f);
    set(filter, "Type", "Low Pass");
    patch_.setAudioValue(pin(filter, "Resonance"), 0.5f);

    wire(sequence, "MIDI Out", arp, "MIDI In");
    wire(clock, "Gate", arp, "Gate");
    wire(arp, "MIDI Out", pitch, "MIDI In");
    wire(pitch, "Pitch", osc, "Pitch");
    wire(osc, "Output", crusher, "Signal");
    wire(crusher, "Output", filter, "Signal");
    wire(sweep, "Output", filter, "Pitch");
    patch_.start();
  }

  engine::Engine& patch() { return patch_; }
  const std::vector<TimedNode*>& timed() const { return timed_; }

 private:
  int32_t add(const std::string& name, std::unique_ptr<engine::Node> node) {
    auto timed = std::make_unique<TimedNode>(std::move(node));
    timed_.push_back(timed.get());
    return patch_.addModule(name, std::move(timed));
  }
  int32_t addPlugin(const std::string& name, const std::string& file) {
    auto loaded = std::make_shared<host::PluginFile>(
        std::string(ENGINE_BENCH_PLUGIN_DIR) + "/" + file);
    return add(name, std::make_unique<engine::PluginNode>(loaded));
  }
  engine::PinRef pin(int32_t module, const std::string& name) {
    const int32_t index = engine::findPin(patch_.node(module), name);
    if (index < 0) throw std::runtime_error("no pin " + name);
    return {module, index};
  }
  void set(int32_t module, const std::string& name, const std::string& label) {
    patch_.setControlValue(pin(module, name),
                           choice(patch_.node(module), name, label));
  }
  void wire(int32_t from, const std::string& output, int32_t to,
            const std::string& input) {
    patch_.connect(pin(from, output), pin(to, input));
  }

  engine::Engine patch_;
  std::vector<TimedNode*> timed_;
};

// "<module>" counters: nanoseconds per sample spent in that module's render,
// the cost of timing it taken off ("timing": that cost per render); the rest
// of a block's time is the engine's own.
void BM_DemoModules(benchmark::State& state) {
  DemoChain chain(static_cast<int32_t>(state.range(0)));
  engine::Engine& patch = chain.patch();
  for (auto _ : state) patch.renderBlock();
  const double timing = timingNanoseconds();
  const double samples = static_cast<double>(patch.samplesRendered());
  for (size_t m = 0; m < chain.timed().size(); ++m) {
    state.counters[patch.moduleName(static_cast<int32_t>(m))] =
        chain.timed()[m]->nanoseconds(timing) / samples;
  }
  state.counters["timing"] = timing;
  countRealtime(state, patch);
}
BENCHMARK(BM_DemoModules)->ArgName("block")->Arg(64)->Arg(256)->Arg(1024);

// One built-in alone; "ns-sample" is the time of one of its samples, the
// engine's loop included (BM_EmptyBuiltin has that on its own).
template <typename MakeNode>
void renderBuiltin(benchmark::State& state, MakeNode makeNode) {
  engine::Engine patch(44100.0f, static_cast<int32_t>(state.range(0)));
  patch.addModule("builtin", makeNode());
  patch.start();
  for (auto _ : state) patch.renderBlock();
  state.counters["ns-sample"] =
      benchmark::Counter(static_cast<double>(patch.blockSize()) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void BM_Lfo(benchmark::State& state, engine::LfoShape shape) {
  engine::LfoSettings settings;
  settings.shape = shape;
  settings.rate = 0.25;
  settings.level = 0.14f;
  settings.offset = 0.18f;
  settings.phase = 0.75;
  renderBuiltin(state,
                [&] { return std::make_unique<engine::LfoNode>(settings); });
}

void BM_Clock(benchmark::State& state) {
  engine::ClockSettings settings;
  settings.tempo = 120.0;
  settings.division = 4.0;
  renderBuiltin(state,
                [&] { return std::make_unique<engine::ClockNode>(settings); });
}

void BM_Constant(benchmark::State& state) {
  renderBuiltin(state,
                [] { return std::make_unique<engine::ConstantNode>(0.5f); });
}

void blockSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("block")->Arg(1)->Arg(64)->Arg(256)->Arg(1024);
}

BENCHMARK_CAPTURE(BM_Lfo, sine, engine::LfoShape::Sine)->Apply(blockSizes);
BENCHMARK_CAPTURE(BM_Lfo, triangle, engine::LfoShape::Triangle)
    ->Apply(blockSizes);
BENCHMARK_CAPTURE(BM_Lfo, saw, engine::LfoShape::Saw)->Apply(blockSizes);
BENCHMARK_CAPTURE(BM_Lfo, square, engine::LfoShape::Square)->Apply(blockSizes);
BENCHMARK(BM_Clock)->Apply(blockSizes);
BENCHMARK(BM_Constant)->Apply(blockSizes);

}  // namespace
