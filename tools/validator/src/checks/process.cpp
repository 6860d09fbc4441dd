// Processing: spans of 0 to 4096 samples at random offsets and sample
// rates write exactly their span of every output and no input; an input
// and an output may share one buffer; a signal that decays to silence
// leaves no subnormal output.
#include <algorithm>
#include <cstdlib>

#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

using Snapshot = std::vector<std::vector<float>>;

// Copies every audio input, guard zones on both sides included, in the order of roles.audioIn.
// verifySpan looks the copies up by that same order, so both must be given the same roles. Take
// the snapshot after the inputs are filled and before the process call; taken later, it would hold
// the plug-in's own writes.
Snapshot snapshotInputs(Harness& harness, const PinRoles& roles) {
  Snapshot snapshot;
  const int32_t length = harness.bufferLength();
  for (int32_t pin : roles.audioIn) {
    const float* samples = harness.buffer(pin);
    // The copy starts kGuardSamples before the buffer, so buffer index i is found at i +
    // kGuardSamples in the copy; index -kGuardSamples is element 0.
    snapshot.emplace_back(samples - kGuardSamples,
                          samples + length + kGuardSamples);
  }
  return snapshot;
}

// One output after a process call over [start, end): the first sample of
// the span left unwritten and the first written outside it.
void verifyOutput(Harness& harness, int32_t pin, int32_t start, int32_t end,
                  const std::string& context, Findings& findings) {
  const std::string label = pinLabel(harness.pins(), pin);
  const float* samples = harness.buffer(pin);
  const int32_t length = harness.bufferLength();
  bool unwritten = false, outside = false;
  // The scan begins before the buffer and ends past it, so a write that overruns either end is
  // seen too. This needs the guards marked, as prepareBuffers does.
  for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
    // The span is half-open. With start equal to end no index is inside, so an empty span demands
    // that every sample still carries its marker.
    const bool inside = i >= start && i < end;
    const bool marked = isMarker(samples[i]);
    // The two flags limit an output to one finding of each kind per call, while the loop goes on
    // to look for the other kind.
    if (inside && marked && !unwritten) {
      unwritten = true;
      findings.fail("sample " + std::to_string(i - start) +
                        " of the span left unwritten on " + label + " (" +
                        context + ")",
                    "unwritten " + label);
    }
    if (!inside && !marked && !outside) {
      outside = true;
      findings.fail("wrote " + label + " at buffer index " + std::to_string(i) +
                        ", outside the span (" + context + ")",
                    "outside " + label);
    }
  }
}

// After a process call over [start, start + count): every output sample
// inside the span written, none outside it, no input changed.
void verifySpan(Harness& harness, const PinRoles& roles, const Snapshot& inputs,
                int32_t start, int32_t count, const std::string& context,
                Findings& findings) {
  const int32_t length = harness.bufferLength();
  // A negative count is taken as an empty span: start 100 and count -5 give end 100, so no output
  // sample may be written.
  const int32_t end = start + std::max(count, 0);
  for (int32_t pin : roles.audioOut) {
    verifyOutput(harness, pin, start, end, context, findings);
  }
  for (size_t k = 0; k < roles.audioIn.size(); ++k) {
    const int32_t pin = roles.audioIn[k];
    const float* samples = harness.buffer(pin);
    for (int32_t i = -kGuardSamples; i < length + kGuardSamples; ++i) {
      // Bits are compared, not values, so an input rewritten from 0.0 to -0.0 counts as changed
      // and an untouched NaN does not.
      if (!sameBits(samples[i],
                    inputs[k][static_cast<size_t>(i + kGuardSamples)])) {
        const std::string label = pinLabel(harness.pins(), pin);
        findings.fail("wrote into the input buffer of " + label + " at index " +
                          std::to_string(i) + " (" + context + ")",
                      "input " + label);
        // The first changed sample is enough; a plug-in that overwrites its whole input gives one
        // finding per input and call.
        break;
      }
    }
  }
}

// Runs 24 spans at each of six sample rates, 144 in all, with a new instance for each rate. Every
// block follows the same order: draw the span, fill the buffers, snapshot the inputs, process,
// verify.
Outcome checkSpans(const PluginEntries& entries, uint32_t seed) {
  Random random(seed);
  constexpr int32_t kLongest = 4096;
  // The 512 samples beyond the longest span leave it room to move: a span of 4096 can still start
  // anywhere from 0 to 512.
  constexpr int32_t kLength = kLongest + 512;
  // Both ends of the rate range are tested on every run; the four rates added below are whole
  // numbers drawn between them.
  std::vector<float> rates = {8000.0f, 192000.0f};
  for (int i = 0; i < 4; ++i) {
    rates.push_back(static_cast<float>(random.between(8000, 192000)));
  }
  Findings findings;
  int64_t spans = 0;
  for (float rate : rates) {
    Harness harness(entries, kLength);
    if (!harness.created()) {
      return fail("no instance was made");
    }
    harness.setSampleRate(rate);
    harness.setBlockSize(random.between(16, kLongest));
    harness.open();
    const PinRoles roles = rolesOf(harness.pins());
    for (int block = 0; block < 24; ++block) {
      int32_t count = random.blockLength(kLongest);
      // blockLength gives at least 1, so an empty span occurs only because it is forced here.
      // Blocks 5 and 6 make two single-sample spans in a row.
      if (block == 3) count = 0;
      if (block == 5 || block == 6) count = 1;
      // The bound keeps start + count within the buffer. An empty span may start at kLength
      // itself, one past the last sample.
      const int32_t start = random.between(0, kLength - count);
      // The outputs must be marked afresh for each block; samples written by the previous call
      // would otherwise look like writes outside the new span.
      prepareBuffers(harness, roles, random);
      // About one block in four also tells an audio input of a new status. The test for an empty
      // list comes first because pick() needs at least one item.
      if (!roles.audioIn.empty() && random.between(0, 3) == 0) {
        const int32_t pin = random.pick(roles.audioIn);
        harness.sendStatus(pin, random.between(PIN_STOPPED, PIN_RUNNING));
      }
      const Snapshot inputs = snapshotInputs(harness, roles);
      harness.process(start, count);
      // MIDI is not judged here; clearing the record keeps it from growing from block to block.
      harness.record().midi.clear();
      verifySpan(harness, roles, inputs, start, count,
                 spanText(start, count, rate), findings);
      ++spans;
    }
  }
  return findings.outcome(
      std::to_string(spans) +
      " spans of 0 to 4096 samples at random offsets, 8000 to 192000 Hz: "
      "exactly the span written, inputs untouched");
}

// Renders `output` of two instances that see the same input, one into its
// own buffer and one into the buffer of `input`; a warning where they
// differ.
void compareSharedBuffer(const PluginEntries& entries, uint32_t seed,
                         const std::vector<PinInfo>& pins,
                         const PinRoles& roles, int32_t input, int32_t output,
                         Findings& findings) {
  constexpr int32_t kLength = 1024;
  Harness apart(entries, kLength), shared(entries, kLength);
  for (Harness* harness : {&apart, &shared}) {
    harness->setSampleRate(44100.0f);
    harness->setBlockSize(256);
    harness->open();
  }
  // From here on the shared instance writes this output into the input's buffer, so its result is
  // read from buffer(input) below.
  shared.redirectAudioPin(output, shared.buffer(input));
  // Two generators with one seed give both instances the same input samples. The spans come from a
  // third, so drawing them does not shift either input sequence.
  Random apartInputs(seed), sharedInputs(seed), spans(seed + 1);
  for (int block = 0; block < 12; ++block) {
    const int32_t count = spans.between(1, 256);
    const int32_t start = spans.between(0, kLength - count);
    // rand() is reseeded before each instance's turn, so a plug-in that uses it draws the same
    // numbers in both. Without this the second call would carry on from where the first left off
    // and differ for no fault of the sharing.
    std::srand(seed + static_cast<uint32_t>(block));
    prepareBuffers(apart, roles, apartInputs);
    apart.process(start, count);
    std::srand(seed + static_cast<uint32_t>(block));
    prepareBuffers(shared, roles, sharedInputs);
    shared.process(start, count);
    apart.record().midi.clear();
    shared.record().midi.clear();
    const float* expected = apart.buffer(output);
    const float* got = shared.buffer(input);
    // Only the span is compared: outside it the shared buffer holds input samples and the separate
    // one holds markers.
    for (int32_t i = start; i < start + count; ++i) {
      if (!sameBits(expected[i], got[i])) {
        findings.warn(pinLabel(pins, output) + " differs when it shares " +
                      "its buffer with " + pinLabel(pins, input) + ": sample " +
                      std::to_string(i - start) + " is " + sampleText(got[i]) +
                      ", apart " + sampleText(expected[i]));
        // One difference settles the pair; later samples may differ merely because of it.
        return;
      }
    }
  }
}

// Tries every audio input with every audio output, so two inputs and three outputs make up to six
// pairs, each rendered by two new instances.
Outcome checkSharedBuffer(const PluginEntries& entries, uint32_t seed) {
  std::vector<PinInfo> pins;
  PinRoles roles;
  if (!describeOnce(entries, pins, roles)) {
    return fail("no instance was made");
  }
  if (roles.audioIn.empty() || roles.audioOut.empty()) {
    return skip("no audio input and output to share a buffer");
  }
  Findings findings;
  int pairs = 0;
  for (int32_t input : roles.audioIn) {
    for (int32_t output : roles.audioOut) {
      // A pin without a variable has no buffer pointer to redirect, so its pairs are passed over
      // and not counted.
      if (pins[static_cast<size_t>(input)].variable == nullptr ||
          pins[static_cast<size_t>(output)].variable == nullptr) {
        continue;
      }
      compareSharedBuffer(entries, seed, pins, roles, input, output, findings);
      ++pairs;
    }
  }
  if (pairs == 0) {
    return skip("every audio pin uses frame storage: no buffer to share");
  }
  return findings.outcome(
      std::to_string(pairs) +
      " input/output pairs sharing one buffer give the same output");
}

// Renders 2200 blocks of 64 samples: 100 of burst, about 0.15 s at 44100 Hz, then 2100 of silence,
// about 3.05 s. Shortening the silence may end the run before a slow feedback path has reached the
// subnormal range.
Outcome checkSubnormalDecay(const PluginEntries& entries, uint32_t seed) {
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
  constexpr int kBurst = 100, kSilence = 2100;
  for (int block = 0; block < kBurst + kSilence; ++block) {
    // This must come before the loop below, since it puts random samples in every input. It also
    // marks the outputs again, which lets scanOutputs pass over samples that were not written.
    prepareBuffers(harness, roles, random);
    for (int32_t pin : roles.audioIn) {
      const PinInfo& info = pins[static_cast<size_t>(pin)];
      float* samples = harness.buffer(pin);
      // Controls are held at rest during the burst as well, since a randomly moving control could
      // change how the signal decays.
      if (!carriesSignal(info)) {
        std::fill(samples, samples + 64, restValue(info));
      } else if (block >= kBurst) {
        std::fill(samples, samples + 64, 0.0f);
      }
    }
    harness.process(0, 64);
    harness.record().midi.clear();
    scanOutputs(harness, roles, 0, 64, scan);
  }
  // Subnormals cost time but do not make the output wrong, so the verdict is a warning.
  if (scan.subnormal > 0) {
    return warn(std::to_string(scan.subnormal) +
                " subnormal output samples while the signal decayed to "
                "silence (costly in a host)");
  }
  return pass("no subnormal output while the signal decayed to silence");
}

}  // namespace

// The part of each name before the dot is the area by which selectChecks can pick all of these
// checks at once.
std::vector<Check> processChecks() {
  return {
      {"process.span",
       "spans of 0 to 4096 samples at random offsets and rates from 8000 to "
       "192000 Hz: every output sample of the span written, none outside "
       "it, no input written",
       &checkSpans, Where::Child},
      {"process.shared-buffer",
       "an output that shares its buffer with an input gives the same samples "
       "as one that has its own",
       &checkSharedBuffer, Where::Child},
      {"process.subnormal-decay",
       "a burst of signal decaying into three seconds of silence leaves no "
       "subnormal output",
       &checkSubnormalDecay, Where::Child},
  };
}

}  // namespace validator
