// Counts heap allocations and releases made while counting is on.
//
// The validator replaces malloc, calloc, realloc, free and their aligned
// relatives in its own executable and forwards them to the C library's
// implementation. On ELF the plug-in's calls to the allocator (directly, or
// through the C++ library's operator new and delete) are bound by the
// dynamic linker to the first definition in the process, which is the
// executable's, so the plug-in's allocations are counted too. A plug-in
// that links an allocator of its own statically is not seen; the counter
// checks at start-up that a call made from inside a shared library reaches
// it (available()).
#ifndef VALIDATOR_ALLOCATION_COUNTER_H
#define VALIDATOR_ALLOCATION_COUNTER_H

#include <cstdint>

namespace validator {

struct AllocationCount {
  uint64_t allocations = 0;  // malloc, calloc, realloc, aligned forms, new
  uint64_t releases = 0;     // free, delete
};

namespace allocation_counter {

// True when allocations made from inside shared libraries are counted in
// this build (false under the sanitizers, which own the allocator).
bool available();
void start();
AllocationCount stop();

}  // namespace allocation_counter
}  // namespace validator

#endif  // VALIDATOR_ALLOCATION_COUNTER_H
