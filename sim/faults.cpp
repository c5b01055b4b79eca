/*
 * Turns command-line fault text into FaultRule values and applies faults to the simulated unit's
 * 8-byte replies. ParseFaultRule and ParseFaultKinds take names and argument limits from
 * FaultCatalogue, which InfoOf indexes by FaultKind value. FaultEngine counts replies, collects
 * the rules due for each one plus at most one seeded random kind, and hands them to ApplyFaults.
 * ApplyFaults turns one reply into timed pieces in a fixed order, whatever the order of the rules:
 * hangup and silence end it early, then come byte faults, truncation, leading noise, delay, split
 * and duplication. The engine's reply count and generator state are the only state kept between
 * replies.
 */
#include "sim/faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace sim {

namespace {

// Reply byte positions.
constexpr std::size_t kStartByte = 0;
constexpr std::size_t kLengthByte = 1;
constexpr std::size_t kMarkByte = 2;
constexpr std::size_t kFunctionByte = 3;
constexpr std::size_t kEquipmentByte = 5;
constexpr std::size_t kValueByte = 6;
constexpr std::size_t kChecksumByte = 7;
// Byte faults are applied only to a reply of exactly this length; a reply of any other length gets
// only the faults that do not depend on byte positions.
constexpr std::size_t kReplyLength = 8;

// Noise put before a reply: no start byte in it, so a receiver that
// resynchronises skips it all.
constexpr std::uint8_t kNoise[] = {0x00, 0x55, 0xAA, 0x13, 0x7E, 0x3C};

// Accepts one to nine ASCII digits only, so a sign, a space or empty text fails, and strtoul
// cannot overflow: 999,999,999 fits a 32-bit unsigned. On false, *value is left untouched.
bool ParseDecimal(const std::string& text, unsigned* value) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    *value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// Recomputes byte 7 from the first seven bytes, so a changed header or echo byte still passes the
// checksum test. A reply of another length is left as it is.
void Reseal(Bytes* reply) {
    if (reply->size() == kReplyLength) {
        (*reply)[kChecksumByte] = Unit::Checksum(reply->data(), kChecksumByte);
    }
}

}  // namespace

const std::vector<FaultInfo>& FaultCatalogue() {
    // Built once, on first use. Entries must stay in FaultKind order because InfoOf indexes by the
    // enum's value, so a new kind goes at the same position in both. The three numbers after the
    // flag are the argument's default, minimum and maximum.
    static const std::vector<FaultInfo> catalogue = {
        {FaultKind::kSilence, "silence", false, 0, 0, 0, "", "no reply at all"},
        {FaultKind::kDelay, "delay", true, 1000, 1, 60000, "MS",
         "the reply MS ms late (default 1000)"},
        {FaultKind::kSplit, "split", true, 50, 0, 60000, "MS",
         "the reply in two halves, MS ms apart (default 50)"},
        {FaultKind::kTruncate, "truncate", true, 7, 1, 7, "N",
         "only the first N bytes of the reply (default 7, 1..7)"},
        {FaultKind::kBadStart, "bad-start", false, 0, 0, 0, "", "byte 0 is fe instead of ff"},
        {FaultKind::kBadLength, "bad-length", false, 0, 0, 0, "",
         "byte 1 (the last index) is 6 instead of 7"},
        {FaultKind::kBadF0, "bad-f0", false, 0, 0, 0, "", "byte 2 is f1 instead of f0"},
        {FaultKind::kBadFunction, "bad-function", false, 0, 0, 0, "",
         "byte 3 echoes the function plus 3"},
        {FaultKind::kBadEquipment, "bad-equipment", false, 0, 0, 0, "",
         "byte 5 echoes the equipment plus 1"},
        {FaultKind::kCorruptValue, "corrupt-value", false, 0, 0, 0, "",
         "bit 4 of the value byte flipped, checksum left as it was (line noise)"},
        {FaultKind::kBadChecksum, "bad-checksum", false, 0, 0, 0, "", "the checksum byte plus 1"},
        {FaultKind::kGarbage, "garbage", true, 3, 1, 64, "N",
         "N noise bytes before the reply (default 3)"},
        {FaultKind::kDuplicate, "duplicate", false, 0, 0, 0, "", "the reply sent twice"},
        {FaultKind::kHangup, "hangup", true, 1000, 0, 600000, "MS",
         "close the line instead of replying; serve a new pseudo-terminal MS ms later "
         "(default 1000)"},
    };
    return catalogue;
}

const FaultInfo& InfoOf(FaultKind kind) {
    return FaultCatalogue()[static_cast<std::size_t>(kind)];
}

// Linear scan by exact, case-sensitive match; *kind is written only on a match.
bool FaultKindByName(const std::string& name, FaultKind* kind) {
    for (const FaultInfo& info : FaultCatalogue()) {
        if (name == info.name) {
            *kind = info.kind;
            return true;
        }
    }
    return false;
}

bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error) {
    std::string rest = text;
    FaultRule parsed;
    // The reply selector is split off first, so '@' and '#' cannot appear in an argument. For
    // example, 'delay=200@3' leaves 'delay=200' with every=3, and 'truncate=4#2' gives only=2 and
    // every=0.
    const std::size_t when = rest.find_first_of("@#");
    if (when != std::string::npos) {
        unsigned n = 0;
        // A value of 0 is refused: @0 or #0 would leave every and only both at 0, a rule that
        // Apply never matches.
        if (!ParseDecimal(rest.substr(when + 1), &n) || n == 0) {
            *error = "'" + text + "': after " + rest[when] + " give a reply number of 1 or more";
            return false;
        }
        if (rest[when] == '@') {
            parsed.every = n;
        } else {
            parsed.every = 0;
            parsed.only = n;
        }
        rest.resize(when);
    }
    std::string argText;
    // Without '=', argText stays empty and the kind's default argument is kept below.
    const std::size_t equals = rest.find('=');
    if (equals != std::string::npos) {
        argText = rest.substr(equals + 1);
        rest.resize(equals);
    }
    if (!FaultKindByName(rest, &parsed.kind)) {
        *error =
            "'" + text + "': unknown fault kind '" + rest + "' (see --help for the list of kinds)";
        return false;
    }
    const FaultInfo& info = InfoOf(parsed.kind);
    // The default is set first and is replaced by an explicit argument. A value outside the range,
    // such as 'truncate=9' against the maximum of 7, fails the whole rule.
    parsed.arg = info.defaultArg;
    if (equals != std::string::npos) {
        // An '=' on a kind that takes no argument is an error even when nothing follows it, as in
        // 'silence='.
        if (!info.takesArg) {
            *error = "'" + text + "': the fault " + info.name + " takes no argument";
            return false;
        }
        if (!ParseDecimal(argText, &parsed.arg) || parsed.arg < info.minArg ||
            parsed.arg > info.maxArg) {
            *error = "'" + text + "': " + info.argName + " of " + info.name + " must be " +
                     std::to_string(info.minArg) + ".." + std::to_string(info.maxArg);
            return false;
        }
    }
    *rule = parsed;
    return true;
}

std::string DescribeRule(const FaultRule& rule) {
    const FaultInfo& info = InfoOf(rule.kind);
    std::string text = info.name;
    if (info.takesArg) {
        text += "=" + std::to_string(rule.arg);
    }
    // only is tested first because a #N rule has every=0; a rule without a selector has every=1
    // and reads as every reply.
    if (rule.only != 0) {
        text += " on reply " + std::to_string(rule.only);
    } else if (rule.every == 1) {
        text += " on every reply";
    } else {
        text += " on every " + std::to_string(rule.every) + "th reply";
    }
    return text;
}

bool ParseFaultKinds(const std::string& text, std::vector<FaultKind>* kinds, std::string* error) {
    std::vector<FaultKind> parsed;
    std::size_t begin = 0;
    // The <= lets an empty item after a trailing comma be examined, so 'delay,' and an empty text
    // both fail as unknown kind ''.
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string name = text.substr(begin, end - begin);
        FaultKind kind{};
        if (!FaultKindByName(name, &kind)) {
            error->assign("unknown fault kind '").append(name).append("' in '");
            error->append(text).append("' (see --help)");
            return false;
        }
        // Repeats are dropped and the first position is kept, so 'split,delay,split' gives split
        // then delay. *kinds is written only when every name is known.
        if (std::find(parsed.begin(), parsed.end(), kind) == parsed.end()) {
            parsed.push_back(kind);
        }
        begin = end + 1;
    }
    *kinds = parsed;
    return true;
}

std::string AppliedNames(const FaultedReply& reply) {
    std::string names;
    for (FaultKind kind : reply.applied) {
        if (!names.empty()) {
            names += "+";
        }
        names += InfoOf(kind).name;
    }
    return names;
}

// Each call advances the state by a fixed step and scrambles the result, so the output depends
// only on the seed and the number of earlier calls.
std::uint64_t SeededRandom::Next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

FaultEngine::FaultEngine(std::vector<FaultRule> rules, double mixRate,
                         std::vector<FaultKind> mixKinds, std::uint64_t seed)
    : rules_(std::move(rules)), mixRate_(mixRate), mixKinds_(std::move(mixKinds)), random_(seed) {}

FaultedReply FaultEngine::Apply(const Bytes& reply) {
    // Counting before matching makes the first reply number 1, so every=3 hits replies 3, 6 and 9,
    // and only=2 hits the second reply alone.
    ++replies_;
    std::vector<FaultRule> hits;
    // hits keeps the rules' given order, and ApplyFaults uses the first entry of a kind. An
    // earlier rule therefore wins over a later one, and any rule wins over a mixed pick of the
    // same kind.
    for (const FaultRule& rule : rules_) {
        if ((rule.only != 0 && rule.only == replies_) ||
            (rule.every != 0 && replies_ % rule.every == 0)) {
            hits.push_back(rule);
        }
    }
    if (mixRate_ > 0.0 && !mixKinds_.empty()) {
        // Two draws per reply whatever the outcome, so that the sequence of
        // faults depends on the seed and the reply count alone.
        const double draw = static_cast<double>(random_.Next() >> 11U) * 0x1.0p-53;
        const std::uint64_t pick = random_.Below(mixKinds_.size());
        if (draw < mixRate_) {
            FaultRule rule;
            rule.kind = mixKinds_[static_cast<std::size_t>(pick)];
            // A mixed fault always takes the kind's default argument, for example 1000 ms for
            // delay.
            rule.arg = InfoOf(rule.kind).defaultArg;
            hits.push_back(rule);
        }
    }
    return ApplyFaults(reply, hits);
}

FaultedReply ApplyFaults(const Bytes& reply, const std::vector<FaultRule>& faults) {
    FaultedReply out;
    auto find = [&faults](FaultKind kind) -> const FaultRule* {
        for (const FaultRule& rule : faults) {
            if (rule.kind == kind) {
                return &rule;
            }
        }
        return nullptr;
    };
    // Hangup outranks every other fault. No pieces are produced, and only hangup is listed, even
    // alongside silence or delay.
    if (const FaultRule* hangup = find(FaultKind::kHangup)) {
        out.hangup = true;
        out.hangupMs = hangup->arg;
        out.applied.push_back(FaultKind::kHangup);
        return out;
    }
    // Silence leaves pieces empty, which tells the caller to send nothing; no later fault is
    // applied or listed.
    if (find(FaultKind::kSilence) != nullptr) {
        out.applied.push_back(FaultKind::kSilence);
        return out;
    }
    Bytes bytes = reply;
    // A shorter or longer input skips the byte faults but still gets truncation, noise, delay,
    // split and duplication.
    const bool whole = bytes.size() == kReplyLength;
    // Header and echo faults keep the checksum right, so that each shows
    // only its own fault; the value and checksum faults do not.
    struct ByteFault {
        std::uint8_t (*change)(std::uint8_t);
        std::size_t index;
        FaultKind kind;
        bool reseal;
    };
    // Table order matters. The resealing faults come before corrupt-value and bad-checksum, so a
    // reseal never overwrites their mismatch. A reseal made after bad-start includes the changed
    // start byte in the new checksum.
    static const ByteFault kByteFaults[] = {
        {[](std::uint8_t) -> std::uint8_t { return 0xFE; }, kStartByte, FaultKind::kBadStart,
         false},
        {[](std::uint8_t) -> std::uint8_t { return 0x06; }, kLengthByte, FaultKind::kBadLength,
         true},
        {[](std::uint8_t) -> std::uint8_t { return 0xF1; }, kMarkByte, FaultKind::kBadF0, true},
        {[](std::uint8_t b) -> std::uint8_t { return static_cast<std::uint8_t>(b + 3); },
         kFunctionByte, FaultKind::kBadFunction, true},
        {[](std::uint8_t b) -> std::uint8_t { return static_cast<std::uint8_t>(b + 1); },
         kEquipmentByte, FaultKind::kBadEquipment, true},
        {[](std::uint8_t b) -> std::uint8_t { return static_cast<std::uint8_t>(b ^ 0x10U); },
         kValueByte, FaultKind::kCorruptValue, false},
        {[](std::uint8_t b) -> std::uint8_t { return static_cast<std::uint8_t>(b + 1); },
         kChecksumByte, FaultKind::kBadChecksum, false},
    };

    // applied lists byte faults in table order, not in rule order.
    for (const ByteFault& fault : kByteFaults) {
        if (whole && find(fault.kind) != nullptr) {
            bytes[fault.index] = fault.change(bytes[fault.index]);
            if (fault.reseal) {
                Reseal(&bytes);
            }
            out.applied.push_back(fault.kind);
        }
    }
    if (const FaultRule* truncate = find(FaultKind::kTruncate)) {
        // Truncation follows the byte faults, so the first N bytes keep any header changes. An N
        // at or above the size leaves the reply whole, but the fault is still listed.
        if (truncate->arg < bytes.size()) {
            bytes.resize(truncate->arg);
        }
        out.applied.push_back(FaultKind::kTruncate);
    }
    // Noise is added after truncation, so its bytes are not counted in N. The pattern repeats: N=8
    // uses entries 0 to 5, then 0 and 1.
    if (const FaultRule* garbage = find(FaultKind::kGarbage)) {
        Bytes noise;
        for (unsigned i = 0; i < garbage->arg; ++i) {
            noise.push_back(kNoise[i % sizeof kNoise]);
        }
        bytes.insert(bytes.begin(), noise.begin(), noise.end());
        out.applied.push_back(FaultKind::kGarbage);
    }
    unsigned firstDelay = 0;
    // Delay sets only the first piece's wait, measured from the request's arrival.
    if (const FaultRule* delay = find(FaultKind::kDelay)) {
        firstDelay = delay->arg;
        out.applied.push_back(FaultKind::kDelay);
    }
    if (const FaultRule* split = find(FaultKind::kSplit)) {
        // The halves include any noise, so an 8-byte reply splits 4+4 and one with 3 noise bytes
        // splits 5+6. The second half waits split's argument after the first.
        const std::size_t half = bytes.size() / 2;
        out.pieces.push_back(
            {Bytes(bytes.begin(), bytes.begin() + static_cast<long>(half)), firstDelay});
        out.pieces.push_back(
            {Bytes(bytes.begin() + static_cast<long>(half), bytes.end()), split->arg});
        out.applied.push_back(FaultKind::kSplit);
    } else {
        out.pieces.push_back({bytes, firstDelay});
    }
    if (find(FaultKind::kDuplicate) != nullptr) {
        // The copy is taken before inserting, because inserting a vector's own range could read
        // from storage that moves as the vector grows.
        const std::vector<ReplyPiece> first = out.pieces;
        out.pieces.insert(out.pieces.end(), first.begin(), first.end());
        // Only the copy's first piece loses its delay; with split, the copy's second half keeps
        // the split gap. For example, delay=1000, split=50 and duplicate give waits of 1000, 50, 0
        // and 50.
        out.pieces[first.size()].delayMs = 0;  // right after the first copy
        out.applied.push_back(FaultKind::kDuplicate);
    }
    return out;
}

}  // namespace sim
