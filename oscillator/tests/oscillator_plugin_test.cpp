// "Ketra Calder.sem" driven through the host library as a host drives it:
// its description, pitch and frequency, pitch ranges, hard sync, On/Off and
// the sleep countdown, the band-limited rebuilds, and what it does with
// sample rates, Pitch and Wave values that leave the usual ranges.
//
// Expected samples come from a plain transcription of the per-sample
// arithmetic over a bank built by the same table code. Some checks look at
// the module object itself, which the plug-in creates from the class
// declared in oscillator_module.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "exactmath/exact_math.h"
#include "host/host.h"
#include "host_testing/bits.h"
#include "host_testing/plugin_paths.h"
#include "oscillator_module.h"
#include "wavetable_bank.h"

namespace oscillator {
namespace {

// Read by the fixture's file_ member and by the description test, which opens a PluginFile of its
// own.
const std::string kPluginPath =
    host_testing::pluginPath(host_testing::kOscillatorFile);

// The sleep tests split a block into halves and quarters, so a new value has to stay divisible by
// four: 4 calls of 64 must use up a countdown of 256 exactly.
constexpr int32_t kBlock = 256;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Pitch is an octave per tenth around 440 Hz at 0.5, capped at kHighestPitch: 0.6 gives 440 * 2^(6
// - 5) = 880 Hz, and the increment is that many cycles of 2pi per second spread over the sample
// rate. A NaN pitch fails the comparison and passes through as NaN.
float phaseIncrementFor(float pitch, float sampleRate) {
  const float played = pitch > kHighestPitch ? kHighestPitch : pitch;
  // The grouping (1 / rate) * 2pi matters, since float products depend on their order: the open
  // test expects radiansPerSample computed this way, and the empty-call test compares the module's
  // increment with this result for exact equality.
  return 440.0f * exactmath::powerOfTwo(10.0f * played - 5.0f) *
         ((1.0f / sampleRate) * kTwoPi);
}

// Builds the bank from the same table code as the module, so for waves 1 to 7 the two can be
// compared byte for byte. Noise is the exception, because each build draws new values from
// std::rand. The answer of the build is dropped: a wave outside 1 to 8 would give a bank whose
// band-limited tables are all zeros. It lives on the heap, as one bank takes about 50 KB.
std::unique_ptr<WavetableBank> bankFor(int wave) {
  auto bank = std::make_unique<WavetableBank>();
  bank->buildBasicTables();
  bank->buildBandLimitedTables(wave);
  return bank;
}

// One oscillator sample at a time, as plainly as it can be written: the
// single subtraction keeps the phase in the cycle at sample rates above
// 7040 Hz, which is where this is used.
struct ReferenceOscillator {
  // Not owned; the bank returned by bankFor has to outlive the oscillator.
  const WavetableBank* bank;
  int range;
  float phaseIncrement;
  float phase = 0.0f;
  float lastSync = 0.0f;

  // Advances the phase before reading, so the first sample after a start lies one increment into
  // the cycle and not at position 0. At 440 Hz and 44100 Hz that is position 2.53, which reads
  // entry 3 with a fraction of -0.47.
  float next(float sync = 0.0f) {
    phase += phaseIncrement;
    if (phase >= kTwoPi) {
      phase -= kTwoPi;
    }
    // Tested after the advance and the wrap, so the sample at the edge plays position 0 exactly.
    // Writing !(sync < 0) instead of sync >= 0 makes a NaN after a negative sample count as an
    // edge; a NaN in lastSync fails the first comparison, so no edge follows it.
    if (lastSync < 0.0f && !(sync < 0.0f)) {
      phase = 0.0f;
    }
    lastSync = sync;
    const float position = kTableScale * phase;
    // In the default rounding mode nearbyint takes ties to the even entry, which the halfway test
    // depends on. The fraction that remains lies between -0.5 and 0.5 and scales the slope of the
    // chosen entry. With a scale of about 40.336 a phase just under 2pi lands near 253.44, so 253
    // is the last entry read.
    const float nearest = std::nearbyint(position);
    const int i = static_cast<int>(nearest);
    return bank->bandTable(range)[i] +
           (position - nearest) * bank->slopeTable(range)[i];
  }
  // Phase and lastSync stay in the object, so a second run continues the cycle where the first
  // stopped. Tests use this to check that the module's phase carries over between calls.
  std::vector<float> run(int samples) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (float& sample : out) {
      sample = next();
    }
    return out;
  }
};

using host_testing::largestDifference;

// A NaN left by renderSpan in a sample that was not written fails here. An empty vector passes, so
// callers must have rendered something.
bool allFiniteWithin(const std::vector<float>& samples, float bound) {
  return std::all_of(samples.begin(), samples.end(), [bound](float sample) {
    return std::isfinite(sample) && std::fabs(sample) <= bound;
  });
}

// Rising zero crossings, interpolated, give the frequency.
double measuredFrequency(const std::vector<float>& samples, float sampleRate,
                         int* crossings) {
  std::vector<double> times;
  for (size_t k = 1; k < samples.size(); ++k) {
    if (samples[k - 1] < 0.0f && samples[k] >= 0.0f) {
      // The straight line between the two samples crosses zero at this part of the step: -0.1
      // followed by 0.3 gives -0.1 / -0.4 = 0.25. The divisor cannot be zero, because the first
      // sample is below zero and the second is not.
      const double fraction = samples[k - 1] / (samples[k - 1] - samples[k]);
      times.push_back(static_cast<double>(k - 1) + fraction);
    }
  }
  *crossings = static_cast<int>(times.size());
  // A frequency needs at least one whole cycle between two crossings; with fewer the answer is 0,
  // which fails the callers' ratio check. Below, n crossings enclose n - 1 cycles.
  if (times.size() < 2) {
    return 0.0;
  }
  return static_cast<double>(times.size() - 1) /
         (times.back() - times.front()) * sampleRate;
}

// Fixture for a single instance of the plug-in. The usual order is open, hold the inputs, choose a
// wave, then render; choose comes after open because it is the status change that makes the module
// build its bank and start playing. Pointers from buffer() and references from module() belong to
// the current instance and must be fetched again after another open.
class Calder : public ::testing::Test {
 protected:
  // Buffers of the block size unless `bufferLength` asks for longer ones.
  void open(float sampleRate = 44100.0f, int32_t blockSize = kBlock,
            int32_t bufferLength = 0) {
    host::InstanceOptions options;
    options.bufferLength = bufferLength;
    // Replaces any earlier instance, so a test that opens twice starts the second time from phase
    // 0 and an empty band-limited bank. The sample rate has to be set before open(), since the
    // module takes it up there and not when it is set.
    instance_ = std::make_unique<host::Instance>(file_, options);
    instance_->setSampleRate(sampleRate);
    instance_->setBlockSize(blockSize);
    instance_->open();
  }

  // A list value written and announced, as the host does.
  void choose(int32_t pin, int16_t value) {
    instance_->setEnum(pin, value);
    instance_->sendStatus(pin, PIN_STATIC);
  }

  // Fills the whole buffer, not just one block, so with a longer bufferLength the samples past the
  // block get the value as well.
  void hold(int32_t pin, float value) {
    std::fill_n(instance_->buffer(pin), instance_->bufferLength(), value);
  }

  // One process call over [0, count) of the buffers, the output marked with
  // NaN first so that an unwritten sample shows; then the next block.
  std::vector<float> renderSpan(int32_t count) {
    float* out = instance_->buffer(kOutputPin);
    std::fill_n(out, count, kNaN);
    // Each call starts at buffer index 0, so input samples written once are played again by the
    // next call unless the test changes them. The call also goes through after the module has
    // asked to sleep, which the sleep tests need to see the request repeated.
    instance_->processAlways(0, count);
    std::vector<float> samples(out, out + count);
    instance_->advance(count);
    return samples;
  }

  // Splits the total into calls of at most `span` samples with a shorter last one: 22050 samples
  // in spans of 256 make 86 full calls and one of 34. Since Pitch is read at the start of each
  // call, the span also sets how often it is taken.
  std::vector<float> render(int total, int32_t span = kBlock) {
    std::vector<float> samples;
    while (static_cast<int>(samples.size()) < total) {
      const int32_t count =
          std::min<int32_t>(span, total - static_cast<int32_t>(samples.size()));
      const std::vector<float> part = renderSpan(count);
      samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
  }

  // The module object inside the plug-in.
  OscillatorModule& module() {
    auto* descriptor = static_cast<ModuleDescriptor*>(instance_->descriptor());
    // The pointer is first turned back into the base class and only then into the derived one. The
    // second cast can adjust the address if the base does not sit at the start of the object;
    // casting directly would skip that adjustment.
    return *static_cast<OscillatorModule*>(
        static_cast<frame::ModuleBase*>(descriptor->object));
  }

  // Counts what has been recorded since the last clearRecord, so a test clears the record just
  // before the step it wants to measure.
  int countRequests(int32_t opcode) const {
    const auto& requests = instance_->requests();
    return static_cast<int>(
        std::count_if(requests.begin(), requests.end(),
                      [opcode](const host::HostRequest& request) {
                        return request.opcode == opcode;
                      }));
  }

  // Declared before instance_ so that it is destroyed after it: the instance is created from this
  // file and must not outlive it.
  host::PluginFile file_{kPluginPath};
  std::unique_ptr<host::Instance> instance_;
};

// ---- Description ---------------------------------------------------------

TEST(CalderDescription, ModuleInformationAndItsThirteenLineAboutText) {
  // The description is read through the file alone, without an Instance, which is why this test
  // does not use the fixture.
  host::PluginFile file(kPluginPath);
  const host::ModuleText text = host::describeModule(file);
  EXPECT_EQ(text.name, "Ketra Calder");
  EXPECT_EQ(text.id, "Ketra Calder");
  EXPECT_EQ(text.frameVersion, 2120);

  std::vector<std::string> lines;
  std::stringstream about(text.about);
  for (std::string line; std::getline(about, line, '\n');) {
    lines.push_back(line);
  }
  // Stops the test on a wrong count, since the checks below index up to lines[12].
  ASSERT_EQ(lines.size(), 13u) << text.about;
  // std::getline yields no extra empty line for a newline at the very end, so the count of 13
  // alone would not notice one.
  EXPECT_NE(text.about.back(), '\n');
  EXPECT_EQ(lines[0], "Ketra Calder");
  EXPECT_FALSE(lines[1].empty());
  EXPECT_FALSE(lines[2].empty());
  EXPECT_EQ(lines[3], "Basic Wave Oscillator");
  EXPECT_EQ(lines[4], "");
  EXPECT_FALSE(lines[5].empty());
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Sync - Restarts Waveform on VC Rising");
  EXPECT_EQ(lines[8], "On/Off - Oscillator On/Off");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "** CAUTION ! HIGH VOLTAGE **");
  EXPECT_EQ(lines[12], "NO USER SERVICABLE PARTS INSIDE");
}

struct ExpectedPin {
  const char* name;
  int32_t direction;
  int32_t datatype;
  const char* defaultText;
  const char* extraText;  // null: none
};

// The pins are read from an instance that has not been opened, so they must be complete as soon as
// the module object exists.
TEST_F(Calder, DescribesItsFivePinsAndNoOther) {
  const ExpectedPin expected[] = {
      {"Pitch", PIN_INPUT, PIN_AUDIO, "5", nullptr},
      {"Sync", PIN_INPUT, PIN_AUDIO, "0", nullptr},
      {"Wave", PIN_INPUT, PIN_ENUM, "1",
       "Sine=1,Saw=2,Ramp=3,Triangle=4,Square=5,Pulse 1=6,Pulse 2=7"},
      {"On/Off", PIN_INPUT, PIN_ENUM, "1", "On=1,Off=0"},
      {"Output", PIN_OUTPUT, PIN_AUDIO, "0", nullptr},
  };
  instance_ = std::make_unique<host::Instance>(file_);
  const auto& pins = instance_->pins();
  ASSERT_EQ(pins.size(), 5u);
  OscillatorModule& oscillator = module();
  // Listed in pin order. Each pin must give the address of the module's own member, for that is
  // how a value set on the pin reaches the oscillator; two members swapped here would still pass
  // the name and type checks.
  const void* variables[] = {&oscillator.pitchIn, &oscillator.syncIn,
                             &oscillator.wave, &oscillator.onOff,
                             &oscillator.output};
  for (int32_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(expected[index].name);
    const host::PinDescription& pin = pins[static_cast<size_t>(index)];
    EXPECT_EQ(pin.name, expected[index].name);
    EXPECT_EQ(pin.info.direction, expected[index].direction);
    EXPECT_EQ(pin.info.datatype, expected[index].datatype);
    // The fallback text turns a missing default into an ordinary mismatch and avoids reading an
    // empty optional.
    EXPECT_EQ(pin.defaultText.value_or("(none)"), expected[index].defaultText);
    EXPECT_EQ(pin.extraText.has_value(), expected[index].extraText != nullptr);
    if (expected[index].extraText != nullptr) {
      EXPECT_EQ(*pin.extraText, expected[index].extraText);
    }
    EXPECT_EQ(pin.info.flags, 0u);
    EXPECT_EQ(pin.info.variable, variables[index]);
  }

  // 5 is the first index past the last pin, and the smallest int32_t catches index arithmetic that
  // only handles small negatives. The request must answer 0 and leave the record alone; the record
  // is prefilled with a nonzero pattern so that clearing it would show as well.
  for (int32_t index : {5, 6, -1, std::numeric_limits<int32_t>::min()}) {
    PinInfo untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    PinInfo record = untouched;
    EXPECT_EQ(instance_->dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &record), 0)
        << "index " << index;
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  }
}

TEST_F(Calder, DescriptorCarriesTheOscillatorsModuleTag) {
  instance_ = std::make_unique<host::Instance>(file_);
  const auto* descriptor =
      static_cast<const ModuleDescriptor*>(instance_->descriptor());
  EXPECT_EQ(descriptor->moduleTag, 0xff1875ffu);
  EXPECT_EQ(descriptor->version, 1);
}

// ---- Open ----------------------------------------------------------------

TEST_F(Calder, OpenResetsTheOscillatorAndBuildsOnlyTheBasicBank) {
  // A block size other than kBlock shows that the countdown comes from the host's setting and not
  // from a constant.
  open(48000.0f, 128);
  const OscillatorModule& oscillator = module();
  EXPECT_EQ(oscillator.phase, 0.0f);
  // -20 and -1 lie outside the usual Pitch values and the wave numbers, so the first ordinary
  // Pitch and the first real wave both count as changes.
  EXPECT_EQ(oscillator.lastPitch, -20.0f);
  EXPECT_EQ(oscillator.lastSync, 0.0f);
  EXPECT_EQ(oscillator.lastWave, -1);
  EXPECT_EQ(oscillator.tableScale, 40.336227f);
  // Written with the module's order of operations, because EXPECT_EQ compares the floats exactly.
  EXPECT_EQ(oscillator.radiansPerSample, (1.0f / 48000.0f) * 6.2831855f);
  EXPECT_EQ(oscillator.sleepCountdown, 128);
  EXPECT_EQ(oscillator.rangeIndex, 0);
  EXPECT_EQ(oscillator.phaseIncrement, 0.0f);
  const WavetableBank zeros{};
  EXPECT_EQ(std::memcmp(oscillator.bank.bandTables, zeros.bandTables,
                        sizeof zeros.bandTables),
            0);
  EXPECT_EQ(std::memcmp(oscillator.bank.slopeTables, zeros.slopeTables,
                        sizeof zeros.slopeTables),
            0);
  // Entry 0 lies in the high part of the square, so 0.4 shows that the basic bank is filled while
  // the band-limited tables are still zero.
  EXPECT_EQ(oscillator.bank.basicTables[WAVE_SQUARE][0], 0.4f);

  // A sample rate set after open waits for the next open.
  instance_->setSampleRate(22050.0f);
  EXPECT_EQ(oscillator.radiansPerSample, (1.0f / 48000.0f) * 6.2831855f);
}

// No choose here: without a status change the oscillator stays silent even though On/Off defaults
// to 1 and a Pitch is present. The countdown starts at 256 and loses 64 per call, so it runs out
// during the fourth.
TEST_F(Calder, BeforeAnyStatusChangeItRendersSilenceAndSleepsAfterABlock) {
  open(44100.0f, kBlock);
  hold(kPitchPin, 0.5f);
  instance_->clearRecord();
  for (int call = 1; call <= 4; ++call) {
    const std::vector<float> samples = renderSpan(kBlock / 4);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(),
                            [](float sample) { return sample == 0.0f; }));
    EXPECT_EQ(countRequests(HOST_SLEEP), call == 4 ? 1 : 0) << "call " << call;
  }
  // The countdown is not reset: every further call asks again.
  renderSpan(1);
  EXPECT_EQ(countRequests(HOST_SLEEP), 2);
}

// ---- Pitch and frequency -------------------------------------------------

struct FrequencyCase {
  float pitch;
  double hertz;
  int32_t range;
  friend std::ostream& operator<<(std::ostream& out, const FrequencyCase& c) {
    return out << "Pitch " << c.pitch << " (" << c.hertz << " Hz, range "
               << c.range << ")";
  }
};

class CalderFrequency : public Calder,
                        public ::testing::WithParamInterface<FrequencyCase> {};

// Half a second is rendered, so about hertz / 2 rising crossings are expected, 27.5 at 55 Hz. The
// count may be off by two because the first and last cycles are cut; the finer check divides by
// the time between crossings instead. The bound of 0.41 leaves a little room over the table
// amplitude of 0.4.
TEST_P(CalderFrequency, SinePlaysOneOctavePerTenthFrom440HzAtHalf) {
  constexpr float kRate = 44100.0f;
  open(kRate);
  hold(kPitchPin, GetParam().pitch);
  choose(kWavePin, WAVE_SINE);
  const std::vector<float> samples = render(static_cast<int>(kRate) / 2);

  int crossings = 0;
  const double hertz = measuredFrequency(samples, kRate, &crossings);
  EXPECT_NEAR(crossings, GetParam().hertz / 2.0, 2.0);
  EXPECT_NEAR(hertz / GetParam().hertz, 1.0, 1e-3) << hertz << " Hz";
  EXPECT_EQ(module().rangeIndex, GetParam().range);
  EXPECT_TRUE(allFiniteWithin(samples, 0.41f));
}

INSTANTIATE_TEST_SUITE_P(Pitches, CalderFrequency,
                         ::testing::Values(FrequencyCase{0.2f, 55.0, 0},
                                           FrequencyCase{0.3f, 110.0, 0},
                                           FrequencyCase{0.45f, 311.12698, 2},
                                           FrequencyCase{0.5f, 440.0, 3},
                                           FrequencyCase{0.6f, 880.0, 5},
                                           FrequencyCase{0.8f, 3520.0, 9},
                                           FrequencyCase{0.9f, 7040.0, 9},
                                           FrequencyCase{0.95f, 7040.0, 9},
                                           FrequencyCase{3.0f, 7040.0, 9}));

TEST_F(Calder, PhaseAdvancesAboutTwoAndAHalfEntriesPerSampleAt440Hz) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  render(1);
  EXPECT_NEAR(module().phaseIncrement, 0.0627f, 0.0001f);
  EXPECT_NEAR(module().phaseIncrement * module().tableScale, 2.53f, 0.01f);
}

// The phase whose table position is exactly `position`, found among the
// floats next to position / tableScale.
float phaseAtPosition(float position) {
  float phase = position / kTableScale;
  for (int step = 0; step < 64 && kTableScale * phase != position; ++step) {
    phase =
        std::nextafter(phase, kTableScale * phase < position ? 10.0f : 0.0f);
  }
  return phase;
}

// A position halfway between two entries reads the even one, carrying its
// slope half an entry up or down: 0.5 reads entry 0 and 3.5 entry 4, where
// rounding halves away from zero would read 1 and 4, and rounding them down
// 0 and 3.
TEST_F(Calder, APositionHalfwayBetweenEntriesReadsTheEvenOne) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SINE);
  // Lets the module take the Pitch, which selects range 3, before its increment is overwritten.
  // Done the other way round, this call would put the increment back.
  renderSpan(1);
  // The Pitch stays, so the increment is not taken again: the phase stands
  // where it is put.
  OscillatorModule& oscillator = module();
  oscillator.phaseIncrement = 0.0f;
  const auto bank = bankFor(WAVE_SINE);
  const float* band = bank->bandTable(3);
  const float* slope = bank->slopeTable(3);
  for (float halfway : {0.5f, 2.5f, 3.5f, 101.5f, 252.5f}) {
    SCOPED_TRACE(halfway);
    const float phase = phaseAtPosition(halfway);
    ASSERT_EQ(kTableScale * phase, halfway);
    // 2.5 gives 2, already even, so the odd neighbour is 3; 3.5 gives 3, so the even one is 4.
    const int below = static_cast<int>(halfway - 0.5f);
    const int even = below % 2 == 0 ? below : below + 1;
    const int odd = below % 2 == 0 ? below + 1 : below;
    const float fromEven =
        band[even] + (halfway - static_cast<float>(even)) * slope[even];
    const float fromOdd =
        band[odd] + (halfway - static_cast<float>(odd)) * slope[odd];
    // A slope is an entry minus the one below it. Read from the upper entry the value is therefore
    // the midpoint of the two; read from the lower entry it continues the preceding slope. Where
    // both slopes agree the results coincide and the check below could not tell which entry was
    // read.
    ASSERT_NE(fromEven, fromOdd);
    oscillator.phase = phase;
    EXPECT_EQ(renderSpan(1)[0], fromEven);
  }
}

struct RangeCase {
  float pitch;
  int32_t range;
  friend std::ostream& operator<<(std::ostream& out, const RangeCase& c) {
    return out << "Pitch " << std::setprecision(9) << c.pitch << " in range "
               << c.range;
  }
};

// Gives two cases per boundary: the bound itself, which belongs to the range above, and the next
// float below it, which does not. So 0.5 expects range 3 and its lower neighbour range 2. Range 0
// has no lower bound, hence the shift by one in bounds[range - 1]; the array must hold kRangeCount
// - 1 values. The first five cases cover Pitch far outside on both sides.
std::vector<RangeCase> rangeBoundCases() {
  const float bounds[] = {0.4f,  0.45f, 0.5f,  0.55f, 0.6f,
                          0.65f, 0.7f,  0.75f, 0.8f};
  std::vector<RangeCase> cases = {
      {0.0f, 0}, {-1.0f, 0}, {-kInfinity, 0}, {100.0f, 9}, {kInfinity, 9}};
  for (int32_t range = 1; range < kRangeCount; ++range) {
    const float bound = bounds[range - 1];
    cases.push_back({bound, range});
    cases.push_back({std::nextafter(bound, -1.0f), range - 1});
  }
  return cases;
}

class CalderRange : public Calder,
                    public ::testing::WithParamInterface<RangeCase> {};

TEST_P(CalderRange, LowerBoundsBelongToTheRangeAbove) {
  const float pitch = GetParam().pitch;
  open(44100.0f);
  hold(kPitchPin, pitch);
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> samples = render(kBlock);
  EXPECT_EQ(module().rangeIndex, GetParam().range);

  const auto bank = bankFor(WAVE_SAW);
  const float increment = phaseIncrementFor(pitch, 44100.0f);
  ReferenceOscillator expected{bank.get(), GetParam().range, increment};
  EXPECT_LE(largestDifference(samples, expected.run(kBlock)), 1e-6f);
  // The neighbouring range's table would sound different.
  const int neighbour =
      GetParam().range == kRangeCount - 1 ? 8 : GetParam().range + 1;
  ReferenceOscillator other{bank.get(), neighbour, increment};
  // With an increment of zero both oscillators stand on their first entry, so the tables are told
  // apart only when the phase moves.
  if (increment > 0.0f) {
    EXPECT_GT(largestDifference(samples, other.run(kBlock)), 1e-4f);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, CalderRange,
                         ::testing::ValuesIn(rangeBoundCases()));

TEST_F(Calder, PitchAboveNineTenthsPlaysAtNineTenthsAndLeavesTheBuffer) {
  open(44100.0f);
  hold(kPitchPin, 0.9f);
  choose(kWavePin, WAVE_SQUARE);
  const std::vector<float> atCeiling = render(4 * kBlock);

  open(44100.0f);
  hold(kPitchPin, 0.95f);
  choose(kWavePin, WAVE_SQUARE);
  const std::vector<float> above = render(4 * kBlock);
  // Exact equality is possible because both runs start from a fresh instance and play the same
  // capped Pitch.
  EXPECT_EQ(largestDifference(above, atCeiling), 0.0f);
  // The capped value is what the module remembers. The host's buffer must still hold 0.95, since
  // the cap may not be written back into an input.
  EXPECT_EQ(module().lastPitch, 0.9f);
  const float* pitch = instance_->buffer(kPitchPin);
  EXPECT_TRUE(std::all_of(pitch, pitch + instance_->bufferLength(),
                          [](float value) { return value == 0.95f; }));
}

TEST_F(Calder, PitchIsTakenFromTheFirstSampleOfEachCall) {
  open(44100.0f);
  choose(kWavePin, WAVE_SAW);
  float* pitch = instance_->buffer(kPitchPin);
  std::fill_n(pitch, kBlock / 2, 0.5f);
  // The change halfway through the block must go unheard until the next call; a module reading
  // Pitch per sample would leave range 3 at sample 128.
  std::fill_n(pitch + kBlock / 2, kBlock / 2, 0.6f);
  const std::vector<float> first = renderSpan(kBlock);

  const auto bank = bankFor(WAVE_SAW);
  ReferenceOscillator expected{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  EXPECT_LE(largestDifference(first, expected.run(kBlock)), 1e-6f);

  hold(kPitchPin, 0.6f);
  const std::vector<float> second = renderSpan(kBlock);
  // Only range and increment are replaced, and the reference keeps its phase: a change of Pitch
  // must not restart the cycle.
  expected.range = 5;
  expected.phaseIncrement = phaseIncrementFor(0.6f, 44100.0f);
  EXPECT_LE(largestDifference(second, expected.run(kBlock)), 1e-6f);
  EXPECT_EQ(module().rangeIndex, 5);
}

class CalderSpan : public Calder,
                   public ::testing::WithParamInterface<int16_t> {};

// Pitch is 0.3 everywhere except at index 100, so range 3 can come only from the sample at the
// start of the span; reading index 0 would give range 0. This holds while off too, when the span
// is filled with zeros. The marker 7 lies far outside the waveforms, so a stray write shows.
TEST_P(CalderSpan, WritesExactlyItsSpanAndTakesThePitchAtItsStart) {
  constexpr int32_t kStart = 100;
  constexpr int32_t kCount = 50;
  constexpr float kUntouched = 7.0f;
  open(44100.0f);
  hold(kPitchPin, 0.3f);
  instance_->buffer(kPitchPin)[kStart] = 0.5f;
  choose(kWavePin, WAVE_SAW);
  choose(kOnOffPin, GetParam());
  hold(kOutputPin, kUntouched);
  instance_->processAlways(kStart, kCount);

  const float* out = instance_->buffer(kOutputPin);
  std::vector<float> span(out + kStart, out + kStart + kCount);
  for (int32_t k = 0; k < instance_->bufferLength(); ++k) {
    if (k < kStart || k >= kStart + kCount) {
      ASSERT_EQ(out[k], kUntouched) << "sample " << k;
    }
  }
  EXPECT_EQ(module().rangeIndex, 3);
  if (GetParam() == 1) {
    const auto bank = bankFor(WAVE_SAW);
    ReferenceOscillator expected{bank.get(), 3,
                                 phaseIncrementFor(0.5f, 44100.0f)};
    EXPECT_LE(largestDifference(span, expected.run(kCount)), 1e-6f);
  } else {
    EXPECT_TRUE(std::all_of(span.begin(), span.end(),
                            [](float sample) { return sample == 0.0f; }));
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, CalderSpan,
                         ::testing::Values(int16_t{1}, int16_t{0}));

// NaN is unequal to everything, so a plain comparison with the last Pitch would take it for a
// change. Range, increment and remembered Pitch must all stay, and the phase must run on, which
// the second run of the reference checks.
TEST_F(Calder, PitchThatIsNotANumberChangesNothing) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> before = render(kBlock);
  const float increment = module().phaseIncrement;
  hold(kPitchPin, kNaN);
  const std::vector<float> after = render(kBlock);
  EXPECT_EQ(module().rangeIndex, 3);
  EXPECT_EQ(module().phaseIncrement, increment);
  EXPECT_EQ(module().lastPitch, 0.5f);

  const auto bank = bankFor(WAVE_SAW);
  ReferenceOscillator expected{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  EXPECT_LE(largestDifference(before, expected.run(kBlock)), 1e-6f);
  EXPECT_LE(largestDifference(after, expected.run(kBlock)), 1e-6f);
}

// With no earlier Pitch to keep, the increment is still 0 and the range 0, so the phase does not
// move and each sample is the same table entry. The wave is chosen and On, so this is a constant
// level and not silence.
TEST_F(Calder, FirstRenderWithoutANumberHoldsTheFirstEntryOfRangeZero) {
  open(44100.0f);
  hold(kPitchPin, kNaN);
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> samples = render(kBlock);
  EXPECT_EQ(module().rangeIndex, 0);
  EXPECT_EQ(module().phaseIncrement, 0.0f);
  const auto bank = bankFor(WAVE_SAW);
  for (float sample : samples) {
    ASSERT_EQ(sample, bank->bandTable(0)[0]);
  }
}

// An empty call (a count of 0 or less) takes its Pitch sample when its start
// lies inside the block, so the next call, whose own first Pitch sample is
// not a number, plays that pitch; one starting outside the block reads
// nothing, though the test's buffers run on past it with a Pitch of 0.7
// there.
struct EmptyCallCase {
  int32_t start;
  int32_t count;
  int16_t onOff;
  bool takesPitch;
  friend std::ostream& operator<<(std::ostream& out, const EmptyCallCase& c) {
    return out << "start " << c.start << " count " << c.count << " On/Off "
               << c.onOff << (c.takesPitch ? " takes" : " ignores")
               << " its Pitch";
  }
};

class CalderEmptyCall : public Calder,
                        public ::testing::WithParamInterface<EmptyCallCase> {};

TEST_P(CalderEmptyCall, TakesItsPitchOnlyWhenItsStartLiesInsideTheBlock) {
  const EmptyCallCase c = GetParam();
  constexpr float kPastTheBlock = 0.7f;
  constexpr float kUntouched = 7.0f;
  // Buffers of two blocks keep reads just past the block inside real memory, where the Pitch of
  // 0.7 would select range 7 and betray them.
  open(44100.0f, kBlock, 2 * kBlock);
  choose(kWavePin, WAVE_SAW);
  choose(kOnOffPin, c.onOff);
  hold(kPitchPin, kNaN);
  float* pitch = instance_->buffer(kPitchPin);
  for (int32_t k = kBlock; k < 2 * kBlock; ++k) {
    pitch[k] = kPastTheBlock;
  }
  // Guarded because some starts that must be ignored, such as -1 and 2 * kBlock, are no valid
  // index into the buffer.
  if (c.takesPitch) {
    pitch[c.start] = 0.5f;
  }
  hold(kOutputPin, kUntouched);
  if (c.start >= 0 && c.count == 0) {
    instance_->processAlways(c.start, c.count);
  } else {
    // Spans the host library refuses reach the process entry directly.
    auto* descriptor = static_cast<ModuleDescriptor*>(instance_->descriptor());
    descriptor->processEntry(descriptor->object, c.start, c.count);
  }
  const float* out = instance_->buffer(kOutputPin);
  // An empty call writes nothing, not even zeros while the oscillator is off, and leaves the phase
  // where it was.
  ASSERT_TRUE(std::all_of(out, out + 2 * kBlock,
                          [](float sample) { return sample == kUntouched; }));
  EXPECT_EQ(module().phase, 0.0f);

  // Removes the 0.5 again, which matters when the start was 0: the next call would otherwise read
  // it itself and hide whether the empty call had taken it.
  hold(kPitchPin, kNaN);
  const std::vector<float> next = renderSpan(kBlock);
  const auto bank = bankFor(WAVE_SAW);
  if (c.takesPitch) {
    EXPECT_EQ(module().lastPitch, 0.5f);
    EXPECT_EQ(module().rangeIndex, 3);
    EXPECT_EQ(module().phaseIncrement, phaseIncrementFor(0.5f, 44100.0f));
  } else {
    // Still the value set by open, so no Pitch has been taken at all.
    EXPECT_EQ(module().lastPitch, -20.0f);
    EXPECT_EQ(module().rangeIndex, 0);
    EXPECT_EQ(module().phaseIncrement, 0.0f);
  }
  if (c.onOff != 1) {
    EXPECT_TRUE(std::all_of(next.begin(), next.end(),
                            [](float sample) { return sample == 0.0f; }));
  } else if (c.takesPitch) {
    ReferenceOscillator expected{bank.get(), 3,
                                 phaseIncrementFor(0.5f, 44100.0f)};
    EXPECT_LE(largestDifference(next, expected.run(kBlock)), 1e-6f);
  } else {
    for (float sample : next) {
      ASSERT_EQ(sample, bank->bandTable(0)[0]);
    }
  }
}

// kBlock - 1 is the last start inside and kBlock the first outside. A start of kBlock + 1 with a
// count of -1 ends at kBlock, so it would pass a test of the end alone; the start is what decides.
INSTANTIATE_TEST_SUITE_P(
    InsideAndOutsideTheBlock, CalderEmptyCall,
    ::testing::Values(
        EmptyCallCase{0, 0, 1, true}, EmptyCallCase{100, 0, 1, true},
        EmptyCallCase{kBlock - 1, 0, 1, true}, EmptyCallCase{100, -5, 1, true},
        EmptyCallCase{100, 0, 0, true}, EmptyCallCase{kBlock, 0, 1, false},
        EmptyCallCase{kBlock, 0, 0, false},
        EmptyCallCase{kBlock + 1, -1, 1, false},
        EmptyCallCase{2 * kBlock, 0, 1, false},
        EmptyCallCase{-1, 0, 1, false}));

// ---- Hard sync -----------------------------------------------------------

struct SyncCase {
  float before;  // Sync at sample 99
  float at;      // Sync at sample 100
  bool restarts;
  friend std::ostream& operator<<(std::ostream& out, const SyncCase& c) {
    return out << "Sync " << c.before << " then " << c.at
               << (c.restarts ? " restarts" : " runs on");
  }
};

class CalderSync : public Calder,
                   public ::testing::WithParamInterface<SyncCase> {};

// Up to sample 99 both kinds of case must match a free-running oscillator. From there on the
// reference is fed the same Sync buffer as the module.
TEST_P(CalderSync, RestartsOnlyWhenRisingFromBelowZeroToZeroOrAbove) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  float* sync = instance_->buffer(kSyncPin);
  sync[99] = GetParam().before;
  sync[100] = GetParam().at;
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> samples = renderSpan(kBlock);

  const auto bank = bankFor(WAVE_SAW);
  ReferenceOscillator free{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  const std::vector<float> unsynced = free.run(kBlock);
  for (int k = 0; k < 100; ++k) {
    ASSERT_NEAR(samples[k], unsynced[k], 1e-6f) << "sample " << k;
  }
  // The sample at the edge plays table position 0.
  EXPECT_EQ(samples[100],
            GetParam().restarts ? bank->bandTable(3)[0] : unsynced[100]);

  ReferenceOscillator expected{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  std::vector<float> synced;
  for (int k = 0; k < kBlock; ++k) {
    // Covers what the check at sample 100 cannot: in the case of 0.5 followed by -0.5 nothing
    // restarts at 100, but the next Sync sample is no longer negative, so the restart comes at
    // 101.
    synced.push_back(expected.next(sync[k]));
  }
  EXPECT_LE(largestDifference(samples, synced), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, CalderSync,
    ::testing::Values(SyncCase{-0.1f, 0.0f, true}, SyncCase{-1.0f, 1.0f, true},
                      SyncCase{-1e-30f, 0.5f, true},
                      SyncCase{0.0f, 0.5f, false}, SyncCase{0.0f, 0.0f, false},
                      SyncCase{-0.1f, -0.05f, false},
                      SyncCase{0.5f, -0.5f, false}, SyncCase{-0.1f, kNaN, true},
                      SyncCase{kNaN, 0.5f, false}));

// An edge at the last sample of calls of every length, so that the
// negative sample before it lies among four read at once or among the last
// few read alone.
TEST_F(Calder, SyncEdgeAtTheLastSampleOfACallOfAnyLength) {
  const auto bank = bankFor(WAVE_SAW);
  for (int32_t count : {2, 3, 4, 5, 6, 7, 8, 9, 13}) {
    SCOPED_TRACE(testing::Message() << "call of " << count);
    open(44100.0f);
    hold(kPitchPin, 0.5f);
    choose(kWavePin, WAVE_SAW);
    // Fetched inside the loop, since each open replaces the instance and its buffers.
    float* sync = instance_->buffer(kSyncPin);
    std::fill_n(sync, kBlock, 0.0f);
    sync[count - 2] = -0.1f;
    const std::vector<float> samples = renderSpan(count);
    EXPECT_EQ(samples[static_cast<size_t>(count) - 1], bank->bandTable(3)[0]);
    // The sample before the edge must not be the restart, so an edge found one sample early fails
    // here.
    EXPECT_NE(samples[static_cast<size_t>(count) - 2], bank->bandTable(3)[0]);
  }
}

// The only negative Sync sample is the first call's last, whatever the
// call's length (among four samples read at once or alone), and the second
// call's first sample is the edge.
TEST_F(Calder, SyncEdgeAcrossTwoCallsRestartsAtTheSecondCallsFirstSample) {
  const auto bank = bankFor(WAVE_SAW);
  for (int32_t first : {kBlock, 8, 7, 6, 5, 1}) {
    SCOPED_TRACE(testing::Message() << "first call of " << first);
    open(44100.0f);
    hold(kPitchPin, 0.5f);
    choose(kWavePin, WAVE_SAW);
    instance_->buffer(kSyncPin)[first - 1] = -0.1f;
    renderSpan(first);
    // The second call reads the buffer from index 0 again. Without this reset it would meet the
    // negative sample itself, and for a first call of 1 that sample would stand where the edge
    // belongs. Now only the Sync value remembered from the first call can cause the restart.
    instance_->buffer(kSyncPin)[first - 1] = 0.0f;
    const std::vector<float> second = renderSpan(kBlock);
    EXPECT_EQ(second[0], bank->bandTable(3)[0]);
    EXPECT_NE(second[1], bank->bandTable(3)[0]);
  }
}

// lastSync is 0 after open and the first Sync sample is 0.5, so there is no rise from below zero
// and the cycle starts one increment in, like a free-running one.
TEST_F(Calder, FirstSampleAfterOpenIsNeverASyncEdge) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  hold(kSyncPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  const auto bank = bankFor(WAVE_SAW);
  ReferenceOscillator free{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  EXPECT_LE(largestDifference(render(kBlock), free.run(kBlock)), 1e-6f);
}

// ---- On/Off and sleeping -------------------------------------------------

class CalderOff : public Calder,
                  public ::testing::WithParamInterface<int16_t> {};

// Any On/Off value other than 1 counts as off, hence the cases 2 and -1. Switching off loads the
// countdown with one block: the first half leaves 128 and no request, the second reaches 0 and
// asks to sleep.
TEST_P(CalderOff, RendersSilenceHoldsThePhaseAndSleepsAfterOneBlock) {
  open(44100.0f, kBlock);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> beforeOff = render(100, 100);
  const float heldPhase = module().phase;

  instance_->clearRecord();
  choose(kOnOffPin, GetParam());
  EXPECT_TRUE(instance_->statusReports().empty());
  EXPECT_EQ(module().sleepCountdown, kBlock);

  std::vector<float> silence = renderSpan(kBlock / 2);
  EXPECT_EQ(countRequests(HOST_SLEEP), 0);
  const std::vector<float> rest = renderSpan(kBlock / 2);
  silence.insert(silence.end(), rest.begin(), rest.end());
  EXPECT_EQ(countRequests(HOST_SLEEP), 1);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(),
                          [](float sample) { return sample == 0.0f; }));
  EXPECT_EQ(module().phase, heldPhase);
  EXPECT_TRUE(instance_->statusReports().empty());

  // Kept to show that switching on installs another process function, not merely asks the host for
  // the same one again.
  const ProcessEntry sleepingEntry = instance_->processEntry();
  instance_->clearRecord();
  choose(kOnOffPin, 1);
  ASSERT_EQ(instance_->statusReports().size(), 1u);
  EXPECT_EQ(instance_->statusReports()[0].pin, kOutputPin);
  EXPECT_EQ(instance_->statusReports()[0].status, PIN_RUNNING);
  EXPECT_EQ(instance_->statusReports()[0].time, instance_->sampleClock());
  EXPECT_EQ(countRequests(HOST_SET_PROCESS_FUNCTION), 1);
  EXPECT_NE(instance_->processEntry(), sleepingEntry);
  EXPECT_FALSE(instance_->sleeping());

  // The cycle resumes where it stood, as if the silence had not been.
  const std::vector<float> afterOn = render(100, 100);
  const auto bank = bankFor(WAVE_SAW);
  // Its first 100 samples are compared with those before the pause and the next 100 with those
  // after it, so a phase that moved or was reset during the silence would show.
  ReferenceOscillator expected{bank.get(), 3, phaseIncrementFor(0.5f, 44100)};
  EXPECT_LE(largestDifference(beforeOff, expected.run(100)), 1e-6f);
  EXPECT_LE(largestDifference(afterOn, expected.run(100)), 1e-6f);
  instance_->clearRecord();
  render(4 * kBlock);
  EXPECT_EQ(countRequests(HOST_SLEEP), 0);
}

INSTANTIATE_TEST_SUITE_P(OffValues, CalderOff,
                         ::testing::Values(int16_t{0}, int16_t{2},
                                           int16_t{-1}));

TEST_F(Calder, WhileOffTheSyncInputIsNotReadAndTheLastSampleKept) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  instance_->buffer(kSyncPin)[kBlock - 1] = -0.1f;
  renderSpan(kBlock);
  choose(kOnOffPin, 0);
  // A rising edge that only an oscillator reading Sync while off would see.
  hold(kSyncPin, -1.0f);
  instance_->buffer(kSyncPin)[kBlock - 1] = 1.0f;
  renderSpan(kBlock);
  // The ignored block ended with 1.0, so -0.1 can only stem from the last sample played while on.
  // Together with the 0 that follows switching on, it makes an edge at the first resumed sample.
  EXPECT_EQ(module().lastSync, -0.1f);
  choose(kOnOffPin, 1);
  hold(kSyncPin, 0.0f);
  const std::vector<float> resumed = renderSpan(kBlock);
  const auto bank = bankFor(WAVE_SAW);
  EXPECT_EQ(resumed[0], bank->bandTable(3)[0]);
}

// Two status changes give two running reports on the output, while the process function is
// requested just once: the second change finds the playing function already selected.
TEST_F(Calder, OnReportsRunningOnEveryStatusChangeButSelectsOnce) {
  open(44100.0f);
  instance_->clearRecord();
  choose(kWavePin, WAVE_SAW);
  instance_->sendStatus(kPitchPin, PIN_RUNNING);
  EXPECT_EQ(instance_->statusReports().size(), 2u);
  EXPECT_EQ(countRequests(HOST_SET_PROCESS_FUNCTION), 1);
}

// ---- Band-limited rebuilds -----------------------------------------------

TEST_F(Calder, RebuildsTheBandLimitedBankOnlyWhenTheWaveChanges) {
  open(44100.0f);
  choose(kWavePin, WAVE_SAW);
  const auto saw = bankFor(WAVE_SAW);
  OscillatorModule& oscillator = module();
  // A byte comparison works because both banks come from the same code and the same basic table.
  EXPECT_EQ(std::memcmp(oscillator.bank.bandTables, saw->bandTables,
                        sizeof saw->bandTables),
            0);

  // Range 9's last entry is built but never read: a mark there shows
  // whether the bank was built again.
  float& mark = oscillator.bank.bandTables[kBandBankLength - 1];
  mark = 123.0f;
  choose(kWavePin, WAVE_SAW);
  instance_->sendStatus(kPitchPin, PIN_RUNNING);
  choose(kOnOffPin, 1);
  EXPECT_EQ(mark, 123.0f);

  // Also while off.
  choose(kOnOffPin, 0);
  choose(kWavePin, WAVE_PULSE1);
  EXPECT_NE(mark, 123.0f);
  EXPECT_EQ(oscillator.lastWave, WAVE_PULSE1);
  const auto pulse = bankFor(WAVE_PULSE1);
  EXPECT_EQ(std::memcmp(oscillator.bank.slopeTables, pulse->slopeTables,
                        sizeof pulse->slopeTables),
            0);
}

class CalderWaveWithoutTable : public Calder,
                               public ::testing::WithParamInterface<int16_t> {};

// The unusable number is still stored as lastWave, while tables, range and phase go on with the
// ramp. One reference runs across both blocks, so a restart of the cycle would show too.
TEST_P(CalderWaveWithoutTable, KeepsTheBanksItHasAndRemembersTheValue) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_RAMP);
  const std::vector<float> before = render(kBlock);
  choose(kWavePin, GetParam());
  EXPECT_EQ(module().lastWave, GetParam());
  const std::vector<float> after = render(kBlock);

  const auto ramp = bankFor(WAVE_RAMP);
  EXPECT_EQ(std::memcmp(module().bank.bandTables, ramp->bandTables,
                        sizeof ramp->bandTables),
            0);
  ReferenceOscillator expected{ramp.get(), 3, phaseIncrementFor(0.5f, 44100)};
  EXPECT_LE(largestDifference(before, expected.run(kBlock)), 1e-6f);
  EXPECT_LE(largestDifference(after, expected.run(kBlock)), 1e-6f);
}

// Here no earlier wave has filled the bank: the oscillator runs, but each entry and slope it reads
// is zero.
TEST_P(CalderWaveWithoutTable, FirstChoiceLeavesTheBanksSilent) {
  open(44100.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, GetParam());
  const std::vector<float> samples = render(kBlock);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(),
                          [](float sample) { return sample == 0.0f; }));
  // The same value again builds nothing either; a real wave then does.
  choose(kWavePin, GetParam());
  choose(kWavePin, WAVE_SINE);
  EXPECT_TRUE(allFiniteWithin(render(kBlock), 0.41f));
  // The basic sine is about -0.25 at entry 100, so a zero there would mean that no table was
  // built.
  EXPECT_NE(module().bank.bandTables[100], 0.0f);
}

// 0 and 9 are the nearest numbers on either side of the bank, -1 equals the value lastWave has
// after open, and the last two are the limits of the pin's type.
INSTANTIATE_TEST_SUITE_P(OutsideTheBank, CalderWaveWithoutTable,
                         ::testing::Values(int16_t{0}, int16_t{9}, int16_t{-1},
                                           int16_t{32767}, int16_t{-32768}));

TEST_F(Calder, NoiseIsPlayableThoughNotOffered) {
  open(44100.0f);
  hold(kPitchPin, 0.3f);
  choose(kWavePin, WAVE_NOISE);
  const std::vector<float> samples = render(kBlock);
  EXPECT_TRUE(allFiniteWithin(samples, 0.6f));
  EXPECT_GT(*std::max_element(samples.begin(), samples.end()),
            *std::min_element(samples.begin(), samples.end()));
}

// ---- Sample rates and Pitch values outside the usual ------------------------

struct ExtremeCase {
  float sampleRate;
  int16_t wave;
  friend std::ostream& operator<<(std::ostream& out, const ExtremeCase& c) {
    return out << c.sampleRate << " Hz, Wave " << c.wave;
  }
};

class CalderExtremes : public Calder,
                       public ::testing::WithParamInterface<ExtremeCase> {};

// The module indexes the whole banks, so under the sanitize preset a read
// outside them stops the test; elsewhere the output and phase show it.
TEST_P(CalderExtremes, OutputStaysFiniteAndEveryReadInsideTheTables) {
  open(GetParam().sampleRate);
  choose(kWavePin, GetParam().wave);
  // All values go through one instance in turn, so each starts with the phase and increment the
  // previous one left behind. The infinities and NaN come last and must not spoil a phase that was
  // valid until then.
  for (float pitch : {0.5f, 0.9f, 0.95f, 0.0f, -20.0f, 1e30f, -1e30f, kInfinity,
                      -kInfinity, kNaN}) {
    SCOPED_TRACE(pitch);
    hold(kPitchPin, pitch);
    // A sync edge in every block resets the phase once in a while.
    instance_->buffer(kSyncPin)[9] = -1.0f;
    const std::vector<float> samples = render(2 * kBlock, 64);
    EXPECT_TRUE(allFiniteWithin(samples, 0.6f));
    const OscillatorModule& oscillator = module();
    // Written as two comparisons joined by &&, so a NaN phase fails. Staying below 2pi is what
    // keeps the rounded position at 253 or less and so inside the table.
    EXPECT_TRUE(oscillator.phase >= 0.0f && oscillator.phase < kTwoPi)
        << oscillator.phase;
    EXPECT_GE(oscillator.rangeIndex, 0);
    EXPECT_LT(oscillator.rangeIndex, kRangeCount);
  }
}

std::vector<ExtremeCase> extremeCases() {
  std::vector<ExtremeCase> cases;
  // 8000 lies just above the highest frequency, 7040 makes the largest increment one whole cycle,
  // and the rates below it make the increment several cycles or more. At 1e-30 the increment is
  // enormous but still finite; zero, negative and non-finite rates have no meaningful increment at
  // all.
  for (float rate : {0.0f, 8000.0f, 7040.0f, 4000.0f, 1000.0f, 1.0f, 1e-30f,
                     -44100.0f, kNaN, kInfinity, -kInfinity}) {
    for (int16_t wave : {int16_t{WAVE_SINE}, int16_t{WAVE_PULSE2}, int16_t{0},
                         int16_t{9}, int16_t{-1}}) {
      cases.push_back({rate, wave});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SampleRatesAndWaves, CalderExtremes,
                         ::testing::ValuesIn(extremeCases()));

// At 8000 Hz the increment is 7040 / 8000 = 0.88 of a cycle. One subtraction per sample is then
// enough, so the module must agree with the simple reference.
TEST_F(Calder, AboveTheHighestFrequencysRateTheWrapChangesNothing) {
  for (float rate : {8000.0f, 44100.0f}) {
    SCOPED_TRACE(rate);
    open(rate);
    hold(kPitchPin, 0.95f);
    choose(kWavePin, WAVE_TRIANGLE);
    const std::vector<float> samples = render(8 * kBlock);
    const auto bank = bankFor(WAVE_TRIANGLE);
    ReferenceOscillator expected{bank.get(), 9, phaseIncrementFor(0.95f, rate)};
    EXPECT_LE(largestDifference(samples, expected.run(8 * kBlock)), 1e-6f);
  }
}

TEST_F(Calder, BelowTheHighestFrequencysRateThePhaseWrapsIntoTheCycle) {
  // 7040 Hz at 4000 Hz: the increment exceeds a cycle, so the phase is
  // reduced modulo 2pi; a smooth sine shows any other reduction.
  constexpr float kRate = 4000.0f;
  open(kRate);
  hold(kPitchPin, 0.9f);
  choose(kWavePin, WAVE_SINE);
  const std::vector<float> samples = render(kBlock);
  const auto bank = bankFor(WAVE_SINE);
  // The expected phase is kept in double so that its own rounding stays small over the 256 steps.
  // An increment of 7040 / 4000 = 1.76 cycles leaves 0.76 after the first wrap, which is position
  // 192.6, read from entry 193. The module works in float, which is why the tolerance is 1e-4 here
  // and not 1e-6.
  const double increment = phaseIncrementFor(0.9f, kRate);
  double phase = 0.0;
  for (int k = 0; k < kBlock; ++k) {
    phase = std::fmod(phase + increment, static_cast<double>(kTwoPi));
    const double position = kTableScale * phase;
    const int i = static_cast<int>(std::nearbyint(position));
    const double expected =
        bank->bandTable(9)[i] + (position - i) * bank->slopeTable(9)[i];
    ASSERT_NEAR(samples[static_cast<size_t>(k)], expected, 1e-4)
        << "sample " << k;
  }
}

// The reciprocal of a zero rate is not finite, yet the phase must rest at 0. The entry expected is
// that of range 3, because the range follows from the Pitch and not from the rate.
TEST_F(Calder, AtASampleRateOfZeroEverySampleReadsTheFirstEntry) {
  open(0.0f);
  hold(kPitchPin, 0.5f);
  choose(kWavePin, WAVE_SAW);
  const std::vector<float> samples = render(kBlock);
  const auto bank = bankFor(WAVE_SAW);
  for (float sample : samples) {
    ASSERT_EQ(sample, bank->bandTable(3)[0]);
  }
}

}  // namespace
}  // namespace oscillator
