/*
 * Tests an audio plug-in through its entry points and sums up each test as a pass, a warning or a
 * failure with a reason. allChecks() hands out the table of tests; a typical one makes a Harness,
 * sets rate and block size, opens it, sorts the pins by role and then repeats a cycle of filling
 * buffers, processing a span, and examining or discarding what came out. Outputs are filled with a
 * marker before a call, so that untouched samples can be recognised afterwards. Random data comes
 * from a generator seeded by the caller, so a failure can be repeated. Two pieces of process-wide
 * state are involved: the C library's rand() seed and the allocation counter, which runs only
 * around process calls.
 */
#include "checks.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "allocation_counter.h"
#include "exports.h"

namespace validator {
namespace {

// These three helpers fill only the verdict and the reason; a check that has a number to report
// sets Outcome::measure afterwards, as checkCost does.
Outcome pass(std::string reason) { return {Verdict::Pass, std::move(reason)}; }
Outcome warn(std::string reason) { return {Verdict::Warn, std::move(reason)}; }
Outcome fail(std::string reason) { return {Verdict::Fail, std::move(reason)}; }

// The longest text is "0x", sixteen digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// Nine significant digits are enough to tell any two finite floats apart, and the bit pattern also
// separates NaN payloads. For example 0.1f reads "0.100000001 (bits 0x3dcccccd)".
std::string sampleText(float sample) {
  char text[48];
  uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  std::snprintf(text, sizeof text, "%.9g (bits 0x%08" PRIx32 ")",
                static_cast<double>(sample), bits);
  return text;
}

// Compares representations, not values: a NaN equals itself when its payload is the same, while
// 0.0 and -0.0 differ. An ordinary == would report a NaN input as changed even if nobody had
// touched it.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// True for nonzero values below about 1.18e-38 in magnitude; zero itself is not subnormal.
bool isSubnormal(float sample) {
  return std::fpclassify(sample) == FP_SUBNORMAL;
}

// The source of random test data. Each draw advances the one engine, so the sequence depends on
// the seed and on the order of calls: adding or moving a draw in a check changes everything drawn
// after it. The distributions are left to the C++ library to define, so one seed may give
// different values under another library.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  int32_t between(int32_t low, int32_t high) {  // inclusive
    // Needs low <= high. The distribution is built anew for each draw, so no state beyond the
    // engine's carries over.
    return std::uniform_int_distribution<int32_t>(low, high)(engine_);
  }
  float uniform(float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(engine_);
  }
  uint32_t word() { return static_cast<uint32_t>(engine_()); }
  // A block length from 1 to `most`, spread evenly over the octaves so
  // that short and long spans are both common.
  int32_t blockLength(int32_t most) {
    // Needs most >= 1. Drawing the exponent evenly gives each octave the same chance: for 4096 it
    // lies between 0 and 12, and a draw of 6 gives a length of 64.
    const float octaves = std::log2(static_cast<float>(most));
    // Adding a half before the cast rounds to the nearest whole length.
    const auto length =
        static_cast<int32_t>(std::exp2(uniform(0.0f, octaves)) + 0.5f);
    // Keeps float rounding in the logarithm and the power from pushing a length past either end.
    return std::clamp(length, 1, most);
  }

 private:
  std::mt19937 engine_;
};

// The pins of an instance sorted by role.
struct PinRoles {
  // Each list holds pin indices in ascending order. Snapshots rely on the order of audioIn, since
  // they store one entry for each of its elements.
  std::vector<int32_t> audioIn, audioOut, midiIn, midiOut, listIn;
};

// Sorts pins by datatype and direction. Pins of other datatypes, and list pins that are outputs,
// land in no list, so the checks that go by role do not drive them.
PinRoles rolesOf(const std::vector<PinInfo>& pins) {
  PinRoles roles;
  for (size_t i = 0; i < pins.size(); ++i) {
    const auto pin = static_cast<int32_t>(i);
    const PinInfo& info = pins[i];
    // Whatever is not PIN_INPUT counts as an output here; checkPins is where other direction
    // values are refused.
    const bool input = info.direction == PIN_INPUT;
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

// Accepts any index, including one a module made up: outside the list, or without a name, the
// label is just the number. Pin 2 named Gain becomes "Gain" (pin 2), with the name in quotes.
std::string pinLabel(const std::vector<PinInfo>& pins, int32_t pin) {
  std::string label = "pin " + std::to_string(pin);
  if (pin >= 0 && static_cast<size_t>(pin) < pins.size() &&
      pins[static_cast<size_t>(pin)].name != nullptr) {
    label = std::string("\"") + pins[static_cast<size_t>(pin)].name + "\" (" +
            label + ")";
  }
  return label;
}

// An audio input's resting value: its default text, which gives control
// values tenfold ("5" is 0.5); 0 without one.
float restValue(const PinInfo& info) {
  if (info.defaultText == nullptr) {
    return 0.0f;
  }
  // strtof gives 0 for text that does not start with a number, so such a pin rests at 0 and
  // carriesSignal() takes it for a signal input.
  return std::strtof(info.defaultText, nullptr) / 10.0f;
}

// An audio input that carries a signal rather than a control: its default
// is 0 or absent.
bool carriesSignal(const PinInfo& info) { return restValue(info) == 0.0f; }

// The choices of a list pin, or none when its text is malformed.
std::vector<int32_t> choicesOf(const PinInfo& info) {
  std::vector<int32_t> values;
  std::string problem;
  if (!parseChoices(info.extraText, values, problem)) {
    // Discards anything collected before the problem was met, so callers have only an empty list
    // to test for and skip the pin.
    values.clear();
  }
  return values;
}

std::string rateText(float rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f Hz", static_cast<double>(rate));
  return text;
}

// `samples` points at the first real sample, with kGuardSamples more on either side that must
// belong to the same buffer. The guards are filled as well.
void fillRegion(float* samples, int32_t length, float value) {
  std::fill(samples - kGuardSamples, samples + length + kGuardSamples, value);
}

// Every audio input gets random samples over its whole buffer, guards
// included; every audio output is marked.
void prepareBuffers(Harness& harness, const PinRoles& roles, Random& random,
                    float low = -1.0f, float high = 1.0f) {
  const int32_t length = harness.bufferLength();
  for (int32_t pin : roles.audioIn) {
    float* samples = harness.buffer(pin);
    // Draws length + 2 * kGuardSamples values for each pin, in pin order. Two harnesses with the
    // same pins and length therefore get identical inputs from equally seeded generators, which
    // checkSharedBuffer relies on.
    for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
      samples[i] = random.uniform(low, high);
    }
  }
  for (int32_t pin : roles.audioOut) {
    // Marking the guards too lets verifySpan notice writes just before or just after the buffer.
    fillRegion(harness.buffer(pin), length, markerSample());
  }
}

// Like prepareBuffers, but audio inputs that carry controls rest at their
// default value, so that only the signal moves.
void prepareRestingBuffers(Harness& harness, const PinRoles& roles,
                           Random& random) {
  // Fills everything first and then overwrites the controls, so the number of random draws does
  // not depend on which pins have a default.
  prepareBuffers(harness, roles, random);
  const auto& pins = harness.pins();
  for (int32_t pin : roles.audioIn) {
    const PinInfo& info = pins[static_cast<size_t>(pin)];
    if (!carriesSignal(info)) {
      fillRegion(harness.buffer(pin), harness.bufferLength(), restValue(info));
    }
  }
}

using Snapshot = std::vector<std::vector<float>>;

// Copies each audio input with its guards, in the order of roles.audioIn; element 0 of a copy is
// the sample at index -kGuardSamples. It must be taken after the buffers are filled and before the
// process call it is to judge.
Snapshot snapshotInputs(Harness& harness, const PinRoles& roles) {
  Snapshot snapshot;
  const int32_t length = harness.bufferLength();
  for (int32_t pin : roles.audioIn) {
    const float* samples = harness.buffer(pin);
    snapshot.emplace_back(samples - kGuardSamples,
                          samples + length + kGuardSamples);
  }
  return snapshot;
}

// After a process call over [start, start + count): every output sample
// inside the span written, none outside it, no input changed. Returns the
// first problem, or an empty text.
std::string verifySpan(Harness& harness, const PinRoles& roles,
                       const Snapshot& inputs, int32_t start, int32_t count,
                       const std::string& context) {
  const auto& pins = harness.pins();
  const int32_t length = harness.bufferLength();
  // A count of zero or less gives an empty span, in which case any output write at all is a
  // failure.
  const int32_t end = start + std::max(count, 0);
  for (int32_t pin : roles.audioOut) {
    const float* samples = harness.buffer(pin);
    for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
      // With start 100 and count 64, indices 100 to 163 must have lost the marker, while 99 and
      // 164 must still have it.
      const bool inside = i >= start && i < end;
      // An output sample that happens to equal the marker reads as unwritten, so the test depends
      // on the marker being a value that modules do not produce.
      const bool marked = isMarker(samples[i]);
      if (inside && marked) {
        return "sample " + std::to_string(i - start) + " of the span left " +
               "unwritten on " + pinLabel(pins, pin) + " (" + context + ")";
      }
      if (!inside && !marked) {
        return "wrote " + pinLabel(pins, pin) + " at buffer index " +
               std::to_string(i) + ", outside the span (" + context + ")";
      }
    }
  }
  // k walks the snapshot and the role list together, so `inputs` must come from the same roles.
  for (size_t k = 0; k < roles.audioIn.size(); ++k) {
    const int32_t pin = roles.audioIn[k];
    const float* samples = harness.buffer(pin);
    for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
      // The comparison is by bits because the buffer may hold any pattern; adding kGuardSamples
      // turns the buffer index into the snapshot's index from 0.
      if (!sameBits(samples[i],
                    inputs[k][static_cast<size_t>(i + kGuardSamples)])) {
        return "wrote into the input buffer of " + pinLabel(pins, pin) +
               " at index " + std::to_string(i) + " (" + context + ")";
      }
    }
  }
  return {};
}

std::string spanText(int32_t start, int32_t count, float rate) {
  return "span of " + std::to_string(count) + " from offset " +
         std::to_string(start) + " at " + rateText(rate);
}

// ---- exports -------------------------------------------------------------

Outcome checkExports(const PluginEntries& entries, uint32_t) {
  // Works on the file at entries.path and calls none of the plug-in's code, so the seed has no use
  // here.
  const ExportTable table = readExports(entries.path);
  if (!table.ok) {
    return fail("cannot read the export table: " + table.problem);
  }
  // Only the Module edition exports two functions; the others are expected to export main alone.
  const std::set<std::string> expected =
      entries.edition == Edition::Module
          ? std::set<std::string>{"getModuleProperties", "makeModule"}
          : std::set<std::string>{"main"};
  // Compares in both directions. A name that appears twice in the table is not an error as long as
  // it is expected.
  std::string missing, extra;
  for (const auto& name : expected) {
    if (std::find(table.names.begin(), table.names.end(), name) ==
        table.names.end()) {
      missing += (missing.empty() ? "" : ", ") + name;
    }
  }
  for (const auto& name : table.names) {
    if (expected.count(name) == 0) {
      extra += (extra.empty() ? "" : ", ") + name;
    }
  }
  // A missing entry point is reported before surplus ones, so when both occur only the missing
  // names are shown.
  if (!missing.empty()) {
    return fail(table.format + " export table lacks " + missing);
  }
  if (!extra.empty()) {
    return fail(table.format + " export table also exports " + extra);
  }
  std::string names;
  for (const auto& name : table.names) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return pass(table.format + " exports " + names + " and nothing else");
}

// ---- loading ---------------------------------------------------------------

Outcome checkModuleInfo(const PluginEntries& entries, uint32_t) {
  // The two editions describe themselves by different routes: an event module through opcodes on a
  // live instance, a Module through getModuleProperties without any instance.
  if (entries.edition == Edition::EventModule) {
    Harness harness(entries, 64);
    if (!harness.created()) {
      return fail("main answered null");
    }
    const intptr_t version = harness.dispatch(MOD_GET_FRAME_VERSION);
    if (version != eventframe::EVENT_FRAME_VERSION) {
      return fail("MOD_GET_FRAME_VERSION answered " + std::to_string(version) +
                  ", not 1001");
    }
    ModuleInfo info;
    // A recognisable byte pattern makes fields the module did not write distinguishable from
    // fields it set to zero.
    std::memset(&info, 0xa5, sizeof info);
    const int32_t untouched = info.frameVersion;
    if (harness.dispatch(MOD_GET_MODULE_INFO, 0, 0, &info) != 1) {
      return fail("MOD_GET_MODULE_INFO did not answer 1");
    }
    // In this edition the version has its own opcode, and the info call must leave the field as it
    // was.
    if (info.frameVersion != untouched) {
      return fail("MOD_GET_MODULE_INFO wrote frameVersion");
    }
    // A second struct with the same fill supplies the pointer values an untouched field would
    // have. Comparing with them before the name is read keeps the pattern from being followed as a
    // pointer.
    ModuleInfo poison;
    std::memset(&poison, 0xa5, sizeof poison);
    if (info.name == poison.name || info.name == nullptr ||
        info.id == poison.id || info.id == nullptr ||
        info.about == poison.about || info.about == nullptr) {
      return fail("MOD_GET_MODULE_INFO left name, id or about unset");
    }
    if (*info.name == '\0') {
      return fail("module name is empty");
    }
    return pass(std::string("\"") + info.name + "\", frame version 1001");
  }
  ModuleInfo info;
  std::memset(&info, 0xa5, sizeof info);
  if (entries.getModuleProperties(0, &info) != 1) {
    return fail("getModuleProperties(0) did not answer 1");
  }
  if (info.frameVersion != FRAME_VERSION) {
    return fail("getModuleProperties(0) wrote frameVersion " +
                std::to_string(info.frameVersion) + ", not 2120");
  }
  if (info.name == nullptr || info.id == nullptr || info.about == nullptr) {
    return fail("getModuleProperties(0) left name, id or about null");
  }
  if (*info.name == '\0') {
    return fail("module name is empty");
  }
  // Copied now because the text is used after further calls into the module.
  const std::string name = info.name;
  // Index 0 is the only module. The others cover its neighbours, a plain large number and both
  // ends of the integer range.
  for (int32_t index : {1, 2, -1, 1000, INT32_MAX, INT32_MIN}) {
    ModuleInfo other, before;
    std::memset(&other, 0xa5, sizeof other);
    // Keeps the fill pattern for the comparison after the call.
    before = other;
    const int32_t answer = entries.getModuleProperties(index, &other);
    if (answer != 0) {
      return fail("getModuleProperties(" + std::to_string(index) +
                  ") answered " + std::to_string(answer) + ", not 0");
    }
    // Even a refused index has to report the frame version; only the answer differs.
    if (other.frameVersion != FRAME_VERSION) {
      return fail("getModuleProperties(" + std::to_string(index) +
                  ") did not write frameVersion 2120");
    }
    // Puts back the one field the module may write, so that comparing the whole struct shows a
    // write to any other.
    other.frameVersion = before.frameVersion;
    if (std::memcmp(&other, &before, sizeof other) != 0) {
      return fail("getModuleProperties(" + std::to_string(index) +
                  ") wrote more than frameVersion");
    }
  }
  return pass("\"" + name + "\"; other indices answer 0 and write only " +
              "the frame version");
}

// A host that answers 0 to everything.
intptr_t quietCallback(void*, int32_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  // Lets checkMakeModule create instances directly, without a Harness. It keeps no state, so
  // several instances can share it.
  return 0;
}

// For descriptors made without a Harness. The pointer must not be null, so callers test it first,
// and nothing here uses a descriptor after closing it.
void closeModule(ModuleDescriptor* descriptor) {
  descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f);
}

void closeEventModule(eventframe::EventModuleDescriptor* descriptor) {
  descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f);
}

// Calls the factory functions directly, because the point is what they return, including for
// arguments a Harness would not pass.
Outcome checkMakeModule(const PluginEntries& entries, uint32_t) {
  if (entries.edition == Edition::EventModule) {
    auto* first = entries.eventMain(&quietCallback);
    auto* second = entries.eventMain(&quietCallback);
    // The host callback may be absent; the instance must still be made and must answer an opcode
    // that needs nothing from the host.
    auto* orphan = entries.eventMain(nullptr);
    std::string problem;
    if (first == nullptr || second == nullptr) {
      problem = "main answered null";
    } else if (first == second) {
      problem = "two calls of main answered the same descriptor";
    } else if (orphan == nullptr) {
      problem = "main without a host callback answered null";
    } else if (orphan->dispatcher(orphan, MOD_GET_FRAME_VERSION, 0, 0, nullptr,
                                  0.0f) != eventframe::EVENT_FRAME_VERSION) {
      problem = "an instance without a host callback does not answer";
    }
    // Problems are noted rather than returned at once, so that control reaches this loop and the
    // instances made so far are closed.
    for (auto* descriptor : {first, second, orphan}) {
      if (descriptor != nullptr) {
        closeEventModule(descriptor);
      }
    }
    return problem.empty() ? pass("each call of main makes a new instance")
                           : fail(problem);
  }
  // Pairs of index and kind, each differing from the accepted {0, 1}: {1, 1} has a wrong index,
  // {0, 2} a wrong kind and {1, 0} both.
  const std::pair<int32_t, int32_t> refused[] = {
      {1, 1}, {-1, 1}, {INT32_MAX, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}};
  for (const auto& [index, kind] : refused) {
    ModuleDescriptor* descriptor =
        entries.makeModule(index, kind, &quietCallback, 0);
    if (descriptor != nullptr) {
      // The instance should not exist, but since it does it is closed before the failure is
      // returned.
      closeModule(descriptor);
      return fail("makeModule(" + std::to_string(index) + ", " +
                  std::to_string(kind) + ") made an instance");
    }
  }
  ModuleDescriptor* first = entries.makeModule(0, 1, &quietCallback, 0);
  ModuleDescriptor* second = entries.makeModule(0, 1, &quietCallback, 0);
  std::string problem;
  if (first == nullptr || second == nullptr) {
    problem = "makeModule(0, 1) answered null";
  } else if (first == second) {
    problem = "two calls of makeModule(0, 1) answered the same descriptor";
  }
  for (auto* descriptor : {first, second}) {
    if (descriptor != nullptr) {
      closeModule(descriptor);
    }
  }
  return problem.empty() ? pass(
                               "refuses other indices and kinds; index 0, "
                               "kind 1 makes a new instance each call")
                         : fail(problem);
}

Outcome checkDescriptor(const PluginEntries& entries, uint32_t seed) {
  // The upper half is fixed and the lower 16 bits come from the seed, so the value is nonzero and
  // varies between seeds: seed 1 gives 0x5eed0001. A module that stores something else in hostData
  // is thereby noticed.
  const uintptr_t hostData = 0x5eed0000u ^ (seed & 0xffffu);
  Harness harness(entries, 64, hostData);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  if (entries.edition == Edition::EventModule) {
    const auto* d =
        static_cast<eventframe::EventModuleDescriptor*>(harness.descriptor());
    if (d->version != 1) {
      return fail("version is " + std::to_string(d->version) + ", not 1");
    }
    if (d->object == nullptr || d->dispatcher == nullptr ||
        d->processEntry == nullptr) {
      return fail("object, dispatcher or processEntry is null");
    }
    for (uint32_t word : d->reserved1) {
      if (word != 0) return fail("a reserved word at offset 8 is not 0");
    }
    if (d->reserved2 != 0) return fail("the reserved word at 36 is not 0");
    for (uint32_t word : d->reserved3) {
      if (word != 0) return fail("a reserved word from offset 48 is not 0");
    }
    // Remembered before opening and compared after a block has been processed, so a module that
    // swaps its entry point in either step is caught.
    const auto entry = d->processEntry;
    harness.open();
    harness.process(0, 16);
    if (d->processEntry != entry) {
      return fail("processEntry changed after open");
    }
    // The tag is only shown; no value of it is judged.
    return pass("moduleTag " + hex(d->moduleTag) +
                ", version 1, reserved words 0, process entry fixed");
  }
  const auto* d = static_cast<ModuleDescriptor*>(harness.descriptor());
  if (d->version != 1) {
    return fail("version is " + std::to_string(d->version) + ", not 1");
  }
  // Only this edition takes host data when an instance is made, so the echo is tested here and not
  // for event modules.
  if (d->hostData != hostData) {
    return fail("hostData is " + hex(d->hostData) + ", not the " +
                hex(hostData) + " given to makeModule");
  }
  if (d->object == nullptr || d->dispatcher == nullptr ||
      d->processEntry == nullptr || d->eventEntry == nullptr) {
    return fail("object, dispatcher, processEntry or eventEntry is null");
  }
  if (d->reserved0 != 0) return fail("the reserved word at 16 is not 0");
  for (uint32_t word : d->reserved) {
    if (word != 0) return fail("a reserved word from offset 32 is not 0");
  }
  return pass("moduleTag " + hex(d->moduleTag) +
              ", version 1, host data echoed, reserved words 0");
}

Outcome checkDispatcher(const PluginEntries& entries, uint32_t) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  // Opcodes neither edition should know, with the extremes of the integer range. The branches
  // below add those that only one edition leaves undefined.
  std::vector<int32_t> unknown = {13, 99, -1, INT32_MIN, INT32_MAX};
  if (entries.edition == Edition::Module) {
    unknown.insert(unknown.end(), {4, 5, 7, 9, 10, 11});
  } else {
    unknown.push_back(MOD_CUSTOM);
  }
  if (entries.edition == Edition::EventModule &&
      harness.dispatch(MOD_IS_QUEUE_EMPTY) != 1) {
    return fail("MOD_IS_QUEUE_EMPTY does not answer 1 with nothing queued");
  }
  // The whole list is sent before and again after opening, since a module may take another path
  // once it is open.
  for (bool opened : {false, true}) {
    if (opened) {
      harness.open();
    }
    for (int32_t opcode : unknown) {
      // Index, value and float argument are nonzero, so a module that merely echoed one of the
      // first two would not pass as answering 0.
      const intptr_t answer = harness.dispatch(opcode, 3, 7, nullptr, 1.0f);
      if (answer != 0) {
        return fail("opcode " + std::to_string(opcode) + " answered " +
                    std::to_string(answer) + ", not 0");
      }
    }
  }
  return pass("opcodes outside the table answer 0");
}

// ---- pins ------------------------------------------------------------------

bool sameText(const char* a, const char* b) {
  // Null matches only null; strcmp may be called only once both pointers are known to be set.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return std::strcmp(a, b) == 0;
}

Outcome checkPins(const PluginEntries& entries, uint32_t) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  // Bounds the enumeration for a module that answers nonzero to every index. Reaching the limit is
  // a failure, so a module may describe at most 1023 pins.
  constexpr int32_t kLimit = 1024;
  std::vector<PinInfo> rounds[2];
  // Lists the pins twice from one instance, to compare the descriptions below.
  for (auto& round : rounds) {
    int32_t index = 0;
    for (; index < kLimit; ++index) {
      // Zeroed for each pin, so a field the module does not write reads as 0 or null and not as
      // the previous pin's value.
      PinInfo info{};
      if (harness.dispatch(MOD_GET_PIN_PROPERTIES, index, 0, &info) == 0) {
        break;
      }
      round.push_back(info);
    }
    if (index == kLimit) {
      return fail("pin enumeration does not end within " +
                  std::to_string(kLimit) + " pins");
    }
  }
  PinInfo negative{};
  if (harness.dispatch(MOD_GET_PIN_PROPERTIES, -1, 0, &negative) != 0) {
    return fail("MOD_GET_PIN_PROPERTIES answers 1 for index -1");
  }
  // The sizes must agree before the loop below may use one index for both rounds.
  if (rounds[0].size() != rounds[1].size()) {
    return fail("asked twice, the module described " +
                std::to_string(rounds[0].size()) + " and then " +
                std::to_string(rounds[1].size()) + " pins");
  }
  const auto& pins = rounds[0];
  std::vector<std::string> warnings;
  for (size_t i = 0; i < pins.size(); ++i) {
    const PinInfo& a = pins[i];
    const PinInfo& b = rounds[1][i];
    const std::string label = "pin " + std::to_string(i);
    // `variable` is compared as a pointer, so the pin must refer to the same place each time.
    // Texts are compared by content and may move between calls.
    if (a.variable != b.variable || a.direction != b.direction ||
        a.datatype != b.datatype || a.flags != b.flags ||
        !sameText(a.name, b.name) || !sameText(a.defaultText, b.defaultText) ||
        !sameText(a.extraText, b.extraText)) {
      return fail(label + " is described differently when asked again");
    }
    if (a.name == nullptr || *a.name == '\0') {
      return fail(label + " has no name");
    }
    const std::string named = pinLabel(pins, static_cast<int32_t>(i));
    if (a.direction != PIN_INPUT && a.direction != PIN_OUTPUT) {
      return fail(named + " has direction " + std::to_string(a.direction));
    }
    switch (a.datatype) {
      case PIN_ENUM:
      case PIN_MIDI:
      case PIN_BOOL:
      case PIN_AUDIO:
      case PIN_INT:
        break;
      case 1:
      case 3:
        warnings.push_back(named + " has datatype " +
                           std::to_string(a.datatype) +
                           ", which hosts give no meaning");
        break;
      default:
        return fail(named + " has unknown datatype " +
                    std::to_string(a.datatype));
    }
    // Clears the known flag from the mask; anything left over earns a warning, not a failure.
    if ((a.flags & ~PIN_FLAG_REPEAT) != 0) {
      warnings.push_back(named + " sets unknown flags " + hex(a.flags));
    }
    if (a.datatype == PIN_ENUM && a.direction == PIN_INPUT) {
      std::vector<int32_t> values;
      std::string problem;
      if (!parseChoices(a.extraText, values, problem)) {
        return fail(named + " list text: " + problem);
      }
      if (a.defaultText == nullptr) {
        return fail(named + " has no default choice");
      }
      // The default must be a whole decimal number: an empty text is refused because strtol would
      // give 0 for it, and "2x" because `rest` stops at the x. With choices 0, 1 and 2 a default
      // of "2" passes and "3" fails.
      char* rest = nullptr;
      const long chosen = std::strtol(a.defaultText, &rest, 10);
      if (*a.defaultText == '\0' || *rest != '\0' ||
          std::find(values.begin(), values.end(), chosen) == values.end()) {
        return fail(named + " default \"" + a.defaultText +
                    "\" is not among its choices \"" + a.extraText + "\"");
      }
    }
  }
  if (pins.empty()) {
    return warn("the module describes no pins");
  }
  // Failures return from inside the loop, so a warning on an early pin gives way to a failure on a
  // later one. Only the first warning is shown.
  if (!warnings.empty()) {
    return warn(warnings.front());
  }
  return pass(std::to_string(pins.size()) +
              " pins, described the same when asked twice, list texts well "
              "formed");
}

// ---- lifecycle ---------------------------------------------------------

Outcome checkManyInstances(const PluginEntries& entries, uint32_t seed) {
  // Keeps all the instances alive together and interleaves their work, which gives modules that
  // hold data in globals a chance to trip. Outputs are not examined; reaching the end is the test.
  constexpr int kInstances = 100;
  Random random(seed);
  std::vector<std::unique_ptr<Harness>> instances;
  for (int i = 0; i < kInstances; ++i) {
    // Held by pointer so that a Harness keeps its address while the vector grows.
    instances.push_back(std::make_unique<Harness>(entries, 256));
    if (!instances.back()->created()) {
      return fail("instance " + std::to_string(i + 1) + " was not made");
    }
  }
  for (auto& instance : instances) {
    instance->setSampleRate(44100.0f);
    instance->setBlockSize(64);
    instance->open();
  }
  // Each pass processes one block on every instance before any gets its second.
  for (int block = 0; block < 2; ++block) {
    for (auto& instance : instances) {
      prepareBuffers(*instance, rolesOf(instance->pins()), random);
      instance->process(0, 64);
    }
  }
  for (auto& instance : instances) {
    instance->close();
  }
  return pass("100 instances made, opened, processed and closed");
}

Outcome checkOpenTwice(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  Harness harness(entries, 256);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.open();
  const PinRoles roles = rolesOf(harness.pins());
  prepareBuffers(harness, roles, random);
  harness.process(0, 64);
  // Sends the bare opcode instead of calling Harness::open() again. The instance has already
  // processed a block, so it is opened with state in place.
  harness.dispatch(MOD_OPEN);
  // Announces the inputs as running before the next block follows the second open.
  for (int32_t pin : roles.audioIn) {
    harness.sendStatus(pin, PIN_RUNNING);
  }
  prepareBuffers(harness, roles, random);
  harness.process(0, 64);
  harness.close();
  return pass("a second MOD_OPEN, processing and close went through");
}

Outcome checkCloseWithoutOpen(const PluginEntries& entries, uint32_t) {
  // Three ways to reach a close without an open: straight after creation, after a sample rate and
  // a pin listing, and after a block size alone.
  for (int i = 0; i < 3; ++i) {
    Harness harness(entries, 64);
    if (!harness.created()) {
      return fail("no instance was made");
    }
    if (i == 1) {
      harness.setSampleRate(96000.0f);
      harness.pins();
    }
    if (i == 2) {
      harness.setBlockSize(4096);
    }
    harness.close();
  }
  return pass("instances closed without being opened");
}

// ---- processing ----------------------------------------------------------

Outcome checkSpans(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  // The buffer is 512 samples longer than the longest span, so even a span of 4096 can start
  // anywhere from 0 to 512.
  constexpr int32_t kLongest = 4096;
  constexpr int32_t kLength = kLongest + 512;
  // Both ends of the rate range are tested each time, then four random whole rates between them.
  // Six rates with 24 blocks each make 144 spans.
  std::vector<float> rates = {8000.0f, 192000.0f};
  for (int i = 0; i < 4; ++i) {
    rates.push_back(static_cast<float>(random.between(8000, 192000)));
  }
  int64_t spans = 0;
  for (float rate : rates) {
    Harness harness(entries, kLength);
    if (!harness.created()) {
      return fail("no instance was made");
    }
    harness.setSampleRate(rate);
    // The announced block size is unrelated to the span lengths used below, so spans may be longer
    // or shorter than it.
    harness.setBlockSize(random.between(16, kLongest));
    harness.open();
    const PinRoles roles = rolesOf(harness.pins());
    for (int block = 0; block < 24; ++block) {
      int32_t count = random.blockLength(kLongest);
      // The length is drawn first and then replaced, so these special cases do not shift the
      // random sequence. They make sure that an empty span and two single-sample spans in a row
      // occur for each rate.
      if (block == 3) count = 0;
      if (block == 5 || block == 6) count = 1;
      // The upper bound keeps the end of the span inside the buffer.
      const int32_t start = random.between(0, kLength - count);
      prepareBuffers(harness, roles, random);
      // About one block in four comes with a status change on a random input.
      if (!roles.audioIn.empty() && random.between(0, 3) == 0) {
        const int32_t pin = roles.audioIn[static_cast<size_t>(
            random.between(0, static_cast<int32_t>(roles.audioIn.size()) - 1))];
        harness.sendStatus(pin, random.between(PIN_STOPPED, PIN_RUNNING));
      }
      // Taken after filling and before processing; anywhere else it would miss changes or report
      // the fill itself.
      const Snapshot inputs = snapshotInputs(harness, roles);
      harness.process(start, count);
      // Messages are of no interest here and would otherwise pile up in the record.
      harness.record().midi.clear();
      const std::string problem = verifySpan(
          harness, roles, inputs, start, count, spanText(start, count, rate));
      if (!problem.empty()) {
        return fail(problem);
      }
      ++spans;
    }
  }
  return pass(std::to_string(spans) +
              " spans of 0 to 4096 samples at random offsets, 8000 to "
              "192000 Hz: exactly the span written, inputs untouched");
}

// The pins of a first instance, made and closed only to read them; false
// when no instance could be made.
bool describeOnce(const PluginEntries& entries, std::vector<PinInfo>& pins,
                  PinRoles& roles) {
  Harness probe(entries, 64);
  if (!probe.created()) {
    return false;
  }
  // The copies hold pointers to names and texts, and callers read these after the probe is closed,
  // so the texts have to outlive the instance.
  pins = probe.pins();
  roles = rolesOf(pins);
  probe.close();
  return true;
}

Outcome checkSharedBuffer(const PluginEntries& entries, uint32_t seed) {
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.audioIn.empty() || roles.audioOut.empty()) {
    return pass("no audio input and output to share a buffer");
  }
  constexpr int32_t kLength = 1024;
  int pairs = 0;
  for (int32_t input : roles.audioIn) {
    for (int32_t output : roles.audioOut) {
      // A pin without a variable has no buffer pointer that could be redirected, so the pair is
      // skipped.
      if (pins[static_cast<size_t>(input)].variable == nullptr ||
          pins[static_cast<size_t>(output)].variable == nullptr) {
        continue;
      }
      // `apart` renders into its own output buffer, `shared` into the
      // buffer of the input; both see the same input samples.
      Harness apart(entries, kLength), shared(entries, kLength);
      for (Harness* harness : {&apart, &shared}) {
        harness->setSampleRate(44100.0f);
        harness->setBlockSize(256);
        harness->open();
      }
      // From here on the output pin of `shared` writes where its input is read, so a module that
      // writes a sample before it has finished reading that position gives a different result.
      shared.redirectAudioPin(output, shared.buffer(input));
      // Two generators with one seed feed both instances the same samples. Spans have a generator
      // of their own, so drawing them does not put the two input sequences out of step.
      Random apartInputs(seed), sharedInputs(seed), spans(seed + 1);
      for (int block = 0; block < 12; ++block) {
        const int32_t count = spans.between(1, 256);
        const int32_t start = spans.between(0, kLength - count);
        // Reseeded before each of the two renderings, because a module that uses rand() for noise
        // would otherwise differ for reasons unrelated to the buffers.
        std::srand(seed + static_cast<uint32_t>(block));
        prepareBuffers(apart, roles, apartInputs);
        apart.process(start, count);
        std::srand(seed + static_cast<uint32_t>(block));
        prepareBuffers(shared, roles, sharedInputs);
        shared.process(start, count);
        apart.record().midi.clear();
        shared.record().midi.clear();
        const float* expected = apart.buffer(output);
        // The result is read from the input's buffer, which is where the redirected output went.
        const float* got = shared.buffer(input);
        for (int32_t i = start; i < start + count; ++i) {
          if (!sameBits(expected[i], got[i])) {
            // The first differing sample ends the check with a warning, not a failure.
            return warn(pinLabel(pins, output) + " differs when it shares " +
                        "its buffer with " + pinLabel(pins, input) +
                        ": sample " + std::to_string(i - start) + " is " +
                        sampleText(got[i]) + ", apart " +
                        sampleText(expected[i]));
          }
        }
      }
      ++pairs;
    }
  }
  if (pairs == 0) {
    return pass("every audio pin uses frame storage: no buffer to share");
  }
  return pass(std::to_string(pairs) +
              " input/output pairs sharing one buffer give the same output");
}

// ---- bad input -------------------------------------------------------------

struct BadValues {
  const char* name;
  std::vector<float> values;
};

// An unlisted kind falls through to the huge values at the end; checkHugeInput relies on that.
BadValues badValues(const std::string& kind) {
  const float inf = std::numeric_limits<float>::infinity();
  if (kind == "nan") {
    float signalling;
    // The exponent bits are all set and the fraction is nonzero with its top bit clear, which
    // makes a signalling NaN. The pattern is copied in as bytes because numeric_limits arithmetic
    // such as the negation above yields only quiet ones.
    const uint32_t bits = 0x7f800001u;
    std::memcpy(&signalling, &bits, sizeof signalling);
    return {"NaN",
            {std::numeric_limits<float>::quiet_NaN(),
             -std::numeric_limits<float>::quiet_NaN(), signalling}};
  }
  if (kind == "infinity") {
    return {"infinity", {inf, -inf}};
  }
  if (kind == "subnormal") {
    // The smallest normal float is about 1.18e-38, so these three lie below it; the last is the
    // smallest positive float there is.
    return {"subnormal",
            {1e-40f, -1e-41f, std::numeric_limits<float>::denorm_min()}};
  }
  return {"+-1e30", {1e30f, -1e30f}};
}

// The counters add up over as many scanOutputs calls as share one object.
struct OutputScan {
  int64_t nonFinite = 0;
  int64_t subnormal = 0;
};

void scanOutputs(Harness& harness, const PinRoles& roles, int32_t start,
                 int32_t count, OutputScan& scan) {
  for (int32_t pin : roles.audioOut) {
    const float* samples = harness.buffer(pin);
    for (int32_t i = start; i < start + count; ++i) {
      // A sample still carrying the marker was not written by the module, so it is not held
      // against it.
      if (isMarker(samples[i])) continue;
      if (!std::isfinite(samples[i])) ++scan.nonFinite;
      if (isSubnormal(samples[i])) ++scan.subnormal;
    }
  }
}

// Feeds bad values to one audio input at a time while the others behave. Bad output during the
// exposure is only noted; bad output that goes on after ordinary input returns is a warning.
Outcome checkBadInput(const PluginEntries& entries, uint32_t seed,
                      const std::string& kind) {
  const BadValues bad = badValues(kind);
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.audioIn.empty()) {
    return pass("no audio input");
  }
  constexpr int32_t kLength = 1024;
  // Span lengths of one phase, each starting at offset 0. They differ from the announced 64,
  // include 1 and 0, and reach the whole buffer with 1024.
  const int32_t counts[] = {64, 1, 300, 64, 0, 1024, 64, 64};
  std::vector<std::string> notes;
  std::string unrecovered, subnormal;
  for (int32_t target : roles.audioIn) {
    // The generator and the instance start afresh for each input, so a module upset by one input
    // does not affect the verdict on the next.
    Random random(seed);
    Harness harness(entries, kLength);
    harness.setSampleRate(44100.0f);
    harness.setBlockSize(64);
    harness.open();
    OutputScan during, after;
    // Bad values only, then mixed with ordinary ones, then ordinary input
    // again to see whether the module recovers (after a few blocks, so
    // that a value held from before may run out).
    for (int phase = 0; phase < 3; ++phase) {
      for (size_t block = 0; block < std::size(counts); ++block) {
        const int32_t count = counts[block];
        // Refills everything for each block, which also returns the target to ordinary values in
        // the last phase.
        prepareRestingBuffers(harness, roles, random);
        if (phase < 2) {
          float* samples = harness.buffer(target);
          for (int32_t i = -kGuardSamples; i < kLength + kGuardSamples; ++i) {
            // The first phase replaces every sample; the second only those at even indices,
            // leaving random ones between.
            if (phase == 0 || (i & 1) == 0) {
              // Cycles through the list by buffer position; the offset keeps the index from going
              // negative in the leading guard.
              samples[i] = bad.values[static_cast<size_t>(i + kGuardSamples) %
                                      bad.values.size()];
            }
          }
          // The buffer keeps carrying bad values whatever status is announced: running for blocks
          // 0 and 1, static for block 2, stopped for 3 and 4, and running again from 5. The module
          // thus meets them on its static and stopped paths as well.
          if (block == 0) harness.sendStatus(target, PIN_RUNNING);
          if (block == 2) harness.sendStatus(target, PIN_STATIC);
          if (block == 3) harness.sendStatus(target, PIN_STOPPED);
          if (block == 5) harness.sendStatus(target, PIN_RUNNING);
        } else if (block == 0) {
          harness.sendStatus(target, PIN_RUNNING);
        }
        harness.process(0, count);
        harness.record().midi.clear();
        if (phase < 2) {
          scanOutputs(harness, roles, 0, count, during);
        } else if (block >= 4) {
          // Blocks 0 to 3 of the last phase, 429 samples, are left for held values to run out.
          // Only the 1152 samples of blocks 4 to 7 decide whether the module recovered.
          scanOutputs(harness, roles, 0, count, after);
        }
      }
    }
    // Only the first affected input is kept for the report, but the remaining inputs are still
    // tried.
    if (after.nonFinite > 0 && unrecovered.empty()) {
      unrecovered = "output stays non-finite after " + std::string(bad.name) +
                    " on " + pinLabel(pins, target) +
                    " gave way to ordinary input";
    }
    if (after.subnormal > 0 && subnormal.empty()) {
      subnormal = "subnormal output samples (costly in a host) go on after " +
                  std::string(bad.name) + " on " + pinLabel(pins, target) +
                  " gave way to ordinary input";
    }
    if (during.nonFinite > 0) {
      notes.push_back("output non-finite while " + pinLabel(pins, target) +
                      " carried it");
    } else if (during.subnormal > 0) {
      notes.push_back("subnormal output while " + pinLabel(pins, target) +
                      " carried it");
    }
  }
  // Lasting non-finite output outranks lasting subnormal output; only one of the two is reported.
  if (!unrecovered.empty()) {
    return warn(unrecovered);
  }
  if (!subnormal.empty()) {
    return warn(subnormal);
  }
  std::string reason = std::string(bad.name) + " on every audio input, " +
                       "with status changes: no crash";
  if (!notes.empty()) {
    reason += "; " + notes.front();
  }
  return pass(reason);
}

// This wrapper and the next three fix the kind of bad value, giving checkBadInput the two-argument
// signature the check table needs.
Outcome checkNan(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "nan");
}
Outcome checkInfinity(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "infinity");
}
Outcome checkSubnormalInput(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "subnormal");
}
Outcome checkHugeInput(const PluginEntries& e, uint32_t s) {
  return checkBadInput(e, s, "huge");
}

Outcome checkSubnormalOutput(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.setSampleRate(44100.0f);
  harness.setBlockSize(64);
  harness.open();
  const auto& pins = harness.pins();
  const PinRoles roles = rolesOf(pins);
  // A burst of signal, then three seconds of silence on the signal inputs
  // while the controls rest at their defaults: where a feedback path decays
  // it passes through the subnormal range.
  OutputScan scan;
  // 2100 blocks of 64 samples are 134400 samples, about 3.05 seconds at 44100 Hz.
  constexpr int kBurst = 100, kSilence = 2100;
  for (int block = 0; block < kBurst + kSilence; ++block) {
    prepareBuffers(harness, roles, random);
    for (int32_t pin : roles.audioIn) {
      const PinInfo& info = pins[static_cast<size_t>(pin)];
      float* samples = harness.buffer(pin);
      if (!carriesSignal(info)) {
        // prepareBuffers has just put random samples here, so controls must be set back in every
        // block, and the signal inputs silenced in every block after the burst.
        std::fill(samples, samples + 64, restValue(info));
      } else if (block >= kBurst) {
        std::fill(samples, samples + 64, 0.0f);
      }
    }
    harness.process(0, 64);
    harness.record().midi.clear();
    scanOutputs(harness, roles, 0, 64, scan);
  }
  if (scan.subnormal > 0) {
    return warn(std::to_string(scan.subnormal) +
                " subnormal output samples while the signal decayed to "
                "silence (costly in a host)");
  }
  return pass("no subnormal output while the signal decayed to silence");
}

// ---- events
// ------------------------------------------------------------------

Outcome checkStatusEvents(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  constexpr int32_t kLength = 256;
  Harness harness(entries, kLength);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.open();
  const auto& pins = harness.pins();
  const PinRoles roles = rolesOf(pins);
  const auto count = static_cast<int32_t>(pins.size());
  std::vector<int32_t> targets;
  for (int32_t pin = 0; pin < count; ++pin) targets.push_back(pin);
  // `count` is the first index that does not exist. The rest are further out, negative or at the
  // ends of the integer range.
  for (int32_t pin : {count, count + 1, 1000, -1, -2, INT32_MAX, INT32_MIN}) {
    targets.push_back(pin);
  }
  // The three defined statuses are followed by three undefined values.
  const int32_t statuses[] = {PIN_STOPPED, PIN_STATIC, PIN_RUNNING,
                              3,           -1,         INT32_MAX};
  // Each target gets six statuses and six events of unknown type follow: with ten pins that is 17
  // * 6 + 6 = 108 events.
  int sent = 0;
  for (int32_t target : targets) {
    for (int32_t status : statuses) {
      // Built by hand rather than through sendStatus, so that the extra field can carry random
      // bits and the target an invalid index.
      HostEvent event{};
      event.time = harness.clock();
      event.type = EVENT_PIN_STATUS;
      event.value = status;
      event.extra = random.word();
      // Widening through the signed type extends the sign, so -1 fills the whole pointer-sized
      // field instead of only its lower 32 bits.
      event.target = static_cast<uintptr_t>(static_cast<intptr_t>(target));
      harness.deliver(event);
      ++sent;
      prepareBuffers(harness, roles, random);
      // Processes a short span after each event, so that a bad index or status the module has
      // stored gets used.
      harness.process(random.between(0, kLength - 16), 16);
      harness.record().midi.clear();
    }
  }
  // Events of types the format does not define are ignored.
  for (int32_t type : {1, 4, 5, 99, -1, INT32_MAX}) {
    HostEvent event{};
    event.time = harness.clock();
    event.type = type;
    event.value = static_cast<int32_t>(random.word());
    event.extra = random.word();
    event.target = 0;
    harness.deliver(event);
    ++sent;
    prepareBuffers(harness, roles, random);
    harness.process(0, 16);
    harness.record().midi.clear();
  }
  return pass(std::to_string(sent) +
              " status events (every status on every pin and on pins that "
              "do not exist) and events of unknown types: no crash");
}

Outcome checkListValues(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  constexpr int32_t kLength = 256;
  Harness harness(entries, kLength);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.open();
  const auto& pins = harness.pins();
  const PinRoles roles = rolesOf(pins);
  if (roles.listIn.empty()) {
    return pass("no list input");
  }
  std::string strange;
  int tried = 0;
  for (int32_t pin : roles.listIn) {
    // A list whose text is malformed comes back empty and is passed over.
    std::vector<int32_t> values = choicesOf(pins[static_cast<size_t>(pin)]);
    if (values.empty()) {
      continue;
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    // Copied before the extra values are added, so that a genuine choice can be restored at the
    // end.
    const std::vector<int32_t> listed = values;
    // `low` and `high` point into the vector being extended: they are read to build the list
    // before the insertion and must not be used after it. Choices 0, 1 and 2 gain -1, 3, another 0
    // and the four 16-bit values.
    values.insert(values.end(), {*low - 1, *high + 1, 0, INT16_MIN, INT16_MAX,
                                 INT16_MIN + 1, INT16_MAX - 1});
    for (int32_t value : values) {
      harness.setControl(pin, value);
      harness.sendStatus(pin, PIN_STATIC);
      ++tried;
      // Starts afresh for each value, so strange output is blamed on the value that was set when
      // it appeared.
      OutputScan scan;
      float largest = 0.0f;
      for (int block = 0; block < 4; ++block) {
        prepareRestingBuffers(harness, roles, random);
        harness.process(0, 256);
        harness.record().midi.clear();
        scanOutputs(harness, roles, 0, 256, scan);
        for (int32_t out : roles.audioOut) {
          for (int32_t i = 0; i < 256; ++i) {
            const float sample = harness.buffer(out)[i];
            // Non-finite samples are counted by the scan already and would spoil the maximum.
            if (std::isfinite(sample)) {
              largest = std::max(largest, std::fabs(sample));
            }
          }
        }
      }
      // The input stays within [-1, 1], so a peak above 1e6 is called very large. The first
      // finding is kept and the remaining values are still tried.
      if (strange.empty() && (scan.nonFinite > 0 || largest > 1e6f)) {
        strange =
            pinLabel(pins, pin) + " at " + std::to_string(value) + " gives " +
            (scan.nonFinite > 0 ? "non-finite" : "very large") + " output";
      }
    }
    // Leaves the list at its first choice, so the next list is tested against an ordinary setting
    // and not against an extreme.
    harness.setControl(pin, listed.front());
    harness.sendStatus(pin, PIN_STATIC);
  }
  if (!strange.empty()) {
    return warn(strange + " from a random signal in [-1, 1]");
  }
  return pass(std::to_string(tried) +
              " list values (every choice, one beyond each end, the 16-bit "
              "extremes): no crash");
}

// Every combination of list values, at most `limit` of them.
std::vector<std::vector<std::pair<int32_t, int32_t>>> listCombinations(
    const std::vector<PinInfo>& pins, const PinRoles& roles, size_t limit) {
  // Starts with one empty combination, so a module without lists still gets one run in checkMidi.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> combinations = {{}};
  for (int32_t pin : roles.listIn) {
    const std::vector<int32_t> values =
        choicesOf(pins[static_cast<size_t>(pin)]);
    // Skipping leaves the combinations as they are; looping over no values would leave none.
    if (values.empty()) continue;
    std::vector<std::vector<std::pair<int32_t, int32_t>>> next;
    for (const auto& combination : combinations) {
      for (int32_t value : values) {
        auto extended = combination;
        extended.emplace_back(pin, value);
        next.push_back(std::move(extended));
        // Both loops must stop at the limit. With a limit of 32 and lists of 3, 4 and 5 choices
        // the count goes 3, 12 and then 32 of 60: six combinations are extended in full and the
        // seventh by two choices.
        if (next.size() >= limit) break;
      }
      if (next.size() >= limit) break;
    }
    combinations = std::move(next);
  }
  return combinations;
}

int32_t randomMidiWord(Random& random) {
  // A quarter of the words are entirely random, a quarter are system messages and half are channel
  // messages.
  switch (random.between(0, 3)) {
    case 0:
      return static_cast<int32_t>(random.word());
    case 1:  // a system message
      // The mask keeps the low four bits of the status byte and two data bytes, giving a status
      // from 0xf0 to 0xff and clear upper bits.
      return static_cast<int32_t>(0xf0u | (random.word() & 0xffff0fu));
    default: {  // a channel message, data bytes of any value
      // The remainder is at most 0x6f, so the status lies between 0x80 and 0xef, just short of
      // system messages.
      const uint32_t status = 0x80u + (random.word() % 0x70u);
      // Data goes to bits 8 to 23: status 0x90 with data 0x643c gives 0x643c90. Data bytes above
      // 0x7f are let through on purpose to be out of range for MIDI.
      return static_cast<int32_t>(status | ((random.word() & 0xffffu) << 8));
    }
  }
}

Outcome checkMidi(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.midiIn.empty()) {
    return pass("no MIDI input");
  }
  constexpr int32_t kLength = 512;
  int64_t received = 0, sent = 0;
  // Each combination gets a new instance, so notes still held under one setting do not reach the
  // next.
  for (const auto& combination : listCombinations(pins, roles, 32)) {
    Harness harness(entries, kLength);
    harness.setSampleRate(44100.0f);
    harness.setBlockSize(128);
    harness.open();
    for (const auto& [pin, value] : combination) {
      harness.setControl(pin, value);
      harness.sendStatus(pin, PIN_STATIC);
    }
    for (int round = 0; round < 200; ++round) {
      const int burst = random.between(0, 8);
      for (int k = 0; k < burst; ++k) {
        const int32_t pin = roles.midiIn[static_cast<size_t>(
            random.between(0, static_cast<int32_t>(roles.midiIn.size()) - 1))];
        harness.sendMidi(pin, randomMidiWord(random));
        ++received;
      }
      prepareBuffers(harness, roles, random);
      // A span ends at 192 at the latest, well inside the buffer, and may be empty.
      harness.process(random.between(0, 64), random.between(0, 128));
      for (const MidiRecord& message : harness.record().midi) {
        ++sent;
        // A MIDI message occupies the lower three bytes of the word.
        if ((static_cast<uint32_t>(message.message) & 0xff000000u) != 0) {
          return fail("sent MIDI " +
                      hex(static_cast<uint32_t>(message.message)) + " on " +
                      pinLabel(pins, message.pin) + " with bits 24 to 31 set");
        }
        // The range tests come first because the two that follow use the pin as an index.
        if (message.pin < 0 ||
            static_cast<size_t>(message.pin) >= pins.size() ||
            pins[static_cast<size_t>(message.pin)].datatype != PIN_MIDI ||
            pins[static_cast<size_t>(message.pin)].direction != PIN_OUTPUT) {
          return fail("sent MIDI on " + pinLabel(pins, message.pin) +
                      ", which is not a MIDI output");
        }
      }
      // Emptied after each round so that a message is examined and counted once.
      harness.record().midi.clear();
    }
  }
  return pass(std::to_string(received) +
              " random MIDI words received under every list setting, " +
              std::to_string(sent) + " well-formed messages sent");
}

// ---- determinism and realtime safety --------------------------------------

struct Recording {
  // The output spans in the order rendered, and within a block one output pin after another.
  std::vector<float> samples;
  std::vector<MidiRecord> midi;
  // Totals over the process calls of the run; both stay 0 when counting was not asked for.
  AllocationCount inProcess;
  // The first breach of the allocation rules, or the reason no instance could be used; empty when
  // there is neither.
  std::string allocationProblem;
};

// A fixed scenario driven by the seed: random spans, inputs, list changes,
// status changes and MIDI, the same on every run.
Recording runScenario(const PluginEntries& entries, uint32_t seed,
                      bool countAllocations) {
  Recording recording;
  // Modules may draw noise from rand(), so its seed is set before the instance is made; two runs
  // could not match otherwise.
  std::srand(seed);
  Random random(seed);
  constexpr int32_t kLength = 1024;
  Harness harness(entries, kLength);
  if (!harness.created()) {
    recording.allocationProblem = "no instance was made";
    return recording;
  }
  harness.setSampleRate(48000.0f);
  harness.setBlockSize(256);
  harness.open();
  const auto& pins = harness.pins();
  const PinRoles roles = rolesOf(pins);
  // A running total over the blocks, because an event delivered before one block may be released
  // only in a later one.
  uint64_t released = 0;
  for (int block = 0; block < 300; ++block) {
    // A list changes in about one block out of 16, and an input status below in about one out of
    // 8.
    if (!roles.listIn.empty() && random.between(0, 15) == 0) {
      const int32_t pin = roles.listIn[static_cast<size_t>(
          random.between(0, static_cast<int32_t>(roles.listIn.size()) - 1))];
      const auto values = choicesOf(pins[static_cast<size_t>(pin)]);
      if (!values.empty()) {
        harness.setControl(pin,
                           values[static_cast<size_t>(random.between(
                               0, static_cast<int32_t>(values.size()) - 1))]);
        harness.sendStatus(pin, PIN_STATIC);
      }
    }
    if (!roles.audioIn.empty() && random.between(0, 7) == 0) {
      const int32_t pin = roles.audioIn[static_cast<size_t>(
          random.between(0, static_cast<int32_t>(roles.audioIn.size()) - 1))];
      harness.sendStatus(pin, random.between(PIN_STOPPED, PIN_RUNNING));
    }
    for (int32_t pin : roles.midiIn) {
      const int burst = random.between(0, 3);
      for (int k = 0; k < burst; ++k) {
        const int32_t note = random.between(30, 90);
        // Either 0 or 100. By the MIDI standard a note-on with velocity 0 ends the note, so notes
        // both start and stop.
        const int32_t velocity = random.between(0, 1) * 100;
        harness.sendMidi(
            pin, MIDI_PACK(0x90 + random.between(0, 1), note, velocity));
      }
    }
    const int32_t count = random.blockLength(512);
    const int32_t start = random.between(0, kLength - count);
    prepareBuffers(harness, roles, random);
    if (countAllocations) {
      // Counting covers the process call alone; the events sent above and the recording below
      // allocate memory of their own.
      allocation_counter::start();
    }
    harness.process(start, count);
    if (countAllocations) {
      // Must come before the text below is built, since building strings can allocate and would be
      // charged to the module.
      const AllocationCount seen = allocation_counter::stop();
      recording.inProcess.allocations += seen.allocations;
      recording.inProcess.releases += seen.releases;
      released += seen.releases;
      const std::string where = " (" + spanText(start, count, 48000.0f) + ")";
      if (recording.allocationProblem.empty()) {
        if (seen.allocations > 0) {
          recording.allocationProblem =
              std::to_string(seen.allocations) +
              " heap allocations in one process call" + where;
        } else if (entries.edition == Edition::Module && seen.releases > 0) {
          // The Module edition may not release anything while processing.
          recording.allocationProblem = std::to_string(seen.releases) +
                                        " heap releases in one process call" +
                                        where;
        } else if (released > harness.eventsDelivered()) {
          // Other editions may release one block for each event delivered so far: after 5 events a
          // sixth release is a failure. Allocating is refused for every edition.
          recording.allocationProblem =
              "process calls released " + std::to_string(released) +
              " blocks of memory for " +
              std::to_string(harness.eventsDelivered()) + " queued events" +
              where;
        }
      }
    }
    for (int32_t pin : roles.audioOut) {
      // Only the span is kept; outside it the buffer holds markers, which say nothing about the
      // module.
      const float* samples = harness.buffer(pin);
      recording.samples.insert(recording.samples.end(), samples + start,
                               samples + start + count);
    }
    recording.midi.insert(recording.midi.end(), harness.record().midi.begin(),
                          harness.record().midi.end());
    harness.record().midi.clear();
  }
  harness.close();
  return recording;
}

// Runs the same scenario on two instances, one after the other. Samples must agree bit for bit,
// and messages in pin, content and time.
Outcome checkDeterminism(const PluginEntries& entries, uint32_t seed) {
  const Recording first = runScenario(entries, seed, false);
  const Recording second = runScenario(entries, seed, false);
  // Equal sizes are also what lets the loop below index both recordings.
  if (first.samples.size() != second.samples.size()) {
    return fail("the two instances rendered different sample counts");
  }
  for (size_t i = 0; i < first.samples.size(); ++i) {
    if (!sameBits(first.samples[i], second.samples[i])) {
      return fail("output sample " + std::to_string(i) +
                  " differs: " + sampleText(first.samples[i]) + " and " +
                  sampleText(second.samples[i]));
    }
  }
  if (first.midi.size() != second.midi.size()) {
    return fail("the two instances sent " + std::to_string(first.midi.size()) +
                " and " + std::to_string(second.midi.size()) +
                " MIDI messages");
  }
  for (size_t i = 0; i < first.midi.size(); ++i) {
    const MidiRecord& a = first.midi[i];
    const MidiRecord& b = second.midi[i];
    if (a.pin != b.pin || a.message != b.message || a.time != b.time) {
      return fail("MIDI message " + std::to_string(i) +
                  " differs: " + hex(static_cast<uint32_t>(a.message)) +
                  " at " + std::to_string(a.time) + " and " +
                  hex(static_cast<uint32_t>(b.message)) + " at " +
                  std::to_string(b.time));
    }
  }
  return pass("two instances, same input and rand() seed " +
              std::to_string(seed) + ": identical " +
              std::to_string(first.samples.size()) + " samples and " +
              std::to_string(first.midi.size()) + " MIDI messages");
}

Outcome checkAllocations(const PluginEntries& entries, uint32_t seed) {
  // Without a working counter the totals would be 0 for any module, so the check warns instead of
  // passing.
  if (!allocation_counter::available()) {
    return warn(
        "allocations cannot be counted in this build (sanitizer "
        "allocator, or shared objects do not bind to the counter)");
  }
  const Recording recording = runScenario(entries, seed, true);
  if (!recording.allocationProblem.empty()) {
    return fail(recording.allocationProblem);
  }
  std::string reason = "no heap allocation in 300 process calls";
  // Only event modules arrive here with releases, as a Module's would already have failed.
  if (recording.inProcess.releases > 0) {
    reason += "; " + std::to_string(recording.inProcess.releases) +
              " releases of queued events";
  }
  return pass(reason);
}

// ---- cost
// ----------------------------------------------------------------------

Outcome checkCost(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  constexpr int32_t kBlock = 64;
  Harness harness(entries, kBlock);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  harness.setSampleRate(44100.0f);
  harness.setBlockSize(kBlock);
  harness.open();
  const auto& pins = harness.pins();
  const PinRoles roles = rolesOf(pins);
  // The buffers are filled once and used for all blocks, so making random samples is not part of
  // the time measured.
  prepareBuffers(harness, roles, random);
  for (int32_t pin : roles.audioIn) {
    const PinInfo& info = pins[static_cast<size_t>(pin)];
    if (!carriesSignal(info)) {
      fillRegion(harness.buffer(pin), kBlock, restValue(info));
    }
  }
  // 200 untimed blocks, 12800 samples, let start-up work and cold caches pass before the clock
  // starts.
  for (int block = 0; block < 200; ++block) {
    harness.process(0, kBlock);
    harness.record().midi.clear();
  }
  using Clock = std::chrono::steady_clock;
  int64_t blocks = 0;
  const auto begin = Clock::now();
  auto now = begin;
  while (now - begin < std::chrono::milliseconds(200)) {
    // The clock is read once in 64 blocks, which spreads its own cost over 4096 samples.
    for (int block = 0; block < 64; ++block) {
      harness.process(0, kBlock);
    }
    harness.record().midi.clear();
    blocks += 64;
    now = Clock::now();
  }
  // Divides by the time actually taken, as the last batch runs past 200 ms. 1000 batches in 200 ms
  // would be 4096000 samples, or about 48.83 ns each.
  const double nanoseconds =
      std::chrono::duration<double, std::nano>(now - begin).count() /
      static_cast<double>(blocks * kBlock);
  char text[96];
  std::snprintf(text, sizeof text,
                "%.2f ns per sample at 44100 Hz, block size 64", nanoseconds);
  // Any cost passes; the number is handed on in `measure`.
  Outcome outcome = pass(text);
  outcome.measure = nanoseconds;
  return outcome;
}

}  // namespace

// The functions above are local to this source file, so a new check can be reached only through an
// entry here. The table is built on the first call and later calls return the same one. The flag
// is true only for exports.table, the one check that reads the plug-in's file without calling its
// entry points.
const std::vector<Check>& allChecks() {
  static const std::vector<Check> checks = {
      {"exports.table", &checkExports, true},
      {"load.module-info", &checkModuleInfo, false},
      {"load.make-module", &checkMakeModule, false},
      {"load.descriptor", &checkDescriptor, false},
      {"load.dispatcher", &checkDispatcher, false},
      {"pins.enumeration", &checkPins, false},
      {"lifecycle.instances", &checkManyInstances, false},
      {"lifecycle.open-twice", &checkOpenTwice, false},
      {"lifecycle.close-without-open", &checkCloseWithoutOpen, false},
      {"process.span", &checkSpans, false},
      {"process.shared-buffer", &checkSharedBuffer, false},
      {"input.nan", &checkNan, false},
      {"input.infinity", &checkInfinity, false},
      {"input.subnormal", &checkSubnormalInput, false},
      {"input.huge", &checkHugeInput, false},
      {"output.subnormal", &checkSubnormalOutput, false},
      {"events.status", &checkStatusEvents, false},
      {"events.list-values", &checkListValues, false},
      {"events.midi", &checkMidi, false},
      {"determinism", &checkDeterminism, false},
      {"realtime.allocation", &checkAllocations, false},
      {"cost", &checkCost, false},
  };
  return checks;
}

}  // namespace validator
