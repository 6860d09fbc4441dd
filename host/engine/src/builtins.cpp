#include "engine/builtins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "engine/builtin_registry.h"
#include "host/pin_text.h"
#include "sine_span.h"

namespace engine {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kBufferSpacing = 64;  // samples
// What an output buffer holds when it does not hold one value all through.
constexpr float kMixed = std::numeric_limits<float>::quiet_NaN();

ModulePin pinOf(const std::string& name, int32_t direction, int32_t datatype) {
  ModulePin pin;
  pin.name = name;
  pin.direction = direction;
  pin.datatype = datatype;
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

ModulePin BuiltinNode::audioInput(const std::string& name, float sample) {
  ModulePin pin = pinOf(name, PIN_INPUT, PIN_AUDIO);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.9g",
                static_cast<double>(sample) * 10.0);
  pin.defaultText = text.data();
  return pin;
}

ModulePin BuiltinNode::audioOutput(const std::string& name) {
  return pinOf(name, PIN_OUTPUT, PIN_AUDIO);
}

ModulePin BuiltinNode::midiInput(const std::string& name) {
  return pinOf(name, PIN_INPUT, PIN_MIDI);
}

ModulePin BuiltinNode::midiOutput(const std::string& name) {
  return pinOf(name, PIN_OUTPUT, PIN_MIDI);
}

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
  pointers_.assign(pins_.size(), nullptr);
  for (size_t i = 0; i < pins_.size(); ++i) {
    if (!buffers_[i].empty()) pointers_[i] = buffers_[i].data();
  }
  opened(reports);
}

float* BuiltinNode::buffer(int32_t pin) {
  if (pin < 0 || pin >= static_cast<int32_t>(pointers_.size()) ||
      pointers_[static_cast<size_t>(pin)] == nullptr) {
    throw std::logic_error(kind_ + " has no audio buffer for pin " +
                           std::to_string(pin));
  }
  return pointers_[static_cast<size_t>(pin)];
}

bool BuiltinNode::renderOutputInto(int32_t pin, float* into) {
  if (pin < 0 || pin >= static_cast<int32_t>(pointers_.size()) ||
      pointers_[static_cast<size_t>(pin)] == nullptr ||
      pins_[static_cast<size_t>(pin)].isInput() || !writesWholeBlocks(pin)) {
    return false;
  }
  pointers_[static_cast<size_t>(pin)] = into;
  return true;
}

void BuiltinNode::setControlValue(int32_t, int32_t) {}

// ---- constant -------------------------------------------------------------

ConstantNode::ConstantNode(float sample)
    : BuiltinNode("constant", {audioOutput("Output")}), sample_(sample) {}

void ConstantNode::opened(std::vector<PinEvent>& reports) {
  std::fill_n(samples(0), blockSize_, sample_);
  reports.push_back({0, 0, EventKind::Status, PIN_STATIC});
}

void ConstantNode::render(uint32_t, int32_t, const std::vector<PinEvent>&,
                          std::vector<PinEvent>&) {}

// ---- lfo ------------------------------------------------------------------

namespace {

double fraction(double x) { return x - std::floor(x); }

// A phase from 0 to 1 as a fraction of 2^32 turns, rounded to the nearest;
// sums of such phases wrap at a whole cycle by themselves.
uint32_t turnsOf(double phase) {
  return static_cast<uint32_t>(std::llround(phase * 0x1p32) & 0xffffffff);
}
int32_t asSigned(uint32_t turns) { return static_cast<int32_t>(turns); }

// The shapes of a phase in turns, rising through 0 at the start, in integer
// steps and exact products (no comparisons), so that the compiler runs the
// loop below on several samples at once.
double triangleOf(uint32_t phase) {
  // |phase + a quarter cycle| as a signed turn count: rising from 0 to 1
  // over the first quarter, down to -1 at three quarters, back to 0.
  return std::fabs(static_cast<double>(asSigned(phase + 0x40000000u))) *
             0x1p-30 -
         1.0;
}
double sawOf(uint32_t phase) {  // -1 up to 1
  return static_cast<double>(asSigned(phase - 0x80000000u)) * 0x1p-31;
}
double squareOf(uint32_t phase) {  // 1, then -1 from half a cycle
  return 1.0 - 2.0 * static_cast<double>(phase >> 31);
}

// n samples of a shape whose phase is start + ramp[j] turns.
template <double (*Shape)(uint32_t)>
void fillShape(float* out, int32_t n, uint32_t start, const uint32_t* ramp,
               float offset, float level) {
  for (int32_t j = 0; j < n; ++j) {
    out[j] = offset + level * static_cast<float>(Shape(start + ramp[j]));
  }
}

}  // namespace

LfoNode::LfoNode(const LfoSettings& settings)
    : BuiltinNode("lfo", {audioOutput("Output")}), settings_(settings) {}

void LfoNode::opened(std::vector<PinEvent>& reports) {
  phase_ = fraction(settings_.phase);
  phaseStep_ = fraction(settings_.rate / sampleRate_);
  finite_ = std::isfinite(phase_) && std::isfinite(phaseStep_);
  position_ = 0;
  anchor_ = UINT64_MAX;
  const bool sine = settings_.shape == LfoShape::Sine;
  static_assert(std::is_same_v<decltype(sineSpan_), SineSpan>);
  sineSpan_ = sine ? fastestSineSpan() : nullptr;
  spanCos_.assign(sine ? kSpan : 0, 0.0);
  spanSin_.assign(sine ? kSpan : 0, 0.0);
  spanTurns_.assign(sine ? 0 : kSpan, 0);
  for (int32_t j = 0; j < kSpan && finite_; ++j) {
    const auto at = static_cast<size_t>(j);
    const double advance = fraction(static_cast<double>(j) * phaseStep_);
    if (sine) {
      spanCos_[at] = std::cos(kTwoPi * advance);
      spanSin_[at] = std::sin(kTwoPi * advance);
    } else {
      spanTurns_[at] = turnsOf(advance);
    }
  }
  reports.push_back({0, 0, EventKind::Status, PIN_RUNNING});
}

void LfoNode::anchorAt(uint64_t anchor) {
  const double phase =
      fraction(phase_ + static_cast<double>(anchor) * phaseStep_);
  if (settings_.shape == LfoShape::Sine) {
    anchorSin_ = std::sin(kTwoPi * phase);
    anchorCos_ = std::cos(kTwoPi * phase);
  } else {
    anchorTurns_ = turnsOf(phase);
  }
  anchor_ = anchor;
}

void LfoNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                     std::vector<PinEvent>&) {
  float* out = samples(0);
  if (!finite_) {
    // A rate or start phase that is not a finite number (never from a patch
    // file) has no phase to show.
    std::fill_n(out, count, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const float offset = settings_.offset;
  const float level = settings_.level;
  for (int32_t done = 0; done < count;) {
    // Samples [anchor, anchor + kSpan) share an anchor; this piece starts
    // `into` samples after its anchor and stops at the next one.
    const auto into = static_cast<int32_t>(position_ % kSpan);
    const uint64_t anchor = position_ - static_cast<uint64_t>(into);
    const int32_t n = std::min(count - done, kSpan - into);
    if (anchor != anchor_) anchorAt(anchor);
    float* piece = out + done;
    if (settings_.shape == LfoShape::Sine) {
      sineSpan_(piece, n, anchorSin_, anchorCos_, spanCos_.data() + into,
                spanSin_.data() + into, offset, level);
    } else {
      const uint32_t* ramp = spanTurns_.data() + into;
      switch (settings_.shape) {
        case LfoShape::Triangle:
          fillShape<triangleOf>(piece, n, anchorTurns_, ramp, offset, level);
          break;
        case LfoShape::Saw:
          fillShape<sawOf>(piece, n, anchorTurns_, ramp, offset, level);
          break;
        default:
          fillShape<squareOf>(piece, n, anchorTurns_, ramp, offset, level);
          break;
      }
    }
    done += n;
    position_ += static_cast<uint64_t>(n);
  }
}

// ---- clock ----------------------------------------------------------------

ClockNode::ClockNode(const ClockSettings& settings)
    : BuiltinNode("clock", {audioOutput("Gate")}), settings_(settings) {}

void ClockNode::opened(std::vector<PinEvent>& reports) {
  period_ = sampleRate_ * 60.0 / (settings_.tempo * settings_.division);
  high_ = settings_.duty * period_;
  // Runs need periods of a sample or more whose sample positions a double
  // holds exactly; anything else (never from a patch file) is tested
  // sample by sample.
  byRuns_ = period_ >= 1.0 && period_ < 0x1p52;
  position_ = 0;
  runEnd_ = 0;
  bufferValue_ = kMixed;
  reports.push_back({0, 0, EventKind::Status, PIN_RUNNING});
}

// The index of the period that sample t falls in.
double ClockNode::periodOf(uint64_t t) const {
  return std::floor(static_cast<double>(t) / period_);
}

// Each period starts at the first sample at or after its exact time, so the
// beat does not drift when a period is not a whole number of samples.
bool ClockNode::highAt(uint64_t t) const {
  const double at = static_cast<double>(t);
  const double inPeriod = at - std::floor(at / period_) * period_;
  return inPeriod < high_;
}

// Finds the run that starts at position_. Within a period the test above
// holds for a first stretch of samples and fails after it (both its terms
// only grow with t), so a run ends where the period does or where the gate
// falls. Each end is estimated from the period and corrected by testing the
// samples beside it, which makes the runs agree with the test exactly.
void ClockNode::startRun() {
  const uint64_t t = position_;
  const double period = periodOf(t);
  // The next period's first sample.
  const double estimate = std::ceil((period + 1.0) * period_);
  if (!(estimate < 0x1p62)) {
    runHigh_ = highAt(t);
    runEnd_ = UINT64_MAX;
    return;
  }
  uint64_t next = std::max(t + 1, static_cast<uint64_t>(estimate));
  while (next > t + 1 && periodOf(next - 1) > period) --next;
  while (periodOf(next) <= period) ++next;
  runHigh_ = highAt(t);
  if (!runHigh_) {
    runEnd_ = next;
    return;
  }
  // The first low sample before `next`, if any.
  const double fall = std::ceil(period * period_ + high_);
  uint64_t end = next;
  if (fall < static_cast<double>(next)) {
    end =
        fall > static_cast<double>(t + 1) ? static_cast<uint64_t>(fall) : t + 1;
  }
  while (end > t + 1 && !highAt(end - 1)) --end;
  while (end < next && highAt(end)) ++end;
  runEnd_ = end;
}

void ClockNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                       std::vector<PinEvent>&) {
  float* gate = samples(0);
  if (!byRuns_) {
    for (int32_t i = 0; i < count; ++i, ++position_) {
      gate[i] = highAt(position_) ? 1.0f : 0.0f;
    }
    return;
  }
  for (int32_t done = 0; done < count;) {
    if (position_ >= runEnd_) startRun();
    const auto n = static_cast<int32_t>(std::min<uint64_t>(
        runEnd_ - position_, static_cast<uint64_t>(count - done)));
    const float value = runHigh_ ? 1.0f : 0.0f;
    // A run through the whole block, of what the buffer holds all through
    // already, writes nothing.
    const bool whole = done == 0 && n == blockSize_;
    if (!(whole && bufferValue_ == value)) std::fill_n(gate + done, n, value);
    bufferValue_ = whole ? value : kMixed;
    done += n;
    position_ += static_cast<uint64_t>(n);
  }
}

// ---- MIDI sources ---------------------------------------------------------

MidiSourceNode::MidiSourceNode(std::string kind,
                               std::vector<ScheduledMidi> messages)
    : BuiltinNode(std::move(kind), {midiOutput("MIDI Out")}),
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

double sequenceLoopBeats(const std::vector<SequenceStep>& steps) {
  double end = 0.0;
  for (const SequenceStep& step : steps) {
    end = std::max(end, step.start + step.length);
  }
  return std::max(1.0, std::ceil(end));
}

SequenceNode::SequenceNode(const SequenceSettings& settings)
    : MidiSourceNode("sequence", noMessages()), tempo_(settings.tempo) {
  const double secondsPerBeat = 60.0 / settings.tempo;
  const int32_t channel = settings.channel & 0x0f;
  // Releases are listed first so that, at equal times, the stable sort at
  // open sends them before the presses.
  std::vector<TimedMessage> releases;
  std::vector<TimedMessage> presses;
  // A looping sequence is written out, one round after another, up to the
  // end of the render.
  const bool loop = settings.loopSeconds > 0.0 && settings.loopBeats > 0.0;
  for (double round = 0.0;; round += settings.loopBeats) {
    if (loop && round * secondsPerBeat >= settings.loopSeconds) break;
    for (const SequenceStep& step : settings.steps) {
      for (int32_t note : step.notes) {
        const double start = round + step.start;
        presses.push_back({start * secondsPerBeat,
                           MIDI_PACK(0x90 | channel, note, step.velocity)});
        releases.push_back({(start + step.length) * secondsPerBeat,
                            MIDI_PACK(0x90 | channel, note, 0)});
      }
    }
    if (!loop) break;
  }
  releases.insert(releases.end(), presses.begin(), presses.end());
  schedule(std::move(releases));
}

// ---- midi-to-pitch --------------------------------------------------------

MidiToPitchNode::MidiToPitchNode()
    : BuiltinNode("midi-to-pitch", {midiInput("MIDI In"), audioOutput("Pitch"),
                                    audioOutput("Gate")}) {}

void MidiToPitchNode::opened(std::vector<PinEvent>& reports) {
  pitch_ = 0.5f;
  heldCount_ = 0;
  bufferPitch_ = kMixed;
  bufferGate_ = kMixed;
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
  float* pitchOut = samples(1);
  float* gateOut = samples(2);
  int32_t position = 0;
  auto fillTo = [&](int32_t end) {
    const float gate = heldCount_ > 0 ? 1.0f : 0.0f;
    if (end == position) return;
    // A whole block of what the buffers already hold all through is left
    // as it is: between notes, nothing to write.
    const bool whole = position == 0 && end == blockSize_;
    if (!(whole && bufferPitch_ == pitch_ && bufferGate_ == gate)) {
      std::fill(pitchOut + position, pitchOut + end, pitch_);
      std::fill(gateOut + position, gateOut + end, gate);
    }
    bufferPitch_ = whole ? pitch_ : kMixed;
    bufferGate_ = whole ? gate : kMixed;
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

// ---- the registry's records -------------------------------------------------

namespace engine {
namespace {

std::unique_ptr<Node> makeConstant(const SettingReader& settings) {
  const std::optional<double> value = settings.number("value");
  return std::make_unique<ConstantNode>(value ? host::sampleFromTenths(*value)
                                              : 0.0f);
}

std::unique_ptr<Node> makeLfo(const SettingReader& settings) {
  LfoSettings lfo;
  if (const auto shape =
          settings.choice("shape", {"sine", "triangle", "saw", "square"})) {
    lfo.shape = static_cast<LfoShape>(*shape);
  }
  lfo.rate = settings.positive("rate").value_or(lfo.rate);
  if (const auto level = settings.number("level")) {
    lfo.level = host::sampleFromTenths(*level);
  }
  if (const auto offset = settings.number("offset")) {
    lfo.offset = host::sampleFromTenths(*offset);
  }
  lfo.phase = settings.number("phase").value_or(lfo.phase);
  return std::make_unique<LfoNode>(lfo);
}

std::unique_ptr<Node> makeClock(const SettingReader& settings) {
  ClockSettings clock;
  clock.tempo = settings.positive("tempo").value_or(clock.tempo);
  clock.division = settings.positive("division").value_or(clock.division);
  clock.duty = settings.number("duty").value_or(clock.duty);
  if (clock.duty < 0.0 || clock.duty > 1.0) {
    settings.fail("duty", "duty must lie from 0 to 1");
  }
  if (settings.sampleRate() * 60.0 / (clock.tempo * clock.division) < 2.0) {
    settings.fail(nullptr, "the clock of module \"" + settings.moduleName() +
                               "\" runs faster than one pulse per two samples");
  }
  return std::make_unique<ClockNode>(clock);
}

int32_t velocityOf(const SettingReader& settings, int32_t otherwise) {
  const std::optional<double> velocity = settings.number("velocity");
  if (!velocity) return otherwise;
  if (*velocity < 1 || *velocity > 127) {
    settings.fail("velocity", "velocity must lie from 1 to 127");
  }
  return static_cast<int32_t>(*velocity);
}

SequenceStep sequenceStep(const SettingReader& step, int32_t velocity) {
  step.allowOnly({"note", "chord", "start", "length", "velocity"},
                 "in a sequence step");
  SequenceStep parsed;
  parsed.velocity = velocity;
  if (step.has("note") == step.has("chord")) {
    step.fail(nullptr, "a sequence step needs either note or chord");
  }
  if (const auto note = step.note("note")) parsed.notes.push_back(*note);
  if (const auto chord = step.notes("chord", "chord must be a list of notes")) {
    parsed.notes = *chord;
  }
  const std::optional<double> start = step.number("start");
  if (!start) step.fail(nullptr, "a sequence step needs a start");
  parsed.start = *start;
  if (parsed.start < 0) step.fail("start", "start must not be negative");
  parsed.length = step.positive("length").value_or(parsed.length);
  parsed.velocity = velocityOf(step, parsed.velocity);
  return parsed;
}

std::unique_ptr<Node> makeSequence(const SettingReader& settings) {
  SequenceSettings sequence;
  sequence.tempo = settings.positive("tempo").value_or(sequence.tempo);
  if (const auto channel = settings.number("channel")) {
    if (*channel < 1 || *channel > 16 || *channel != std::floor(*channel)) {
      settings.fail("channel", "channel must be a whole number from 1 to 16");
    }
    sequence.channel = static_cast<int32_t>(*channel) - 1;
  }
  const int32_t velocity = velocityOf(settings, 100);
  for (const auto& step :
       settings.tables("notes",
                       "notes must be a list of tables such as "
                       "{ chord = [\"C4\", \"E4\"], start = 0, length = 1 }",
                       "each of the notes must be a table such as "
                       "{ note = \"C4\", start = 0, length = 1 }")) {
    sequence.steps.push_back(sequenceStep(*step, velocity));
  }
  if (settings.flag("loop").value_or(false)) {
    sequence.loopBeats = sequenceLoopBeats(sequence.steps);
    sequence.loopSeconds = settings.seconds();
    size_t notes = 0;
    for (const SequenceStep& step : sequence.steps) notes += step.notes.size();
    const double rounds = std::ceil(sequence.loopSeconds * sequence.tempo /
                                    60.0 / sequence.loopBeats);
    constexpr double kMostNotes = 1e6;
    if (rounds * static_cast<double>(notes) > kMostNotes) {
      settings.fail("loop", "the looped sequence of module \"" +
                                settings.moduleName() +
                                "\" would play over a million notes");
    }
  }
  return std::make_unique<SequenceNode>(sequence);
}

std::unique_ptr<Node> makeMidiToPitch(const SettingReader&) {
  return std::make_unique<MidiToPitchNode>();
}

}  // namespace

std::vector<BuiltinKind> signalBuiltins() {
  return {
      {"constant", {"value"}, {"Output"}, &makeConstant},
      {"lfo",
       {"shape", "rate", "level", "offset", "phase"},
       {"Output"},
       &makeLfo},
      {"clock", {"tempo", "division", "duty"}, {"Gate"}, &makeClock},
      {"sequence",
       {"tempo", "channel", "velocity", "notes", "loop"},
       {"MIDI Out"},
       &makeSequence},
      {"midi-to-pitch", {}, {"MIDI In", "Pitch", "Gate"}, &makeMidiToPitch},
  };
}

}  // namespace engine
