// The voice kit: the built-ins that shape a patch into notes. An envelope
// and a VCA close each note, a mixer and an attenuator let sources meet and
// be scaled, and noise gives a patch its hiss and its hi-hats. Levels follow
// the plug-ins' scale: a gate is high from 0.5, an envelope runs from 0 to 1.
#ifndef ENGINE_VOICE_KIT_H
#define ENGINE_VOICE_KIT_H

#include <array>
#include <cstdint>
#include <vector>

#include "engine/builtins.h"

namespace engine {

// "vca": Output = Signal × Control, sample by sample, unclamped (a control
// below 0 turns the signal over). An unwired Control holds `control`.
class VcaNode : public BuiltinNode {
 public:
  explicit VcaNode(float control = 0.0f);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
};

struct AdsrSettings {
  double attack = 0.01;  // seconds from where the gate finds it up to 1
  double decay = 0.1;    // seconds from 1 down to the sustain level
  double sustain = 0.7;  // level held while the gate stays high, 0 to 1
  double release = 0.2;  // seconds from where the gate leaves it down to 0
};

// "adsr": an envelope from 0 to 1 on Output, in straight segments. A rising
// Gate (or a rising Retrigger while the gate is high) starts the attack from
// the level the envelope is at, so a note played over a fading one does not
// click; a falling Gate starts the release from where it is. Each segment
// takes its whole time whatever level it starts from: with an attack of A
// samples, the envelope is at 1 exactly A samples after the gate rose.
// Segments of no samples are passed at once: a zero attack is at 1 on the
// gate's first sample.
class AdsrNode : public BuiltinNode {
 public:
  explicit AdsrNode(const AdsrSettings& settings);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  enum class Stage { Idle, Attack, Decay, Sustain, Release };
  void opened(std::vector<PinEvent>& reports) override;
  double level() const;
  void enter(Stage stage, double from);
  void advance();

  AdsrSettings settings_;
  uint64_t attackSamples_ = 0;
  uint64_t decaySamples_ = 0;
  uint64_t releaseSamples_ = 0;
  Stage stage_ = Stage::Idle;
  double from_ = 0.0;  // the segment's first level
  double span_ = 0.0;  // its last level minus its first, per sample
  uint64_t at_ = 0;    // samples into the segment
  uint64_t length_ = 0;
  bool gateHigh_ = false;
  bool retriggerHigh_ = false;
};

// "mixer": Output = the sum of Input 1 to Input 4, each times its gain, plus
// the offset. An unwired input is silent.
class MixerNode : public BuiltinNode {
 public:
  static constexpr int32_t kInputs = 4;
  MixerNode(const std::array<float, kInputs>& gains, float offset);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  std::array<float, kInputs> gains_;
  float offset_;
};

// "attenuator": Output = Input × gain + offset; a gain below 0 inverts.
class AttenuatorNode : public BuiltinNode {
 public:
  AttenuatorNode(float gain, float offset);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  float gain_;
  float offset_;
};

enum class NoiseColour { White, Pink };

struct NoiseSettings {
  NoiseColour colour = NoiseColour::White;
  float level = 0.5f;  // white noise lies within ±level
  uint64_t seed = 1;
};

// "noise": white noise, even from -level to level, or pink noise (white
// noise through a filter of -3 dB an octave) of about the same peak. Its
// numbers come from a generator of its own, started from the seed at open,
// so that a render is the same each time and the other modules' draws from
// the C library's generator neither move it nor are moved by it.
class NoiseNode : public BuiltinNode {
 public:
  explicit NoiseNode(const NoiseSettings& settings);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  float white();
  NoiseSettings settings_;
  uint64_t state_ = 0;
  std::array<float, 7> pink_{};  // the pink filter's stages
};

// "sample-hold": on each rise of Trigger (from 0.5) takes the sample on
// Signal and holds it on Output until the next rise; 0 before the first.
class SampleHoldNode : public BuiltinNode {
 public:
  SampleHoldNode();
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  float held_ = 0.0f;
  bool triggerHigh_ = false;
};

struct StepSettings {
  int32_t note = 60;
  bool gate = true;  // false: a rest, the pitch held from the step before
};

struct StepSequencerSettings {
  std::vector<StepSettings> steps;  // one at least
  bool loop = true;
};

// "step-sequencer": each rise of Clock (from 0.5) moves to the next step;
// Pitch is the step's note (as midi-to-pitch writes it) and Gate follows
// Clock through the step, low on a rest. Before the first rise Gate is low
// and Pitch the first step's note. Without loop, the last step's rise is
// the last: Gate stays low after it.
class StepSequencerNode : public BuiltinNode {
 public:
  explicit StepSequencerNode(const StepSequencerSettings& settings);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  StepSequencerSettings settings_;
  std::vector<float> pitches_;  // of each step, rests holding the last
  size_t next_ = 0;             // the step the next rise moves to
  bool playing_ = false;        // a step's gate is open (ended: never)
  bool ended_ = false;
  float pitch_ = 0.0f;
  bool clockHigh_ = false;
};

}  // namespace engine

#endif  // ENGINE_VOICE_KIT_H
