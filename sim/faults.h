// Faults the simulated unit puts on its replies: the catalogue, the rules
// given on the command line ("--fault KIND[=ARG][@N|#N]"), a seeded random
// mix, and what a reply becomes once its faults are applied. Faults act on
// the unit's replies only, never on what the master sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/unit.h"

namespace sim {

enum class FaultKind : std::uint8_t {
    kSilence,
    kDelay,
    kSplit,
    kTruncate,
    kBadStart,
    kBadLength,
    kBadF0,
    kBadFunction,
    kBadEquipment,
    kCorruptValue,
    kBadChecksum,
    kGarbage,
    kDuplicate,
    kHangup,
};
constexpr std::size_t kFaultKindCount = 14;

struct FaultInfo {
    FaultKind kind;
    const char* name;
    bool takesArg;
    unsigned defaultArg;
    unsigned minArg;
    unsigned maxArg;
    const char* argName;
    const char* help;
};

// The catalogue, in the order above.
const std::vector<FaultInfo>& FaultCatalogue();
const FaultInfo& InfoOf(FaultKind kind);
// Finds a kind by its name; false when there is none.
bool FaultKindByName(const std::string& name, FaultKind* kind);

// One rule: a kind with its argument, on every reply, every Nth reply or
// only the Nth reply (replies counted from 1).
struct FaultRule {
    FaultKind kind = FaultKind::kSilence;
    unsigned arg = 0;
    unsigned every = 1;  // 0 when `only` is used
    unsigned only = 0;   // the one reply it hits, or 0
};

// Parses KIND[=ARG][@N|#N]; on failure says why in `error`.
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error);
std::string DescribeRule(const FaultRule& rule);

// Parses a comma-separated list of kind names.
bool ParseFaultKinds(const std::string& text, std::vector<FaultKind>* kinds, std::string* error);

// A piece of a reply to put on the line `delayMs` after the previous piece
// (the first piece: after the request arrived).
struct ReplyPiece {
    Bytes bytes;
    unsigned delayMs = 0;
};

struct FaultedReply {
    std::vector<ReplyPiece> pieces;  // empty: nothing goes out
    std::vector<FaultKind> applied;
    bool hangup = false;  // close the line instead of replying
    unsigned hangupMs = 0;
};

// Names of the applied faults joined with "+", or "" when none.
std::string AppliedNames(const FaultedReply& reply);

// Deterministic generator (SplitMix64): the same seed gives the same draws
// on every platform and library.
class SeededRandom {
  public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next();
    // A draw in [0, bound).
    std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }

  private:
    std::uint64_t state_;
};

class FaultEngine {
  public:
    FaultEngine() : random_(0) {}
    FaultEngine(std::vector<FaultRule> rules, double mixRate, std::vector<FaultKind> mixKinds,
                std::uint64_t seed);

    // Applies the rules (and the mix) to the next reply.
    FaultedReply Apply(const Bytes& reply);
    unsigned RepliesSeen() const { return replies_; }

  private:
    std::vector<FaultRule> rules_;
    double mixRate_ = 0.0;
    std::vector<FaultKind> mixKinds_;
    SeededRandom random_;
    unsigned replies_ = 0;
};

// Applies a set of faults (each with its argument) to one well-formed reply.
FaultedReply ApplyFaults(const Bytes& reply, const std::vector<FaultRule>& faults);

}  // namespace sim
