// A module for engine tests: records every event it is given and the block
// it came in, and reports what the test scripts.
#ifndef ENGINE_TESTS_PROBE_NODE_H
#define ENGINE_TESTS_PROBE_NODE_H

#include <algorithm>
#include <vector>

#include "engine/node.h"

namespace engine_test {

using engine::EventKind;
using engine::ModulePin;
using engine::PinEvent;

// The values double as positions in the pin list the constructor builds, so both must keep the
// same order: PROBE_LIST is 2, and "List" is the third entry.
enum ProbePin {
  PROBE_IN,
  PROBE_MIDI_IN,
  PROBE_LIST,
  PROBE_OUT,
  PROBE_MIDI_OUT
};

struct ReceivedEvent {
  uint32_t blockStart;
  PinEvent event;
};

class ProbeNode : public engine::Node {
 public:
  ProbeNode() {
    auto pin = [](const char* name, int32_t direction, int32_t datatype,
                  const char* defaultText = nullptr) {
      ModulePin described;
      described.name = name;
      described.direction = direction;
      described.datatype = datatype;
      if (defaultText) described.defaultText = defaultText;
      return described;
    };
    pins_ = {pin("In", PIN_INPUT, PIN_AUDIO, "3"),
             pin("MIDI In", PIN_INPUT, PIN_MIDI),
             pin("List", PIN_INPUT, PIN_ENUM, "1"),
             pin("Out", PIN_OUTPUT, PIN_AUDIO),
             pin("MIDI Out", PIN_OUTPUT, PIN_MIDI)};
  }
  std::string kindName() const override { return "probe"; }
  const std::vector<ModulePin>& pins() const override { return pins_; }
  void open(float, int32_t blockSize, std::vector<PinEvent>& reports) override {
    // In holds -1 until something writes its buffer, so a first sample of -1 in the record means
    // no input arrived.
    in_.assign(static_cast<size_t>(blockSize), -1.0f);
    out_.assign(static_cast<size_t>(blockSize), 0.0f);
    reports.insert(reports.end(), openReports.begin(), openReports.end());
  }
  float* buffer(int32_t pin) override {
    // Pins other than In all get Out's buffer, MIDI and list pins included.
    return pin == PROBE_IN ? in_.data() : out_.data();
  }
  void setControlValue(int32_t pin, int32_t value) override {
    controls.push_back({pin, value});
  }
  // The count must not exceed the block size given to open, which sized both buffers.
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override {
    for (const PinEvent& event : events)
      received.push_back({blockStart, event});
    firstInputSample.push_back(in_[0]);
    // Out copies In, so that a chain of probes passes samples along.
    std::copy(in_.begin(), in_.begin() + count, out_.begin());
    const uint32_t end = blockStart + static_cast<uint32_t>(count);
    for (const PinEvent& report : scripted) {
      // Unsigned subtraction tests both ends at once. With a block of 64 samples from 64, time 100
      // gives 36 and passes, while time 63 wraps to a huge number and fails. It also holds when
      // the end wraps past the 32-bit range.
      if (report.time - blockStart < end - blockStart)
        reports.push_back(report);
    }
    // Forwards MIDI as it comes, at its own time.
    for (const PinEvent& event : events) {
      // Forwarded events follow the scripted ones, so the reports of a block are not sorted by
      // time.
      if (event.kind == EventKind::Midi) {
        reports.push_back(
            {event.time, PROBE_MIDI_OUT, EventKind::Midi, event.value});
      }
    }
  }

  // Must be filled before open runs, which copies them out.
  std::vector<PinEvent> openReports;
  std::vector<PinEvent> scripted;  // reported in the block holding their time
  std::vector<ReceivedEvent> received;
  std::vector<std::pair<int32_t, int32_t>> controls;
  // One entry per render call, so the index is the block's number.
  std::vector<float> firstInputSample;

 private:
  std::vector<ModulePin> pins_;
  std::vector<float> in_;
  std::vector<float> out_;
};

}  // namespace engine_test

#endif  // ENGINE_TESTS_PROBE_NODE_H
