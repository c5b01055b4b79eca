// Counting wrappers over the C library's allocator. Defined in the program
// itself, they take every call in the process, the module's included.
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "bench/alloc_count.h"

extern "C" {
// Symbols exported by glibc behind the public allocator names; the wrappers below call these
// rather than malloc itself, which would recurse into the wrapper.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {
// Relaxed ordering is enough: only the running total is read, and it never orders other memory.
std::atomic<unsigned long> allocations{0};

void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

// Each allocating entry point counts one call before forwarding, whether or not the allocation
// succeeds; realloc counts even when it only resizes an existing block.
void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    Count();
    return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

// Counted even on failure; a null result returns ENOMEM and leaves *block unchanged, while success
// stores the block and returns 0.
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    Count();
    void* got = __libc_memalign(alignment, size);
    if (got == nullptr) {
        return ENOMEM;
    }
    *block = got;
    return 0;
}

// Frees are forwarded uncounted: the counter tracks allocations made, not blocks outstanding.
void free(void* block) {
    __libc_free(block);
}
}

bool AllocationsCounted() {
    return true;
}

unsigned long AllocationCount() {
    return allocations.load(std::memory_order_relaxed);
}
