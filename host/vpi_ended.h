// The module's only state of its own, shared by every instance in the
// process: whether EndVpi has ended its service.
#pragma once

#include <atomic>
#include <cstdint>

// Set to 1 by EndVpi and never cleared by the module: once ended, VpiMain
// serves nothing until the module is unloaded. Hosts may call on several
// threads, so it is an atomic; relaxed order is enough (nothing else is
// published through it), and on x86 its loads and stores are plain moves.
extern std::atomic<std::uint32_t> vpiEnded;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "vpiEnded keeps the size of a 32-bit word");
static_assert(alignof(std::atomic<std::uint32_t>) == alignof(std::uint32_t),
              "vpiEnded keeps the alignment of a 32-bit word");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "vpiEnded needs no lock");

// True once EndVpi has run on any instance.
inline bool VpiHasEnded() {
    return vpiEnded.load(std::memory_order_relaxed) == 1;
}

// Ends the module's service for every instance.
inline void MarkVpiEnded() {
    vpiEnded.store(1, std::memory_order_relaxed);
}
