// The simulator's command line: what it accepts, its checks and its help.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/unit.h"

namespace sim {

// Exit codes of vezivadu-sim.
constexpr int kExitOk = 0;           // stopped by a signal, counters printed
constexpr int kExitFailure = 1;      // could not serve (pseudo-terminal, device, file)
constexpr int kExitLinkRefused = 2;  // --link names something that is not ours to replace
constexpr int kExitUsage = 64;       // a bad command line

struct GateSetting {
    GateKey gate;
    std::uint8_t value;
};

struct Options {
    // The line.
    std::string link;
    unsigned baud = 0;  // 0: bytes go out as fast as the line takes them
    std::string relay;
    std::string replay;
    std::string record;
    // The unit.
    std::vector<unsigned> slaves;
    std::vector<GateSetting> gates;  // --gate, --set and --gates, in order
    bool unknownGatesZero = false;
    bool defaultGates = false;  // no slave or gate given: the demonstration set
    unsigned delayMs = 0;
    // Faults.
    std::vector<FaultRule> faults;
    double faultRate = 0.0;
    std::vector<FaultKind> faultKinds;
    std::uint64_t seed = 0;
    bool seedGiven = false;
    unsigned hangupAfter = 0;
    unsigned hangupForMs = 1000;
    // Output.
    bool monitor = false;
    bool verbose = false;
};

// The gates served when none are given.
const std::vector<GateSetting>& DefaultGates();

// "SS_FFF_EE=VALUE" into a gate and its value; false with the reason.
bool ParseGateSetting(const std::string& text, GateSetting* setting, std::string* error);
// A gates file: "ADDRESS VALUE" (or ADDRESS=VALUE) per line, # comments.
bool LoadGatesFile(const std::string& path, std::vector<GateSetting>* gates, std::string* error);

// Parses argv. Returns -1 when the program is to run with `options`,
// otherwise the exit code (after --help or --version have been printed to
// `out`, or an error to `err`).
int ParseOptions(int argc, const char* const* argv, Options* options, std::ostream& out,
                 std::ostream& err);

}  // namespace sim
