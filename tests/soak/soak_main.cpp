// vezivadu-soak: the fault soak as a program, for the full run and for CI's
// short one. Prints the figures; exits 0 when the oracle holds.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/soak/soak.h"
#include "vezivadu_version.h"

namespace {

// Set by the signal handler. It is polled by the Serve loop and, through options.interrupted, by
// RunSoak between operations.
std::atomic<bool> interrupted{false};

// Only raises the flag; the work stops at the next check.
void OnInterrupt(int /*signal*/) {
    interrupted = true;
}

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vezivadu-soak [--reads N] [--writes N] [--faults PERCENT]\n"
                 "                     [--read-timeout UNITS] [--seed N] [--forge]\n"
                 "       vezivadu-soak --limits [--reads N] [--seed N]\n"
                 "       vezivadu-soak --serve PATH [--set SS_FFF_EE=VALUE]... [--faults PERCENT]\n"
                 "                     [--read-timeout UNITS] [--seed N]\n"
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
                 "  --serve PATH         serve the faulting unit on a pseudo-terminal reached\n"
                 "                       through a new link at PATH (for a host under Wine, a\n"
                 "                       COM port in the prefix's dosdevices) until Ctrl-C or\n"
                 "                       SIGTERM, then print the faults it injected; the read\n"
                 "                       time-out sizes its late replies and split gaps\n"
                 "  --set SS_FFF_EE=V    with --serve: a gate's value, 0 to 255\n"
                 "  --help, --version\n"
                 "\n"
                 "Exit status: 0 the oracle held, 1 it did not, 2 bad options, 3 no line.\n"
                 "The full soak: vezivadu-soak --reads 100000 --writes 2000\n");
}

// Parses a whole decimal number within [low, high].
bool Number(const char* text, unsigned long low, unsigned long high, unsigned long* value) {
    // Requiring a leading digit rejects empty text, signs and leading spaces, all of which strtoul
    // would otherwise accept.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoul(text, &end, 10);
    // An end that is not the terminator rejects trailing text such as "12x".
    return *end == '\0' && *value >= low && *value <= high;
}

// Serves the faulting unit at `path` until interrupted.
int Serve(const std::string& path, const std::vector<std::pair<soak::Gate, std::uint8_t>>& sets,
          const soak::SoakOptions& options) {
    // Gates and the fault mix are set before the link is made, so a host that opens the link meets
    // them from its first request. Only detectable faults are used here; --forge has no effect in
    // this mode.
    soak::FaultyUnit unit(options.seed);
    if (!unit.Ok()) {
        std::fprintf(stderr, "vezivadu-soak: could not set up a pseudo-terminal and its link\n");
        return 3;
    }
    for (const auto& set : sets) {
        unit.Set(set.first, set.second);
    }
    soak::FaultMix mix;
    mix.perMille = options.faultPerMille;
    mix.kinds = soak::DetectableFaults();
    mix.readTimeoutMs = options.readTimeout * 10;
    unit.SetMix(mix);
    // symlink fails when something already exists at the path. The run then exits 3, as for a
    // missing line.
    if (symlink(unit.Name().c_str(), path.c_str()) != 0) {
        std::fprintf(stderr,
                     "vezivadu-soak: cannot make the link %s (%s); remove what is there or "
                     "choose another path\n",
                     path.c_str(), std::strerror(errno));
        return 3;
    }
    // Flushed so the line reaches a piped stdout before the long wait.
    std::printf("vezivadu-soak: serving on %s (%s)\n", path.c_str(), unit.Name().c_str());
    std::fflush(stdout);
    // This loop only waits. Checking the flag every 50 ms ends it within about that time after
    // Ctrl-C or SIGTERM.
    while (!interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only the link this run made is removed.
    char target[256] = {};
    // The buffer leaves room for a terminator. A target longer than 255 bytes comes back cut short
    // and fails the comparison, so that link is left in place.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    // The link is removed only if it still points at this unit's line; a link replaced meanwhile
    // is kept.
    if (length > 0 && unit.Name() == std::string(target, static_cast<std::size_t>(length))) {
        unlink(path.c_str());
    }
    const auto injected = unit.Injected();
    unsigned faults = 0;
    for (std::size_t kind = 1; kind < soak::kFaultKinds; ++kind) {
        faults += injected[kind];
    }
    // Requests counts every request served. The fault counts sum kinds from 1 up, as in
    // PrintFigures.
    std::printf("vezivadu-soak: %u requests; faults injected: %u (", unit.Requests(), faults);
    const char* separator = "";
    for (std::size_t kind = 1; kind < soak::kFaultKinds; ++kind) {
        if (injected[kind] != 0) {
            std::printf("%s%s %u", separator, soak::FaultName(static_cast<soak::Fault>(kind)),
                        injected[kind]);
            // The separator is empty before the first kind and ", " after it, so the list has no
            // leading comma.
            separator = ", ";
        }
    }
    std::printf(")\n");
    return 0;
}

// A gate and its value from SS_FFF_EE=VALUE (decimal digits only).
bool ParseSet(const char* text, std::pair<soak::Gate, std::uint8_t>* set) {
    // Fixed positions: characters 0 and 1 are the slave, 3 to 5 the function, 7 and 8 the
    // equipment, and 9 the '='. A length of at least 11 ensures at least one value character. For
    // example, "01_101_03=42" gives slave 1, function 101, equipment 3 and value 42.
    if (text == nullptr || std::strlen(text) < 11 || text[2] != '_' || text[6] != '_' ||
        text[9] != '=') {
        return false;
    }
    for (int i : {0, 1, 3, 4, 5, 7, 8}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    const unsigned slave = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
    const unsigned function =
        static_cast<unsigned>((text[3] - '0') * 100 + (text[4] - '0') * 10 + (text[5] - '0'));
    const unsigned equipment = static_cast<unsigned>((text[7] - '0') * 10 + (text[8] - '0'));
    unsigned long value = 0;
    // Three digits allow a function up to 999, hence the test against 255. Slave and equipment, at
    // two digits, cannot exceed 99.
    if (function > 255 || !Number(text + 10, 0, 255, &value)) {
        return false;
    }
    set->first = soak::Gate{static_cast<std::uint8_t>(slave), static_cast<std::uint8_t>(function),
                            static_cast<std::uint8_t>(equipment)};
    set->second = static_cast<std::uint8_t>(value);
    return true;
}

// Prints the protocol's limits as measured on the line; 3 when no line.
int Limits(unsigned reads, std::uint32_t seed) {
    // Three cases share the slow gate. The first two use a 100 ms time-out, below the slow slave's
    // 105 to 180 ms replies; the third uses 200 ms, above its worst reply.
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
        // Zero reads of either gate are taken to mean no line. --reads 0 also ends here, with 3.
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
    // Does not depend on the read count or the seed.
    const soak::FlipFigures flips = soak::MeasureTwoBitFlips();
    std::printf(
        "two-bit flips of a read reply: %u pairs, %u pass every check, the module took "
        "%u, %u of them with a wrong value\n",
        flips.pairs, flips.passing, flips.accepted, flips.acceptedWrong);
    return 0;
}

}  // namespace

// Options are read left to right, and a repeated option keeps its last value. --help and --version
// exit at once wherever they appear.
int main(int argc, char** argv) {
    soak::SoakOptions options;
    bool limits = false;
    bool readsGiven = false;
    std::string servePath;
    std::vector<std::pair<soak::Gate, std::uint8_t>> sets;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // next is null past the last argument; both the --serve/--set branch and Number reject it.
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
        if (arg == "--serve" || arg == "--set") {
            if (next == nullptr || *next == '\0') {
                std::fprintf(stderr, "vezivadu-soak: %s needs a value (see --help)\n", arg.c_str());
                return 2;
            }
            // Filled only by a valid --set; with --serve it stays unused.
            std::pair<soak::Gate, std::uint8_t> set{};
            if (arg == "--serve") {
                servePath = next;
            } else if (ParseSet(next, &set)) {
                sets.push_back(set);
            } else {
                std::fprintf(stderr,
                             "vezivadu-soak: --set takes SS_FFF_EE=VALUE, for example "
                             "01_101_03=42 (value 0 to 255), not '%s'\n",
                             next);
                return 2;
            }
            // Skips the value that was just consumed.
            ++i;
            continue;
        }
        const bool known = arg == "--reads" || arg == "--writes" || arg == "--faults" ||
                           arg == "--read-timeout" || arg == "--seed";
        if (!known) {
            std::fprintf(stderr, "vezivadu-soak: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
        // By default any count up to 100 000 000. Faults are limited to 0 to 100 percent, the read
        // time-out to 1 to 100 units, and the seed to the full 32-bit range.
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
            // Percent times ten gives per mille, so 5 becomes 50.
            options.faultPerMille = static_cast<unsigned>(value * 10);
        } else if (arg == "--read-timeout") {
            options.readTimeout = static_cast<unsigned>(value);
        } else {
            options.seed = static_cast<std::uint32_t>(value);
        }
    }

    // Checked before the mode is chosen. --limits takes precedence over --serve, and in limits
    // mode only --reads and --seed take effect.
    if (!sets.empty() && servePath.empty()) {
        std::fprintf(stderr, "vezivadu-soak: --set goes with --serve\n");
        return 2;
    }
    if (limits) {
        // Without --reads the limits run makes 200 reads, not the soak's 10000.
        return Limits(readsGiven ? options.reads : 200, options.seed);
    }
    if (!servePath.empty()) {
        // Handlers are installed only in the serve and soak modes; the limits run has no handler
        // of its own.
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
        return Serve(servePath, sets, options);
    }

    // Ctrl-C ends the run after the operation in progress; the line and its
    // link are removed on the way out.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // Gives RunSoak the flag, so an interrupt ends the run after the operation in progress.
    options.interrupted = &interrupted;
    const soak::SoakFigures figures = soak::RunSoak(options);
    soak::PrintFigures(stdout, options, figures);
    // A failed set-up exits 3 before the interrupt and pass checks.
    if (!figures.setUp) {
        return 3;
    }
    // An interrupted run exits 130 after printing its figures, even if they pass, and whichever of
    // the two signals arrived.
    if (interrupted) {
        std::printf("soak: interrupted\n");
        return 130;
    }
    return soak::Passed(figures) ? 0 : 1;
}
