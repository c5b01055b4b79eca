// vezivadu-soak: the fault soak as a program, for the full run and for CI's
// short one. Prints the figures; exits 0 when the oracle holds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/soak/soak.h"
#include "vezivadu_version.h"

namespace {

std::atomic<bool> interrupted{false};

void OnInterrupt(int /*signal*/) {
    interrupted = true;
}

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vezivadu-soak [--reads N] [--writes N] [--faults PERCENT]\n"
                 "                     [--read-timeout UNITS] [--seed N] [--forge]\n"
                 "       vezivadu-soak --limits [--reads N] [--seed N]\n"
                 "\n"
                 "Drives the module through VpiMain over a pseudo-terminal against a unit that\n"
                 "faults a share of its replies (silent, truncated, split, bit flips, wrong\n"
                 "echo, noise, late), and checks every operation against the unit's own\n"
                 "record: no read answering 0 with a value the unit does not hold, every\n"
                 "operation within the bound of its waits, no descriptor left open.\n"
                 "\n"
                 "  --reads N            reads to make (default 10000)\n"
                 "  --writes N           writes, spread among the reads (default 100)\n"
                 "  --faults PERCENT     share of replies to fault, 0 to 100 (default 5)\n"
                 "  --read-timeout UNITS the module's read time-out, 1 to 100 units of\n"
                 "                       10 ms (default 5)\n"
                 "  --seed N             the random sequence of gates, values and faults\n"
                 "  --forge              also forge replies (valid checksum, wrong value),\n"
                 "                       which the protocol cannot catch: the soak must then\n"
                 "                       report wrong values and fail\n"
                 "  --limits             measure the protocol's own limits instead: late\n"
                 "                       replies (105-180 ms against a 100 ms time-out) taken\n"
                 "                       for another slave's gate over N reads (default 200),\n"
                 "                       and the two-bit flips the checksum misses\n"
                 "  --help, --version\n"
                 "\n"
                 "Exit status: 0 the oracle held, 1 it did not, 2 bad options, 3 no line.\n"
                 "The full soak: vezivadu-soak --reads 100000 --writes 2000\n");
}

// Parses a whole decimal number within [low, high].
bool Number(const char* text, unsigned long low, unsigned long high, unsigned long* value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoul(text, &end, 10);
    return *end == '\0' && *value >= low && *value <= high;
}

// Prints the protocol's limits as measured on the line; 3 when no line.
int Limits(unsigned reads, std::uint32_t seed) {
    const soak::Gate slow{1, 101, 3};
    const struct {
        const char* what;
        soak::Gate other;
        unsigned readTimeout;
    } cases[] = {{"same function and equipment, time-out 100 ms", {2, 101, 3}, 10},
                 {"other equipment, time-out 100 ms", {2, 101, 4}, 10},
                 {"same function and equipment, time-out 200 ms", {2, 101, 3}, 20}};
    std::printf(
        "late replies: slave 1 answers 105-180 ms late, slave 2 within 40-90 ms; "
        "%u reads at random\n",
        reads);
    for (const auto& c : cases) {
        const soak::LateFigures late =
            soak::MeasureLateReplies(reads, c.readTimeout, slow, c.other, 105, 180, seed);
        if (late.otherReads + late.slowReads == 0) {
            std::printf("limits: the line could not be set up\n");
            return 3;
        }
        std::printf(
            "  %-46s slave 2: %u of %u reads answered 0, %u with slave 1's value "
            "(%.0f%%); slave 1: %u of %u answered 0\n",
            c.what, late.otherDone, late.otherReads, late.otherWrong,
            late.otherDone == 0 ? 0.0 : 100.0 * late.otherWrong / late.otherDone, late.slowDone,
            late.slowReads);
    }
    const soak::FlipFigures flips = soak::MeasureTwoBitFlips();
    std::printf(
        "two-bit flips of a read reply: %u pairs, %u pass every check, the module took "
        "%u, %u of them with a wrong value\n",
        flips.pairs, flips.passing, flips.accepted, flips.acceptedWrong);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    soak::SoakOptions options;
    bool limits = false;
    bool readsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long value = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("vezivadu-soak %s\n", VEZIVADU_VERSION);
            return 0;
        }
        if (arg == "--forge") {
            options.forge = true;
            continue;
        }
        if (arg == "--limits") {
            limits = true;
            continue;
        }
        const bool known = arg == "--reads" || arg == "--writes" || arg == "--faults" ||
                           arg == "--read-timeout" || arg == "--seed";
        if (!known) {
            std::fprintf(stderr, "vezivadu-soak: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
        unsigned long high = 100000000;
        unsigned long low = 0;
        if (arg == "--faults") {
            high = 100;
        } else if (arg == "--read-timeout") {
            low = 1;
            high = 100;
        } else if (arg == "--seed") {
            high = 0xFFFFFFFFul;
        }
        if (!Number(next, low, high, &value)) {
            std::fprintf(stderr, "vezivadu-soak: %s needs a whole number from %lu to %lu\n",
                         arg.c_str(), low, high);
            return 2;
        }
        ++i;
        if (arg == "--reads") {
            options.reads = static_cast<unsigned>(value);
            readsGiven = true;
        } else if (arg == "--writes") {
            options.writes = static_cast<unsigned>(value);
        } else if (arg == "--faults") {
            options.faultPerMille = static_cast<unsigned>(value * 10);
        } else if (arg == "--read-timeout") {
            options.readTimeout = static_cast<unsigned>(value);
        } else {
            options.seed = static_cast<std::uint32_t>(value);
        }
    }

    if (limits) {
        return Limits(readsGiven ? options.reads : 200, options.seed);
    }

    // Ctrl-C ends the run after the operation in progress; the line and its
    // link are removed on the way out.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    options.interrupted = &interrupted;
    const soak::SoakFigures figures = soak::RunSoak(options);
    soak::PrintFigures(stdout, options, figures);
    if (!figures.setUp) {
        return 3;
    }
    if (interrupted) {
        std::printf("soak: interrupted\n");
        return 130;
    }
    return soak::Passed(figures) ? 0 : 1;
}
