#include "arpeggiator_module.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace arpeggiator {

namespace {

// Every pin, in index order; no pin carries flags. The MIDI pins hold no
// value: messages arrive as events and leave through sendMidi.
constexpr frame::PinDescription<ArpeggiatorModule> kPins[kPinCount] = {
    {"MIDI In", PIN_INPUT, PIN_MIDI, nullptr, nullptr, nullptr, 0},
    {"Gate", PIN_INPUT, PIN_AUDIO, &ArpeggiatorModule::gateIn, "5", nullptr, 0},
    {"On/Off", PIN_INPUT, PIN_ENUM, &ArpeggiatorModule::onOff, "0",
     "Off=0,On=1", 0},
    {"Mode", PIN_INPUT, PIN_ENUM, &ArpeggiatorModule::mode, "1",
     "Up=1,Down=2,Random1=3,Random2=4", 0},
    {"MIDI Out", PIN_OUTPUT, PIN_MIDI, nullptr, nullptr, nullptr, 0},
    {"Pulse Out", PIN_OUTPUT, PIN_AUDIO, &ArpeggiatorModule::pulseOut, nullptr,
     nullptr, 0},
};
static_assert(frame::pinTableIsConsistent(kPins));

// Status bytes 0xF0 to 0xFF: system messages, which carry no channel.
bool isSystemMessage(int32_t status) { return (status & 0xf0) == 0xf0; }

}  // namespace

ArpeggiatorModule::ArpeggiatorModule(HostCallback callback, uintptr_t hostData)
    : ModuleBase(callback, hostData, ARPEGGIATOR_MODULE_TAG) {}

bool ArpeggiatorModule::getPinProperties(int32_t index,
                                         PinInfo* info) noexcept {
  return frame::describePin(kPins, *this, index, info);
}

void ArpeggiatorModule::open() noexcept {
  heldCount = 0;
  gateHigh = 0;
  step = 0;
  pulse = 0.0f;
  std::memset(notes, 0, sizeof notes);
  ModuleBase::open();
  selectProcessFunction(frame::processFunction<&ArpeggiatorModule::process>);
  callHost(HOST_MODULE_OPENED, 0, 0, reinterpret_cast<intptr_t>(openedArea), 0);
}

void ArpeggiatorModule::onPinStatusChanged(frame::Pin*) noexcept {
  // Pulse Out follows the Gate input whichever pin changed.
  frame::Pin& gate = pin(kGatePin);
  int32_t status = gate.status;
  if (status < PIN_RUNNING && gate.valueNow() == 0.0f) {
    status = PIN_STATIC;
  }
  pin(kPulseOutPin).setStatus(getSampleClock(), status);
  if (status == PIN_RUNNING) {
    selectProcessFunction(frame::processFunction<&ArpeggiatorModule::process>);
  } else {
    selectSleeping(sleepCountdown,
                   frame::processFunction<&ArpeggiatorModule::processSleeping>);
  }
}

void ArpeggiatorModule::onMidi(uint32_t time, int32_t message,
                               uint16_t) noexcept {
  const int32_t status = message & 0xff;
  if (isSystemMessage(status)) {
    return;
  }
  midiChannel = status & 0x0f;
  const int32_t note = (message >> 8) & 0xff;
  const int32_t velocity = (message >> 16) & 0xff;
  switch (onOff) {
    case ON_OFF_OFF:
      // Passing through: nothing stays held while switched off.
      heldCount = 0;
      pin(kMidiOutPin).sendMidi(time, MIDI_PACK(status, note, velocity));
      break;
    case ON_OFF_ON:
      if (velocity == 0) {
        releaseNote(note);
      } else if (note != lastAddedNote && heldCount < MAX_HELD_NOTES) {
        // A press into a full list is dropped and leaves everything as it
        // was, the last added note included.
        lastAddedNote = note;
        addNote(note);
      }
      break;
    default:
      break;  // consumed
  }
}

void ArpeggiatorModule::addNote(int32_t note) noexcept {
  ++heldCount;
  notes[heldCount] = note;
  sortNotes();
}

void ArpeggiatorModule::releaseNote(int32_t note) noexcept {
  for (int32_t p = 1; p <= heldCount; ++p) {
    if (notes[p] == note) {
      notes[p] = RELEASED_NOTE;
    }
  }
  sortNotes();
  // The count drops even when the note was not held: the highest position
  // leaves the counted range.
  --heldCount;
  if (heldCount <= 0) {
    heldCount = 0;
    lastAddedNote = 0;
  }
}

void ArpeggiatorModule::sortNotes() noexcept {
  if (heldCount <= 1) {
    return;
  }
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (int32_t p = 1; p < heldCount; ++p) {
      if (notes[p] > notes[p + 1]) {
        const int32_t higher = notes[p];
        notes[p] = notes[p + 1];
        notes[p + 1] = higher;
        swapped = true;
      }
    }
  }
}

int32_t ArpeggiatorModule::firstStep() const noexcept {
  return mode == MODE_DOWN ? heldCount : 1;
}

void ArpeggiatorModule::advanceStep() noexcept {
  const int32_t n = heldCount;
  switch (mode) {
    case MODE_UP:
      ++step;
      pulse = 0.0f;
      if (step > n) {
        step = 1;
        pulse = 1.0f;
      }
      break;
    case MODE_DOWN:
      --step;
      pulse = 0.0f;
      if (step <= 0) {
        step = n;
        pulse = 1.0f;
      }
      break;
    case MODE_RANDOM1:
      ++randomCycle;
      pulse = 0.0f;
      if (randomCycle > n) {
        randomCycle = 1;
        pulse = 1.0f;
      }
      if (n > 0) {
        step = std::rand() % n + 1;
      }
      break;
    case MODE_RANDOM2:
      ++step;
      pulse = 0.0f;
      if (step > n) {
        step = 1;
        pulse = 1.0f;
      }
      if (n > 0) {
        step = std::rand() % n + 1;
      }
      break;
    default:
      break;  // any other Mode freezes the step
  }
}

void ArpeggiatorModule::sendNote(uint32_t time, int32_t note,
                                 int32_t velocity) noexcept {
  pin(kMidiOutPin)
      .sendMidi(time, MIDI_PACK(NOTE_ON_STATUS | midiChannel, note, velocity));
}

namespace {

// The first of the samples from `from` to `count` whose gate is high (at
// least the threshold) when `high` is true, or is not high when it is false
// (NaN is not high); `count` when there is none. Four samples at a time.
int32_t firstGateSample(const float* gate, int32_t from, int32_t count,
                        bool high) noexcept {
  const __m128 threshold = _mm_set1_ps(GATE_THRESHOLD);
  const int flip = high ? 0 : 0xf;
  int32_t i = from;
  for (; i + 4 <= count; i += 4) {
    const int found =
        _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(gate + i), threshold)) ^ flip;
    if (found != 0) {
      return i + __builtin_ctz(static_cast<unsigned>(found));
    }
  }
  for (; i < count; ++i) {
    if ((gate[i] >= GATE_THRESHOLD) == high) {
      return i;
    }
  }
  return count;
}

}  // namespace

// Only a rising gate with notes held and a falling gate change anything:
// the samples up to the next such sample get the pulse in force. Nothing
// within a call changes the held notes.
void ArpeggiatorModule::process(int32_t start, int32_t count) noexcept {
  if (gateIn != nullptr && pulseOut != nullptr) {
    const float* gate = gateIn + start;
    float* pulseSamples = pulseOut + start;
    int32_t i = 0;
    while (i < count) {
      const bool waitingToRise = gateHigh == 0;
      const int32_t change =
          waitingToRise && heldCount <= 0
              ? count
              : firstGateSample(gate, i, count, waitingToRise);
      std::fill(pulseSamples + i, pulseSamples + change, pulse);
      if (change == count) {
        break;
      }
      i = change;
      const uint32_t time = getSampleClock() + static_cast<uint32_t>(i);
      if (waitingToRise) {
        gateHigh = 1;
        if (step == 0) {
          step = firstStep();
        }
        playingNote = notes[step];
        if (playingNote < RELEASED_NOTE) {
          sendNote(time, playingNote, NOTE_ON_VELOCITY);
        }
      } else if (gateHigh == 1) {
        gateHigh = 0;
        sendNote(time, playingNote, 0);
        advanceStep();
      }
      pulseSamples[i] = pulse;
      ++i;
    }
  }
  // Every render call starts with Pulse Out low.
  pulse = 0.0f;
}

void ArpeggiatorModule::processSleeping(int32_t start, int32_t count) noexcept {
  process(start, count);
  countDownToSleep(sleepCountdown, count);
}

}  // namespace arpeggiator
