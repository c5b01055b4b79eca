// The fault catalogue on one reply, the rules' syntax and timing, and the
// seeded mix.
#include <gtest/gtest.h>

#include "sim/faults.h"

namespace {

using sim::Bytes;
using sim::FaultKind;
using sim::FaultRule;

// The clean reply every case starts from; the same bytes as the clean reply in the driver traces.
const Bytes kReply{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76};

// Rule text, then the pieces sent and each piece's delay in milliseconds, in order; silence and
// hang-up send none.
struct KindCase {
    const char* rule;
    std::vector<Bytes> pieces;
    std::vector<unsigned> delays;
};

void PrintTo(const KindCase& c, std::ostream* out) {
    *out << c.rule;
}

class FaultOnAReply : public ::testing::TestWithParam<KindCase> {};

TEST_P(FaultOnAReply, GivesTheseBytes) {
    const KindCase& c = GetParam();
    FaultRule rule;
    std::string error;
    // Each rule is applied alone, so applied must hold exactly its kind once, even when no bytes
    // go out.
    ASSERT_TRUE(sim::ParseFaultRule(c.rule, &rule, &error)) << error;
    const sim::FaultedReply out = sim::ApplyFaults(kReply, {rule});
    std::vector<Bytes> pieces;
    std::vector<unsigned> delays;
    for (const sim::ReplyPiece& piece : out.pieces) {
        pieces.push_back(piece.bytes);
        delays.push_back(piece.delayMs);
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(delays, c.delays);
    ASSERT_EQ(out.applied.size(), 1u);
    EXPECT_EQ(out.applied[0], rule.kind);
}

// Worked examples: split=40 cuts after four bytes and sends the rest 40 ms later, truncate=5 keeps
// five bytes, garbage=2 puts two bytes ahead of the reply, and duplicate sends it twice without
// delay.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, FaultOnAReply,
    ::testing::Values(
        KindCase{"silence", {}, {}}, KindCase{"delay=250", {kReply}, {250}},
        KindCase{"split=40", {{0xFF, 0x07, 0xF0, 0x65}, {0x01, 0x03, 0x2A, 0x76}}, {0, 40}},
        KindCase{"truncate=5", {{0xFF, 0x07, 0xF0, 0x65, 0x01}}, {0}},
        KindCase{"bad-start", {{0xFE, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}}, {0}},
        // Header and echo faults keep the checksum right for what is sent.
        KindCase{"bad-length", {{0xFF, 0x06, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x77}}, {0}},
        KindCase{"bad-f0", {{0xFF, 0x07, 0xF1, 0x65, 0x01, 0x03, 0x2A, 0x75}}, {0}},
        KindCase{"bad-function", {{0xFF, 0x07, 0xF0, 0x68, 0x01, 0x03, 0x2A, 0x73}}, {0}},
        KindCase{"bad-equipment", {{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x04, 0x2A, 0x75}}, {0}},
        KindCase{"corrupt-value", {{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x3A, 0x76}}, {0}},
        KindCase{"bad-checksum", {{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x77}}, {0}},
        KindCase{"garbage=2", {{0x00, 0x55, 0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}}, {0}},
        KindCase{"duplicate", {kReply, kReply}, {0, 0}}, KindCase{"hangup=10", {}, {}}),
    [](const ::testing::TestParamInfo<KindCase>& param) {
        // Dashes and equals signs become underscores, since gtest names must be identifiers:
        // "delay=250" becomes "delay_250".
        std::string name = param.param.rule;
        for (char& c : name) {
            c = (c == '-' || c == '=') ? '_' : c;
        }
        return name;
    });

TEST(FaultRules, CombineInAFixedOrderAndHangupWins) {
    FaultRule split;
    FaultRule garbage;
    FaultRule delay;
    FaultRule hangup;
    std::string error;
    ASSERT_TRUE(sim::ParseFaultRule("split=5", &split, &error));
    ASSERT_TRUE(sim::ParseFaultRule("garbage=1", &garbage, &error));
    ASSERT_TRUE(sim::ParseFaultRule("delay=100", &delay, &error));
    ASSERT_TRUE(sim::ParseFaultRule("hangup=7", &hangup, &error));
    // The garbage byte is added before the split counts four bytes, the delay goes on the first
    // piece and split's 5 ms on the second; with hang-up no piece is sent, only its 7 ms.
    const sim::FaultedReply out = sim::ApplyFaults(kReply, {split, garbage, delay});
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0].bytes, (Bytes{0x00, 0xFF, 0x07, 0xF0}));
    EXPECT_EQ(out.pieces[0].delayMs, 100u);
    EXPECT_EQ(out.pieces[1].delayMs, 5u);
    const sim::FaultedReply gone = sim::ApplyFaults(kReply, {split, hangup});
    EXPECT_TRUE(gone.hangup);
    EXPECT_EQ(gone.hangupMs, 7u);
    EXPECT_TRUE(gone.pieces.empty());
}

struct RuleText {
    const char* text;
    // Whether the text must parse.
    bool ok;
    // Only checked for refused texts, as a substring of the error.
    const char* why;  // part of the message when refused
};

void PrintTo(const RuleText& c, std::ostream* out) {
    *out << "'" << c.text << "'";
}

class FaultRuleSyntax : public ::testing::TestWithParam<RuleText> {};

TEST_P(FaultRuleSyntax, IsCheckedStrictly) {
    FaultRule rule;
    std::string error;
    EXPECT_EQ(sim::ParseFaultRule(GetParam().text, &rule, &error), GetParam().ok) << error;
    if (!GetParam().ok) {
        EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
    }
}

// Arguments are bounded and decimal only, "@" needs a reply number of at least 1, and an empty
// text is reported as unknown.
INSTANTIATE_TEST_SUITE_P(
    Texts, FaultRuleSyntax,
    ::testing::Values(
        RuleText{"silence", true, ""}, RuleText{"delay=300@3", true, ""},
        RuleText{"bad-checksum#2", true, ""}, RuleText{"nope", false, "unknown"},
        RuleText{"silence=3", false, "takes no argument"}, RuleText{"delay=0", false, "1..60000"},
        RuleText{"truncate=8", false, "1..7"}, RuleText{"delay=-5", false, "1..60000"},
        RuleText{"delay=0x10", false, "1..60000"}, RuleText{"silence@0", false, "reply number"},
        RuleText{"silence#x", false, "reply number"}, RuleText{"", false, "unknown"}));

TEST(FaultRules, HitEveryNthOrOnlyTheNthReply) {
    FaultRule every;
    FaultRule only;
    std::string error;
    ASSERT_TRUE(sim::ParseFaultRule("silence@3", &every, &error));
    ASSERT_TRUE(sim::ParseFaultRule("bad-checksum#2", &only, &error));
    // No random mix here: rate 0 and no kinds, so only the two rules apply; replies count from 1,
    // "@3" hits 3 and 6, "#2" only 2.
    sim::FaultEngine engine({every, only}, 0.0, {}, 0);
    std::vector<std::string> applied;
    for (int i = 0; i < 7; ++i) {
        applied.push_back(sim::AppliedNames(engine.Apply(kReply)));
    }
    EXPECT_EQ(applied,
              (std::vector<std::string>{"", "bad-checksum", "silence", "", "", "silence", ""}));
}

// Runs 200 replies with no fixed rules, so every fault comes from the rate and the four kinds, and
// an empty name marks a clean reply.
std::vector<std::string> Mix(std::uint64_t seed, double rate) {
    std::vector<FaultKind> kinds;
    std::string error;
    EXPECT_TRUE(sim::ParseFaultKinds("silence,bad-start,duplicate,garbage", &kinds, &error));
    sim::FaultEngine engine({}, rate, kinds, seed);
    std::vector<std::string> applied;
    for (int i = 0; i < 200; ++i) {
        applied.push_back(sim::AppliedNames(engine.Apply(kReply)));
    }
    return applied;
}

TEST(FaultMix, IsReproducibleFromItsSeedAndFollowsItsRate) {
    const std::vector<std::string> first = Mix(42, 0.25);
    EXPECT_EQ(Mix(42, 0.25), first);
    EXPECT_NE(Mix(43, 0.25), first);
    // At rate 0.25 about 50 of 200 replies are faulted; the bounds are wide so no seed lands
    // outside them by chance.
    const auto faulted = std::count_if(first.begin(), first.end(),
                                       [](const std::string& name) { return !name.empty(); });
    EXPECT_GT(faulted, 20);  // about 50 of 200
    EXPECT_LT(faulted, 90);
    for (const std::string& name : first) {
        EXPECT_TRUE(name.empty() || name == "silence" || name == "bad-start" ||
                    name == "duplicate" || name == "garbage")
            << name;
    }
    const std::vector<std::string> none = Mix(42, 0.0);
    EXPECT_TRUE(
        std::all_of(none.begin(), none.end(), [](const std::string& n) { return n.empty(); }));
}

TEST(FaultMix, KindListsAreChecked) {
    std::vector<FaultKind> kinds;
    std::string error;
    // Duplicates collapse, keeping first-seen order; an empty item or an unknown name is refused,
    // and the error quotes the bad name.
    EXPECT_TRUE(sim::ParseFaultKinds("delay,delay,hangup", &kinds, &error));
    EXPECT_EQ(kinds, (std::vector<FaultKind>{FaultKind::kDelay, FaultKind::kHangup}));
    EXPECT_FALSE(sim::ParseFaultKinds("delay,,silence", &kinds, &error));
    EXPECT_FALSE(sim::ParseFaultKinds("delay,late", &kinds, &error));
    EXPECT_NE(error.find("'late'"), std::string::npos) << error;
}

}  // namespace
