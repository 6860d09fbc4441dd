// What the checks share: random spans and inputs, the pins sorted by role,
// buffers filled and scanned around a process call, and the texts that name
// pins, samples and spans in findings.
#ifndef VALIDATOR_CHECKS_SUPPORT_H
#define VALIDATOR_CHECKS_SUPPORT_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace validator {

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  int32_t between(int32_t low, int32_t high);  // inclusive
  float uniform(float low, float high);
  uint32_t word() { return static_cast<uint32_t>(engine_()); }
  // A block length from 1 to `most`, spread evenly over the octaves so
  // that short and long spans are both common.
  int32_t blockLength(int32_t most);
  // One of `items`, which must not be empty.
  int32_t pick(const std::vector<int32_t>& items);

 private:
  std::mt19937 engine_;
};

// The pins of an instance sorted by role.
struct PinRoles {
  std::vector<int32_t> audioIn, audioOut, midiIn, midiOut, listIn;
};

PinRoles rolesOf(const std::vector<PinInfo>& pins);

// "\"Name\" (pin 3)", or "pin 3" for a pin that is not described.
std::string pinLabel(const std::vector<PinInfo>& pins, int32_t pin);
std::string hex(uint64_t value);
// A sample with its bits: "0.5 (bits 0x3f000000)".
std::string sampleText(float sample);
std::string rateText(float rate);
std::string spanText(int32_t start, int32_t count, float rate);

bool sameBits(float a, float b);
bool isSubnormal(float sample);

// An audio input's resting value: its default text in tenths ("5" is
// 0.5); 0 without one.
float restValue(const PinInfo& info);
// An audio input that carries a signal rather than a control: its default
// is 0 or absent.
bool carriesSignal(const PinInfo& info);
// The choices of a list pin, or none when its text is malformed.
std::vector<int32_t> choicesOf(const PinInfo& info);

// Fills a pin's buffer, guards included.
void fillRegion(float* samples, int32_t length, float value);
// Every audio input gets random samples over its whole buffer, guards
// included; every audio output is marked.
void prepareBuffers(Harness& harness, const PinRoles& roles, Random& random,
                    float low = -1.0f, float high = 1.0f);
// Like prepareBuffers, but audio inputs that carry controls rest at their
// default value, so that only the signal moves.
void prepareRestingBuffers(Harness& harness, const PinRoles& roles,
                           Random& random);

// The pins of a first instance, made and closed only to read them; false
// when no instance could be made.
bool describeOnce(const PluginEntries& entries, std::vector<PinInfo>& pins,
                  PinRoles& roles);

struct OutputScan {
  int64_t nonFinite = 0;
  int64_t subnormal = 0;
};

// Counts the non-finite and subnormal samples written in a span of every
// audio output.
void scanOutputs(Harness& harness, const PinRoles& roles, int32_t start,
                 int32_t count, OutputScan& scan);

}  // namespace validator

#endif  // VALIDATOR_CHECKS_SUPPORT_H
