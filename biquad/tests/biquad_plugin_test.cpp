// "Ketra Rennet.sem" driven through the host library as a host drives it:
// its description, open, the magnitude response of the low-pass and the
// high-pass against the biquad's analytic response, per-sample modulation,
// the clamps and Type edge cases, and the status follow with its sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_testing/bits.h"
#include "host_testing/plugin_paths.h"

namespace {

// Pin indices as the module numbers them: the same order as the table in PinsAsDescribed, and the
// index given to the buffer, status and enum calls. A reordered pin has to change in both places.
constexpr int32_t kSignal = 0;
constexpr int32_t kPitch = 1;
constexpr int32_t kResonance = 2;
constexpr int32_t kType = 3;
constexpr int32_t kOutput = 4;

// Values of the Type pin, matching the "Low Pass=1,High Pass=2" list that PinsAsDescribed expects.
// Other values select no response and freeze the coefficients, which the Type tests check with 0
// and 3.
constexpr int16_t kLowPass = 1;
constexpr int16_t kHighPass = 2;

constexpr double kPi = 3.141592653589793;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

using host_testing::bitsOf;

std::string pluginPath() {
  return host_testing::pluginPath(host_testing::kBiquadFile);
}

// One opened instance with buffers of one block.
class Filter {
 public:
  explicit Filter(float sampleRate = 44100.0f, int32_t blockSize = 1024)
      : file_(pluginPath()), instance_(file_) {
    // Rate and block size go in before open(), so the instance opens with the values the test
    // asked for.
    instance_.setSampleRate(sampleRate);
    instance_.setBlockSize(blockSize);
    instance_.open();
    // A running Signal keeps the filter awake.
    instance_.sendStatus(kSignal, PIN_RUNNING);
  }

  host::Instance& instance() { return instance_; }
  float* signal() { return instance_.buffer(kSignal); }
  float* pitch() { return instance_.buffer(kPitch); }
  float* resonance() { return instance_.buffer(kResonance); }
  float* output() { return instance_.buffer(kOutput); }
  int32_t length() const { return instance_.bufferLength(); }

  // Writes the value first and then sends the status, so the module finds the new Type in place
  // when it is told of the change.
  void setType(int16_t type) {
    instance_.setEnum(kType, type);
    instance_.sendStatus(kType, PIN_STATIC);
  }
  // Fills the whole block, not just the samples about to be processed. run() rewrites only the
  // Signal buffer, so these values serve every later block until they are set again. No status is
  // sent for them.
  void setControls(float pitch, float resonance) {
    std::fill(this->pitch(), this->pitch() + length(), pitch);
    std::fill(this->resonance(), this->resonance() + length(), resonance);
  }

  // Filters `input` block by block; the output, sample for sample.
  std::vector<float> run(const std::vector<float>& input) {
    // The filter's history carries over from one call to the next, so two runs on one Filter act
    // as one longer stream. The Type tests rely on this.
    std::vector<float> out;
    for (size_t done = 0; done < input.size();) {
      // The last block may be short: 1025 samples with a block of 1024 go as 1024 and then 1. An
      // empty input never enters the loop and gives an empty result.
      const auto count = static_cast<int32_t>(
          std::min(input.size() - done, static_cast<size_t>(length())));
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(done),
                input.begin() + static_cast<std::ptrdiff_t>(done) + count,
                signal());
      // Each block starts at offset 0. The output is copied out before the clock advances and
      // before the next block overwrites the buffer.
      instance_.process(0, count);
      out.insert(out.end(), output(), output() + count);
      instance_.advance(count);
      done += static_cast<size_t>(count);
    }
    return out;
  }

 private:
  // Must stay declared before instance_: members are built in this order and destroyed in reverse,
  // so the file exists before the instance made from it and outlives it.
  host::PluginFile file_;
  host::Instance instance_;
};

// ---- Description and open.

TEST(BiquadPlugin, ModuleInformation) {
  host::PluginFile file(pluginPath());
  const host::ModuleText text = host::describeModule(file);
  EXPECT_EQ(text.name, "Ketra Biquad 1");
  EXPECT_EQ(text.id, "Ketra Biquad 1");
  EXPECT_EQ(text.frameVersion, 2120);
  // Splits the text at newlines. getline yields no extra empty line for a newline at the very end,
  // so the count alone can't reveal one; the check on the last character does that.
  std::vector<std::string> lines;
  std::stringstream about(text.about);
  for (std::string line; std::getline(about, line, '\n');) {
    lines.push_back(line);
  }
  // Fatal, because front() and back() below need a non-empty vector.
  ASSERT_EQ(lines.size(), 5u) << text.about;
  EXPECT_EQ(lines.front(), "Ketra Biquad 1");
  EXPECT_EQ(lines.back(), "Tweaked butterworth - LP/HP Biquad Filter");
  EXPECT_NE(text.about.back(), '\n');

  host::Instance instance(file);
  const auto* descriptor =
      static_cast<const ModuleDescriptor*>(instance.descriptor());
  EXPECT_EQ(descriptor->moduleTag, 0x2bf67518u);
  EXPECT_EQ(descriptor->version, 1);
}

TEST(BiquadPlugin, PinsAsDescribed) {
  host::PluginFile file(pluginPath());
  host::Instance instance(file);
  // One row per pin, in index order. A nullptr text means that the module leaves that field alone,
  // so the loop then expects the host's own marker back.
  const struct {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* defaultText;
    const char* extraText;
  } expected[] = {
      {"Signal", PIN_INPUT, PIN_AUDIO, "0", nullptr},
      {"Pitch", PIN_INPUT, PIN_AUDIO, "5", nullptr},
      {"Resonance", PIN_INPUT, PIN_AUDIO, "5", nullptr},
      {"Type", PIN_INPUT, PIN_ENUM, "1", "Low Pass=1,High Pass=2"},
      {"Output", PIN_OUTPUT, PIN_AUDIO, nullptr, nullptr},
  };
  const char* const kUntouched = "untouched";
  uintptr_t previousVariable = 0;
  for (int32_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(testing::Message() << "pin " << index);
    // Fields the module does not fill keep what the host put there.
    PinInfo info;
    // A pattern no real answer is likely to have, so that a field the module skipped can be told
    // from one it set to zero. Four such bytes read back as 0xA5A5A5A5 in flags and reserved.
    std::memset(&info, 0xA5, sizeof info);
    // The two text pointers need a real string in place of the pattern, since EXPECT_STREQ reads
    // through them even when the module did not touch them.
    info.defaultText = kUntouched;
    info.extraText = kUntouched;
    // Returns 1 for a pin that exists and 0 for any other index. Fatal on failure, because the
    // name would still hold the fill pattern when it is compared.
    ASSERT_EQ(instance.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info), 1);
    const auto& e = expected[index];
    EXPECT_STREQ(info.name, e.name);
    EXPECT_EQ(info.direction, e.direction);
    EXPECT_EQ(info.datatype, e.datatype);
    EXPECT_STREQ(info.defaultText, e.defaultText ? e.defaultText : kUntouched);
    EXPECT_STREQ(info.extraText, e.extraText ? e.extraText : kUntouched);
    EXPECT_EQ(info.flags, 0xA5A5A5A5u);
    EXPECT_EQ(info.reserved, 0xA5A5A5A5u);
    // Variables are the module's fields, in the order of the pins.
    const auto variable = reinterpret_cast<uintptr_t>(info.variable);
    // Starting from 0, this also proves the first pointer non-null. Strictly rising addresses rule
    // out two pins sharing a variable.
    EXPECT_GT(variable, previousVariable);
    previousVariable = variable;
  }
  // The first index past the last pin, its neighbour, a negative one and a far one: all must be
  // refused.
  for (int32_t index : {5, 6, -1, 1000}) {
    PinInfo info{};
    EXPECT_EQ(instance.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info), 0)
        << "pin " << index;
  }
}

TEST(BiquadPlugin, OpenInstallsProcessAndAnnouncesTheModule) {
  host::PluginFile file(pluginPath());
  host::Instance instance(file);
  // Drops whatever was recorded before open, so that the first and last requests checked below are
  // open's own.
  instance.clearRecord();
  instance.open();
  const std::vector<host::HostRequest>& requests = instance.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().opcode, HOST_GET_TOTAL_PIN_COUNT);
  const host::HostRequest& opened = requests.back();
  EXPECT_EQ(opened.opcode, HOST_MODULE_OPENED);
  EXPECT_EQ(opened.a, 0);
  EXPECT_EQ(opened.b, 0);
  // Only checked to be non-zero; the other three arguments must be exactly 0.
  EXPECT_NE(opened.c, 0);
  EXPECT_EQ(opened.d, 0);
  // Counted over the whole list, because installing process twice would still leave a valid entry
  // and go unnoticed by the last check.
  int setProcess = 0;
  for (const host::HostRequest& r : requests) {
    setProcess += r.opcode == HOST_SET_PROCESS_FUNCTION ? 1 : 0;
  }
  EXPECT_EQ(setProcess, 1);
  EXPECT_NE(instance.processEntry(), nullptr);
}

// ---- Magnitude response.

// The biquad whose coefficients the filter defines, in double.
struct AnalyticBiquad {
  double a0, a1, a2, b1, b2;
  AnalyticBiquad(double cutoff, double damping, double rate, int16_t type) {
    // The cutoff must lie strictly between 0 and half the rate, or the tangent leaves the usable
    // range. At a quarter of the rate cot is 1; with damping 1 the gain is then 1/3, b1 is 0 and
    // b2 is 1/3, so a low-pass has a response of (4/3) / (4/3) = 1 at 0 Hz.
    const double cot = 1.0 / std::tan(kPi * cutoff / rate);
    const double gain = 1.0 / (1.0 + damping * cot + cot * cot);
    // Negating just a1 and b1 replaces z by -z, which mirrors the response about a quarter of the
    // rate. That turns the low-pass into the high-pass with no other change.
    const double sign = type == kHighPass ? -1.0 : 1.0;
    a0 = gain;
    a1 = sign * 2.0 * gain;
    a2 = gain;
    b1 = sign * 2.0 * gain * (1.0 - cot * cot);
    b2 = gain * (1.0 - damping * cot + cot * cot);
  }
  // |H| at `frequency`: (a0 + a1 z^-1 + a2 z^-2) / (1 + b1 z^-1 + b2 z^-2).
  double magnitude(double frequency, double rate) const {
    const std::complex<double> z1 =
        std::polar(1.0, -2.0 * kPi * frequency / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((a0 + a1 * z1 + a2 * z2) / (1.0 + b1 * z1 + b2 * z2));
  }
};

// The gain of a steady sine through the filter: the least-squares fit of a
// sine and a cosine at `frequency` to the settled output.
double measuredGain(Filter& filter, double frequency, double rate) {
  // The first half of the run lets the start-up transient die away and is left out of the fit;
  // only the second half is measured.
  constexpr int32_t kSettle = 8192;
  constexpr int32_t kMeasure = 8192;
  std::vector<float> input(kSettle + kMeasure);
  const double step = 2.0 * kPi * frequency / rate;
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] =
        static_cast<float>(0.5 * std::sin(step * static_cast<double>(i)));
  }
  const std::vector<float> out = filter.run(input);
  // Sums for the normal equations of y = A sin + B cos. The cross term sc is kept because the
  // window seldom holds whole periods: 50 Hz at 44100 Hz makes about 9.3 cycles in 8192 samples.
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (int32_t i = kSettle; i < kSettle + kMeasure; ++i) {
    const double s = std::sin(step * i), c = std::cos(step * i);
    ss += s * s, sc += s * c, cc += c * c;
    ys += out[static_cast<size_t>(i)] * s,
        yc += out[static_cast<size_t>(i)] * c;
  }
  // Goes to zero when sine and cosine are no longer independent over the samples. At the Nyquist
  // frequency every sine sample is zero, so callers must stay below it.
  const double det = ss * cc - sc * sc;
  const double sinePart = (ys * cc - yc * sc) / det;
  const double cosinePart = (yc * ss - ys * sc) / det;
  // The hypotenuse of the two parts is the amplitude whatever the phase shift. The 0.5 is the
  // amplitude of the input sine.
  return std::hypot(sinePart, cosinePart) / 0.5;
}

// Pitch is a fraction of a third of the sample rate, and Resonance is one minus the damping. Pitch
// 0.5 at 44100 Hz means a cutoff of 7350 Hz, and Resonance 0.85 a damping of 0.15.
struct ResponseCase {
  int16_t type;
  float pitch;
  float resonance;
  float sampleRate;
};

// googletest finds this by argument-dependent lookup and so prints the fields of a failing case
// instead of its raw bytes. It has to stay in the namespace of the type.
void PrintTo(const ResponseCase& c, std::ostream* out) {
  *out << "type " << c.type << " pitch " << c.pitch << " resonance "
       << c.resonance << " at " << c.sampleRate << " Hz";
}

class MagnitudeResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(MagnitudeResponse, MatchesTheAnalyticBiquad) {
  const ResponseCase& c = GetParam();
  const double cutoff = std::min(c.sampleRate * 0.33333334f * c.pitch,
                                 c.sampleRate * 0.33333334f);
  // Damping is held within 0.1 to 1, so Resonance above 0.9 or below 0 changes nothing further.
  const double damping = std::min(1.0f, std::max(0.1f, 1.0f - c.resonance));
  const AnalyticBiquad biquad(cutoff, damping, c.sampleRate, c.type);
  const double nyquist = c.sampleRate / 2.0;
  // Points below, at and above the cutoff, plus nyquist - cutoff, where the high-pass has its
  // corner, and a few near the top of the band.
  const double frequencies[] = {50.0,          cutoff / 4.0,  cutoff / 2.0,
                                cutoff,        cutoff * 1.5,  nyquist - cutoff,
                                nyquist * 0.5, nyquist * 0.9, nyquist * 0.97};
  for (double frequency : frequencies) {
    // Pitch 1 needs this: its cutoff is a third of the rate, so cutoff * 1.5 is exactly Nyquist.
    // The highest fixed point, 0.97 of Nyquist, still gets through.
    if (frequency >= 0.98 * nyquist) {
      continue;  // a sine at the Nyquist rate samples as zeros
    }
    // A new filter for each frequency, so that no history from the previous sine leaks into the
    // measurement.
    Filter filter(c.sampleRate);
    filter.setType(c.type);
    filter.setControls(c.pitch, c.resonance);
    const double measured = measuredGain(filter, frequency, c.sampleRate);
    const double analytic = biquad.magnitude(frequency, c.sampleRate);
    // A relative tolerance of 0.2 percent with a small absolute part, which keeps the check usable
    // where the response is close to zero.
    EXPECT_NEAR(measured, analytic, 2.0e-3 * analytic + 2.0e-5)
        << "type " << c.type << " pitch " << c.pitch << " resonance "
        << c.resonance << " at " << frequency << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(
    LowAndHighPass, MagnitudeResponse,
    testing::Values(ResponseCase{kLowPass, 0.1f, 0.0f, 44100.0f},
                    ResponseCase{kLowPass, 0.5f, 0.5f, 44100.0f},
                    ResponseCase{kLowPass, 0.05f, 0.9f, 44100.0f},
                    ResponseCase{kLowPass, 1.0f, 0.3f, 48000.0f},
                    ResponseCase{kHighPass, 0.1f, 0.0f, 44100.0f},
                    ResponseCase{kHighPass, 0.5f, 0.5f, 44100.0f},
                    ResponseCase{kHighPass, 0.3f, 0.85f, 48000.0f},
                    ResponseCase{kHighPass, 1.0f, 0.2f, 44100.0f}));

// The high-pass is the low-pass mirrored about a quarter of the rate: its
// corner lies at rate / 2 - cutoff and falls as Pitch rises.
TEST(HighPassCorner, LiesAtHalfTheRateLessTheCutoff) {
  const float rate = 44100.0f;
  // Starts above any corner the loop can produce, so the first comparison passes.
  double previousCorner = rate;
  for (float pitch : {0.1f, 0.3f, 0.5f, 0.8f, 1.0f}) {
    const double cutoff = rate * 0.33333334f * pitch;
    Filter low(rate), high(rate);
    low.setType(kLowPass);
    high.setType(kHighPass);
    low.setControls(pitch, 0.3f);
    high.setControls(pitch, 0.3f);
    // Pitch 0.5 gives a cutoff of 7350 Hz and a corner of 14700 Hz; Pitch 1 swaps the two numbers.
    const double corner = rate / 2.0 - cutoff;
    // With equal Resonance the mirrored responses must agree at these two points. Both are 1 /
    // damping there: Resonance 0.3 leaves a damping of 0.7 and a gain of about 1.43.
    const double lowAtCutoff = measuredGain(low, cutoff, rate);
    const double highAtCorner = measuredGain(high, corner, rate);
    EXPECT_NEAR(highAtCorner, lowAtCutoff, 1.0e-3) << "pitch " << pitch;
    // Above the corner the high-pass passes, well below it it stops.
    Filter above(rate), below(rate);
    for (Filter* f : {&above, &below}) {
      f->setType(kHighPass);
      f->setControls(pitch, 0.3f);
    }
    // Halfway between the corner and Nyquist, then three octaves under the corner. For Pitch 0.5
    // that is 18375 Hz and 1837.5 Hz.
    EXPECT_GT(measuredGain(above, (corner + rate / 2.0) / 2.0, rate), 0.9);
    EXPECT_LT(measuredGain(below, corner / 8.0, rate), 0.05);
    EXPECT_LT(corner, previousCorner);
    previousCorner = corner;
  }
}

// ---- Per-sample modulation.

// The filter with every coefficient recomputed in double at every sample,
// history and output held in float.
std::vector<float> filteredPerSample(const std::vector<float>& signal,
                                     const std::vector<float>& pitch,
                                     const std::vector<float>& resonance,
                                     int16_t type, double rate,
                                     bool holdFirstControls) {
  std::vector<float> out(signal.size());
  // Zero history, so the result is comparable only with an instance that has processed nothing
  // yet.
  float x0 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < signal.size(); ++i) {
    // With holdFirstControls the controls of sample 0 apply throughout, which models a filter that
    // reads its controls once per block.
    const size_t k = holdFirstControls ? 0 : i;
    const double cutoff = std::max(
        0.2,
        std::min<double>(rate * 0.33333334f * pitch[k], rate * 0.33333334f));
    const double damping = std::min(1.0f, std::max(0.1f, 1.0f - resonance[k]));
    const AnalyticBiquad c(cutoff, damping, rate, type);
    // Shifts from the oldest value to the newest. Any other order would overwrite a value before
    // it had been moved on.
    x2 = x1, x1 = x0, x0 = signal[i];
    const float y =
        static_cast<float>(c.a0) * x0 + static_cast<float>(c.a1) * x1 +
        static_cast<float>(c.a2) * x2 - static_cast<float>(c.b1) * y1 -
        static_cast<float>(c.b2) * y2;
    out[i] = y, y2 = y1, y1 = y;
  }
  return out;
}

// Start and end values of a linear ramp over one block. In each case one control moves while the
// other stays put, so a failure points at the control that isn't followed.
struct RampCase {
  const char* name;
  int16_t type;
  float pitchFrom, pitchTo;
  float resonanceFrom, resonanceTo;
};

void PrintTo(const RampCase& c, std::ostream* out) { *out << c.name; }

class Modulation : public testing::TestWithParam<RampCase> {};

TEST_P(Modulation, CoefficientsFollowEverySample) {
  const RampCase& c = GetParam();
  // Signal and controls are exactly one block long. run() never refills the control buffers, so a
  // longer signal would meet the same ramp again in its second block.
  constexpr int32_t kBlock = 256;
  Filter filter(44100.0f, kBlock);
  filter.setType(c.type);
  std::vector<float> signal(kBlock), pitch(kBlock), resonance(kBlock);
  for (int32_t i = 0; i < kBlock; ++i) {
    // Divides by kBlock - 1 so that the last sample, 255, reaches the end value exactly.
    const float t = static_cast<float>(i) / (kBlock - 1);
    signal[i] = std::sin(0.9f * i) + 0.5f * std::sin(0.13f * i);
    pitch[i] = c.pitchFrom + (c.pitchTo - c.pitchFrom) * t;
    resonance[i] = c.resonanceFrom + (c.resonanceTo - c.resonanceFrom) * t;
  }
  std::copy(pitch.begin(), pitch.end(), filter.pitch());
  std::copy(resonance.begin(), resonance.end(), filter.resonance());
  const std::vector<float> out = filter.run(signal);
  const std::vector<float> following =
      filteredPerSample(signal, pitch, resonance, c.type, 44100.0, false);
  // The counter-check: the output must also be clearly different from a filter stuck at its first
  // controls. Without it, a ramp too weak to matter would pass for modulation.
  const std::vector<float> held =
      filteredPerSample(signal, pitch, resonance, c.type, 44100.0, true);
  double worstFollowing = 0.0, worstHeld = 0.0;
  for (int32_t i = 0; i < kBlock; ++i) {
    worstFollowing =
        std::max<double>(worstFollowing, std::fabs(out[i] - following[i]));
    worstHeld = std::max<double>(worstHeld, std::fabs(out[i] - held[i]));
  }
  EXPECT_LT(worstFollowing, 1.0e-4) << c.name;
  EXPECT_GT(worstHeld, 0.01) << c.name;
  // Sample to sample: two consecutive samples with the same input give
  // different outputs once the coefficients moved between them.
  Filter stepped(44100.0f, 2);
  stepped.setType(c.type);
  // An impulse: the second output is a1 - b1 * y, with y the first output. Its a1 and b1 must come
  // from the second sample's controls while y still stems from the first's.
  stepped.signal()[0] = 1.0f, stepped.signal()[1] = 0.0f;
  stepped.pitch()[0] = c.pitchFrom, stepped.pitch()[1] = c.pitchTo;
  stepped.resonance()[0] = c.resonanceFrom,
  stepped.resonance()[1] = c.resonanceTo;
  // Calls process directly, because the signal is already in the buffer and run() would copy its
  // own input over it.
  stepped.instance().process(0, 2);
  const std::vector<float> two = filteredPerSample(
      {1.0f, 0.0f}, {c.pitchFrom, c.pitchTo}, {c.resonanceFrom, c.resonanceTo},
      c.type, 44100.0, false);
  EXPECT_NEAR(stepped.output()[1], two[1], 1.0e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ramps, Modulation,
    testing::Values(
        RampCase{"pitch ramp low-pass", kLowPass, 0.05f, 0.9f, 0.5f, 0.5f},
        RampCase{"pitch ramp high-pass", kHighPass, 0.9f, 0.05f, 0.6f, 0.6f},
        RampCase{"resonance ramp low-pass", kLowPass, 0.2f, 0.2f, 0.0f, 0.95f},
        RampCase{"resonance ramp high-pass", kHighPass, 0.4f, 0.4f, 0.9f,
                 0.0f}),
    [](const testing::TestParamInfo<RampCase>& info) {
      // googletest allows only letters, digits and underscores in these names, so "pitch ramp
      // low-pass" becomes pitch_ramp_low_pass.
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        name += *p == ' ' || *p == '-' ? '_' : *p;
      }
      return name;
    });

// ---- Random controls against a straightforward filter of the test's own.

// The filter's formulas written out plainly: cutoff and damping clamped as
// 32-bit floats, the platform's tangent, everything else of the sample in
// double; coefficients, history and output held as floats between samples.
struct StraightBiquad {
  double rate;
  // Highest cutoff, a third of the sample rate: 14700 Hz at 44100 Hz.
  float limit;
  // All zero until a Type of 1 or 2 has been seen, so any other Type from the start gives silence.
  float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  float x0 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  explicit StraightBiquad(float sampleRate)
      : rate(sampleRate), limit(sampleRate * 0.33333334f) {}

  float step(float x, float pitch, float resonance, int16_t type) {
    float cutoff = limit * pitch;
    // Written as a negated comparison so that NaN, for which every comparison is false, falls to
    // the lower limit. std::max would make the result depend on the order of its arguments. The
    // same form is used for all four limits.
    if (!(cutoff > 0.2f)) {
      cutoff = 0.2f;
    }
    if (!(cutoff < limit)) {
      cutoff = limit;
    }
    float damping = 1.0f - resonance;
    // NaN Resonance ends here as a damping of 0.1, the most resonant setting.
    if (!(damping > 0.1f)) {
      damping = 0.1f;
    }
    if (!(damping < 1.0f)) {
      damping = 1.0f;
    }
    const double cot = 1.0 / std::tan(cutoff * kPi / rate);
    const double d = damping;
    const double gain = 1.0 / (1.0 + d * cot + cot * cot);
    // For any other Type the values just computed are dropped and the last coefficients stay in
    // force.
    if (type == kLowPass || type == kHighPass) {
      const bool high = type == kHighPass;
      a0 = static_cast<float>(gain);
      a1 = static_cast<float>(high ? -2.0 * gain : 2.0 * gain);
      a2 = static_cast<float>(gain);
      b1 = static_cast<float>(high ? 2.0 * gain * (cot * cot - 1.0)
                                   : 2.0 * gain * (1.0 - cot * cot));
      b2 = static_cast<float>(gain * (1.0 - d * cot + cot * cot));
    }
    // The history moves on whatever the Type, since a frozen filter still filters its input.
    x2 = x1, x1 = x0, x0 = x;
    const double y =
        static_cast<double>(a0) * x0 + static_cast<double>(a1) * x1 +
        static_cast<double>(a2) * x2 - static_cast<double>(b1) * y1 -
        static_cast<double>(b2) * y2;
    // Narrowed to float before it is stored, so that the feedback uses the same value that is
    // returned.
    y2 = y1, y1 = static_cast<float>(y);
    return y1;
  }
};

// Random signal and controls (out of range and NaN among them, some held
// for a while, some moving every sample), spans of random length and a
// Type chosen per span, other Types freezing the coefficients: the output
// follows the straightforward filter sample for sample.
TEST(RandomControls, MatchTheStraightforwardFilter) {
  for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
    SCOPED_TRACE(testing::Message() << "at " << rate << " Hz");
    // Seeded from the rate, so each rate has its own sequence and a failure can be repeated.
    std::mt19937 random(static_cast<uint32_t>(rate));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int32_t> spanLength(1, 300);
    std::uniform_int_distribution<int32_t> holdLength(1, 200);
    // The filtering Types are listed twice, so about two spans in three set new coefficients and
    // one in three runs on frozen ones.
    const int16_t types[] = {kLowPass, kHighPass, kLowPass, kHighPass, 0, 3};
    std::uniform_int_distribution<size_t> typeIndex(0, std::size(types) - 1);
    constexpr int32_t kLength = 6000;
    std::vector<float> signal(kLength), pitch(kLength), resonance(kLength);
    for (int32_t i = 0; i < kLength;) {
      // A stretch of held controls, up to beyond the cutoff limit and both
      // damping limits, then one of controls wandering from there at every
      // sample (a random walk), with single samples beyond the limits and
      // NaN Resonance now and then. Cutoffs stay above a few hundred hertz:
      // a biquad near 0.2 Hz is so close to the unit circle that the last
      // bit of any tangent shows in its output, and frozen there it turns
      // any step in its history into a ramp.
      const int32_t held = std::min(holdLength(random), kLength - i);
      float p = 0.02f + 1.2f * unit(random);
      float r = -0.3f + 1.4f * unit(random);
      for (int32_t k = 0; k < held; ++k, ++i) {
        pitch[i] = p, resonance[i] = r;
      }
      // Comes to 0 when the held stretch has already filled the vectors, and the loop below is
      // then skipped. Both inner loops advance i, which is what ends the outer one.
      const int32_t moving = std::min(holdLength(random), kLength - i);
      for (int32_t k = 0; k < moving; ++k, ++i) {
        p = std::clamp(p + 0.02f * (unit(random) - 0.5f), 0.02f, 1.2f);
        r = std::clamp(r + 0.02f * (unit(random) - 0.5f), -0.3f, 1.1f);
        const float spike = unit(random);
        // A single draw decides: below 0.005 infinity, from there to 0.01 a value of 1.5,
        // otherwise the walk. The spike is not stored in p, so the walk goes on from where it was.
        pitch[i] = spike < 0.005f ? kInfinity : spike < 0.01f ? 1.5f : p;
        resonance[i] = unit(random) < 0.01f ? kNaN : r;
      }
    }
    for (float& x : signal) {
      x = 2.0f * unit(random) - 1.0f;
    }

    // The block must hold the longest span, 300 samples, because every span is written and
    // processed from offset 0.
    Filter filter(rate, 512);
    StraightBiquad straight(rate);
    double worst = 0.0;
    int32_t heard = 0;
    for (int32_t done = 0; done < kLength;) {
      const int32_t count = std::min(spanLength(random), kLength - done);
      const int16_t type = types[typeIndex(random)];
      filter.setType(type);
      std::copy_n(&signal[done], count, filter.signal());
      std::copy_n(&pitch[done], count, filter.pitch());
      std::copy_n(&resonance[done], count, filter.resonance());
      filter.instance().process(0, count);
      for (int32_t k = 0; k < count; ++k) {
        const int32_t i = done + k;
        // Called for each sample, frozen Types included, so that the reference's history stays in
        // step with the module's.
        const float expected =
            straight.step(signal[i], pitch[i], resonance[i], type);
        const float got = filter.output()[k];
        const double error = std::fabs(static_cast<double>(got) - expected);
        // Absolute near zero and relative for large values: an expected 3 allows an error of
        // 4.0e-4. Stops at the first miss, since the feedback would carry the error into the
        // samples after it.
        ASSERT_LE(error, 1.0e-4 * (1.0 + std::fabs(expected)))
            << "sample " << i << " type " << type << ": " << got << " vs "
            << expected;
        worst = std::max(worst, error / (1.0 + std::fabs(expected)));
        heard += std::fabs(expected) > 0.1f ? 1 : 0;
      }
      filter.instance().advance(count);
      done += count;
    }
    // Makes sure the comparison wasn't won on near silence: more than 1500 of the 6000 samples
    // must exceed 0.1 in size.
    EXPECT_GT(heard, kLength / 4);
    RecordProperty("worst_error_" + std::to_string(static_cast<int>(rate)),
                   std::to_string(worst));
  }
}

// ---- Edge cases.

// Controls beyond the clamps give the same output as at the clamps.
TEST(Clamps, BeyondTheLimitsActAsTheLimits) {
  // Each row has two settings that must clamp to the same cutoff and damping. Pitch 0 and NaN both
  // land on the lowest cutoff; Resonance 0.95, 5 and NaN all give a damping of 0.1; -0.5 and 0
  // both give 1.
  const struct {
    float pitch, resonance;
    float samePitch, sameResonance;
  } cases[] = {
      {1.0f, 0.5f, 3.0f, 0.5f},  {1.0f, 0.5f, 1.0e30f, 0.5f},
      {0.0f, 0.5f, -1.0f, 0.5f}, {0.0f, 0.5f, kNaN, 0.5f},
      {0.3f, 0.95f, 0.3f, 5.0f}, {0.3f, 0.95f, 0.3f, kNaN},
      {0.3f, -0.5f, 0.3f, 0.0f}, {0.3f, 0.0f, 0.3f, -100.0f},
  };
  std::vector<float> input(2048);
  for (size_t i = 0; i < input.size(); ++i) {
    // Every 64th sample is four times as large, which adds sharp steps to the steady sine.
    input[i] = std::sin(0.37f * i) * (i % 64 == 0 ? 4.0f : 1.0f);
  }
  for (const auto& c : cases) {
    for (int16_t type : {kLowPass, kHighPass}) {
      Filter a, b;
      a.setType(type), b.setType(type);
      a.setControls(c.pitch, c.resonance);
      b.setControls(c.samePitch, c.sameResonance);
      const std::vector<float> outA = a.run(input);
      const std::vector<float> outB = b.run(input);
      for (size_t i = 0; i < input.size(); ++i) {
        // Compares bits instead of values, so even 0 against -0 counts as a difference. Clamped
        // controls must lead to identical arithmetic, not just to close results.
        ASSERT_EQ(bitsOf(outA[i]), bitsOf(outB[i]))
            << "pitch " << c.pitch << "/" << c.samePitch << " resonance "
            << c.resonance << "/" << c.sameResonance << " type " << type
            << " sample " << i;
      }
    }
  }
}

TEST(Process, CountZeroLeavesTheOutputAndTheFilterAlone) {
  Filter a(44100.0f, 64), b(44100.0f, 64);
  std::vector<float> input(64);
  for (int32_t i = 0; i < 64; ++i) {
    input[i] = std::sin(0.5f * i);
  }
  std::copy(input.begin(), input.end(), a.signal());
  a.instance().process(0, 32);
  // A marker value over the whole buffer, so that any write by the empty call shows. It also wipes
  // the first 32 results, which is why the final comparison starts at 32.
  std::fill(a.output(), a.output() + 64, -7.0f);
  a.instance().process(32, 0);
  for (int32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(a.output()[i], -7.0f) << i;
  }
  a.instance().process(32, 32);
  // The reference takes all 64 samples in one call. Equal bits show that neither the empty call
  // nor the split at 32 disturbed the history.
  const std::vector<float> whole = b.run(input);
  for (int32_t i = 32; i < 64; ++i) {
    ASSERT_EQ(bitsOf(a.output()[i]), bitsOf(whole[i])) << i;
  }
}

TEST(Type, ZeroOrThreeFromOpenIsSilenceUntilOneOrTwo) {
  for (int16_t type : {int16_t{0}, int16_t{3}}) {
    Filter filter(44100.0f, 256);
    filter.setType(type);
    filter.setControls(0.4f, 0.5f);
    std::vector<float> input(1024);
    for (size_t i = 0; i < input.size(); ++i) {
      // The offset makes the very first input sample non-zero: 0.25 + sin(0) = 0.25.
      input[i] = 0.25f + std::sin(0.2f * i);
    }
    const std::vector<float> silent = filter.run(input);
    for (size_t i = 0; i < silent.size(); ++i) {
      ASSERT_EQ(silent[i], 0.0f) << "type " << type << " sample " << i;
    }
    filter.setType(kLowPass);
    // Continues on the same instance, so its first sample shows that the new Type takes effect at
    // once.
    const std::vector<float> heard = filter.run(input);
    EXPECT_NE(heard[0], 0.0f);
  }
}

TEST(Type, OtherTypeKeepsTheLastCoefficientsAndIgnoresTheControls) {
  std::vector<float> input(4096);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = std::sin(0.3f * i) + 0.3f * std::sin(2.1f * i);
  }
  const std::vector<float> first(input.begin(), input.begin() + 1024);
  const std::vector<float> rest(input.begin() + 1024, input.end());
  // Low-pass at 0.2 / 0.4, then Type 3 with the controls moved (or not):
  // the same output, which is not what a low-pass at the moved controls
  // gives.
  Filter moved, kept, followed;
  std::vector<float> outputs[3];
  // The first gets Type 3 and moved controls, the second Type 3 and its old controls, the third
  // moved controls while still a low-pass. All three share the same first 1024 samples, and so the
  // same history and coefficients at the switch.
  Filter* filters[] = {&moved, &kept, &followed};
  for (int k = 0; k < 3; ++k) {
    filters[k]->setType(kLowPass);
    filters[k]->setControls(0.2f, 0.4f);
    filters[k]->run(first);
    if (k != 2) {
      filters[k]->setType(3);
    }
    if (k != 1) {
      filters[k]->setControls(0.8f, 0.9f);
    }
    outputs[k] = filters[k]->run(rest);
  }
  double differenceToFollowed = 0.0;
  for (size_t i = 0; i < rest.size(); ++i) {
    ASSERT_EQ(bitsOf(outputs[0][i]), bitsOf(outputs[1][i])) << i;
    differenceToFollowed = std::max<double>(
        differenceToFollowed, std::fabs(outputs[0][i] - outputs[2][i]));
  }
  // Shows that the moved controls would have been plain to hear, so the equality above isn't due
  // to a change too small to matter.
  EXPECT_GT(differenceToFollowed, 0.1);
}

// ---- Status follow and sleep.

struct StatusCase {
  // What is sent on the Signal pin, the value in its buffer at that moment, the status expected on
  // Output, and whether the module should go to sleep.
  const char* name;
  int32_t signalStatus;
  float signalValue;
  int32_t outputStatus;
  bool sleeps;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusFollow : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusFollow, OutputFollowsTheSignalAndSleepsOneBlockLater) {
  const StatusCase& c = GetParam();
  constexpr int32_t kBlock = 64;
  Filter filter(44100.0f, kBlock);
  host::Instance& instance = filter.instance();
  // The entry in use while Signal runs, since the Filter constructor has already sent that status.
  // It is the reference for the entry being swapped and later restored.
  const ProcessEntry afterOpen = instance.processEntry();
  // Has to be in the buffer before the status is sent, because the reported status can depend on
  // it: stopped at 0 is reported as static, stopped at 0.5 as stopped.
  filter.signal()[0] = c.signalValue;
  // Removes the reports caused by the constructor, so that exactly one is left to count.
  instance.clearRecord();
  instance.sendStatus(kSignal, c.signalStatus);
  ASSERT_EQ(instance.statusReports().size(), 1u) << c.name;
  EXPECT_EQ(instance.statusReports()[0].pin, kOutput);
  EXPECT_EQ(instance.statusReports()[0].status, c.outputStatus) << c.name;
  EXPECT_EQ(instance.statusReports()[0].time, instance.sampleClock());
  // A different process entry is expected right after the status, before any sample is processed,
  // and only in the cases that end in sleep.
  EXPECT_EQ(instance.processEntry() != afterOpen, c.sleeps) << c.name;
  // Spans of 16: the fourth call finishes the block and asks to sleep.
  for (int call = 1; call <= 4; ++call) {
    // Offsets 0, 16, 32 and 48 of a 64-sample block. Sleep may come only once the output has been
    // written for a whole block, so the first three calls must not ask for it.
    instance.process((call - 1) * 16, 16);
    EXPECT_EQ(instance.sleeping(), c.sleeps && call == 4)
        << c.name << " after call " << call;
  }
  instance.advance(kBlock);
  instance.processAlways(0, kBlock);
  EXPECT_EQ(instance.sleeping(), c.sleeps) << c.name;
  // Running again: process is back and nothing sleeps.
  instance.sendStatus(kSignal, PIN_RUNNING);
  EXPECT_EQ(instance.outputStatus(kOutput), PIN_RUNNING);
  EXPECT_EQ(instance.processEntry(), afterOpen);
  // Several blocks, so that a countdown to sleep left over from before would have time to run out
  // and be noticed.
  for (int block = 0; block < 3; ++block) {
    instance.advance(kBlock);
    instance.process(0, kBlock);
    EXPECT_FALSE(instance.sleeping()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signal, StatusFollow,
    testing::Values(
        StatusCase{"running", PIN_RUNNING, 0.0f, PIN_RUNNING, false},
        StatusCase{"static at 0", PIN_STATIC, 0.0f, PIN_STATIC, true},
        StatusCase{"static at -0", PIN_STATIC, -0.0f, PIN_STATIC, true},
        StatusCase{"static at 0.5", PIN_STATIC, 0.5f, PIN_STATIC, true},
        StatusCase{"stopped at 0", PIN_STOPPED, 0.0f, PIN_STATIC, true},
        StatusCase{"stopped at 0.5", PIN_STOPPED, 0.5f, PIN_STOPPED, true},
        StatusCase{"static at NaN", PIN_STATIC, kNaN, PIN_STATIC, true}),
    [](const testing::TestParamInfo<StatusCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        // isalnum is undefined for negative char values, hence the cast. "static at -0" becomes
        // static_at__0 and stays distinct from static_at_0, as test names must be unique.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// Any pin's status change makes the module report the Signal's status
// again; only the Signal pin decides.
TEST(StatusFollowOtherPins, ReportTheSignalsStatus) {
  Filter filter(44100.0f, 64);
  host::Instance& instance = filter.instance();
  instance.sendStatus(kSignal, PIN_RUNNING);
  instance.clearRecord();
  instance.sendStatus(kPitch, PIN_STATIC);
  instance.sendStatus(kResonance, PIN_RUNNING);
  // One report for each status sent. Both say running, although Pitch itself was announced as
  // static.
  ASSERT_EQ(instance.statusReports().size(), 2u);
  for (const host::StatusReport& report : instance.statusReports()) {
    EXPECT_EQ(report.pin, kOutput);
    EXPECT_EQ(report.status, PIN_RUNNING);
  }
  // One full block, the time after which a module that had taken the static Pitch for its Signal
  // would be asleep.
  instance.process(0, 64);
  EXPECT_FALSE(instance.sleeping());
}

}  // namespace
