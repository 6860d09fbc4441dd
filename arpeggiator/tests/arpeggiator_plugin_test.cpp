// "Ketra Marrow Arpeggiator.sem" driven through the host library as a host
// drives it: notes pressed on MIDI In, a gate clock rendered over several
// blocks, and the exact MIDI words, due times and Pulse Out samples that
// come out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_testing/plugin_paths.h"

namespace {

using ::testing::ElementsAreArray;

// Must match the order of the module's pin table. DescribesItsSixPins checks the name found at
// each index.
constexpr int32_t kMidiIn = 0;
constexpr int32_t kGate = 1;
constexpr int32_t kOnOff = 2;
constexpr int32_t kMode = 3;
constexpr int32_t kMidiOut = 4;
constexpr int32_t kPulseOut = 5;

// The numbers carried by the Mode pin's choice text, "Up=1,Down=2,Random1=3,Random2=4".
constexpr int16_t kUp = 1;
constexpr int16_t kDown = 2;
constexpr int16_t kRandom1 = 3;
constexpr int16_t kRandom2 = 4;

std::string pluginPath() {
  return host_testing::pluginPath(host_testing::kArpeggiatorFile);
}

// One message on MIDI Out and its due time.
struct Sent {
  // The packed MIDI word: status in the low byte, then note, then velocity.
  int32_t message;
  // Absolute sample clock, counted on across blocks, not an offset within one.
  uint32_t time;
  // The gmock matchers compare expected and recorded messages with this, so both the bytes and the
  // exact sample have to agree.
  bool operator==(const Sent& other) const {
    return message == other.message && time == other.time;
  }
};

void PrintTo(const Sent& sent, std::ostream* out) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%06x @%u",
                static_cast<unsigned>(sent.message), sent.time);
  *out << text;
}

// The channel comes before the velocity here, so noteOn(60, 0, 0) is a release of note 60 on
// channel 0.
int32_t noteOn(int32_t note, int32_t channel = 0, int32_t velocity = 100) {
  return MIDI_PACK(0x90 | channel, note, velocity);
}

// A gate that is high for the first `highLength` samples of every period.
struct GateClock {
  // With the defaults the gate is high at samples 0 to 4 and low at 5 to 9 of each period. Step 2
  // therefore rises at 20 and falls at 25.
  uint32_t period = 10;
  uint32_t highLength = 5;
  float high = 1.0f;
  float low = 0.0f;
  float at(uint32_t clock) const {
    return clock % period < highLength ? high : low;
  }
  uint32_t rise(int32_t step) const {
    return static_cast<uint32_t>(step) * period;
  }
  uint32_t fall(int32_t step) const { return rise(step) + highLength; }
};

// The note-on and note-off of each played note, one step per gate period.
std::vector<Sent> stepsOf(const std::vector<int32_t>& played,
                          const GateClock& clock, int32_t channel = 0,
                          int32_t firstStep = 0) {
  // A played note yields two messages: velocity 100 at the rise and velocity 0 at the fall.
  // firstStep shifts the times for a record that starts later: with firstStep 2 and the default
  // clock the first pair is due at 20 and 25.
  std::vector<Sent> sent;
  for (size_t k = 0; k < played.size(); ++k) {
    const int32_t step = firstStep + static_cast<int32_t>(k);
    sent.push_back({noteOn(played[k], channel), clock.rise(step)});
    sent.push_back({noteOn(played[k], channel, 0), clock.fall(step)});
  }
  return sent;
}

// Pulse Out over `length` samples: 1.0 from each given falling gate to the
// end of its render call of `block` samples.
std::vector<float> pulseAfter(const std::vector<uint32_t>& fallingGates,
                              uint32_t block, uint32_t length) {
  // The pulse field is cleared at the end of each process call, so a pulse lasts to the end of its
  // block: a fall at 25 with blocks of 16 gives 1.0 at samples 25 to 31. This holds only if no
  // later fall in the same block clears the pulse sooner, so the callers pick clocks for which
  // that is true.
  std::vector<float> trace(length, 0.0f);
  for (uint32_t fall : fallingGates) {
    const uint32_t blockEnd = (fall / block + 1) * block;
    for (uint32_t t = fall; t < blockEnd && t < length; ++t) trace[t] = 1.0f;
  }
  return trace;
}

// Owns one loaded plug-in and one instance, and splits the work of a host into setting controls,
// sending notes and rendering blocks. The instance keeps the record of messages and status
// reports, while pulseTrace collects the audio output from one block to the next.
class Arpeggiator : public ::testing::Test {
 protected:
  Arpeggiator() : file(pluginPath()), arp(file) {}

  // Opened with On/Off at On, the given Mode and a running Gate, as a host
  // announces its wiring; the record starts empty.
  void start(int16_t mode, int32_t blockSize = 16) {
    // Kept in step with the instance's block size, because renderBlock fills and renders this many
    // samples.
    block = blockSize;
    arp.setBlockSize(blockSize);
    arp.open();
    setControl(kOnOff, 1);
    setControl(kMode, mode);
    // A running Gate selects plain process. With any other status the module would count down and
    // ask to sleep while the test is still rendering.
    arp.sendStatus(kGate, PIN_RUNNING);
    arp.clearRecord();
  }

  // Writes the value, then reports the pin's status. The status event makes the module report
  // Pulse Out again, so a test that counts status reports has to clear the record around it.
  void setControl(int32_t pin, int16_t value) {
    arp.setEnum(pin, value);
    arp.sendStatus(pin, PIN_STATIC);
  }

  // Notes are sent one by one in the given order, which decides which of them the module remembers
  // as the last one added.
  void press(const std::vector<int32_t>& notes, int32_t channel = 0) {
    for (int32_t note : notes) arp.sendMidi(kMidiIn, noteOn(note, channel));
  }
  void release(const std::vector<int32_t>& notes, int32_t channel = 0) {
    for (int32_t note : notes) arp.sendMidi(kMidiIn, noteOn(note, channel, 0));
  }

  // Renders whole blocks of the gate clock, keeping Pulse Out.
  void render(const GateClock& clock, int32_t samples) {
    // Rounds up to whole blocks: with blocks of 16, a request for 80 samples renders 5 blocks, and
    // one for 50 would render 4.
    for (int32_t done = 0; done < samples; done += block) {
      renderBlock([&](uint32_t t) { return clock.at(t); });
    }
  }

  template <class GateAt>
  void renderBlock(GateAt gateAt) {
    float* gate = arp.buffer(kGate);
    for (int32_t i = 0; i < block; ++i) {
      // The gate is computed from the running clock, so a gate that is high at the end of one
      // block carries on into the next without a new edge.
      gate[i] = gateAt(arp.bufferClock() + static_cast<uint32_t>(i));
    }
    // The block is rendered in a single call, so a pulse can last at most to the end of the block.
    arp.process(0, block);
    const float* pulse = arp.buffer(kPulseOut);
    // Copied before the clock advances and the next block writes over the buffer.
    pulseTrace.insert(pulseTrace.end(), pulse, pulse + block);
    arp.advance(block);
  }

  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const host::MidiReport& report : arp.midiReports()) {
      // Checked while converting, since Sent has no pin and a message on the wrong one would
      // otherwise pass unnoticed.
      EXPECT_EQ(report.pin, kMidiOut);
      out.push_back({report.message, report.time});
    }
    return out;
  }

  // Declared before the instance, which is created from it. The instance is therefore also
  // destroyed first.
  host::PluginFile file;
  host::Instance arp;
  int32_t block = 16;
  std::vector<float> pulseTrace;
};

// ---- The plug-in file and its descriptions.

TEST_F(Arpeggiator, DescribesItself) {
  const host::ModuleText text = host::describeModule(file);
  EXPECT_EQ(text.name, "Ketra Marrow Arp");
  EXPECT_EQ(text.id, "Ketra Marrow Arp");
  EXPECT_EQ(text.frameVersion, 2120);
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits the about text at line feeds. The last line has no line feed after it and is added
  // after the loop.
  for (size_t lf; (lf = text.about.find('\n', from)) != std::string::npos;
       from = lf + 1) {
    lines.push_back(text.about.substr(from, lf - from));
  }
  lines.push_back(text.about.substr(from));
  ASSERT_EQ(lines.size(), 6u) << text.about;
  EXPECT_EQ(lines[0], "Ketra Marrow Arpeggiator");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Basic Arpeggiator");
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(lines[i].empty()) << i;

  EXPECT_EQ(file.edition(), host::Edition::Module);
  EXPECT_NE(file.getModuleProperties(), nullptr);
  EXPECT_NE(file.makeModule(), nullptr);
  EXPECT_EQ(file.symbol("main"), nullptr);
  EXPECT_EQ(static_cast<const ModuleDescriptor*>(arp.descriptor())->moduleTag,
            0x281d39dbu);
}

struct PinRow {
  const char* name;
  int32_t direction;
  int32_t datatype;
  // Whether the pin is tied to a field of the module. The two MIDI pins are not.
  bool hasVariable;
  const char* defaultText;
  const char* extraText;
};

TEST_F(Arpeggiator, DescribesItsSixPins) {
  const PinRow expected[] = {
      {"MIDI In", PIN_INPUT, PIN_MIDI, false, nullptr, nullptr},
      {"Gate", PIN_INPUT, PIN_AUDIO, true, "5", nullptr},
      {"On/Off", PIN_INPUT, PIN_ENUM, true, "0", "Off=0,On=1"},
      {"Mode", PIN_INPUT, PIN_ENUM, true, "1",
       "Up=1,Down=2,Random1=3,Random2=4"},
      {"MIDI Out", PIN_OUTPUT, PIN_MIDI, false, nullptr, nullptr},
      {"Pulse Out", PIN_OUTPUT, PIN_AUDIO, true, nullptr, nullptr},
  };
  const std::vector<host::PinDescription>& pins = arp.pins();
  ASSERT_EQ(pins.size(), 6u);
  for (size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(pins[i].name, expected[i].name);
    EXPECT_EQ(pins[i].info.direction, expected[i].direction);
    EXPECT_EQ(pins[i].info.datatype, expected[i].datatype);
    EXPECT_EQ(pins[i].info.variable != nullptr, expected[i].hasVariable);
    // A missing text is turned into a marker on both sides, so that it cannot be mistaken for an
    // empty string.
    EXPECT_EQ(pins[i].defaultText.value_or("<null>"),
              expected[i].defaultText ? expected[i].defaultText : "<null>");
    EXPECT_EQ(pins[i].extraText.value_or("<null>"),
              expected[i].extraText ? expected[i].extraText : "<null>");
    EXPECT_EQ(pins[i].info.flags, 0u);
  }
}

// A null entry in the module's pin table means that the field is not written at all, as opposed to
// being set to null. Filling the structure with a known byte pattern first makes the difference
// visible.
TEST_F(Arpeggiator, LeavesUnsetPinFieldsAsTheHostFilledThem) {
  for (int32_t index = 0; index < 6; ++index) {
    PinInfo info;
    std::memset(&info, 0xa5, sizeof info);
    // A copy of the pattern, taken before the call, to compare the untouched fields with.
    PinInfo pattern = info;
    ASSERT_EQ(arp.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info), 1);
    EXPECT_EQ(info.flags, pattern.flags) << index;
    EXPECT_EQ(info.reserved, pattern.reserved) << index;
    if (index == kMidiIn || index == kMidiOut) {
      EXPECT_EQ(info.variable, pattern.variable) << index;
      EXPECT_EQ(info.defaultText, pattern.defaultText) << index;
    }
    if (index != kOnOff && index != kMode) {
      EXPECT_EQ(info.extraText, pattern.extraText) << index;
    }
  }
  // Indices outside 0 to 5 are answered with 0, which tells the host that there is no such pin.
  for (int32_t index : {-1, 6, 64}) {
    PinInfo info{};
    EXPECT_EQ(arp.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info), 0);
  }
}

TEST_F(Arpeggiator, OpenAnnouncesProcessAndHandsOverAnArea) {
  arp.open();
  std::vector<int32_t> opcodes;
  intptr_t area = 0;
  for (const host::HostRequest& r : arp.requests()) {
    opcodes.push_back(r.opcode);
    // The address of the area travels in the last integer argument of the request.
    if (r.opcode == HOST_MODULE_OPENED) area = r.c;
  }
  EXPECT_THAT(opcodes,
              ElementsAreArray({static_cast<int32_t>(HOST_GET_TOTAL_PIN_COUNT),
                                static_cast<int32_t>(HOST_SET_PROCESS_FUNCTION),
                                static_cast<int32_t>(HOST_MODULE_OPENED)}));
  EXPECT_NE(area, 0);
  EXPECT_EQ(arp.announcedProcessEntry(), arp.processEntry());
}

// ---- Step orders.

TEST_F(Arpeggiator, UpPlaysLowToHighAndPulsesAfterTheHighest) {
  start(kUp);
  // Pressed out of order, so the ascending output shows that the list was sorted.
  press({67, 60, 64});
  const GateClock clock;
  render(clock, 80);  // 8 steps over 5 blocks of 16
  EXPECT_THAT(sent(), ElementsAreArray(
                          stepsOf({60, 64, 67, 60, 64, 67, 60, 64}, clock)));
  // The highest note of each cycle ends at 25 and 55, so Pulse Out is high at samples 25 to 31 and
  // 55 to 63.
  EXPECT_THAT(pulseTrace, ElementsAreArray(pulseAfter(
                              {clock.fall(2), clock.fall(5)}, 16, 80)));
}

// The first step starts at the held count, position 3. The falling gates then move it to 2, to 1
// and to 0, which wraps back to 3 and raises the pulse.
TEST_F(Arpeggiator, DownPlaysHighToLowAndPulsesAfterTheLowest) {
  start(kDown);
  press({67, 60, 64});
  const GateClock clock;
  render(clock, 80);
  EXPECT_THAT(sent(), ElementsAreArray(
                          stepsOf({67, 64, 60, 67, 64, 60, 67, 64}, clock)));
  EXPECT_THAT(pulseTrace, ElementsAreArray(pulseAfter(
                              {clock.fall(2), clock.fall(5)}, 16, 80)));
}

// The positions the module will draw after the generator is seeded: the
// first step plays position 1, every later one (rand() % n) + 1.
std::vector<int32_t> drawnPositions(unsigned seed, int32_t n, int32_t steps) {
  // Predicts the draws by running the same generator the module uses. The first step needs no
  // draw, and each falling gate takes one, so the order of the values here matches the order in
  // which the module asks for them.
  std::srand(seed);
  std::vector<int32_t> positions{1};
  while (static_cast<int32_t>(positions.size()) < steps) {
    positions.push_back(std::rand() % n + 1);
  }
  // Seeds again so that the module starts from the same point of the sequence. Any other call to
  // rand() between here and the rendering would shift its draws.
  std::srand(seed);
  return positions;
}

std::vector<int32_t> notesAt(const std::vector<int32_t>& list,
                             const std::vector<int32_t>& positions) {
  std::vector<int32_t> played;
  // Positions count from 1, as in the module's list, while the vector counts from 0.
  for (int32_t p : positions)
    played.push_back(list[static_cast<size_t>(p - 1)]);
  return played;
}

class RandomOrder : public Arpeggiator,
                    public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomOrder, Random1PulsesEveryNthStepWhateverWasDrawn) {
  start(kRandom1);
  press({72, 48, 60});
  // One gate period per block: the gate falls at sample 8 of each block, so a pulse covers the
  // second half of its block.
  const GateClock clock{16, 8};
  const int32_t steps = 10;
  // Each of the 3 positions can be drawn again at once, so the same note may sound several times
  // in a row.
  const std::vector<int32_t> positions = drawnPositions(GetParam(), 3, steps);
  render(clock, 16 * steps);
  EXPECT_THAT(sent(), ElementsAreArray(
                          stepsOf(notesAt({48, 60, 72}, positions), clock)));
  // The cycle counter starts at 0: it wraps at the 4th falling gate, then
  // every 3rd.
  EXPECT_THAT(pulseTrace, ElementsAreArray(pulseAfter(
                              {clock.fall(3), clock.fall(6), clock.fall(9)}, 16,
                              16 * steps)));
}

// The pulse depends on the position that was just played: position 4 of 4 moves to 5, exceeds the
// count and raises the pulse, before a new position is drawn.
TEST_P(RandomOrder, Random2PulsesAfterTheHighestPosition) {
  start(kRandom2);
  press({72, 48, 60, 55});
  const GateClock clock{16, 8};
  const int32_t steps = 12;
  const std::vector<int32_t> positions = drawnPositions(GetParam(), 4, steps);
  render(clock, 16 * steps);
  EXPECT_THAT(sent(), ElementsAreArray(stepsOf(
                          notesAt({48, 55, 60, 72}, positions), clock)));
  std::vector<uint32_t> cycleEnds;
  // The pulse starts at the fall that ends the step at position 4, so the cycle end uses the same
  // index k as the position.
  for (int32_t k = 0; k < steps; ++k) {
    if (positions[static_cast<size_t>(k)] == 4)
      cycleEnds.push_back(clock.fall(k));
  }
  EXPECT_THAT(pulseTrace,
              ElementsAreArray(pulseAfter(cycleEnds, 16, 16 * steps)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOrder, ::testing::Values(1u, 7u, 2024u));

class FrozenMode : public Arpeggiator,
                   public ::testing::WithParamInterface<int16_t> {};

// A Mode outside 1 to 4 takes the default branch of advanceStep, which changes neither the step
// nor the pulse. The gate still starts and ends notes, so the 6 rises from 20 to 70 all play
// position 3, note 67.
TEST_P(FrozenMode, RepeatsThePositionAndNeverPulses) {
  start(kUp);
  press({60, 64, 67});
  const GateClock clock;
  render(clock, 16);  // steps at 0 and 10 play 60 and 64; step is now 3
  setControl(kMode, GetParam());
  render(clock, 64);
  EXPECT_THAT(sent(), ElementsAreArray(
                          stepsOf({60, 64, 67, 67, 67, 67, 67, 67}, clock)));
  EXPECT_THAT(pulseTrace, ::testing::Each(0.0f));
}

INSTANTIATE_TEST_SUITE_P(OutsideOneToFour, FrozenMode,
                         ::testing::Values(int16_t{0}, int16_t{5}));

// ---- Spans inside a block.

class SpansOfABlock
    : public Arpeggiator,
      public ::testing::WithParamInterface<std::vector<int32_t>> {};

// Each parameter is a list of span lengths that add up to one block of 64. The messages must come
// out at the same clock times however the block is divided, while the pulse depends on where the
// calls end.
TEST_P(SpansOfABlock, ReadAndWriteOnlyTheirSpanAtTheirOwnClock) {
  start(kUp, 64);
  press({67, 60, 64});
  const GateClock clock;
  // No rendered sample can be NaN, so a NaN left in the buffer after a call marks a sample the
  // call did not write.
  const float unwritten = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint32_t> callEnds;
  for (uint32_t blockStart = 0; blockStart < 192; blockStart += 64) {
    float* gate = arp.buffer(kGate);
    for (uint32_t i = 0; i < 64; ++i) gate[i] = clock.at(blockStart + i);
    int32_t spanStart = 0;
    for (int32_t count : GetParam()) {
      float* pulse = arp.buffer(kPulseOut);
      // Refilled before each call, so the check covers what this span wrote and not what an
      // earlier one left behind.
      std::fill_n(pulse, 64, unwritten);
      arp.process(spanStart, count);
      for (int32_t i = 0; i < 64; ++i) {
        const bool inside = i >= spanStart && i < spanStart + count;
        ASSERT_EQ(std::isnan(pulse[i]), !inside) << blockStart + i;
        if (inside) pulseTrace.push_back(pulse[i]);
      }
      spanStart += count;
      // Noted for the expected pulse, which cannot outlast the call in which it rose.
      callEnds.push_back(blockStart + static_cast<uint32_t>(spanStart));
    }
    ASSERT_EQ(spanStart, 64);
    arp.advance(64);
  }

  const int32_t chord[] = {60, 64, 67};
  std::vector<int32_t> played;
  for (int32_t k = 0; k < 20; ++k) played.push_back(chord[k % 3]);
  std::vector<Sent> expected = stepsOf(played, clock);
  // Step 19 rises at 190 and would fall at 195, beyond the 192 rendered samples.
  expected.pop_back();  // the last step falls after the third block
  EXPECT_THAT(sent(), ElementsAreArray(expected));

  // Pulse Out is high from each cycle end to the end of its render call, or
  // to the next falling gate within that call.
  std::vector<float> expectedPulse(192, 0.0f);
  // The six cycle ends fall at 25, 55, 85, 115, 145 and 175. The next would be at 205.
  for (int32_t cycle = 0; cycle < 6; ++cycle) {
    const uint32_t fall = clock.fall(3 * cycle + 2);
    uint32_t end = fall;
    for (uint32_t callEnd : callEnds) {
      // The first call end above the fall is the end of the call that contains it. For the fall at
      // 25, an undivided block gives 64 and calls of one sample give 26.
      if (callEnd > fall) {
        end = callEnd;
        break;
      }
    }
    // The next fall starts a new cycle and clears the pulse, so in an undivided block the first
    // pulse covers samples 25 to 34.
    end = std::min(end, clock.fall(3 * cycle + 3));
    std::fill(expectedPulse.begin() + fall, expectedPulse.begin() + end, 1.0f);
  }
  EXPECT_THAT(pulseTrace, ElementsAreArray(expectedPulse));
}

// The third split ends a call right after the fall at 25 and includes an empty span, which must
// write nothing. The last one renders one sample per call, so the gate state has to survive from
// call to call.
INSTANTIATE_TEST_SUITE_P(Splits, SpansOfABlock,
                         ::testing::Values(std::vector<int32_t>{64},
                                           std::vector<int32_t>{1, 3, 7, 13,
                                                                40},
                                           std::vector<int32_t>{26, 0, 1, 37},
                                           std::vector<int32_t>(64, 1)));

// ---- Pulse Out and the gate level.

TEST_F(Arpeggiator, PulseOutRisesAtTheCycleEndInMidBlockAndResetsNextCall) {
  start(kUp, 64);
  press({60, 64});
  // Rises at 0 and 4, falls at 2 and 10: the second fall ends the cycle.
  renderBlock(
      [](uint32_t t) { return t < 2 || (t >= 4 && t < 10) ? 1.f : 0.f; });
  // No edge occurs in this block, so its output shows the value the pulse was reset to when the
  // previous call ended.
  renderBlock([](uint32_t) { return 0.0f; });
  std::vector<float> expected(128, 0.0f);
  std::fill(expected.begin() + 10, expected.begin() + 64, 1.0f);
  EXPECT_THAT(pulseTrace, ElementsAreArray(expected));
}

TEST_F(Arpeggiator, LaterFallingGateInTheSameCallEndsThePulse) {
  start(kUp, 64);
  press({60, 64});
  // Falls at 2 and 10 (cycle end), rises again at 20, falls at 30.
  renderBlock([](uint32_t t) {
    return t < 2 || (t >= 4 && t < 10) || (t >= 20 && t < 30) ? 1.f : 0.f;
  });
  std::vector<float> expected(64, 0.0f);
  // The rise at 20 leaves the pulse high. The fall at 30 moves the step from 1 to 2 without a
  // wrap, which clears it.
  std::fill(expected.begin() + 10, expected.begin() + 30, 1.0f);
  EXPECT_THAT(pulseTrace, ElementsAreArray(expected));
}

// Gates of every short shape, so that rises and falls land on every sample
// of a group of four and follow each other one sample apart: each step is
// played at its own samples.
struct GateShape {
  uint32_t period;
  uint32_t highLength;
};

void PrintTo(const GateShape& shape, std::ostream* out) {
  *out << shape.highLength << " of " << shape.period;
}

class GateShapes : public Arpeggiator,
                   public ::testing::WithParamInterface<GateShape> {};

TEST_P(GateShapes, EveryRiseAndFallAtItsOwnSample) {
  constexpr int32_t kBlock = 64;
  start(kUp, kBlock);
  press({60, 64, 67});
  GateClock clock;
  clock.period = GetParam().period;
  clock.highLength = GetParam().highLength;
  // A whole number of periods and of blocks.
  const auto length = static_cast<int32_t>(clock.period) * kBlock;
  render(clock, length);
  // Pulse Out is 1 from a cycle's last fall to the next fall or the end of
  // the call, whichever comes first.
  std::vector<int32_t> played;
  std::vector<float> pulse(static_cast<size_t>(length), 0.0f);
  // The length covers kBlock gate periods, so the same constant also counts the steps.
  for (int32_t step = 0; step < kBlock; ++step) {
    played.push_back(std::vector<int32_t>{60, 64, 67}[step % 3]);
    if (step % 3 == 2) {
      const uint32_t fall = clock.fall(step);
      const uint32_t callEnd = (fall / kBlock + 1) * kBlock;
      // With 1 of 2 samples high, the first cycle ends at 5 and the next fall at 7 comes first.
      // With 30 of 37 high, the cycle ends at 104 and the call end at 128 comes before the fall at
      // 141.
      const uint32_t until = std::min(
          {clock.fall(step + 1), callEnd, static_cast<uint32_t>(length)});
      std::fill(pulse.begin() + fall, pulse.begin() + until, 1.0f);
    }
  }
  EXPECT_THAT(sent(), ElementsAreArray(stepsOf(played, clock)));
  EXPECT_THAT(pulseTrace, ElementsAreArray(pulse));
}

INSTANTIATE_TEST_SUITE_P(Shapes, GateShapes,
                         ::testing::Values(GateShape{2, 1}, GateShape{3, 1},
                                           GateShape{3, 2}, GateShape{5, 4},
                                           GateShape{7, 3}, GateShape{9, 8},
                                           GateShape{37, 30}));

struct GateLevels {
  const char* name;
  float low;
  float high;
};

void PrintTo(const GateLevels& levels, std::ostream* out) {
  *out << levels.name;
}

class GateLevel : public Arpeggiator,
                  public ::testing::WithParamInterface<GateLevels> {};

// The module treats a sample as high when it is at least 0.5. A comparison with NaN is false, so
// NaN counts as low. Since each pair of levels lies on the two sides of that test, the same five
// steps are expected in all cases.
TEST_P(GateLevel, HalfIsHighAndAnythingBelowOrNotANumberIsLow) {
  start(kUp);
  press({60, 64});
  GateClock clock;
  clock.low = GetParam().low;
  clock.high = GetParam().high;
  render(clock, 48);
  EXPECT_THAT(sent(), ElementsAreArray(stepsOf({60, 64, 60, 64, 60}, clock)));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, GateLevel,
    ::testing::Values(GateLevels{"ExactlyHalfAndJustBelow", 0.4999f, 0.5f},
                      GateLevels{"NegativeLow", -1.0f, 1.0f},
                      GateLevels{"NotANumberIsLow",
                                 std::numeric_limits<float>::quiet_NaN(), 0.5f},
                      GateLevels{"InfinityIsHigh", 0.0f,
                                 std::numeric_limits<float>::infinity()}),
    [](const ::testing::TestParamInfo<GateLevels>& info) {
      return std::string(info.param.name);
    });

// ---- Channel, releases, On/Off and the first gate after open.

TEST_F(Arpeggiator, NoteOffFollowsAChannelChangeDuringTheStep) {
  start(kUp);
  press({60, 64, 67}, 2);
  renderBlock([](uint32_t) { return 1.0f; });
  // The last added note again, on channel 5: consumed, but the channel moves.
  arp.sendMidi(kMidiIn, noteOn(67, 5));
  renderBlock([](uint32_t t) { return t < 20 || (t >= 24 && t < 28); });
  EXPECT_THAT(
      sent(),
      ElementsAreArray({Sent{noteOn(60, 2), 0}, Sent{noteOn(60, 5, 0), 20},
                        Sent{noteOn(64, 5), 24}, Sent{noteOn(64, 5, 0), 28}}));
}

TEST_F(Arpeggiator, ReleasingEveryNoteWhileHighStillEndsTheStep) {
  start(kUp);
  press({60, 64, 67});
  renderBlock([](uint32_t) { return 1.0f; });  // 60 sounds
  // The last release takes the count to 0, yet the module still remembers 60 as the note playing,
  // and the fall at 20 sends its note-off.
  release({67, 60, 64});
  // The gate is high again from 24 to 27, but with nothing held the module does not look for a
  // rise, so no step starts there.
  renderBlock([](uint32_t t) { return t < 20 || (t >= 24 && t < 28); });
  press({62, 65});
  renderBlock([](uint32_t t) { return t >= 34 && t < 40; });
  EXPECT_THAT(sent(), ElementsAreArray(
                          {Sent{noteOn(60), 0}, Sent{noteOn(60, 0, 0), 20},
                           Sent{noteOn(62), 34}, Sent{noteOn(62, 0, 0), 40}}));
  std::vector<float> expected(48, 0.0f);
  // With a count of 0 any step is past the end, so the fall at 20 wraps it to 1 and raises the
  // pulse to the end of the block. The next step accordingly plays position 1, note 62.
  std::fill(expected.begin() + 20, expected.begin() + 32, 1.0f);
  EXPECT_THAT(pulseTrace, ElementsAreArray(expected));
}

TEST_F(Arpeggiator, OffKeepsPlayingUntilTheNextMessage) {
  start(kUp);
  press({60, 64, 67});
  // On/Off is consulted when a message arrives, not while rendering, so the three held notes go on
  // playing until then.
  setControl(kOnOff, 0);
  const GateClock clock;
  render(clock, 64);  // the seventh step rises at 60 and is still high
  std::vector<Sent> expected = stepsOf({60, 64, 67, 60, 64, 67}, clock);
  expected.push_back({noteOn(60), 60});
  EXPECT_THAT(sent(), ElementsAreArray(expected));

  // The next message passes through at its own time and empties the list:
  // the step in progress still ends, on the message's channel, and no
  // further step starts.
  arp.clearRecord();
  arp.sendMidi(kMidiIn, noteOn(72, 3), 64);
  render(clock, 32);
  EXPECT_THAT(sent(), ElementsAreArray({Sent{noteOn(72, 3), 64},
                                        Sent{noteOn(60, 3, 0), 65}}));
}

TEST_F(Arpeggiator, FirstGateAfterOpenPlaysTheFirstPositionOfTheOrder) {
  for (int16_t mode : {kUp, kDown, kRandom1, kRandom2, int16_t{0}}) {
    SCOPED_TRACE(mode);
    // A new instance per mode, because the order's starting position is used only while the step
    // is 0, as open leaves it.
    host::Instance fresh(file);
    fresh.setBlockSize(16);
    fresh.open();
    fresh.setEnum(kOnOff, 1);
    fresh.setEnum(kMode, mode);
    fresh.sendStatus(kGate, PIN_RUNNING);
    for (int32_t note : {64, 60, 67}) fresh.sendMidi(kMidiIn, noteOn(note));
    // The gate stays high for the whole block, so there is one rise at sample 0 and no fall:
    // exactly one message is expected.
    std::fill_n(fresh.buffer(kGate), 16, 1.0f);
    fresh.process(0, 16);
    ASSERT_EQ(fresh.midiReports().size(), 1u);
    // Down starts at the highest held position. The other modes, the unlisted 0 included, start at
    // position 1, and the random ones make no draw for it.
    EXPECT_EQ(fresh.midiReports()[0].message, noteOn(mode == kDown ? 67 : 60));
    EXPECT_EQ(fresh.midiReports()[0].time, 0u);
  }
}

// At the fall at 20 the step goes from 1 to 0 and is set to the count, which is 0 as well. A step
// of 0 makes the next rise choose the start of the order afresh: position 3 of 61, 63, 66.
TEST_F(Arpeggiator, DownAfterAnEmptiedListStartsAtTheNewHighest) {
  start(kDown);
  press({60, 64});
  renderBlock([](uint32_t t) { return t < 4 || t >= 8 ? 1.0f : 0.0f; });
  release({60, 64});  // the step at position 1 ends with an empty list
  renderBlock([](uint32_t t) { return t < 20 ? 1.0f : 0.0f; });
  press({61, 66, 63});
  renderBlock([](uint32_t t) { return t < 40 ? 1.0f : 0.0f; });
  EXPECT_THAT(sent(), ElementsAreArray(
                          {Sent{noteOn(64), 0}, Sent{noteOn(64, 0, 0), 4},
                           Sent{noteOn(60), 8}, Sent{noteOn(60, 0, 0), 20},
                           Sent{noteOn(66), 32}, Sent{noteOn(66, 0, 0), 40}}));
}

// While nothing is held the module does not record the gate as high. Once a note is pressed, the
// first sample of the next block is therefore taken as a rise, although the gate never went low.
TEST_F(Arpeggiator, PressWhileGateHighStartsAtTheNextRenderedSample) {
  start(kUp);
  renderBlock([](uint32_t) { return 1.0f; });
  press({60});
  renderBlock([](uint32_t) { return 1.0f; });
  EXPECT_THAT(sent(), ElementsAreArray({Sent{noteOn(60), 16}}));
}

// ---- List values of 127 or more: never sounded, their step still ends.

struct ListValueCase {
  const char* name;
  std::vector<int32_t> messages;  // on MIDI In, before the gate clock
  // With the default clock, 48 samples hold five complete steps, so each case lists five values.
  std::vector<int32_t> played;    // the list value taken at each step
};

void PrintTo(const ListValueCase& c, std::ostream* out) { *out << c.name; }

class ListValues : public Arpeggiator,
                   public ::testing::WithParamInterface<ListValueCase> {};

TEST_P(ListValues, SoundOnlyBelow127AndAlwaysEndTheirStep) {
  start(kUp);
  for (int32_t message : GetParam().messages) arp.sendMidi(kMidiIn, message);
  const GateClock clock;
  render(clock, 48);
  std::vector<Sent> expected;
  for (size_t k = 0; k < GetParam().played.size(); ++k) {
    const int32_t value = GetParam().played[k];
    const auto step = static_cast<int32_t>(k);
    // A value of 127 or more gets no note-on, but its step still sends a note-off with that value
    // and moves on as usual.
    if (value < 127) expected.push_back({noteOn(value), clock.rise(step)});
    expected.push_back({noteOn(value, 0, 0), clock.fall(step)});
  }
  EXPECT_THAT(sent(), ElementsAreArray(expected));
}

// The second case works because the module keeps all 8 bits of the note byte, so 200 is stored and
// sorts above 60. In the third, releasing 60 marks two copies while the count drops by one,
// leaving 64 and one marker in the cycle.
INSTANTIATE_TEST_SUITE_P(
    AtAndAboveTheMarker, ListValues,
    ::testing::Values(ListValueCase{"HeldNote126SoundsAnd127DoesNot",
                                    {noteOn(127), noteOn(126)},
                                    {126, 127, 126, 127, 126}},
                      ListValueCase{"DataByteAbove127NeverSounds",
                                    {noteOn(200), noteOn(60)},
                                    {60, 200, 60, 200, 60}},
                      ListValueCase{"MarkerInsideTheCountIsSilent",
                                    {noteOn(60), noteOn(64), noteOn(60),
                                     noteOn(60, 0, 0)},
                                    {64, 127, 64, 127, 64}}),
    [](const ::testing::TestParamInfo<ListValueCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(Arpeggiator, StepAboveTheCountPlaysTheNoteLeftThere) {
  start(kUp);
  press({60, 64, 67});
  const GateClock clock;
  render(clock, 16);  // 60 and 64 played; the step is now at position 3
  // Switched Off, one message forgets every held note; back On, one press
  // fills position 1 only.
  setControl(kOnOff, 0);
  // Sets the count to 0 but leaves the stored notes and the step as they were, so position 3 still
  // contains 67 when the press of 52 raises the count to 1.
  arp.sendMidi(kMidiIn, noteOn(50));
  setControl(kOnOff, 1);
  press({52});
  arp.clearRecord();
  render(clock, 32);
  // The rise at 20 plays position 3, above the count, and its fall wraps the step to 1. From there
  // 52 repeats.
  EXPECT_THAT(sent(), ElementsAreArray(stepsOf({67, 52, 52}, clock, 0, 2)));
  EXPECT_THAT(std::vector<float>(pulseTrace.begin() + 16, pulseTrace.end()),
              ElementsAreArray(pulseAfter(
                  {clock.fall(2) - 16, clock.fall(3) - 16, clock.fall(4) - 16},
                  16, 32)));
}

// ---- Following the Gate status, and sleep.

struct GateStatusCase {
  const char* name;
  int32_t gateStatus;
  // The gate level at the moment of the event. It matters only for a Gate that is not running.
  float gateNow;
  int32_t pulseStatus;
};

void PrintTo(const GateStatusCase& c, std::ostream* out) { *out << c.name; }

class GateStatus : public Arpeggiator,
                   public ::testing::WithParamInterface<GateStatusCase> {};

TEST_P(GateStatus, PulseOutReportsItAndSleepsUnlessRunning) {
  const GateStatusCase& c = GetParam();
  start(kUp, 64);
  press({60});
  // Moves the clock to 64, so that the time in the status report can be told apart from zero.
  renderBlock([](uint32_t) { return 0.0f; });
  std::fill_n(arp.buffer(kGate), 64, c.gateNow);
  arp.sendStatus(kGate, c.gateStatus);
  ASSERT_EQ(arp.statusReports().size(), 1u);
  EXPECT_EQ(arp.statusReports()[0].pin, kPulseOut);
  // A Gate that is not running and stands at 0.0 is reported as static. In the other cases Pulse
  // Out takes over the Gate's own status, so a stopped Gate at 0.8 stays stopped.
  EXPECT_EQ(arp.statusReports()[0].status, c.pulseStatus);
  EXPECT_EQ(arp.statusReports()[0].time, 64u);

  // One block size more of rendering, in two spans, then a request to sleep.
  arp.process(0, 32);
  // Half of the 64-sample countdown is left after the first span. A running Gate starts no
  // countdown, so its instance stays awake after the second span as well.
  EXPECT_FALSE(arp.sleeping());
  arp.process(32, 32);
  EXPECT_EQ(arp.sleeping(), c.pulseStatus != PIN_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GateStatus,
    ::testing::Values(
        GateStatusCase{"Running", PIN_RUNNING, 0.0f, PIN_RUNNING},
        GateStatusCase{"StoppedAtZero", PIN_STOPPED, 0.0f, PIN_STATIC},
        GateStatusCase{"StoppedHigh", PIN_STOPPED, 0.8f, PIN_STOPPED},
        GateStatusCase{"StaticAtZero", PIN_STATIC, 0.0f, PIN_STATIC},
        GateStatusCase{"StaticHigh", PIN_STATIC, 1.0f, PIN_STATIC}),
    [](const ::testing::TestParamInfo<GateStatusCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(Arpeggiator, KeepsPlayingDuringTheCountdownAndWakesOnRunningGate) {
  start(kUp, 64);
  press({60, 64});
  arp.sendStatus(kGate, PIN_STATIC);  // the gate now holds 0.0
  // The buffer changes although the Gate was announced as static. The sleeping variant runs the
  // full process before it counts down, so the step from 10 to 20 is still played.
  renderBlock([](uint32_t t) { return t >= 10 && t < 20 ? 1.0f : 0.0f; });
  EXPECT_TRUE(arp.sleeping());
  EXPECT_THAT(sent(), ElementsAreArray(
                          {Sent{noteOn(60), 10}, Sent{noteOn(60, 0, 0), 20}}));

  // A status event for another pin re-reports the Gate's state.
  arp.clearRecord();
  // Sent while the module is asleep. The handler looks at the Gate whichever pin changed, so the
  // report is static again.
  setControl(kMode, kUp);
  ASSERT_EQ(arp.statusReports().size(), 1u);
  EXPECT_EQ(arp.statusReports()[0].status, PIN_STATIC);

  arp.clearRecord();
  arp.sendStatus(kGate, PIN_RUNNING);
  EXPECT_EQ(arp.statusReports()[0].status, PIN_RUNNING);
  // The step survived the sleep: it moved to position 2 at the fall at 20, so note 64 plays at 74.
  // The gate stays high to the end of the block, which puts the note-off at 128, the first sample
  // of the next one.
  renderBlock([](uint32_t t) { return t >= 64 + 10 ? 1.0f : 0.0f; });
  renderBlock([](uint32_t) { return 0.0f; });
  EXPECT_FALSE(arp.sleeping());
  EXPECT_THAT(sent(), ElementsAreArray(
                          {Sent{noteOn(64), 74}, Sent{noteOn(64, 0, 0), 128}}));
}

}  // namespace
