/*
 * Supplies the checks with repeatable random values, prepared buffers, pin roles and message
 * texts. Around a process call, prepareBuffers fills the inputs and marks the outputs, and
 * scanOutputs later looks only at samples whose marker is gone. The random values come from the
 * caller's generator, so the same seed and the same order of calls give the same scenario.
 */
#include "checks/support.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/pin_text.h"

namespace validator {

int32_t Random::between(int32_t low, int32_t high) {
  return std::uniform_int_distribution<int32_t>(low, high)(engine_);
}

float Random::uniform(float low, float high) {
  return std::uniform_real_distribution<float>(low, high)(engine_);
}

int32_t Random::blockLength(int32_t most) {
  // The exponent is drawn evenly, not the length. For most = 4096 it lies between 0 and 12, so
  // about half of the lengths are 64 or less.
  const float octaves = std::log2(static_cast<float>(most));
  const auto length =
      static_cast<int32_t>(std::exp2(uniform(0.0f, octaves)) + 0.5f);
  // Rounding in log2 and exp2 could carry a length just past most; the clamp keeps it in range.
  return std::clamp(length, 1, most);
}

int32_t Random::pick(const std::vector<int32_t>& items) {
  // An empty list would ask for a number between 0 and -1, which the distribution does not allow.
  return items[static_cast<size_t>(
      between(0, static_cast<int32_t>(items.size()) - 1))];
}

PinRoles rolesOf(const std::vector<PinInfo>& pins) {
  PinRoles roles;
  for (size_t i = 0; i < pins.size(); ++i) {
    const auto pin = static_cast<int32_t>(i);
    const PinInfo& info = pins[i];
    const bool input = info.direction == PIN_INPUT;
    // Pins keep their order within each role. List outputs and pins of other datatypes get no
    // role.
    if (info.datatype == PIN_AUDIO) {
      (input ? roles.audioIn : roles.audioOut).push_back(pin);
    } else if (info.datatype == PIN_MIDI) {
      (input ? roles.midiIn : roles.midiOut).push_back(pin);
    } else if (info.datatype == PIN_ENUM && input) {
      roles.listIn.push_back(pin);
    }
  }
  return roles;
}

std::string pinLabel(const std::vector<PinInfo>& pins, int32_t pin) {
  std::string label = "pin " + std::to_string(pin);
  if (pin >= 0 && static_cast<size_t>(pin) < pins.size() &&
      pins[static_cast<size_t>(pin)].name != nullptr) {
    label = std::string("\"") + pins[static_cast<size_t>(pin)].name + "\" (" +
            label + ")";
  }
  return label;
}

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string sampleText(float sample) {
  char text[48];
  uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  // Nine significant digits are enough to tell any two floats apart; the bits also show the sign
  // of a zero and the payload of a NaN.
  std::snprintf(text, sizeof text, "%.9g (bits 0x%08" PRIx32 ")",
                static_cast<double>(sample), bits);
  return text;
}

std::string rateText(float rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f Hz", static_cast<double>(rate));
  return text;
}

std::string spanText(int32_t start, int32_t count, float rate) {
  return "span of " + std::to_string(count) + " from offset " +
         std::to_string(start) + " at " + rateText(rate);
}

// Unlike ==, this finds a NaN equal to one with the same bits and 0.0 different from -0.0.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool isSubnormal(float sample) {
  return std::fpclassify(sample) == FP_SUBNORMAL;
}

float restValue(const PinInfo& info) {
  return host::defaultSample(info.defaultText);
}

bool carriesSignal(const PinInfo& info) { return restValue(info) == 0.0f; }

std::vector<int32_t> choicesOf(const PinInfo& info) {
  const host::ListChoices list = host::parseListChoices(info.extraText);
  return list.wellFormed() ? list.values() : std::vector<int32_t>{};
}

void fillRegion(float* samples, int32_t length, float value) {
  // The buffer must have kGuardSamples valid samples on either side of the length given.
  std::fill(samples - kGuardSamples, samples + length + kGuardSamples, value);
}

void prepareBuffers(Harness& harness, const PinRoles& roles, Random& random,
                    float low, float high) {
  const int32_t length = harness.bufferLength();
  for (int32_t pin : roles.audioIn) {
    float* samples = harness.buffer(pin);
    // The number of samples drawn depends only on the buffer length and the number of audio
    // inputs. Two instances with the same pins and equally seeded generators therefore get equal
    // inputs.
    for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
      samples[i] = random.uniform(low, high);
    }
  }
  for (int32_t pin : roles.audioOut) {
    fillRegion(harness.buffer(pin), length, markerSample());
  }
}

void prepareRestingBuffers(Harness& harness, const PinRoles& roles,
                           Random& random) {
  prepareBuffers(harness, roles, random);
  const auto& pins = harness.pins();
  for (int32_t pin : roles.audioIn) {
    const PinInfo& info = pins[static_cast<size_t>(pin)];
    if (!carriesSignal(info)) {
      // Overwriting after the random fill leaves the generator just where prepareBuffers would
      // leave it.
      fillRegion(harness.buffer(pin), harness.bufferLength(), restValue(info));
    }
  }
}

bool describeOnce(const PluginEntries& entries, std::vector<PinInfo>& pins,
                  PinRoles& roles) {
  Harness probe(entries, 64);
  if (!probe.created()) {
    return false;
  }
  pins = probe.pins();
  roles = rolesOf(pins);
  probe.close();
  return true;
}

void scanOutputs(Harness& harness, const PinRoles& roles, int32_t start,
                 int32_t count, OutputScan& scan) {
  for (int32_t pin : roles.audioOut) {
    const float* samples = harness.buffer(pin);
    for (int32_t i = start; i < start + count; ++i) {
      // A sample that still holds its marker was not written by the plug-in and must not count
      // against it.
      if (isMarker(samples[i])) continue;
      if (!std::isfinite(samples[i])) ++scan.nonFinite;
      if (isSubnormal(samples[i])) ++scan.subnormal;
    }
  }
}

}  // namespace validator
