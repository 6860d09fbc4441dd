// The frame's cost per call on the rendering paths. BenchModule's process
// function stores one value, so each figure is the frame's share: the plain
// entry and its trampoline, the sleep countdown, the check that makes a
// repeated selection free, and the status event's route to the module.
#include <benchmark/benchmark.h>

#include <cstring>

#include "frame/module_base.h"

namespace {

intptr_t idleHost(void*, int32_t opcode, intptr_t, intptr_t, intptr_t,
                  intptr_t) {
  return opcode == HOST_GET_TOTAL_PIN_COUNT ? 4 : 0;
}

class BenchModule : public frame::ModuleBase {
 public:
  BenchModule() : ModuleBase(&idleHost, 0, 0xbe7c0001u) {}

  bool getPinProperties(int32_t index, PinInfo* info) noexcept override {
    if (index < 0 || index >= 4) return false;
    info->datatype = PIN_INT;
    info->direction = PIN_INPUT;
    return true;
  }
  void onPinStatusChanged(frame::Pin* changed) noexcept override {
    lastStatus = changed->status;
  }

  void process(int32_t start, int32_t count) { rendered = start + count; }
  void processSleeping(int32_t start, int32_t count) {
    process(start, count);
    countDownToSleep(sleepCountdown, count);
  }

  int32_t rendered = 0;
  int32_t lastStatus = 0;
  int32_t sleepCountdown = 0;
};

// One process call through the descriptor, as the host makes it.
void ProcessEntry_Full(benchmark::State& state) {
  BenchModule module;
  module.open();
  module.selectProcessFunction(frame::processFunction<&BenchModule::process>);
  ModuleDescriptor& descriptor = module.descriptor;
  for (auto _ : state) {
    descriptor.processEntry(descriptor.object, 0, 64);
    benchmark::DoNotOptimize(module.rendered);
  }
}
BENCHMARK(ProcessEntry_Full);

// The same call into the sleeping function: the countdown on top. The
// countdown is kept above 0 so that every call takes the path of a module
// still counting down; Arg is the span length.
void ProcessEntry_Sleeping(benchmark::State& state) {
  BenchModule module;
  module.open();
  module.selectSleeping(module.sleepCountdown,
                        frame::processFunction<&BenchModule::processSleeping>);
  ModuleDescriptor& descriptor = module.descriptor;
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    module.sleepCountdown = 1 << 30;
    descriptor.processEntry(descriptor.object, 0, count);
    benchmark::DoNotOptimize(module.sleepCountdown);
  }
}
BENCHMARK(ProcessEntry_Sleeping)->Arg(16)->Arg(1024);

// A module re-selecting the function in force, as it does on every status
// change that leaves its output as it was.
void SelectProcessFunction_InForce(benchmark::State& state) {
  BenchModule module;
  const auto process = frame::processFunction<&BenchModule::process>;
  module.selectProcessFunction(process);
  for (auto _ : state) {
    module.selectProcessFunction(process);
    benchmark::DoNotOptimize(module.currentProcess);
  }
}
BENCHMARK(SelectProcessFunction_InForce);

// A pin status event from the event entry to onPinStatusChanged.
void EventEntry_PinStatus(benchmark::State& state) {
  BenchModule module;
  module.open();
  HostEvent event;
  std::memset(&event, 0, sizeof event);
  event.type = EVENT_PIN_STATUS;
  event.value = PIN_STATIC;
  event.target = 2;
  ModuleDescriptor& descriptor = module.descriptor;
  for (auto _ : state) {
    descriptor.eventEntry(descriptor.object, &event);
    benchmark::DoNotOptimize(module.lastStatus);
  }
}
BENCHMARK(EventEntry_PinStatus);

}  // namespace

BENCHMARK_MAIN();
