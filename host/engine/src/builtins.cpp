#include "engine/builtins.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kBufferSpacing = 64;  // samples

ModulePin audioOutput(const char* name) {
  ModulePin pin;
  pin.name = name;
  pin.direction = PIN_OUTPUT;
  pin.datatype = PIN_AUDIO;
  return pin;
}

ModulePin midiPin(const char* name, int32_t direction) {
  ModulePin pin;
  pin.name = name;
  pin.direction = direction;
  pin.datatype = PIN_MIDI;
  return pin;
}

bool isNoteOn(int32_t message) { return (message & 0xf0) == 0x90; }
bool isNoteOff(int32_t message) { return (message & 0xf0) == 0x80; }
int32_t noteOf(int32_t message) { return (message >> 8) & 0x7f; }
int32_t velocityOf(int32_t message) { return (message >> 16) & 0x7f; }

}  // namespace

int32_t releaseAsZeroVelocity(int32_t message) {
  if (isNoteOff(message)) {
    return MIDI_PACK(0x90 | (message & 0x0f), noteOf(message), 0);
  }
  return message;
}

// ---- BuiltinNode ----------------------------------------------------------

BuiltinNode::BuiltinNode(std::string kind, std::vector<ModulePin> pins)
    : kind_(std::move(kind)), pins_(std::move(pins)) {}

void BuiltinNode::open(float sampleRate, int32_t blockSize,
                       std::vector<PinEvent>& reports) {
  sampleRate_ = sampleRate;
  blockSize_ = blockSize;
  buffers_.assign(pins_.size(), {});
  for (size_t i = 0; i < pins_.size(); ++i) {
    if (pins_[i].datatype == PIN_AUDIO) {
      // Room past the block's end keeps buffers made one after another from
      // lying a multiple of 4 KB apart, which makes copying between them
      // (wired inputs) about ten times slower at a block of 1024 samples.
      buffers_[i].assign(static_cast<size_t>(blockSize) + kBufferSpacing, 0.0f);
    }
  }
  opened(reports);
}

float* BuiltinNode::buffer(int32_t pin) {
  if (pin < 0 || pin >= static_cast<int32_t>(buffers_.size()) ||
      buffers_[pin].empty()) {
    throw std::logic_error(kind_ + " has no audio buffer for pin " +
                           std::to_string(pin));
  }
  return buffers_[pin].data();
}

void BuiltinNode::setControlValue(int32_t, int32_t) {}

// ---- constant -------------------------------------------------------------

ConstantNode::ConstantNode(float sample)
    : BuiltinNode("constant", {audioOutput("Output")}), sample_(sample) {}

void ConstantNode::opened(std::vector<PinEvent>& reports) {
  std::fill_n(buffer(0), blockSize_, sample_);
  reports.push_back({0, 0, EventKind::Status, PIN_STATIC});
}

void ConstantNode::render(uint32_t, int32_t, const std::vector<PinEvent>&,
                          std::vector<PinEvent>&) {}

// ---- lfo ------------------------------------------------------------------

LfoNode::LfoNode(const LfoSettings& settings)
    : BuiltinNode("lfo", {audioOutput("Output")}), settings_(settings) {}

void LfoNode::opened(std::vector<PinEvent>& reports) {
  phase_ = settings_.phase - std::floor(settings_.phase);
  phaseStep_ = settings_.rate / sampleRate_;
  reports.push_back({0, 0, EventKind::Status, PIN_RUNNING});
}

void LfoNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                     std::vector<PinEvent>&) {
  float* out = buffer(0);
  for (int32_t i = 0; i < count; ++i) {
    double shape = 0.0;
    switch (settings_.shape) {
      case LfoShape::Sine:
        shape = std::sin(kTwoPi * phase_);
        break;
      case LfoShape::Triangle:  // 0 at the start, rising first
        shape = phase_ < 0.25   ? 4.0 * phase_
                : phase_ < 0.75 ? 2.0 - 4.0 * phase_
                                : 4.0 * phase_ - 4.0;
        break;
      case LfoShape::Saw:  // rising from -1 to 1
        shape = 2.0 * phase_ - 1.0;
        break;
      case LfoShape::Square:
        shape = phase_ < 0.5 ? 1.0 : -1.0;
        break;
    }
    out[i] = settings_.offset + settings_.level * static_cast<float>(shape);
    phase_ += phaseStep_;
    phase_ -= std::floor(phase_);
  }
}

// ---- clock ----------------------------------------------------------------

ClockNode::ClockNode(const ClockSettings& settings)
    : BuiltinNode("clock", {audioOutput("Gate")}), settings_(settings) {}

void ClockNode::opened(std::vector<PinEvent>& reports) {
  period_ = sampleRate_ * 60.0 / (settings_.tempo * settings_.division);
  position_ = 0;
  reports.push_back({0, 0, EventKind::Status, PIN_RUNNING});
}

void ClockNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                       std::vector<PinEvent>&) {
  float* gate = buffer(0);
  const double high = settings_.duty * period_;
  for (int32_t i = 0; i < count; ++i, ++position_) {
    // Each period starts at the first sample at or after its exact time, so
    // the beat does not drift when a period is not a whole number of samples.
    const double t = static_cast<double>(position_);
    const double inPeriod = t - std::floor(t / period_) * period_;
    gate[i] = inPeriod < high ? 1.0f : 0.0f;
  }
}

// ---- MIDI sources ---------------------------------------------------------

MidiSourceNode::MidiSourceNode(std::string kind,
                               std::vector<ScheduledMidi> messages)
    : BuiltinNode(std::move(kind), {midiPin("MIDI Out", PIN_OUTPUT)}),
      messages_(std::move(messages)) {}

void MidiSourceNode::schedule(std::vector<TimedMessage> messages) {
  timed_ = std::move(messages);
}

void MidiSourceNode::opened(std::vector<PinEvent>&) {
  if (!timed_.empty()) {
    messages_.clear();
    for (const TimedMessage& timed : timed_) {
      const double at =
          std::llround(std::max(0.0, timed.seconds) * sampleRate_);
      messages_.push_back({static_cast<uint64_t>(at), timed.message});
    }
  }
  std::stable_sort(messages_.begin(), messages_.end(),
                   [](const ScheduledMidi& a, const ScheduledMidi& b) {
                     return a.position < b.position;
                   });
  next_ = 0;
  position_ = 0;
}

void MidiSourceNode::render(uint32_t blockStart, int32_t count,
                            const std::vector<PinEvent>&,
                            std::vector<PinEvent>& reports) {
  const uint64_t end = position_ + static_cast<uint64_t>(count);
  for (; next_ < messages_.size() && messages_[next_].position < end; ++next_) {
    const auto offset =
        static_cast<uint32_t>(messages_[next_].position - position_);
    reports.push_back({blockStart + offset, 0, EventKind::Midi,
                       releaseAsZeroVelocity(messages_[next_].message)});
  }
  position_ = end;
}

namespace {

std::vector<ScheduledMidi> noMessages() { return {}; }

}  // namespace

SequenceNode::SequenceNode(const SequenceSettings& settings)
    : MidiSourceNode("sequence", noMessages()) {
  const double secondsPerBeat = 60.0 / settings.tempo;
  const int32_t channel = settings.channel & 0x0f;
  // Releases are listed first so that, at equal times, the stable sort at
  // open sends them before the presses.
  std::vector<TimedMessage> releases;
  std::vector<TimedMessage> presses;
  for (const SequenceStep& step : settings.steps) {
    for (int32_t note : step.notes) {
      presses.push_back({step.start * secondsPerBeat,
                         MIDI_PACK(0x90 | channel, note, step.velocity)});
      releases.push_back({(step.start + step.length) * secondsPerBeat,
                          MIDI_PACK(0x90 | channel, note, 0)});
    }
  }
  releases.insert(releases.end(), presses.begin(), presses.end());
  schedule(std::move(releases));
}

// ---- midi-to-pitch --------------------------------------------------------

MidiToPitchNode::MidiToPitchNode()
    : BuiltinNode("midi-to-pitch",
                  {midiPin("MIDI In", PIN_INPUT), audioOutput("Pitch"),
                   audioOutput("Gate")}) {}

void MidiToPitchNode::opened(std::vector<PinEvent>& reports) {
  pitch_ = 0.5f;
  heldCount_ = 0;
  reports.push_back({0, 1, EventKind::Status, PIN_STATIC});
  reports.push_back({0, 2, EventKind::Status, PIN_STATIC});
}

void MidiToPitchNode::press(int32_t note) {
  release(note);  // a note pressed again moves to the top
  held_[static_cast<size_t>(heldCount_++)] = static_cast<uint8_t>(note);
}

void MidiToPitchNode::release(int32_t note) {
  for (int32_t i = 0; i < heldCount_; ++i) {
    if (held_[static_cast<size_t>(i)] == note) {
      std::copy(held_.begin() + i + 1, held_.begin() + heldCount_,
                held_.begin() + i);
      --heldCount_;
      return;
    }
  }
}

void MidiToPitchNode::render(uint32_t blockStart, int32_t count,
                             const std::vector<PinEvent>& events,
                             std::vector<PinEvent>& reports) {
  float* pitchOut = buffer(1);
  float* gateOut = buffer(2);
  int32_t position = 0;
  auto fillTo = [&](int32_t end) {
    const float gate = heldCount_ > 0 ? 1.0f : 0.0f;
    std::fill(pitchOut + position, pitchOut + end, pitch_);
    std::fill(gateOut + position, gateOut + end, gate);
    position = end;
  };
  for (const PinEvent& event : events) {
    if (event.kind != EventKind::Midi) continue;
    const int32_t at = std::clamp(static_cast<int32_t>(event.time - blockStart),
                                  position, count);
    fillTo(at);
    const float oldPitch = pitch_;
    const bool oldGate = heldCount_ > 0;
    const int32_t message = event.value;
    if (isNoteOn(message) && velocityOf(message) > 0) {
      press(noteOf(message));
    } else if (isNoteOn(message) || isNoteOff(message)) {
      release(noteOf(message));
    } else {
      continue;
    }
    if (heldCount_ > 0) {
      pitch_ = pitchOfNote(held_[static_cast<size_t>(heldCount_ - 1)]);
    }
    const uint32_t time = blockStart + static_cast<uint32_t>(at);
    if (pitch_ != oldPitch) {
      reports.push_back({time, 1, EventKind::Status, PIN_STATIC});
    }
    if ((heldCount_ > 0) != oldGate) {
      reports.push_back({time, 2, EventKind::Status, PIN_STATIC});
    }
  }
  fillTo(count);
}

}  // namespace engine
