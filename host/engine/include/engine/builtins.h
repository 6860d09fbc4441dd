// The built-in modules: enough to make music with the plug-ins and nothing
// else. Signal levels follow the plug-ins' scale: a sample of 0.1 is one
// octave of pitch, a gate is high at 1.0 and low at 0.0.
#ifndef ENGINE_BUILTINS_H
#define ENGINE_BUILTINS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/node.h"

namespace engine {

// Shared plumbing: pins declared as data, one buffer per audio pin.
class BuiltinNode : public Node {
 public:
  BuiltinNode(std::string kind, std::vector<ModulePin> pins);

  // The pins a built-in declares. An audio input that no cable feeds holds
  // `sample`: its default text is the sample in tenths, as the engine reads
  // an unwired input's.
  static ModulePin audioInput(const std::string& name, float sample = 0.0f);
  static ModulePin audioOutput(const std::string& name);
  static ModulePin midiInput(const std::string& name);
  static ModulePin midiOutput(const std::string& name);

  std::string kindName() const override { return kind_; }
  const std::vector<ModulePin>& pins() const override { return pins_; }
  void open(float sampleRate, int32_t blockSize,
            std::vector<PinEvent>& reports) override;
  float* buffer(int32_t pin) override;
  void setControlValue(int32_t pin, int32_t value) override;
  bool renderOutputInto(int32_t pin, float* into) override;

 protected:
  // Called at the end of open, with the sample rate in force.
  virtual void opened(std::vector<PinEvent>& reports) = 0;
  // The buffer of one of this module's own audio pins, for its render:
  // buffer() without the look-up and the checks.
  float* samples(int32_t pin) { return pointers_[static_cast<size_t>(pin)]; }
  // Whether render writes every sample of this audio output at every block
  // (renderOutputInto).
  virtual bool writesWholeBlocks(int32_t /*pin*/) const { return false; }
  float sampleRate_ = 44100.0f;
  int32_t blockSize_ = 0;

 private:
  std::string kind_;
  std::vector<ModulePin> pins_;
  std::vector<std::vector<float>> buffers_;
  // Where each audio pin's samples are: its own buffer, or for an output
  // rendered into the input it is wired to, that input's.
  std::vector<float*> pointers_;
};

// "constant": one value on its Output, static from the first sample.
class ConstantNode : public BuiltinNode {
 public:
  explicit ConstantNode(float sample);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

 private:
  void opened(std::vector<PinEvent>& reports) override;
  float sample_;
};

enum class LfoShape { Sine, Triangle, Saw, Square };

struct LfoSettings {
  LfoShape shape = LfoShape::Sine;
  double rate = 1.0;    // cycles per second
  float level = 0.1f;   // peak deviation, as a sample value
  float offset = 0.0f;  // centre, as a sample value
  double phase = 0.0;   // start position in the cycle, 0 to 1
};

// "lfo": offset + level × shape(phase) on its Output, running.
//
// The phase of sample n is worked out afresh every kSpan samples from n
// itself (an anchor), never summed sample by sample, so that it cannot
// drift however long the render. Sample a + j after anchor a adds the
// advance of j samples, tabled at open. The sine comes from the angle sum
// sin(A + D) = sin A cos D + cos A sin D with cos D and sin D tabled: two
// products and a sum a sample, no sine call. The other shapes take the
// phase in 2^32 turns a cycle, whose sums wrap by themselves.
class LfoNode : public BuiltinNode {
 public:
  explicit LfoNode(const LfoSettings& settings);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;

  static constexpr int32_t kSpan = 1024;  // samples from anchor to anchor

 private:
  void opened(std::vector<PinEvent>& reports) override;
  bool writesWholeBlocks(int32_t) const override { return true; }
  void anchorAt(uint64_t anchor);
  LfoSettings settings_;
  double phase_ = 0.0;      // of the first sample, 0 to 1
  double phaseStep_ = 0.0;  // a sample's advance, whole cycles dropped
  bool finite_ = true;      // both of them finite numbers
  uint64_t position_ = 0;   // samples rendered
  // The advance of j samples, j < kSpan: its cos and sin (the sine), or in
  // turns (the other shapes).
  std::vector<double> spanCos_;
  std::vector<double> spanSin_;
  std::vector<uint32_t> spanTurns_;
  // The anchor in use and its phase: sin and cos, or turns.
  uint64_t anchor_ = UINT64_MAX;
  double anchorSin_ = 0.0;
  double anchorCos_ = 1.0;
  uint32_t anchorTurns_ = 0;
  // The sine's loop for this processor, picked when the node opens so that
  // rendering looks nothing up (the form of engine::SineSpan).
  void (*sineSpan_)(float*, int32_t, double, double, const double*,
                    const double*, float, float) = nullptr;
};

struct ClockSettings {
  double tempo = 120.0;   // beats per minute
  double division = 1.0;  // gate pulses per beat
  double duty = 0.5;      // share of each period the gate is high, 0 to 1
};

// "clock": a gate on its Gate output, 1.0 for the first `duty` of each
// period and 0.0 for the rest, from the first sample on; running.
//
// Sample t is high when t - floor(t / period) × period < duty × period.
// That test runs only where the gate may change: the clock works out where
// the current run of equal samples ends and fills up to there.
class ClockNode : public BuiltinNode {
 public:
  explicit ClockNode(const ClockSettings& settings);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;
  // Samples per gate period at the sample rate in force.
  double period() const { return period_; }
  double tempo() const { return settings_.tempo; }  // beats per minute

 private:
  void opened(std::vector<PinEvent>& reports) override;
  double periodOf(uint64_t t) const;
  bool highAt(uint64_t t) const;
  void startRun();
  ClockSettings settings_;
  double period_ = 1.0;
  double high_ = 0.5;      // samples of each period the gate is high
  bool byRuns_ = true;     // false: a period too short or long for runs
  uint64_t position_ = 0;  // samples rendered
  uint64_t runEnd_ = 0;    // first sample after the current run
  bool runHigh_ = false;
  float bufferValue_ = 0.0f;  // the value all through the buffer, or NaN
};

// A note or chord of a sequence: the notes sound together from `start` for
// `length` beats.
struct SequenceStep {
  std::vector<int32_t> notes;
  double start = 0.0;   // beats
  double length = 1.0;  // beats
  int32_t velocity = 100;
};

struct SequenceSettings {
  double tempo = 120.0;  // beats per minute
  int32_t channel = 0;   // 0 to 15
  std::vector<SequenceStep> steps;
  // Above 0: the steps repeat, every loopBeats, for this many seconds.
  double loopSeconds = 0.0;
  double loopBeats = 0.0;
};

// The loop of a looping sequence: the whole beats that hold all its steps.
double sequenceLoopBeats(const std::vector<SequenceStep>& steps);

// A MIDI message at a sample position from the start of the render.
struct ScheduledMidi {
  uint64_t position;
  int32_t message;
};

// Sends scheduled messages on its "MIDI Out" pin at their sample. Releases
// go out as note-ons of velocity 0, the form every module reads as a
// release.
class MidiSourceNode : public BuiltinNode {
 public:
  MidiSourceNode(std::string kind, std::vector<ScheduledMidi> messages);
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;
  const std::vector<ScheduledMidi>& messages() const { return messages_; }

  // A message at a time in seconds; converted to a sample position at open.
  struct TimedMessage {
    double seconds;
    int32_t message;
  };

 protected:
  void opened(std::vector<PinEvent>& reports) override;
  void schedule(std::vector<TimedMessage> messages);

 private:
  std::vector<ScheduledMidi> messages_;
  std::vector<TimedMessage> timed_;
  size_t next_ = 0;
  uint64_t position_ = 0;
};

// "sequence": the notes of the patch, played at the tempo. A release and a
// press at the same time go out release first.
class SequenceNode : public MidiSourceNode {
 public:
  explicit SequenceNode(const SequenceSettings& settings);
  double tempo() const { return tempo_; }  // beats per minute

 private:
  double tempo_;
};

// "midi-to-pitch": follows the notes on "MIDI In" (the last note pressed
// wins) and writes its pitch on "Pitch" (note 69 is 0.5, 0.1 an octave) and
// 1.0 on "Gate" while a note is held. Each change is reported as static at
// its own sample.
class MidiToPitchNode : public BuiltinNode {
 public:
  MidiToPitchNode();
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;
  static float pitchOfNote(int32_t note) {
    return 0.5f + static_cast<float>(note - 69) / 120.0f;
  }

 private:
  void opened(std::vector<PinEvent>& reports) override;
  void press(int32_t note);
  void release(int32_t note);
  float pitch_ = 0.5f;
  // The values all through the buffers, or not a number.
  float bufferPitch_ = 0.0f;
  float bufferGate_ = 0.0f;
  // Held notes, oldest first; each note at most once.
  std::array<uint8_t, 128> held_{};
  int32_t heldCount_ = 0;
};

// Note-on velocity 0 for a note-off of any velocity, so that a release
// reads as one everywhere; other messages pass unchanged.
int32_t releaseAsZeroVelocity(int32_t message);

// Whether the builds of this library can read MIDI and WAV files.
bool canReadMidiFiles();
bool canReadWavFiles();

}  // namespace engine

#endif  // ENGINE_BUILTINS_H
