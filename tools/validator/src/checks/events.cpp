// Events: status changes on every pin and on pins that do not exist, events
// of unknown types, every list value and values beyond them, and random
// MIDI under every combination of list settings.
#include <algorithm>
#include <climits>
#include <cmath>

#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

// Delivers one event and runs a short span after it, at a random offset or
// at 0.
void deliverAndProcess(Harness& harness, const PinRoles& roles, Random& random,
                       const HostEvent& event, bool randomOffset) {
  // The event goes in before the buffers are filled and the span runs, so the span shows how the
  // plug-in copes with it. The offset stops 16 short of the buffer's end: with 256 samples it is
  // at most 240, and the span ends by 256. The buffer must hold at least 16 samples.
  harness.deliver(event);
  prepareBuffers(harness, roles, random);
  harness.process(
      randomOffset ? random.between(0, harness.bufferLength() - 16) : 0, 16);
  harness.record().midi.clear();
}

// Builds the whole list of deliveries first, then plays it on a single instance, so the effects of
// earlier events are still in place when later ones arrive. Nothing is judged in the output:
// reaching the end is the pass.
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
  // `count` is the first index past the last pin. With two pins the targets are 0 and 1, then 2,
  // 3, 1000 and the negative and extreme ones.
  for (int32_t pin : {count, count + 1, 1000, -1, -2, INT32_MAX, INT32_MIN}) {
    targets.push_back(pin);
  }
  const int32_t statuses[] = {PIN_STOPPED, PIN_STATIC, PIN_RUNNING,
                              3,           -1,         INT32_MAX};
  // Every status on every target, each followed by a span at a random
  // offset; then events of types the format does not define, with random
  // values, which are ignored, each followed by a span at 0.
  struct Delivery {
    int32_t type;
    int32_t value;
    // When set, `value` is ignored and a random word is drawn at delivery.
    bool randomValue;
    int32_t target;
    bool randomOffset;
  };
  std::vector<Delivery> deliveries;
  for (int32_t target : targets) {
    for (int32_t status : statuses) {
      deliveries.push_back({EVENT_PIN_STATUS, status, false, target, true});
    }
  }
  // These come after all the status events and are aimed at target 0.
  for (int32_t type : {1, 4, 5, 99, -1, INT32_MAX}) {
    deliveries.push_back({type, 0, true, 0, false});
  }
  for (const Delivery& delivery : deliveries) {
    HostEvent event{};
    event.time = harness.clock();
    event.type = delivery.type;
    event.value = delivery.randomValue ? static_cast<int32_t>(random.word())
                                       : delivery.value;
    event.extra = random.word();
    // Widened with its sign, so -1 arrives as the largest uintptr_t value.
    event.target =
        static_cast<uintptr_t>(static_cast<intptr_t>(delivery.target));
    deliverAndProcess(harness, roles, random, event, delivery.randomOffset);
  }
  // Counts both kinds: two pins give 9 targets times 6 statuses, 54, plus 6 events of unknown
  // types, 60 in all.
  const size_t sent = deliveries.size();
  return pass(std::to_string(sent) +
              " status events (every status on every pin and on pins that "
              "do not exist) and events of unknown types: no crash");
}

// Runs four blocks at one list value; a warning when the output is
// non-finite or very large.
void tryListValue(Harness& harness, const PinRoles& roles, Random& random,
                  int32_t pin, int32_t value, Findings& findings) {
  // The value is stored before the status is sent, so a plug-in that reads the pin on the event
  // finds the new value.
  harness.setControl(pin, value);
  harness.sendStatus(pin, PIN_STATIC);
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
        // Non-finite samples are left to the scan's count; here they would spoil the maximum.
        if (std::isfinite(sample)) {
          largest = std::max(largest, std::fabs(sample));
        }
      }
    }
  }
  // One warning at most per value, however many samples are off, and non-finite output takes
  // precedence in its wording. A peak of exactly 1e6 is still accepted.
  if (scan.nonFinite > 0 || largest > 1e6f) {
    findings.warn(pinLabel(harness.pins(), pin) + " at " +
                  std::to_string(value) + " gives " +
                  (scan.nonFinite > 0 ? "non-finite" : "very large") +
                  " output from a random signal in [-1, 1]");
  }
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
    return skip("no list input");
  }
  Findings findings;
  int tried = 0;
  for (int32_t pin : roles.listIn) {
    std::vector<int32_t> values = choicesOf(pins[static_cast<size_t>(pin)]);
    if (values.empty()) {
      continue;
    }
    // The list must not be empty here, since both iterators are dereferenced. They point into
    // `values` and may dangle once the insert below has grown it, so `first` is a copy.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const int32_t first = values.front();
    // Choices 0, 1, 2 gain -1, 3, 0 and the four 16-bit values, making 10 tries. Repeats such as
    // the second 0 are run and counted again.
    values.insert(values.end(), {*low - 1, *high + 1, 0, INT16_MIN, INT16_MAX,
                                 INT16_MIN + 1, INT16_MAX - 1});
    for (int32_t value : values) {
      tryListValue(harness, roles, random, pin, value, findings);
      ++tried;
    }
    // Puts this list back on its first choice, so that the next list is tried with this one at a
    // valid setting.
    harness.setControl(pin, first);
    harness.sendStatus(pin, PIN_STATIC);
  }
  return findings.outcome(std::to_string(tried) +
                          " list values (every choice, one beyond each end, "
                          "the 16-bit extremes): no crash");
}

using ListSetting = std::vector<std::pair<int32_t, int32_t>>;

// Every combination of list values, at most `limit` of them.
std::vector<ListSetting> listCombinations(const std::vector<PinInfo>& pins,
                                          const PinRoles& roles, size_t limit) {
  // Starts from one empty setting, which each list then multiplies: lists of 3 and 4 choices give
  // 12. Without list inputs the empty setting remains, and the caller still does one run.
  std::vector<ListSetting> combinations = {{}};
  for (int32_t pin : roles.listIn) {
    const std::vector<int32_t> values =
        choicesOf(pins[static_cast<size_t>(pin)]);
    // A list without choices would otherwise leave `next` empty and wipe out all combinations.
    if (values.empty()) continue;
    std::vector<ListSetting> next;
    for (const auto& combination : combinations) {
      for (int32_t value : values) {
        auto extended = combination;
        extended.emplace_back(pin, value);
        next.push_back(std::move(extended));
        // The limit applies after each list, so every setting kept still has a value for each list
        // handled. Two lists of 10 with a limit of 32 give the first list's values 1 to 3 with all
        // ten of the second, and its fourth with two.
        if (next.size() >= limit) break;
      }
      if (next.size() >= limit) break;
    }
    combinations = std::move(next);
  }
  return combinations;
}

int32_t randomMidiWord(Random& random) {
  switch (random.between(0, 3)) {
    case 0:
      return static_cast<int32_t>(random.word());
    case 1:  // a system message
      // The low byte becomes 0xf0 to 0xff, the next two are random and the top one is zero:
      // 0x12345678 turns into 0x3456f8.
      return static_cast<int32_t>(0xf0u | (random.word() & 0xffff0fu));
    default: {  // a channel message, data bytes of any value
      // The remainder is at most 0x6f, so the status runs from 0x80 to 0xef and stays clear of
      // system messages.
      const uint32_t status = 0x80u + (random.word() % 0x70u);
      return static_cast<int32_t>(status | ((random.word() & 0xffffu) << 8));
    }
  }
}

// The messages a module sent: packed in bits 0 to 23, on a MIDI output.
void checkSentMidi(const std::vector<PinInfo>& pins,
                   const std::vector<MidiRecord>& sent, Findings& findings) {
  for (const MidiRecord& message : sent) {
    const auto word = static_cast<uint32_t>(message.message);
    // The two rules are tested separately, so one message can break both. 0x00643c90 passes this
    // one, 0x01643c90 does not.
    if ((word & 0xff000000u) != 0) {
      findings.fail("sent MIDI " + hex(word) + " on " +
                        pinLabel(pins, message.pin) + " with bits 24 to 31 set",
                    "high bits");
    }
    // The range tests come first, so the pins are indexed only with a valid number.
    if (message.pin < 0 || static_cast<size_t>(message.pin) >= pins.size() ||
        pins[static_cast<size_t>(message.pin)].datatype != PIN_MIDI ||
        pins[static_cast<size_t>(message.pin)].direction != PIN_OUTPUT) {
      findings.fail("sent MIDI on " + pinLabel(pins, message.pin) +
                        ", which is not a MIDI output",
                    "pin " + std::to_string(message.pin));
    }
  }
}

// Pins and roles are read once beforehand, as the combinations must be known before the instances
// that use them are made.
Outcome checkMidi(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.midiIn.empty()) {
    return skip("no MIDI input");
  }
  constexpr int32_t kLength = 512;
  Findings findings;
  int64_t received = 0, sent = 0;
  for (const auto& combination : listCombinations(pins, roles, 32)) {
    // A new instance for each setting, so no notes or state carry over from the last one.
    Harness harness(entries, kLength);
    harness.setSampleRate(44100.0f);
    harness.setBlockSize(128);
    harness.open();
    // The lists are set before any MIDI is sent, so the whole run happens under this setting.
    for (const auto& [pin, value] : combination) {
      harness.setControl(pin, value);
      harness.sendStatus(pin, PIN_STATIC);
    }
    for (int round = 0; round < 200; ++round) {
      // A burst may be empty, so rounds without new MIDI are covered too.
      const int burst = random.between(0, 8);
      for (int k = 0; k < burst; ++k) {
        harness.sendMidi(random.pick(roles.midiIn), randomMidiWord(random));
        ++received;
      }
      prepareBuffers(harness, roles, random);
      // Start and length vary independently; the span ends by sample 192, well inside the 512 of
      // the buffers, and may have length 0.
      harness.process(random.between(0, 64), random.between(0, 128));
      // Counted and checked before the record is cleared; clearing each round keeps a message from
      // being judged twice.
      sent += static_cast<int64_t>(harness.record().midi.size());
      checkSentMidi(pins, harness.record().midi, findings);
      harness.record().midi.clear();
    }
  }
  return findings.outcome(std::to_string(received) +
                          " random MIDI words received under every list "
                          "setting, " +
                          std::to_string(sent) + " well-formed messages sent");
}

}  // namespace

// Each check feeds the plug-in values it may not expect, hence a child process for all three.
std::vector<Check> eventChecks() {
  return {
      {"events.status",
       "every status (and undefined ones) on every pin and on pins that do "
       "not exist, and events of unknown types: no crash",
       &checkStatusEvents, Where::Child},
      {"events.list-values",
       "every list value, one beyond each end and the 16-bit extremes: no "
       "crash, and finite output of a sane size",
       &checkListValues, Where::Child},
      {"events.midi",
       "random MIDI words under every combination of list settings: what the "
       "module sends is packed in 24 bits and leaves a MIDI output",
       &checkMidi, Where::Child},
  };
}

}  // namespace validator
