/*
 * Runs a fault soak and two protocol-limit probes against a FaultyUnit over a Channel. RunSoak
 * gives each gate a random value, starts the line, and only then turns on the fault mix. It
 * brackets every read or write with BeginOp/EndOp, so the exchanges it gets back belong to that
 * one operation. Each answer is judged against what the unit holds (unit.Get) and timed against
 * BoundMs. Passed turns the figures into a verdict and PrintFigures reports them.
 * MeasureLateReplies and MeasureTwoBitFlips probe what the protocol itself cannot catch.
 */
#include "tests/soak/soak.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "host/records.h"
#include "tests/soak/channel.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// The per-attempt waits that BoundMs charges. Changing any of them moves every bound, and with it
// the overBound count that Passed requires to be zero.
constexpr unsigned kAttempts = 4;
constexpr double kDrainMs = 50;
constexpr double kWriteSettleMs = 300;
constexpr double kSlack = 1.2;

// Every pair of function and equipment differs, since replies carry no
// slave number: a late reply can never pass for another gate's. Writes go
// to the first three (the writable function).
const Gate kGates[] = {{1, 101, 3}, {1, 101, 4}, {2, 101, 5}, {1, 102, 3},
                       {2, 103, 3}, {3, 104, 7}, {3, 105, 0}, {2, 106, 9}};
// Writes draw only from the first kWritableGates entries of kGates, so the writable function's
// gates must stay at the front of the table.
constexpr std::size_t kWritableGates = 3;

}  // namespace

// Worked example for a read with a 50 ms time-out and no exchanges: each attempt costs 50 + 50·2 =
// 150, four attempts make 600, and the slack gives 720. If the first exchange came in 3 pieces,
// attempt 0 costs 50 + 50·4 = 250, so the total is 250 + 3·150 = 700, giving 840. A write whose
// only exchange is the acknowledgement costs (50 + 100 + 300 + 50)·4·1.2 = 2400.
double BoundMs(bool write, const std::vector<Exchange>& exchanges, unsigned readTimeoutMs) {
    // The replies the master waited for: every one of a read, the
    // confirmation's of a write (its acknowledgement is drained unread).
    std::vector<unsigned> pieces;
    for (const Exchange& exchange : exchanges) {
        // The kept pieces stay in exchange order, so the i-th kept exchange is charged to attempt
        // i.
        if (!write || !exchange.write) {
            pieces.push_back(exchange.pieces);
        }
    }
    double total = 0;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        // An attempt with no recorded exchange, or with 0 pieces, is charged as one piece. No
        // attempt is ever bounded below drain plus two time-outs.
        const unsigned seen = attempt < pieces.size() ? std::max(1u, pieces[attempt]) : 1u;
        total += kDrainMs + readTimeoutMs * double(seen + 1);
        if (write) {
            total += kWriteSettleMs + kDrainMs;
        }
    }
    return total * kSlack;
}

SoakFigures RunSoak(const SoakOptions& options) {
    SoakFigures figures;
    InstallFormattingSink();
    figures.descriptorsAtStart = OpenDescriptors();
    // The option counts 10 ms units, so 5 becomes 50 ms. This value sizes the unit's late replies
    // and also every bound.
    const unsigned readTimeoutMs = options.readTimeout * 10;
    {
        FaultyUnit unit(options.seed);
        // Derived from the seed, so one seed fixes the gate values and the sequence of gates,
        // written values and write choices.
        std::mt19937 random(options.seed * 2654435761u + 1u);
        for (const Gate& gate : kGates) {
            // Each gate starts from a random byte; the generator's upper bits are dropped by the
            // cast.
            unit.Set(gate, static_cast<std::uint8_t>(random()));
        }
        FaultMix mix;
        mix.perMille = options.faultPerMille;
        mix.kinds = DetectableFaults();
        // Forged replies pass the protocol's checks. Only the oracle can catch them, so with forge
        // set, wrongValues should rise and Passed should fail.
        if (options.forge) {
            mix.kinds.push_back(Fault::kForged);
        }
        mix.readTimeoutMs = readTimeoutMs;
        Channel channel;
        // If set-up fails, the figures come back with setUp false and both descriptor counts other
        // than the start left at -1. Passed then fails and PrintFigures prints only the set-up
        // message.
        if (!unit.Ok() || channel.Start(unit.Name(), options.readTimeout) != kResultDone) {
            return figures;
        }
        // Faults start once the line is up.
        unit.SetMix(mix);
        figures.setUp = true;

        const unsigned total = options.reads + options.writes;
        unsigned writesLeft = options.writes;
        for (unsigned op = 0; op < total; ++op) {
            if (options.interrupted != nullptr && *options.interrupted) {
                break;
            }
            // Writes spread evenly among the reads.
            const bool write =
                writesLeft > 0 && (op + 1) * options.writes / total != op * options.writes / total;
            // Reads may hit any of the eight gates; writes only the writable three.
            const Gate gate = write ? kGates[random() % kWritableGates]
                                    : kGates[random() % (sizeof kGates / sizeof kGates[0])];
            const std::string address = AddressOf(gate);
            // The wanted value spans 0 to 511, more than a byte. A write is judged right when the
            // unit ends up holding its low eight bits, so 0x1AB becomes 0xAB.
            const auto wanted = static_cast<std::uint16_t>(random() & 0x1FF);
            std::uint16_t value = 0;

            // The clock starts after BeginOp and stops before EndOp, so the measured time covers
            // only the channel call.
            unit.BeginOp();
            const auto began = Clock::now();
            const std::uint32_t result =
                write ? channel.Write(address, wanted) : channel.Read(address, &value);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            const std::vector<Exchange> exchanges = unit.EndOp();

            bool faulted = false;
            for (const Exchange& exchange : exchanges) {
                faulted = faulted || exchange.fault != Fault::kNone;
            }
            figures.faultedOps += faulted ? 1 : 0;
            // Read after the operation: for a write this is what the write left behind.
            const std::uint8_t held = unit.Get(gate);
            // Only operations that answered done are checked. A failed read or write is never
            // counted as a wrong value.
            bool right = true;
            if (write) {
                ++figures.writes;
                if (result == kResultDone) {
                    ++figures.writesDone;
                    right = held == (wanted & 0xFF);
                }
            } else {
                ++figures.reads;
                if (result == kResultDone) {
                    ++figures.readsDone;
                    right = value == held;
                }
            }
            // Passed requires this count to be zero: every operation must end as done or failed.
            if (result != kResultDone && result != kResultFailed) {
                ++figures.otherResults;
            }
            if (!right) {
                ++figures.wrongValues;
                // Only the first wrong value is kept as text; the later ones are only counted.
                if (figures.firstWrong.empty()) {
                    figures.firstWrong = std::string(write ? "write " : "read ") + address +
                                         ": answered 0 with " +
                                         std::to_string(write ? wanted & 0xFF : value) +
                                         ", the unit holds " + std::to_string(held);
                }
            } else if (faulted && result == kResultDone) {
                ++figures.survived;
            }

            const double bound = BoundMs(write, exchanges, readTimeoutMs);
            figures.overBound += ms > bound ? 1 : 0;
            // The first operation is always recorded, because worstBoundMs is still 0. After that
            // an operation replaces the worst only when its time-to-bound ratio is higher: for
            // example, 400 of 720 ms (0.56) loses to 300 of 500 ms (0.6).
            if (figures.worstBoundMs == 0 || ms / bound > figures.worstMs / figures.worstBoundMs) {
                figures.worstMs = ms;
                figures.worstBoundMs = bound;
            }
            figures.slowestMs = std::max(figures.slowestMs, ms);
        }
        // Taken before Close, while the unit is still alive.
        figures.injected = unit.Injected();
        // A failed close counts as an other result, so the run fails.
        if (channel.Close() != kResultDone) {
            ++figures.otherResults;
        }
    }
    figures.descriptorsAtEnd = OpenDescriptors();
    return figures;
}

// A start count of -1 means the descriptors could not be counted. The >= 0 test keeps a pair of -1
// counts from passing as equal.
bool Passed(const SoakFigures& figures) {
    return figures.setUp && figures.wrongValues == 0 && figures.overBound == 0 &&
           figures.otherResults == 0 && figures.descriptorsAtStart >= 0 &&
           figures.descriptorsAtStart == figures.descriptorsAtEnd;
}

void PrintFigures(std::FILE* out, const SoakOptions& options, const SoakFigures& figures) {
    if (!figures.setUp) {
        std::fprintf(out, "soak: the line or the cold start could not be set up\n");
        return;
    }
    unsigned faults = 0;
    // Kinds from 1 up are faults. Index 0 is added separately as the unfaulted replies, so the
    // percentage is taken over every reply.
    for (std::size_t kind = 1; kind < kFaultKinds; ++kind) {
        faults += figures.injected[kind];
    }
    unsigned replies = faults + figures.injected[0];
    // faultPerMille / 10 turns per mille back into percent, and readTimeout·10 turns units into
    // ms.
    std::fprintf(out,
                 "soak: %u reads and %u writes, faults on %.1f%% of replies, read time-out %u ms, "
                 "seed %u%s\n",
                 figures.reads, figures.writes, options.faultPerMille / 10.0,
                 options.readTimeout * 10, static_cast<unsigned>(options.seed),
                 options.forge ? ", forged replies mixed in" : "");
    std::fprintf(out,
                 "  operations:              %u (reads answered 0: %u, writes answered 0: %u)\n",
                 figures.reads + figures.writes, figures.readsDone, figures.writesDone);
    // Guarded against zero replies, as when no operation ran.
    std::fprintf(out, "  replies:                 %u, faulted: %u (%.2f%%)\n", replies, faults,
                 replies == 0 ? 0.0 : 100.0 * faults / replies);
    std::fprintf(out, "  faults by kind:         ");
    for (std::size_t kind = 1; kind < kFaultKinds; ++kind) {
        if (figures.injected[kind] != 0) {
            std::fprintf(out, " %s %u", FaultName(static_cast<Fault>(kind)),
                         figures.injected[kind]);
        }
    }
    std::fprintf(out, "\n");
    std::fprintf(out, "  operations with a fault: %u, survived (answered 0, right value): %u\n",
                 figures.faultedOps, figures.survived);
    std::fprintf(out, "  wrong values accepted:   %u%s%s\n", figures.wrongValues,
                 figures.firstWrong.empty() ? "" : ", first: ", figures.firstWrong.c_str());
    std::fprintf(out, "  results other than 0/2:  %u\n", figures.otherResults);
    // worstBoundMs stays 0 when no operation ran, hence the guard on the percentage.
    std::fprintf(out,
                 "  worst operation:         %.1f ms against its bound of %.1f ms (%.0f%%); "
                 "slowest %.1f ms; over their bound: %u\n",
                 figures.worstMs, figures.worstBoundMs,
                 figures.worstBoundMs == 0 ? 0.0 : 100.0 * figures.worstMs / figures.worstBoundMs,
                 figures.slowestMs, figures.overBound);
    std::fprintf(out, "  open descriptors:        %d at start, %d at end\n",
                 figures.descriptorsAtStart, figures.descriptorsAtEnd);
    std::fprintf(out, "soak: %s\n", Passed(figures) ? "PASS" : "FAIL");
}

LateFigures MeasureLateReplies(unsigned reads, unsigned readTimeout, Gate slow, Gate other,
                               unsigned lateMinMs, unsigned lateMaxMs, std::uint32_t seed) {
    LateFigures figures;
    InstallFormattingSink();
    FaultyUnit unit(seed);
    // The two values differ, so a read of the other gate that returns kSlowValue can only be the
    // slow slave's reply.
    constexpr std::uint8_t kSlowValue = 0x11;
    constexpr std::uint8_t kOtherValue = 0x22;
    unit.Set(slow, kSlowValue);
    unit.Set(other, kOtherValue);
    Channel channel;
    // On failure every count stays 0, which is how Limits detects that the line could not be set
    // up.
    if (!unit.Ok() || channel.Start(unit.Name(), readTimeout) != kResultDone) {
        return figures;
    }
    unit.DelaySlave(slow.slave, lateMinMs, lateMaxMs);
    // The other unit answers within the time-out, though not at once.
    unit.DelaySlave(other.slave, 40, 90);
    // One random draw per read picks the gate, so a given seed repeats the same sequence.
    std::mt19937 random(seed);
    const std::string slowAddress = AddressOf(slow);
    const std::string otherAddress = AddressOf(other);
    for (unsigned i = 0; i < reads; ++i) {
        std::uint16_t value = 0;
        if (random() % 2 == 0) {
            ++figures.slowReads;
            figures.slowDone += channel.Read(slowAddress, &value) == kResultDone ? 1u : 0u;
        } else {
            ++figures.otherReads;
            if (channel.Read(otherAddress, &value) == kResultDone) {
                ++figures.otherDone;
                // Counts only the other gate's reads that answered done with the slow gate's
                // value.
                figures.otherWrong += value == kSlowValue ? 1u : 0u;
            }
        }
    }
    channel.Close();
    return figures;
}

FlipFigures MeasureTwoBitFlips() {
    FlipFigures figures;
    InstallFormattingSink();
    FaultyUnit unit;
    const Gate gate{1, 101, 3};
    constexpr std::uint8_t kValue = 0x5A;
    unit.Set(gate, kValue);
    Channel channel;
    if (!unit.Ok() || channel.Start(unit.Name(), 5) != kResultDone) {
        return figures;
    }
    const std::string address = AddressOf(gate);
    // A clean read reply: three header bytes, function, slave, equipment, value, and a checksum at
    // the end.
    std::uint8_t reply[8] = {0xFF,       0x07,           0xF0,   gate.function,
                             gate.slave, gate.equipment, kValue, 0};
    unsigned sum = 0;
    for (int i = 1; i < 7; ++i) {
        sum += reply[i];
    }
    // Makes bytes 1 to 7 sum to 0 modulo 256. For example, if sum & 0xFF is 0x30, the checksum is
    // 0xD0; a sum of 0 gives 0x100, which the cast turns into 0.
    reply[7] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    // 64 bits taken two at a time give 64·63/2 = 2016 ordered pairs.
    for (unsigned first = 0; first < 64; ++first) {
        for (unsigned second = first + 1; second < 64; ++second) {
            ++figures.pairs;
            std::uint8_t flipped[8];
            std::copy(reply, reply + 8, flipped);
            // Bit index n lands in byte n/8 at bit n%8. For example, 51 flips bit 3 of byte 6, the
            // value.
            flipped[first / 8] ^= static_cast<std::uint8_t>(1u << (first % 8));
            flipped[second / 8] ^= static_cast<std::uint8_t>(1u << (second % 8));
            unsigned total = 0;
            for (int i = 1; i < 8; ++i) {
                total += flipped[i];
            }
            // Bytes 4 and 6 are not compared directly; they enter only through the sum.
            const bool passes = flipped[0] == 0xFF && flipped[1] == 0x07 && flipped[2] == 0xF0 &&
                                flipped[3] == gate.function && flipped[5] == gate.equipment &&
                                (total & 0xFF) == 0;
            figures.passing += passes ? 1u : 0u;

            // Only the first reply of the read is flipped; the retry gets a
            // clean one, so a refused flip still ends in a good read.
            unit.FlipNext(first, second);
            unit.Queue(Fault::kTwoBitFlip);
            unit.BeginOp();
            std::uint16_t value = 0;
            const std::uint32_t result = channel.Read(address, &value);
            const std::vector<Exchange> exchanges = unit.EndOp();
            // A refused reply makes the module retry, which adds a second exchange. Acceptance
            // therefore means done on the first and only exchange.
            const bool accepted = result == kResultDone && exchanges.size() == 1;
            figures.accepted += accepted ? 1u : 0u;
            figures.acceptedWrong += result == kResultDone && value != kValue ? 1u : 0u;
            // Compares the module's behaviour with the checks computed here, one pair at a time.
            figures.disagreements += accepted != passes ? 1u : 0u;
        }
    }
    channel.Close();
    return figures;
}

}  // namespace soak
