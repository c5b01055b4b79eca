// The fault soak: reads and writes through VpiMain over a real
// pseudo-terminal against a unit that faults a share of its replies, judged
// by an oracle that knows what the unit holds:
//   - a read that answers 0 carries the value the unit holds for that gate,
//     and a write that answers 0 left its value in the unit;
//   - every operation ends within the bound of the waits it may make;
//   - the process has as many open descriptors at the end as at the start.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/soak/faulty_unit.h"

namespace soak {

struct SoakOptions {
    unsigned reads = 10000;
    unsigned writes = 100;
    unsigned faultPerMille = 50;  // of the unit's replies
    unsigned readTimeout = 5;     // units of 10 ms
    std::uint32_t seed = 1;
    bool forge = false;  // also forge replies: the oracle must catch them
    const std::atomic<bool>* interrupted = nullptr;  // stops the run early
};

struct SoakFigures {
    bool setUp = false;
    unsigned reads = 0;
    unsigned writes = 0;
    unsigned readsDone = 0;     // answered 0
    unsigned writesDone = 0;    // answered 0
    unsigned otherResults = 0;  // neither 0 nor 2
    std::array<unsigned, kFaultKinds> injected{};
    unsigned faultedOps = 0;   // operations that met at least one fault
    unsigned survived = 0;     // of those, answered 0 with the right value
    unsigned wrongValues = 0;  // answered 0 with a value the unit does not hold
    std::string firstWrong;
    unsigned overBound = 0;
    double worstMs = 0;  // the operation that came closest to its bound
    double worstBoundMs = 0;
    double slowestMs = 0;  // the longest operation
    int descriptorsAtStart = -1;
    int descriptorsAtEnd = -1;
};

// The waits one operation may make, from what the unit did during it: for
// each of its four attempts the drain's 50 ms read, one read time-out for
// each piece of the reply and one more for the piece that never comes, and
// for a write the fixed 300 ms and the second drain; plus 20%.
double BoundMs(bool write, const std::vector<Exchange>& exchanges, unsigned readTimeoutMs);

SoakFigures RunSoak(const SoakOptions& options);

// The oracle's verdict.
bool Passed(const SoakFigures& figures);

void PrintFigures(std::FILE* out, const SoakOptions& options, const SoakFigures& figures);

// The protocol's own limits, measured on the line.

// Replies carry no slave number: reads alternate at random between a slow
// slave's gate, whose replies come late by [lateMinMs, lateMaxMs], and
// another slave's gate, answered within the time-out (40 to 90 ms). Counts
// the other gate's reads that answered 0 with the slow gate's value.
struct LateFigures {
    unsigned otherReads = 0;
    unsigned otherDone = 0;
    unsigned otherWrong = 0;  // carried the slow slave's value
    unsigned slowReads = 0;
    unsigned slowDone = 0;
};
LateFigures MeasureLateReplies(unsigned reads, unsigned readTimeout, Gate slow, Gate other,
                               unsigned lateMinMs, unsigned lateMaxMs, std::uint32_t seed);

// Every pair of bits flipped in a read reply (2,016 pairs), one read each:
// whether the module took the flipped reply, and whether the reply would
// pass the protocol's checks (header, echoes, checksum) computed here on
// its own.
struct FlipFigures {
    unsigned pairs = 0;
    unsigned accepted = 0;       // the read answered 0 on the flipped reply
    unsigned acceptedWrong = 0;  // ...with a value the unit does not hold
    unsigned passing = 0;        // flipped replies that pass the checks
    unsigned disagreements = 0;  // module and computation differ
};
FlipFigures MeasureTwoBitFlips();

}  // namespace soak
