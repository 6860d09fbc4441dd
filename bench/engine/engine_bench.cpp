// The engine's own cost per module per block: a chain of modules that do
// nothing, each input wired to the output before it, rendered block after
// block. "module-block" is the time of one module in one block.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/builtins.h"
#include "engine/engine.h"
#include "engine/plugin_node.h"

namespace {

// A built-in that does nothing: what is left is the engine's loop, the
// copy of the wired input and the event bookkeeping.
class EmptyNode : public engine::BuiltinNode {
 public:
  EmptyNode()
      : BuiltinNode("empty", {pin("In", PIN_INPUT), pin("Out", PIN_OUTPUT)}) {}
  void render(uint32_t, int32_t, const std::vector<engine::PinEvent>&,
              std::vector<engine::PinEvent>&) override {}

 private:
  static engine::ModulePin pin(const char* name, int32_t direction) {
    engine::ModulePin described;
    described.name = name;
    described.direction = direction;
    return described;
  }
  void opened(std::vector<engine::PinEvent>&) override {}
};

template <typename MakeNode>
void renderChain(benchmark::State& state, MakeNode makeNode) {
  const auto blockSize = static_cast<int32_t>(state.range(0));
  const auto modules = static_cast<int32_t>(state.range(1));
  engine::Engine patch(44100.0f, blockSize);
  for (int32_t m = 0; m < modules; ++m) {
    patch.addModule("m" + std::to_string(m), makeNode());
    if (m > 0) patch.connect({m - 1, 1}, {m, 0});
  }
  patch.start();
  for (auto _ : state) patch.renderBlock();
  state.counters["module-block"] =
      benchmark::Counter(static_cast<double>(modules),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void BM_EmptyBuiltin(benchmark::State& state) {
  renderChain(state, [] { return std::make_unique<EmptyNode>(); });
}

void BM_EmptyPlugin(benchmark::State& state) {
  auto file = std::make_shared<host::PluginFile>(ENGINE_BENCH_EMPTY_PLUGIN);
  renderChain(state,
              [&] { return std::make_unique<engine::PluginNode>(file); });
}

void chainSizes(benchmark::internal::Benchmark* benchmark) {
  for (int blockSize : {64, 256, 1024}) {
    for (int modules : {1, 16}) benchmark->Args({blockSize, modules});
  }
  benchmark->ArgNames({"block", "modules"});
}

BENCHMARK(BM_EmptyBuiltin)->Apply(chainSizes);
BENCHMARK(BM_EmptyPlugin)->Apply(chainSizes);

}  // namespace

BENCHMARK_MAIN();
