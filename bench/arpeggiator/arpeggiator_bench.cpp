// Nanoseconds per sample of the gate loop, called directly and through the
// descriptor's process entry as a host calls it beside a bare loop of the
// same per-sample arithmetic (a table of the ratios follows the runs), and
// the cost of one press into a list of 98 held notes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "arpeggiator_module.h"
#include "common/per_sample_reporter.h"
#include "common/ratio_suite.h"

namespace {

using arpeggiator::ArpeggiatorModule;

// Answers the sample clock and counts the messages sent; allocates nothing.
struct BenchHost {
  uint32_t sampleClock = 0;
  int64_t messagesSent = 0;

  static intptr_t callback(void* descriptor, int32_t opcode, intptr_t, intptr_t,
                           intptr_t, intptr_t) {
    auto* host = reinterpret_cast<BenchHost*>(
        static_cast<ModuleDescriptor*>(descriptor)->hostData);
    switch (opcode) {
      case HOST_GET_TOTAL_PIN_COUNT:
        return arpeggiator::kPinCount;
      case HOST_GET_SAMPLE_CLOCK:
        return static_cast<intptr_t>(host->sampleClock);
      case HOST_SEND_MIDI:
        ++host->messagesSent;
        return 0;
      default:
        return 0;
    }
  }
};

constexpr float kSampleRate = 44100.0f;
constexpr float kStepsPerSecond = 8.0f;
constexpr int32_t kTimelineSeconds = 4;

int32_t noteOn(int32_t note) { return MIDI_PACK(0x90, note, 100); }

// A gate clock at 8 steps per second (high for half of each step) over a
// four-second timeline that the blocks walk through.
void BM_GateClock(benchmark::State& state) {
  const auto block = static_cast<int32_t>(state.range(0));
  const auto length = static_cast<int32_t>(kSampleRate) * kTimelineSeconds;
  std::vector<float> gate(static_cast<size_t>(length));
  std::vector<float> pulse(static_cast<size_t>(length));
  const double period = kSampleRate / kStepsPerSecond;
  for (int32_t t = 0; t < length; ++t) {
    gate[static_cast<size_t>(t)] =
        t - static_cast<int64_t>(t / period) * period < period / 2 ? 1.0f
                                                                   : 0.0f;
  }

  BenchHost host;
  ArpeggiatorModule module(&BenchHost::callback,
                           reinterpret_cast<uintptr_t>(&host));
  module.setBlockSize(block);
  module.open();
  module.gateIn = gate.data();
  module.pulseOut = pulse.data();
  module.onOff = arpeggiator::ON_OFF_ON;
  module.mode = arpeggiator::MODE_UP;
  for (int32_t note : {60, 64, 67, 72}) module.onMidi(0, noteOn(note), 0);

  int32_t start = 0;
  for (auto _ : state) {
    host.sampleClock = static_cast<uint32_t>(start);
    module.process(start, block);
    benchmark::DoNotOptimize(pulse[static_cast<size_t>(start)]);
    start += block;
    if (start + block > length) start = 0;
  }
  // Seconds per sample, printed with an SI prefix (ns).
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(block),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  if (host.messagesSent == 0) state.SkipWithError("the clock played nothing");
}
BENCHMARK(BM_GateClock)->RangeMultiplier(2)->Range(16, 1024);

// ---- Beside the bare loop ------------------------------------------------

const int32_t kBlockSizes[] = {16, 64, 256, 1024};

// The gate timeline of BM_GateClock.
std::vector<float> gateTimeline() {
  const auto length = static_cast<int32_t>(kSampleRate) * kTimelineSeconds;
  std::vector<float> gate(static_cast<size_t>(length));
  const double period = kSampleRate / kStepsPerSecond;
  for (int32_t t = 0; t < length; ++t) {
    gate[static_cast<size_t>(t)] =
        t - static_cast<int64_t>(t / period) * period < period / 2 ? 1.0f
                                                                   : 0.0f;
  }
  return gate;
}

// The gate loop's arithmetic with nothing around it, in the Up order over
// four held notes: the gate's edges, a note-on or note-off through the
// host callback at each, the step and Pulse Out.
struct BareArpeggiator {
  HostCallback callback = &BenchHost::callback;
  ModuleDescriptor descriptor{};  // carries the host to its callback
  int32_t notes[5] = {0, 60, 64, 67, 72};
  int32_t heldCount = 4;
  int32_t step = 0;
  int32_t gateHigh = 0;
  int32_t playingNote = 0;
  float pulse = 0.0f;

  void send(uint32_t time, int32_t note, int32_t velocity) {
    callback(&descriptor, HOST_SEND_MIDI, arpeggiator::kMidiOutPin,
             MIDI_PACK(arpeggiator::NOTE_ON_STATUS, note, velocity),
             static_cast<intptr_t>(time), 0);
  }

  __attribute__((noinline)) void render(const float* gate, float* pulseOut,
                                        int32_t count, uint32_t clock) {
    for (int32_t i = 0; i < count; ++i) {
      const bool high = gate[i] >= arpeggiator::GATE_THRESHOLD;
      if (high && gateHigh == 0 && heldCount > 0) {
        gateHigh = 1;
        if (step == 0) {
          step = 1;
        }
        playingNote = notes[step];
        if (playingNote < arpeggiator::RELEASED_NOTE) {
          send(clock + static_cast<uint32_t>(i), playingNote,
               arpeggiator::NOTE_ON_VELOCITY);
        }
      } else if (!high && gateHigh == 1) {
        gateHigh = 0;
        send(clock + static_cast<uint32_t>(i), playingNote, 0);
        ++step;
        pulse = 0.0f;
        if (step > heldCount) {
          step = 1;
          pulse = 1.0f;
        }
      }
      pulseOut[i] = pulse;
    }
    pulse = 0.0f;
  }
};

void setPerSample(benchmark::State& state, int32_t block) {
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(block),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void benchBareLoop(benchmark::State& state, int32_t block) {
  const std::vector<float> gate = gateTimeline();
  std::vector<float> pulse(gate.size());
  const auto length = static_cast<int32_t>(gate.size());
  BenchHost host;
  BareArpeggiator arpeggiator;
  arpeggiator.descriptor.hostData = reinterpret_cast<uintptr_t>(&host);
  benchmark::DoNotOptimize(arpeggiator.callback);
  int32_t start = 0;
  for (auto _ : state) {
    arpeggiator.render(gate.data() + start, pulse.data() + start, block,
                       static_cast<uint32_t>(start));
    benchmark::DoNotOptimize(pulse[static_cast<size_t>(start)]);
    start += block;
    if (start + block > length) start = 0;
  }
  setPerSample(state, block);
}

// Through the descriptor's process entry, the module opened and its Gate
// running, as the host drives it.
void benchPlugin(benchmark::State& state, int32_t block) {
  std::vector<float> gate = gateTimeline();
  std::vector<float> pulse(gate.size());
  const auto length = static_cast<int32_t>(gate.size());
  BenchHost host;
  ArpeggiatorModule module(&BenchHost::callback,
                           reinterpret_cast<uintptr_t>(&host));
  module.setBlockSize(block);
  module.open();
  module.gateIn = gate.data();
  module.pulseOut = pulse.data();
  module.onOff = arpeggiator::ON_OFF_ON;
  module.mode = arpeggiator::MODE_UP;
  for (int32_t note : {60, 64, 67, 72}) module.onMidi(0, noteOn(note), 0);
  const ModuleDescriptor& descriptor = module.descriptor;
  int32_t start = 0;
  for (auto _ : state) {
    host.sampleClock = static_cast<uint32_t>(start);
    descriptor.processEntry(descriptor.object, start, block);
    benchmark::DoNotOptimize(pulse[static_cast<size_t>(start)]);
    start += block;
    if (start + block > length) start = 0;
  }
  setPerSample(state, block);
}

std::string runName(const char* subject, int32_t block) {
  return bench::runName(subject, "", block);
}

// Prints the ratios once every benchmark has run (medians when repeated).
class RatioReporter : public bench::PerSampleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nns per sample; Ketra Marrow Arp / bare loop (same run)\n");
    std::printf("%6s %10s %16s %8s\n", "block", "bare loop", "Ketra Marrow Arp",
                "ratio");
    for (int32_t block : kBlockSizes) {
      const double bare = nsPerSample(runName(bench::kBareLoop, block));
      const double plugin = nsPerSample(runName("arpeggiator", block));
      if (std::isnan(bare) && std::isnan(plugin)) continue;
      std::printf("%6d %10.3f %16.3f %7.3fx\n", block, bare, plugin,
                  plugin / bare);
    }
  }
};

// One press into a list holding 98 notes (1 to 98 apart from the pressed
// note's neighbours). The list is restored before every press, which
// BM_RestoreList measures alone. The lowest note is the slowest case of the
// bubble sort (it travels from position 99 to 1), the highest the fastest.
struct NearlyFullList {
  NearlyFullList()
      : module(&BenchHost::callback, reinterpret_cast<uintptr_t>(&host)) {
    module.open();
    module.onOff = arpeggiator::ON_OFF_ON;
    for (int32_t note = 10; note < 10 + 98; ++note) {
      module.onMidi(0, noteOn(note), 0);
    }
    std::memcpy(savedNotes, module.notes, sizeof savedNotes);
  }
  void restore() {
    std::memcpy(module.notes, savedNotes, sizeof savedNotes);
    module.heldCount = 98;
    module.lastAddedNote = 107;
  }
  BenchHost host;
  ArpeggiatorModule module;
  int32_t savedNotes[arpeggiator::NOTE_LIST_SIZE];
};

void BM_PressIntoNinetyEight(benchmark::State& state) {
  NearlyFullList list;
  const int32_t message = noteOn(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    list.restore();
    list.module.onMidi(0, message, 0);
    benchmark::DoNotOptimize(list.module.notes);
  }
  if (list.module.heldCount != 99) state.SkipWithError("press was not added");
}
BENCHMARK(BM_PressIntoNinetyEight)->Arg(0)->Arg(60)->Arg(120);

void BM_RestoreList(benchmark::State& state) {
  NearlyFullList list;
  for (auto _ : state) {
    list.restore();
    benchmark::DoNotOptimize(list.module.notes);
  }
}
BENCHMARK(BM_RestoreList);

}  // namespace

int main(int argc, char** argv) {
  bench::registerBesideBareLoop("arpeggiator", kBlockSizes, benchBareLoop,
                                benchPlugin);
  RatioReporter reporter;
  return bench::runSuite(argc, argv, reporter);
}
