// What the host library adds to each call into an instance. The fixture
// plug-ins render Signal + 1, so the figures are the host's overhead plus a
// trivial loop.
#include <benchmark/benchmark.h>

#include <string>

#include "fixture_protocol.h"
#include "host/host.h"

namespace {

std::string fixtureFile(host::Edition edition) {
  return std::string(HOST_FIXTURE_DIR) + (edition == host::Edition::Module
                                              ? "/Host Fixture.sem"
                                              : "/Host Fixture.sep");
}

void onEveryProcess(host::Instance& instance, int32_t opcode) {
  FixtureHostCall call{opcode, 0, 0, 0, 0, 0, nullptr};
  if (instance.edition() == host::Edition::Module) {
    instance.dispatch(MOD_CUSTOM, 0, FIXTURE_ON_PROCESS, &call);
  } else {
    instance.dispatch(FIXTURE_OPCODE_BASE + FIXTURE_ON_PROCESS, 0, 0, &call);
  }
}

// A process call of range(0) samples: the lifecycle and span checks, the
// clock bookkeeping and the held last output sample.
void BM_Process(benchmark::State& state, host::Edition edition) {
  host::PluginFile file(fixtureFile(edition));
  host::Instance instance(file);
  instance.setBlockSize(256);
  instance.open();
  auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    instance.process(0, count);
    benchmark::DoNotOptimize(instance.buffer(FIXTURE_OUTPUT)[0]);
    instance.advance(count);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK_CAPTURE(BM_Process, Module, host::Edition::Module)->Arg(1)->Arg(64);
BENCHMARK_CAPTURE(BM_Process, EventModule, host::Edition::EventModule)
    ->Arg(1)
    ->Arg(64);

// One host request per process call (HOST_GET_SAMPLE_CLOCK), with and
// without the request record. range(0) is 1 when requests are recorded.
void BM_ProcessWithRequest(benchmark::State& state) {
  host::PluginFile file(fixtureFile(host::Edition::Module));
  host::InstanceOptions options;
  options.recordRequests = state.range(0) != 0;
  host::Instance instance(file, options);
  instance.setBlockSize(64);
  instance.open();
  onEveryProcess(instance, HOST_GET_SAMPLE_CLOCK);
  int64_t calls = 0;
  for (auto _ : state) {
    instance.process(0, 1);
    if (++calls % 4096 == 0) {
      state.PauseTiming();
      instance.clearRecord();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ProcessWithRequest)->Arg(0)->Arg(1);

// A sleeping instance: no call into the module, the outputs held.
void BM_ProcessSleeping(benchmark::State& state) {
  host::PluginFile file(fixtureFile(host::Edition::Module));
  host::Instance instance(file);
  instance.setBlockSize(256);
  instance.open();
  onEveryProcess(instance, HOST_SLEEP);
  instance.process(0, 1);
  auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    instance.process(0, count);
    benchmark::DoNotOptimize(instance.buffer(FIXTURE_OUTPUT)[0]);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ProcessSleeping)->Arg(64)->Arg(256);

// A status event on the Steps input: the value written, the event handed
// over (event entry, or MOD_QUEUE_EVENT for the second edition).
void BM_SendStatus(benchmark::State& state, host::Edition edition) {
  host::PluginFile file(fixtureFile(edition));
  host::Instance instance(file);
  instance.open();
  int32_t value = 0;
  for (auto _ : state) {
    instance.setInt(FIXTURE_STEPS, ++value);
    instance.sendStatus(FIXTURE_STEPS, PIN_STATIC);
  }
}
BENCHMARK_CAPTURE(BM_SendStatus, Module, host::Edition::Module);
BENCHMARK_CAPTURE(BM_SendStatus, EventModule, host::Edition::EventModule);

}  // namespace

BENCHMARK_MAIN();
