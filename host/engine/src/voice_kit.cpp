/*
 * Seven built-in nodes for a synthesizer voice, with the records that let a patch create them by
 * kind name. A make function reads and checks the settings and passes plain values to the node's
 * constructor; opened then resets what the node remembers, and render fills the output buffers,
 * carrying that state from block to block. Gates, triggers and clocks are audio signals: a rise is
 * a sample at or above the threshold after one below it. The nodes with state need opened before
 * the first render.
 */
#include "engine/voice_kit.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "engine/builtin_registry.h"
#include "host/pin_text.h"

namespace engine {

namespace {

constexpr float kGateThreshold = 0.5f;  // the plug-ins' own

// Marks an output pin as running from time 0; opened calls this for each output of its node.
void reportRunning(int32_t pin, std::vector<PinEvent>& reports) {
  reports.push_back({0, pin, EventKind::Status, PIN_RUNNING});
}

}  // namespace

// ---- vca ------------------------------------------------------------------

VcaNode::VcaNode(float control)
    : BuiltinNode("vca", {audioInput("Signal"), audioInput("Control", control),
                          audioOutput("Output")}) {}

void VcaNode::opened(std::vector<PinEvent>& reports) {
  reportRunning(2, reports);
}

void VcaNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                     std::vector<PinEvent>&) {
  const float* signal = buffer(0);
  const float* control = buffer(1);
  float* out = buffer(2);
  for (int32_t i = 0; i < count; ++i) out[i] = signal[i] * control[i];
}

// ---- adsr -----------------------------------------------------------------

AdsrNode::AdsrNode(const AdsrSettings& settings)
    : BuiltinNode("adsr", {audioInput("Gate"), audioInput("Retrigger"),
                           audioOutput("Output")}),
      settings_(settings) {}

void AdsrNode::opened(std::vector<PinEvent>& reports) {
  const auto samples = [this](double seconds) {
    // Rounds to the nearest sample: 0.001 s at 48000 Hz gives 48. A time under half a sample gives
    // 0, which enter passes straight through.
    return static_cast<uint64_t>(std::llround(seconds * sampleRate_));
  };
  attackSamples_ = samples(settings_.attack);
  decaySamples_ = samples(settings_.decay);
  releaseSamples_ = samples(settings_.release);
  stage_ = Stage::Idle;
  gateHigh_ = false;
  retriggerHigh_ = false;
  reportRunning(2, reports);
}

double AdsrNode::level() const {
  switch (stage_) {
    case Stage::Idle:
      return 0.0;
    case Stage::Sustain:
      return settings_.sustain;
    default:
      // Worked out from the segment's start, not added up sample by sample, so rounding errors do
      // not pile up over a long segment.
      return from_ + span_ * static_cast<double>(at_);
  }
}

// Starts `stage` at level `from`, passing straight on through segments of
// no samples.
void AdsrNode::enter(Stage stage, double from) {
  // Each pass sets up one segment and names the one after it; a segment of length 0 hands its
  // target on as the next start. With no attack and a decay of 100 samples, entering Attack ends
  // in Decay at 1.0, so the peak is still heard. A release of no samples ends in Idle.
  for (;;) {
    stage_ = stage;
    from_ = from;
    at_ = 0;
    double to = 0.0;
    switch (stage) {
      case Stage::Attack:
        length_ = attackSamples_;
        to = 1.0;
        stage = Stage::Decay;
        break;
      case Stage::Decay:
        length_ = decaySamples_;
        to = settings_.sustain;
        stage = Stage::Sustain;
        break;
      case Stage::Release:
        length_ = releaseSamples_;
        stage = Stage::Idle;
        break;
      default:
        return;  // Idle and Sustain hold their level
    }
    if (length_ > 0) {
      // The change per sample. An attack of 4 samples from 0.4 steps by 0.15 and gives 0.4, 0.55,
      // 0.7 and 0.85; the 1.0 is the first sample of the decay.
      span_ = (to - from) / static_cast<double>(length_);
      return;
    }
    from = to;
  }
}

void AdsrNode::advance() {
  if (stage_ == Stage::Idle || stage_ == Stage::Sustain) return;
  // The sample that reaches the target belongs to the next segment, which starts from the exact
  // target and not from a rounded sum.
  if (++at_ < length_) return;
  switch (stage_) {
    case Stage::Attack:
      enter(Stage::Decay, 1.0);
      break;
    case Stage::Decay:
      enter(Stage::Sustain, settings_.sustain);
      break;
    default:
      enter(Stage::Idle, 0.0);
      break;
  }
}

void AdsrNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                      std::vector<PinEvent>&) {
  const float* gate = buffer(0);
  const float* retrigger = buffer(1);
  float* out = buffer(2);
  for (int32_t i = 0; i < count; ++i) {
    const bool high = gate[i] >= kGateThreshold;  // false for NaN
    const bool again = retrigger[i] >= kGateThreshold;
    // A retrigger counts only while the gate is high, and one that rises together with the gate
    // starts a single attack. Holding it high does nothing more.
    if (high && (!gateHigh_ || (again && !retriggerHigh_))) {
      // level() is evaluated before enter changes the stage, so a new attack climbs from where the
      // envelope stands instead of jumping to 0. The release below starts from the current level
      // for the same reason.
      enter(Stage::Attack, level());
    } else if (!high && gateHigh_) {
      enter(Stage::Release, level());
    }
    gateHigh_ = high;
    retriggerHigh_ = again;
    // Written before advancing, so the sample on which the gate rises still has the segment's
    // starting level.
    out[i] = static_cast<float>(level());
    advance();
  }
}

// ---- mixer ----------------------------------------------------------------

namespace {

std::vector<ModulePin> mixerPins() {
  std::vector<ModulePin> pins;
  // Labels count from 1 but pins from 0: "Input 1" is pin 0, and the output comes after the
  // inputs, at index kInputs.
  for (int32_t i = 1; i <= MixerNode::kInputs; ++i) {
    pins.push_back(BuiltinNode::audioInput("Input " + std::to_string(i)));
  }
  pins.push_back(BuiltinNode::audioOutput("Output"));
  return pins;
}

}  // namespace

MixerNode::MixerNode(const std::array<float, kInputs>& gains, float offset)
    : BuiltinNode("mixer", mixerPins()), gains_(gains), offset_(offset) {}

void MixerNode::opened(std::vector<PinEvent>& reports) {
  reportRunning(kInputs, reports);
}

void MixerNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                       std::vector<PinEvent>&) {
  const float* a = buffer(0);
  const float* b = buffer(1);
  const float* c = buffer(2);
  const float* d = buffer(3);
  float* out = buffer(kInputs);
  // Unpacking works for exactly four gains, so a different kInputs stops the build here; the
  // buffers above and the sum below must then change with it.
  const auto [ga, gb, gc, gd] = gains_;
  for (int32_t i = 0; i < count; ++i) {
    out[i] = offset_ + ga * a[i] + gb * b[i] + gc * c[i] + gd * d[i];
  }
}

// ---- attenuator -----------------------------------------------------------

AttenuatorNode::AttenuatorNode(float gain, float offset)
    : BuiltinNode("attenuator", {audioInput("Input"), audioOutput("Output")}),
      gain_(gain),
      offset_(offset) {}

void AttenuatorNode::opened(std::vector<PinEvent>& reports) {
  reportRunning(1, reports);
}

void AttenuatorNode::render(uint32_t, int32_t count,
                            const std::vector<PinEvent>&,
                            std::vector<PinEvent>&) {
  const float* in = buffer(0);
  float* out = buffer(1);
  // The offset is added after the gain and is not scaled by it: gain 0.5 and offset 0.1 turn 0.4
  // into 0.3.
  for (int32_t i = 0; i < count; ++i) out[i] = offset_ + gain_ * in[i];
}

// ---- noise ----------------------------------------------------------------

NoiseNode::NoiseNode(const NoiseSettings& settings)
    : BuiltinNode("noise", {audioOutput("Output")}), settings_(settings) {}

void NoiseNode::opened(std::vector<PinEvent>& reports) {
  // Going back to the seed and to empty filter stages makes the node give the same noise each time
  // it is opened.
  state_ = settings_.seed;
  pink_.fill(0.0f);
  reportRunning(0, reports);
}

// One draw, even from -1 to 1: a SplitMix64 step, whose every seed (0
// included) gives a full-period stream, its top 24 bits as a float.
float NoiseNode::white() {
  state_ += 0x9e3779b97f4a7c15u;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  const auto draw = static_cast<int32_t>(static_cast<uint32_t>(z >> 32));
  // Dropping 8 bits of the signed draw leaves -2^23 to 2^23 - 1, which a float holds exactly, so
  // the result runs from -1 to just below 1. A draw of 0x40000000 becomes 0x400000 and then 0.5.
  return static_cast<float>(draw >> 8) * 0x1p-23f;
}

void NoiseNode::render(uint32_t, int32_t count, const std::vector<PinEvent>&,
                       std::vector<PinEvent>&) {
  float* out = buffer(0);
  const float level = settings_.level;
  if (settings_.colour == NoiseColour::White) {
    for (int32_t i = 0; i < count; ++i) out[i] = level * white();
    return;
  }
  // Six one-pole stages spread over the audio band, whose sum falls by
  // 3 dB an octave to within about 0.05 dB from 10 Hz up; scaled so that
  // its peaks come near those of the white noise.
  constexpr float kScale = 0.11f;
  auto& p = pink_;
  for (int32_t i = 0; i < count; ++i) {
    // One draw feeds all the stages, so that they act as a single filter on one white signal.
    const float w = white();
    // The nearer a stage's factor is to 1, the longer it remembers and the lower the frequencies
    // it adds.
    p[0] = 0.99886f * p[0] + w * 0.0555179f;
    p[1] = 0.99332f * p[1] + w * 0.0750759f;
    p[2] = 0.96900f * p[2] + w * 0.1538520f;
    p[3] = 0.86650f * p[3] + w * 0.3104856f;
    p[4] = 0.55000f * p[4] + w * 0.5329522f;
    p[5] = -0.7616f * p[5] - w * 0.0168980f;
    const float sum =
        p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + w * 0.5362f;
    // Set after the sum, so p[6] brings in the white sample before this one; moving it up would
    // change the filter.
    p[6] = w * 0.115926f;
    out[i] = level * kScale * sum;
  }
}

// ---- sample-hold ----------------------------------------------------------

SampleHoldNode::SampleHoldNode()
    : BuiltinNode("sample-hold", {audioInput("Signal"), audioInput("Trigger"),
                                  audioOutput("Output")}) {}

void SampleHoldNode::opened(std::vector<PinEvent>& reports) {
  held_ = 0.0f;
  triggerHigh_ = false;
  reportRunning(2, reports);
}

void SampleHoldNode::render(uint32_t, int32_t count,
                            const std::vector<PinEvent>&,
                            std::vector<PinEvent>&) {
  const float* signal = buffer(0);
  const float* trigger = buffer(1);
  float* out = buffer(2);
  for (int32_t i = 0; i < count; ++i) {
    const bool high = trigger[i] >= kGateThreshold;
    // Only the rise takes a new value; a trigger that stays high changes nothing. One already high
    // on the first sample after opening counts as a rise, because opened clears triggerHigh_.
    if (high && !triggerHigh_) held_ = signal[i];
    triggerHigh_ = high;
    out[i] = held_;
  }
}

// ---- step-sequencer -------------------------------------------------------

StepSequencerNode::StepSequencerNode(const StepSequencerSettings& settings)
    : BuiltinNode("step-sequencer", {audioInput("Clock"), audioOutput("Pitch"),
                                     audioOutput("Gate")}),
      settings_(settings) {
  // Settles the pitch of each step in advance, so that a rest keeps the pitch of the last sounding
  // step and a release tail does not change note. C2, rest, E2 gives C2, C2, E2. Rests at the
  // start take the first step's note, and an empty list falls back on note 60.
  float pitch = settings_.steps.empty()
                    ? MidiToPitchNode::pitchOfNote(60)
                    : MidiToPitchNode::pitchOfNote(settings_.steps[0].note);
  for (const StepSettings& step : settings_.steps) {
    if (step.gate) pitch = MidiToPitchNode::pitchOfNote(step.note);
    pitches_.push_back(pitch);
  }
}

void StepSequencerNode::opened(std::vector<PinEvent>& reports) {
  next_ = 0;
  playing_ = false;
  // An empty sequence counts as ended from the start, which keeps render from indexing the empty
  // pitches_.
  ended_ = settings_.steps.empty();
  pitch_ = pitches_.empty() ? MidiToPitchNode::pitchOfNote(60) : pitches_[0];
  clockHigh_ = false;
  reportRunning(1, reports);
  reportRunning(2, reports);
}

void StepSequencerNode::render(uint32_t, int32_t count,
                               const std::vector<PinEvent>&,
                               std::vector<PinEvent>&) {
  const float* clock = buffer(0);
  float* pitchOut = buffer(1);
  float* gateOut = buffer(2);
  const size_t steps = settings_.steps.size();
  for (int32_t i = 0; i < count; ++i) {
    const bool high = clock[i] >= kGateThreshold;
    if (high && !clockHigh_ && !ended_) {
      pitch_ = pitches_[next_];
      playing_ = settings_.steps[next_].gate;
      // next_ wraps even when the sequence does not loop, so it stays a valid index; ended_ is
      // what stops further steps.
      if (++next_ == steps) {
        next_ = 0;
        ended_ = !settings_.loop;
        // The last step still plays out its gate.
      }
    }
    clockHigh_ = high;
    pitchOut[i] = pitch_;
    // The gate is open for as long as the clock is high, so the clock's pulse width sets the note
    // length, and a rest keeps it shut.
    gateOut[i] = high && playing_ ? 1.0f : 0.0f;
    // Once the sequence has ended, the clock's fall closes the last step for good; otherwise the
    // next clock pulse would open its gate again. The pitch output keeps its last value.
    if (!high) playing_ = playing_ && !ended_;
  }
}

}  // namespace engine

// ---- the registry's records -------------------------------------------------

namespace engine {
namespace {

// A number from `low` to `high`, or `otherwise` when not given.
double numberWithin(const SettingReader& settings, const char* key, double low,
                    double high, double otherwise, const char* unit = "") {
  // The fallback is returned without a range check, so callers must pass one that suits the node.
  // Both limits are themselves allowed.
  const std::optional<double> value = settings.number(key);
  if (!value) return otherwise;
  if (*value < low || *value > high) {
    std::array<char, 96> range{};
    // The unit brings its own leading space, giving for example "attack must lie from 0 to 3600
    // seconds".
    std::snprintf(range.data(), range.size(), " must lie from %g to %g%s", low,
                  high, unit);
    settings.fail(key, key + std::string(range.data()));
  }
  return *value;
}

// An audio value in tenths, as the other built-ins' levels are written.
float tenthsWithin(const SettingReader& settings, const char* key,
                   double otherwiseTenths) {
  // The limits apply to the tenths as written in the patch, before the conversion to a sample
  // value.
  return host::sampleFromTenths(
      numberWithin(settings, key, -1000.0, 1000.0, otherwiseTenths));
}

std::unique_ptr<Node> makeVca(const SettingReader& settings) {
  return std::make_unique<VcaNode>(tenthsWithin(settings, "control", 0.0));
}

constexpr double kLongestSegment = 3600.0;  // seconds

std::unique_ptr<Node> makeAdsr(const SettingReader& settings) {
  AdsrSettings adsr;
  // The defaults of AdsrSettings serve as fallbacks, so they are kept in one place.
  adsr.attack = numberWithin(settings, "attack", 0.0, kLongestSegment,
                             adsr.attack, " seconds");
  adsr.decay = numberWithin(settings, "decay", 0.0, kLongestSegment, adsr.decay,
                            " seconds");
  // A plain fraction of the attack's peak of 1.0, not a value in tenths.
  adsr.sustain = numberWithin(settings, "sustain", 0.0, 1.0, adsr.sustain);
  adsr.release = numberWithin(settings, "release", 0.0, kLongestSegment,
                              adsr.release, " seconds");
  return std::make_unique<AdsrNode>(adsr);
}

std::unique_ptr<Node> makeMixer(const SettingReader& settings) {
  static const std::array<const char*, MixerNode::kInputs> keys = {
      "gain1", "gain2", "gain3", "gain4"};
  std::array<float, MixerNode::kInputs> gains{};
  for (size_t i = 0; i < gains.size(); ++i) {
    gains[i] = static_cast<float>(
        numberWithin(settings, keys[i], -1000.0, 1000.0, 1.0));
  }
  return std::make_unique<MixerNode>(gains,
                                     tenthsWithin(settings, "offset", 0.0));
}

std::unique_ptr<Node> makeAttenuator(const SettingReader& settings) {
  return std::make_unique<AttenuatorNode>(
      static_cast<float>(numberWithin(settings, "gain", -1000.0, 1000.0, 1.0)),
      tenthsWithin(settings, "offset", 0.0));
}

std::unique_ptr<Node> makeNoise(const SettingReader& settings) {
  NoiseSettings noise;
  if (const auto colour = settings.choice("colour", {"white", "pink"})) {
    // The choice is a position in the list above, so the list must keep the order of NoiseColour's
    // values.
    noise.colour = static_cast<NoiseColour>(*colour);
  }
  noise.level = tenthsWithin(settings, "level", 5.0);
  if (const auto seed = settings.number("seed")) {
    // A double holds every whole number up to 2^53 exactly, so the seed used is the one written.
    // NaN fails the floor comparison, and the cast below meets only values that fit.
    if (*seed < 0 || *seed > 0x1p53 || *seed != std::floor(*seed)) {
      settings.fail("seed", "seed must be a whole number from 0 to 2^53");
    }
    noise.seed = static_cast<uint64_t>(*seed);
  }
  return std::make_unique<NoiseNode>(noise);
}

std::unique_ptr<Node> makeSampleHold(const SettingReader&) {
  return std::make_unique<SampleHoldNode>();
}

StepSettings sequencerStep(const SettingReader& step) {
  // Checked first, so that a misspelt key is reported as such and not as a missing note.
  step.allowOnly({"note", "gate"}, "in a step");
  StepSettings parsed;
  const std::optional<int32_t> note = step.note("note");
  parsed.gate = step.flag("gate").value_or(true);
  if (!note && parsed.gate) {
    step.fail(nullptr, "a step needs a note, or gate = false for a rest");
  }
  // A rest may carry a note, but its pitch is used only when the rest is the first step.
  parsed.note = note.value_or(parsed.note);
  return parsed;
}

std::unique_ptr<Node> makeStepSequencer(const SettingReader& settings) {
  StepSequencerSettings sequencer;
  for (const auto& step :
       settings.tables("steps",
                       "steps must be a list of tables such as "
                       "{ note = \"C2\" } or { gate = false }",
                       "each step must be a table such as { note = \"C2\" }")) {
    sequencer.steps.push_back(sequencerStep(*step));
  }
  if (const auto length = settings.number("length")) {
    const auto count = static_cast<double>(sequencer.steps.size());
    // With no steps the upper limit is 0, so any length fails.
    if (*length < 1 || *length > count || *length != std::floor(*length)) {
      settings.fail("length", "length must be a whole number from 1 to the " +
                                  std::to_string(sequencer.steps.size()) +
                                  " steps given");
    }
    // Only ever shortens the list: length 12 with 16 steps plays the first 12 and drops the rest
    // before the node works out its pitches.
    sequencer.steps.resize(static_cast<size_t>(*length));
  }
  sequencer.loop = settings.flag("loop").value_or(true);
  return std::make_unique<StepSequencerNode>(sequencer);
}

}  // namespace

std::vector<BuiltinKind> voiceKitBuiltins() {
  // The setting names are the keys the make functions read, and the pin names repeat those of the
  // constructors in the same order. Since render finds its buffers by position, a pin added or
  // moved must change here, in the constructor and in render together.
  return {
      {"vca", {"control"}, {"Signal", "Control", "Output"}, &makeVca},
      {"adsr",
       {"attack", "decay", "sustain", "release"},
       {"Gate", "Retrigger", "Output"},
       &makeAdsr},
      {"mixer",
       {"gain1", "gain2", "gain3", "gain4", "offset"},
       {"Input 1", "Input 2", "Input 3", "Input 4", "Output"},
       &makeMixer},
      {"attenuator", {"gain", "offset"}, {"Input", "Output"}, &makeAttenuator},
      {"noise", {"colour", "level", "seed"}, {"Output"}, &makeNoise},
      {"sample-hold", {}, {"Signal", "Trigger", "Output"}, &makeSampleHold},
      {"step-sequencer",
       {"steps", "length", "loop"},
       {"Clock", "Pitch", "Gate"},
       &makeStepSequencer},
  };
}

}  // namespace engine
