// The arpeggiator: keeps the notes held on its MIDI input in a sorted list
// and, clocked by its Gate input, plays them one at a time on its MIDI
// output in one of four orders. Pulse Out marks the end of every cycle
// through the list.
#ifndef ARPEGGIATOR_ARPEGGIATOR_MODULE_H
#define ARPEGGIATOR_ARPEGGIATOR_MODULE_H

#include <cstdint>

#include "frame/module_base.h"
#include "frame/pin_table.h"

namespace arpeggiator {

// Pin indices, in the order the module describes them.
enum ArpeggiatorPin : int32_t {
  kMidiInPin = 0,
  kGatePin = 1,
  kOnOffPin = 2,
  kModePin = 3,
  kMidiOutPin = 4,
  kPulseOutPin = 5,
  kPinCount = 6,
};

// Values of the On/Off input.
enum OnOffValue : int16_t { ON_OFF_OFF = 0, ON_OFF_ON = 1 };

// Values of the Mode input: the step orders.
enum StepMode : int16_t {
  MODE_UP = 1,
  MODE_DOWN = 2,
  MODE_RANDOM1 = 3,
  MODE_RANDOM2 = 4
};

constexpr uint32_t ARPEGGIATOR_MODULE_TAG = 0x281d39dbu;

// Positions of the held-note list: 0 is never used, 1 to 99 hold notes.
constexpr int32_t NOTE_LIST_SIZE = 100;
constexpr int32_t MAX_HELD_NOTES = NOTE_LIST_SIZE - 1;
// A released position; sorts after every MIDI note and is never sounded.
constexpr int32_t RELEASED_NOTE = 127;

// A gate sample at or above this level is high.
constexpr float GATE_THRESHOLD = 0.5f;
// Velocity of every generated note-on; a note-off is a note-on of velocity 0.
constexpr int32_t NOTE_ON_VELOCITY = 100;
constexpr int32_t NOTE_ON_STATUS = 0x90;

class ArpeggiatorModule : public frame::ModuleBase {
 public:
  ArpeggiatorModule(HostCallback callback, uintptr_t hostData);
  ~ArpeggiatorModule() override = default;

  void onPinStatusChanged(frame::Pin* changed) noexcept override;
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinInfo* info) noexcept override;
  void onMidi(uint32_t time, int32_t message, uint16_t extra) noexcept override;

  // Follows the gate over a span and writes Pulse Out.
  void process(int32_t start, int32_t count) noexcept;
  // process, then the sleep countdown.
  void processSleeping(int32_t start, int32_t count) noexcept;

  // The held-note list.
  void addNote(int32_t note) noexcept;
  void releaseNote(int32_t note) noexcept;
  void sortNotes() noexcept;
  // Moves the step by the current Mode at a falling gate and sets the pulse.
  void advanceStep() noexcept;

  // ---- Fields, in order. gateIn, pulseOut, onOff and mode are written by
  // the host; the module only reads them.
  int32_t midiChannel = 0;    // channel of the last channel message, 0-15
  float* gateIn = nullptr;    // Gate buffer
  float* pulseOut = nullptr;  // Pulse Out buffer
  int16_t onOff = ON_OFF_OFF;
  int16_t mode = MODE_UP;
  int32_t lastAddedNote = -1;  // last press added; 0 once the list empties
  int32_t heldCount = 0;       // list positions in use, 0 to 99
  int32_t gateHigh = 0;        // 1 from a rising gate that started a step
  int32_t playingNote = 0;     // the note of the next note-off
  int32_t step = 0;            // position played at the next rising gate
  int32_t notes[NOTE_LIST_SIZE] = {};
  int32_t sleepCountdown = 0;
  float pulse = 0.0f;       // written to every sample of Pulse Out
  int32_t randomCycle = 0;  // steps taken in the current Random1 cycle
  // Handed to the host with HOST_MODULE_OPENED; never read back.
  char openedArea[HOST_MODULE_OPENED_AREA_SIZE] = {};

 private:
  void sendNote(uint32_t time, int32_t note, int32_t velocity) noexcept;
  // The position a step order starts from.
  int32_t firstStep() const noexcept;
};

}  // namespace arpeggiator

#endif  // ARPEGGIATOR_ARPEGGIATOR_MODULE_H
