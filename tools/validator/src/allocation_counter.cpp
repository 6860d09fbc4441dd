#include "allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VALIDATOR_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define VALIDATOR_COUNTS_ALLOCATIONS 0
#endif
#endif
#if !defined(VALIDATOR_COUNTS_ALLOCATIONS) && defined(__GLIBC__)
#define VALIDATOR_COUNTS_ALLOCATIONS 1
#endif
#ifndef VALIDATOR_COUNTS_ALLOCATIONS
#define VALIDATOR_COUNTS_ALLOCATIONS 0
#endif

namespace {
// Single-threaded by design: every check runs in its own child process and
// plug-ins create no threads.
bool counting = false;
uint64_t allocations = 0;
uint64_t releases = 0;
}  // namespace

#if VALIDATOR_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

// The replacements. They are exported from the executable's dynamic symbol
// table (see the link options of the validator target), so that shared
// libraries bind to them.
__attribute__((visibility("default"))) void* malloc(size_t size) {
  if (counting) {
    ++allocations;
  }
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  if (counting) {
    ++allocations;
  }
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer,
                                                     size_t size) {
  if (counting) {
    ++allocations;
  }
  return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void free(void* pointer) {
  if (counting && pointer != nullptr) {
    ++releases;
  }
  __libc_free(pointer);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment,
                                                      size_t size) {
  if (counting) {
    ++allocations;
  }
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment,
                                                           size_t size) {
  if (counting) {
    ++allocations;
  }
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** result,
                                                          size_t alignment,
                                                          size_t size) {
  if (counting) {
    ++allocations;
  }
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return 22;  // EINVAL
  }
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) {
    return 12;  // ENOMEM
  }
  *result = pointer;
  return 0;
}
}  // extern "C"
#endif

namespace validator {
namespace allocation_counter {

bool available() {
#if VALIDATOR_COUNTS_ALLOCATIONS
  // strdup allocates from inside the C library, a shared object: counted
  // only when the dynamic linker binds shared objects to the replacement.
  static const bool reaches = [] {
    start();
    char* copy = strdup("probe");
    const AllocationCount seen = stop();
    __libc_free(copy);
    return seen.allocations > 0;
  }();
  return reaches;
#else
  return false;
#endif
}

void start() {
  allocations = 0;
  releases = 0;
  counting = true;
}

AllocationCount stop() {
  counting = false;
  AllocationCount seen;
  seen.allocations = allocations;
  seen.releases = releases;
  return seen;
}

}  // namespace allocation_counter
}  // namespace validator
