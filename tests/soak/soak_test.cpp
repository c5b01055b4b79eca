// The soak's oracle, the line's recovery from hang-ups and from many
// close/reopen cycles, and the protocol's own limits, end to end on
// pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/win32_serial.h"
#include "testing/case_name.h"
#include "tests/soak/channel.h"
#include "tests/soak/soak.h"

namespace {

using Clock = std::chrono::steady_clock;
using soak::Channel;
using soak::Fault;
using soak::FaultyUnit;
using soak::Gate;

double MsSince(Clock::time_point began) {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

TEST(SoakOracle, ForgedRepliesAreReportedAsWrongValues) {
    soak::SoakOptions options;
    options.reads = 200;
    options.writes = 0;
    options.faultPerMille = 100;
    options.forge = true;
    const soak::SoakFigures figures = soak::RunSoak(options);
    soak::PrintFigures(stdout, options, figures);
    ASSERT_TRUE(figures.setUp);
    EXPECT_GT(figures.injected[static_cast<std::size_t>(Fault::kForged)], 0u);
    EXPECT_GT(figures.wrongValues, 0u);
    EXPECT_FALSE(soak::Passed(figures));
}

TEST(SoakOracle, BoundCountsEveryWaitOfEveryAttempt) {
    // A read: four attempts of drain + (pieces + 1) time-outs, plus 20%.
    EXPECT_DOUBLE_EQ(soak::BoundMs(false, {}, 50), 4 * (50 + 100) * 1.2);
    soak::Exchange split{};
    split.pieces = 3;
    EXPECT_DOUBLE_EQ(soak::BoundMs(false, {split}, 50), (50 + 200 + 3 * (50 + 100)) * 1.2);
    // A write adds the fixed 300 ms and the second drain; its acknowledgement
    // is drained unread and does not count.
    soak::Exchange ack{};
    ack.write = true;
    ack.pieces = 3;
    EXPECT_DOUBLE_EQ(soak::BoundMs(true, {ack}, 50), 4 * (50 + 100 + 350) * 1.2);
}

class LineRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        soak::InstallFormattingSink();
        descriptors = soak::OpenDescriptors();
        ASSERT_GT(descriptors, 0);
    }
    void TearDown() override { EXPECT_EQ(soak::OpenDescriptors(), descriptors); }

    int descriptors = -1;
    const Gate gate{1, 101, 3};
    const std::string address = soak::AddressOf(gate);
};

TEST_F(LineRecovery, HangUpFailsOperationsWithinTheirBoundAndCloseReopenRestoresService) {
    FaultyUnit unit;
    ASSERT_TRUE(unit.Ok());
    unit.Set(gate, 77);
    Channel channel;
    ASSERT_EQ(channel.Start(unit.Name(), 5), kResultDone);
    std::uint16_t value = 0;
    ASSERT_EQ(channel.Read(address, &value), kResultDone);
    EXPECT_EQ(value, 77);

    // The unit goes away in the middle of a read it is not answering.
    unit.Queue(Fault::kSilent, 4);
    auto began = Clock::now();
    std::thread hangUp([&unit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        unit.HangUp();
    });
    EXPECT_EQ(channel.Read(address, &value), kResultFailed);
    hangUp.join();
    EXPECT_LT(MsSince(began), soak::BoundMs(false, {}, 50));

    // While it is away every operation fails, within its bound.
    for (int i = 0; i < 3; ++i) {
        began = Clock::now();
        EXPECT_EQ(channel.Read(address, &value), kResultFailed);
        EXPECT_LT(MsSince(began), soak::BoundMs(false, {}, 50));
    }
    began = Clock::now();
    EXPECT_EQ(channel.Write(address, 0x1AB), kResultFailed);
    EXPECT_LT(MsSince(began), soak::BoundMs(true, {}, 50));
    EXPECT_EQ(channel.Reopen(), kResultFailed);  // its name leads nowhere now
    EXPECT_EQ(channel.Handle(), nullptr);

    // Back again: close and reopen restore service on the new line.
    ASSERT_TRUE(unit.Restore());
    EXPECT_EQ(channel.Close(), kResultDone);
    ASSERT_EQ(channel.Reopen(), kResultDone);
    EXPECT_EQ(channel.Read(address, &value), kResultDone);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(channel.Write(address, 0x1AB), kResultDone);
    EXPECT_EQ(unit.Get(gate), 0xAB);

    // A hang-up with the port left open, then close and reopen at once.
    unit.HangUp();
    EXPECT_EQ(channel.Read(address, &value), kResultFailed);
    ASSERT_TRUE(unit.Restore());
    EXPECT_EQ(channel.Close(), kResultDone);
    ASSERT_EQ(channel.Reopen(), kResultDone);
    EXPECT_EQ(channel.Read(address, &value), kResultDone);
    EXPECT_EQ(value, 0xAB);
    EXPECT_EQ(channel.Close(), kResultDone);
}

TEST_F(LineRecovery, AThousandCloseReopenCyclesLeakNothing) {
    FaultyUnit unit;
    ASSERT_TRUE(unit.Ok());
    unit.Set(gate, 9);
    Channel channel;
    ASSERT_EQ(channel.Start(unit.Name(), 5), kResultDone);
    const int open = soak::OpenDescriptors();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const HANDLE old = channel.Handle();
        ASSERT_EQ(channel.Close(), kResultDone) << "cycle " << cycle;
        ASSERT_EQ(channel.Reopen(), kResultDone) << "cycle " << cycle;
        // The closed handle stays dead although its slot is used again.
        COMMTIMEOUTS timeouts{};
        ASSERT_NE(channel.Handle(), old);
        ASSERT_FALSE(GetCommTimeouts(old, &timeouts)) << "cycle " << cycle;
        if (cycle % 100 == 99) {
            std::uint16_t value = 0;
            ASSERT_EQ(channel.Read(address, &value), kResultDone) << "cycle " << cycle;
            EXPECT_EQ(value, 9);
            EXPECT_EQ(soak::OpenDescriptors(), open) << "cycle " << cycle;
        }
    }
    EXPECT_EQ(channel.Close(), kResultDone);
}

TEST_F(LineRecovery, AThousandChangeVpiParamsCyclesLeakNothing) {
    FaultyUnit unit;
    ASSERT_TRUE(unit.Ok());
    unit.Set(gate, 10);
    Channel channel;
    ASSERT_EQ(channel.Start(unit.Name(), 5), kResultDone);
    const int open = soak::OpenDescriptors();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const std::uint32_t readTimeout = cycle % 2 == 0 ? 7 : 5;
        ASSERT_EQ(channel.Change(unit.Name(), readTimeout), kResultDone) << "cycle " << cycle;
        ASSERT_EQ(channel.Record().readTimeout, readTimeout);
        if (cycle % 100 == 99) {
            std::uint16_t value = 0;
            ASSERT_EQ(channel.Read(address, &value), kResultDone) << "cycle " << cycle;
            EXPECT_EQ(value, 10);
            EXPECT_EQ(soak::OpenDescriptors(), open) << "cycle " << cycle;
        }
    }
    EXPECT_EQ(channel.Close(), kResultDone);
}

// The protocol's limits. Replies carry no slave number, so a reply that
// comes after the read time-out can be taken by the next read of another
// slave's gate with the same function and equipment. A site avoids it with
// a read time-out above the unit's worst reply time, or with function and
// equipment pairs that differ between slaves.
struct LateCase {
    const char* name;
    const char* what;
    Gate other;
    unsigned readTimeout;
    bool takenForOther;
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.what;
}

class LateReplies : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReplies, ArePassedOffAsAnotherSlavesOnlyWhenFunctionAndEquipmentMatch) {
    const LateCase& c = GetParam();
    const Gate slow{1, 101, 3};
    const soak::LateFigures figures =
        soak::MeasureLateReplies(40, c.readTimeout, slow, c.other, 105, 180, 3);
    std::printf(
        "late replies (105-180 ms, time-out %u ms), %s: %u of %u reads of slave %u answered "
        "0, %u of them with slave %u's value; slave %u: %u of %u answered 0\n",
        c.readTimeout * 10, c.what, figures.otherDone, figures.otherReads, unsigned{c.other.slave},
        figures.otherWrong, unsigned{slow.slave}, unsigned{slow.slave}, figures.slowDone,
        figures.slowReads);
    ASSERT_GT(figures.otherReads, 8u);
    if (c.takenForOther) {
        EXPECT_GT(figures.otherWrong, 0u);
    } else {
        EXPECT_EQ(figures.otherWrong, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, LateReplies,
    ::testing::Values(
        LateCase{"SameFunctionAndEquipment", "same function and equipment", {2, 101, 3}, 10, true},
        LateCase{"OtherEquipment", "other equipment", {2, 101, 4}, 10, false},
        LateCase{
            "TimeoutAboveWorstReply", "time-out above the worst reply", {2, 101, 3}, 20, false}),
    ByCaseName());

TEST(ChecksumLimit, TwoBitFlipsAreTakenExactlyWhenTheyPassEveryCheck) {
    const soak::FlipFigures figures = soak::MeasureTwoBitFlips();
    std::printf(
        "two-bit flips: %u pairs, %u pass the checks, %u taken by the module, %u of them "
        "with a wrong value\n",
        figures.pairs, figures.passing, figures.accepted, figures.acceptedWrong);
    ASSERT_EQ(figures.pairs, 2016u);
    EXPECT_EQ(figures.disagreements, 0u);
    // The 8-bit sum misses some: a flip in the value and the same bit of the
    // checksum in the other direction, for one.
    EXPECT_GT(figures.acceptedWrong, 0u);
    EXPECT_EQ(figures.accepted, figures.passing);
}

}  // namespace
