// Realtime safety: two instances given the same input and rand() seed
// render the same bits and MIDI, and process calls allocate nothing.
#include <cstdlib>

#include "allocation_counter.h"
#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

// What one run of the scenario yields. checkDeterminism compares two of them; checkAllocations
// uses only the counts and the problem.
struct Recording {
  // Call after call and, within a call, output after output, only the samples of the span. An
  // index is therefore a place in the whole run and not in a buffer.
  std::vector<float> samples;
  std::vector<MidiRecord> midi;
  // Totals over all process calls; they stay at zero when the scenario runs without findings.
  AllocationCount inProcess;
  // The releases of all calls so far, which judgeAllocations holds against the events delivered so
  // far.
  uint64_t released = 0;
  std::string problem;  // no instance was made
};

// Between two blocks: now and then a list value or an audio input's status
// changes, and each MIDI input gets a few notes.
void sendScenarioEvents(Harness& harness, const PinRoles& roles,
                        Random& random) {
  const auto& pins = harness.pins();
  // The generator is drawn from only when such pins exist. Instances with the same pins therefore
  // make the same draws and stay in step.
  if (!roles.listIn.empty() && random.between(0, 15) == 0) {
    const int32_t pin = random.pick(roles.listIn);
    const auto values = choicesOf(pins[static_cast<size_t>(pin)]);
    // choicesOf gives an empty list for malformed text, and pick() must not be called with one.
    if (!values.empty()) {
      harness.setControl(pin, random.pick(values));
      harness.sendStatus(pin, PIN_STATIC);
    }
  }
  if (!roles.audioIn.empty() && random.between(0, 7) == 0) {
    const int32_t pin = random.pick(roles.audioIn);
    harness.sendStatus(pin, random.between(PIN_STOPPED, PIN_RUNNING));
  }
  for (int32_t pin : roles.midiIn) {
    const int burst = random.between(0, 3);
    for (int k = 0; k < burst; ++k) {
      const int32_t note = random.between(30, 90);
      // The velocity is 0 or 100. In MIDI a note-on with velocity 0 ends the note, so the burst
      // both starts and stops notes.
      const int32_t velocity = random.between(0, 1) * 100;
      // The status byte is 0x90 or 0x91, a note-on on the first or second channel.
      harness.sendMidi(pin,
                       MIDI_PACK(0x90 + random.between(0, 1), note, velocity));
    }
  }
}

// Allocations and releases seen in one process call. Only the event-queue
// edition may release memory there: the queued events it has handled.
void judgeAllocations(const AllocationCount& seen, const Recording& recording,
                      const Harness& harness, const std::string& where,
                      Findings& findings) {
  // Only the first rule broken is reported for a call, and allocations come before releases.
  if (seen.allocations > 0) {
    findings.fail(std::to_string(seen.allocations) +
                      " heap allocations in one process call" + where,
                  "allocations");
  } else if (harness.edition() == Edition::Module && seen.releases > 0) {
    findings.fail(std::to_string(seen.releases) +
                      " heap releases in one process call" + where,
                  "releases");
  } else if (recording.released > harness.eventsDelivered()) {
    // The comparison is of running totals, because an event sent before one call may be released
    // in a later one. With 5 events delivered, 5 releases pass and a sixth fails.
    findings.fail("process calls released " +
                      std::to_string(recording.released) +
                      " blocks of memory for " +
                      std::to_string(harness.eventsDelivered()) +
                      " queued events" + where,
                  "released");
  }
}

// A fixed scenario driven by the seed: random spans, inputs, list changes,
// status changes and MIDI, the same on every run. With `findings`, heap
// use in process calls is counted and judged.
Recording runScenario(const PluginEntries& entries, uint32_t seed,
                      Findings* findings) {
  Recording recording;
  // rand() is seeded before the instance is made, so numbers drawn while it is being constructed
  // repeat as well.
  std::srand(seed);
  Random random(seed);
  constexpr int32_t kLength = 1024;
  Harness harness(entries, kLength);
  if (!harness.created()) {
    recording.problem = "no instance was made";
    return recording;
  }
  harness.setSampleRate(48000.0f);
  harness.setBlockSize(256);
  harness.open();
  const PinRoles roles = rolesOf(harness.pins());
  for (int block = 0; block < 300; ++block) {
    sendScenarioEvents(harness, roles, random);
    const int32_t count = random.blockLength(512);
    const int32_t start = random.between(0, kLength - count);
    // Filling the buffers after the events keeps one fixed order of draws from the shared
    // generator; changing the order changes the scenario for a given seed.
    prepareBuffers(harness, roles, random);
    // Counting covers the process call alone. The recording's vectors and the finding texts
    // allocate too, so nothing else may be put between start() and stop().
    if (findings != nullptr) allocation_counter::start();
    harness.process(start, count);
    if (findings != nullptr) {
      const AllocationCount seen = allocation_counter::stop();
      recording.inProcess.allocations += seen.allocations;
      recording.inProcess.releases += seen.releases;
      recording.released += seen.releases;
      judgeAllocations(seen, recording, harness,
                       " (" + spanText(start, count, 48000.0f) + ")",
                       *findings);
    }
    for (int32_t pin : roles.audioOut) {
      const float* samples = harness.buffer(pin);
      // Samples outside the span hold only markers when the plug-in keeps to it, so they are left
      // out of the recording.
      recording.samples.insert(recording.samples.end(), samples + start,
                               samples + start + count);
    }
    recording.midi.insert(recording.midi.end(), harness.record().midi.begin(),
                          harness.record().midi.end());
    // Without this the next block would append these messages a second time.
    harness.record().midi.clear();
  }
  harness.close();
  return recording;
}

// Both recordings must hold equally many samples, since the loop indexes the second by the size of
// the first; checkDeterminism tests this beforehand.
void compareSamples(const Recording& first, const Recording& second,
                    Findings& findings) {
  size_t differing = 0, at = 0;
  for (size_t i = 0; i < first.samples.size(); ++i) {
    if (!sameBits(first.samples[i], second.samples[i])) {
      // The index is kept only for the first difference: differing is still 0 when tested and is
      // counted up afterwards.
      if (differing++ == 0) at = i;
    }
  }
  if (differing > 0) {
    findings.fail(std::to_string(differing) + " of " +
                  std::to_string(first.samples.size()) +
                  " output samples differ, the first at " + std::to_string(at) +
                  ": " + sampleText(first.samples[at]) + " and " +
                  sampleText(second.samples[at]));
  }
}

void compareMidi(const Recording& first, const Recording& second,
                 Findings& findings) {
  // With unequal counts the messages cannot be paired by index, so only the counts are reported.
  if (first.midi.size() != second.midi.size()) {
    findings.fail("the two instances sent " +
                  std::to_string(first.midi.size()) + " and " +
                  std::to_string(second.midi.size()) + " MIDI messages");
    return;
  }
  for (size_t i = 0; i < first.midi.size(); ++i) {
    const MidiRecord& a = first.midi[i];
    const MidiRecord& b = second.midi[i];
    // The pin and the time must match as well as the message: the same note sent one sample later
    // is a difference.
    if (a.pin != b.pin || a.message != b.message || a.time != b.time) {
      findings.fail("MIDI message " + std::to_string(i) +
                        " differs: " + hex(static_cast<uint32_t>(a.message)) +
                        " at " + std::to_string(a.time) + " and " +
                        hex(static_cast<uint32_t>(b.message)) + " at " +
                        std::to_string(b.time),
                    "midi");
    }
  }
}

// Plays the scenario twice in a row in the same process. Static state the plug-in keeps between
// instances can therefore show up as a difference too.
Outcome checkDeterminism(const PluginEntries& entries, uint32_t seed) {
  const Recording first = runScenario(entries, seed, nullptr);
  const Recording second = runScenario(entries, seed, nullptr);
  if (!first.problem.empty()) {
    return fail(first.problem);
  }
  if (first.samples.size() != second.samples.size()) {
    return fail("the two instances rendered different sample counts");
  }
  Findings findings;
  compareSamples(first, second, findings);
  compareMidi(first, second, findings);
  return findings.outcome(
      "two instances, same input and rand() seed " + std::to_string(seed) +
      ": identical " + std::to_string(first.samples.size()) + " samples and " +
      std::to_string(first.midi.size()) + " MIDI messages");
}

// Runs the scenario once with counting on; runScenario adds the findings call by call. If counting
// is not possible the check is skipped, since a count of zero would then prove nothing.
Outcome checkAllocations(const PluginEntries& entries, uint32_t seed) {
  if (!allocation_counter::available()) {
    return skip(
        "allocations cannot be counted in this build (sanitizer "
        "allocator, or shared objects do not bind to the counter)");
  }
  Findings findings;
  const Recording recording = runScenario(entries, seed, &findings);
  if (!recording.problem.empty()) {
    return fail(recording.problem);
  }
  // The 300 repeats the number of blocks in runScenario, so the two must be changed together.
  std::string reason = "no heap allocation in 300 process calls";
  // Releases that broke a rule are already in the findings; the total is added so that permitted
  // ones stay visible in the text.
  if (recording.inProcess.releases > 0) {
    reason += "; " + std::to_string(recording.inProcess.releases) +
              " releases of queued events";
  }
  return findings.outcome(reason);
}

}  // namespace

std::vector<Check> realtimeChecks() {
  return {
      {"realtime.determinism",
       "two instances given the same input, events and rand() seed render "
       "identical samples and MIDI",
       &checkDeterminism, Where::Child},
      {"realtime.allocation",
       "no heap allocation or release in process calls (the event-queue "
       "edition may release the events it handled)",
       &checkAllocations, Where::Child},
  };
}

}  // namespace validator
