// Lifecycle: many instances at once, MOD_OPEN sent twice, instances closed
// without ever being opened.
#include <memory>

#include "checks/check.h"
#include "checks/support.h"

namespace validator {
namespace {

// Puts the module through unusual instance lifetimes: a hundred alive together, one opened twice,
// and some closed without being opened. Each check drives Harness objects through creation,
// settings, open, processing and close, leaving out or repeating a step on purpose. Apart from a
// failed creation nothing is measured, so a pass means that the calls returned. In the first check
// each stage finishes for the whole set before the next begins, and blocks are interleaved between
// instances, so state wrongly shared between them has a chance to do harm.
Outcome checkManyInstances(const PluginEntries& entries, uint32_t seed) {
  constexpr int kInstances = 100;
  Random random(seed);
  std::vector<std::unique_ptr<Harness>> instances;
  for (int i = 0; i < kInstances; ++i) {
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
  // Sent straight to the dispatcher after a processed block, so the module gets the second open
  // while it is already running.
  harness.dispatch(MOD_OPEN);
  // Audio inputs are announced as running again, in case the second open reset the module's pin
  // states.
  for (int32_t pin : roles.audioIn) {
    harness.sendStatus(pin, PIN_RUNNING);
  }
  prepareBuffers(harness, roles, random);
  harness.process(0, 64);
  harness.close();
  return pass("a second MOD_OPEN, processing and close went through");
}

Outcome checkCloseWithoutOpen(const PluginEntries& entries, uint32_t) {
  // Three fresh instances: round 0 is closed untouched, round 1 after a sample rate and a pin
  // query, round 2 after a block size alone.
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

}  // namespace

std::vector<Check> lifecycleChecks() {
  return {
      {"lifecycle.instances",
       "100 instances made, opened, processed and closed side by side",
       &checkManyInstances, Where::Child},
      {"lifecycle.open-twice", "a second MOD_OPEN, then processing and close",
       &checkOpenTwice, Where::Child},
      {"lifecycle.close-without-open",
       "instances closed without being opened, after a sample rate, pin "
       "descriptions or a block size",
       &checkCloseWithoutOpen, Where::Child},
  };
}

}  // namespace validator
