/*
 * Checks sim::Unit from the outside by feeding it raw request bytes and comparing what comes back:
 * reads and writes of stored values, recovery after junk and split input, the fault plan's effect
 * on a run of replies, and which requests a unit limited with ServeOnly still answers. Feed is the
 * only way bytes reach the unit, so each test sees the unit exactly as a line would. The
 * parametrised suite builds its frames with ReadRequest and WriteRequest, which compute the
 * checksum with the unit's own rule.
 */
#include <gtest/gtest.h>

#include "sim/unit.h"

namespace {

using sim::Bytes;

// Passes the whole vector in one call; a test that needs split input calls it twice.
Bytes Feed(sim::Unit& unit, const Bytes& bytes) {
    return unit.Feed(bytes.data(), bytes.size());
}

TEST(SimulatedUnit, AnswersReadWithStoredValueAndChecksum) {
    sim::Unit unit;
    unit.Set({1, 101, 3}, 42);
    EXPECT_EQ(Feed(unit, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}),
              (Bytes{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}));
}

TEST(SimulatedUnit, WriteStoresValueAndIsAcknowledged) {
    sim::Unit unit;
    EXPECT_EQ(Feed(unit, {0xFF, 0x07, 0x01, 0x65, 0x3E, 0x01, 0x05, 0x4F}).size(), 8u);
    EXPECT_EQ(unit.Get({1, 101, 1}), 5);
}

// The frames go in one at a time because the unit keeps partial input between feeds, so the
// counters below show what each feed cost.
TEST(SimulatedUnit, IgnoresMasterInitAndBadChecksumsAndResynchronises) {
    sim::Unit unit;
    unit.Set({1, 101, 1}, 7);
    // Noise, a master initialisation frame, a request with a wrong checksum,
    // then a good request split across two feeds.
    EXPECT_TRUE(
        Feed(unit, {0x00, 0x12, 0xFF, 0x08, 0xF1, 0xCB, 0x3E, 0x00, 0x01, 0x00, 0xFD}).empty());
    EXPECT_TRUE(Feed(unit, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x01, 0x58}).empty());
    // This first half is held back without a reply until the rest arrives in the next feed.
    EXPECT_TRUE(Feed(unit, {0xFF, 0x06, 0x01}).empty());
    const Bytes reply = Feed(unit, {0x65, 0x3C, 0x01, 0x57});
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[6], 7);
    // Each kind of rejected input is counted apart: one initialisation frame, one bad checksum,
    // and the two bytes skipped before the first start byte.
    EXPECT_EQ(unit.Stats().masterInits, 1u);
    EXPECT_EQ(unit.Stats().badChecksums, 1u);
    EXPECT_EQ(unit.Stats().discardedBytes, 2u);
}

// Six identical reads show how the three periods combine: reply 1 is intact, replies 2 and 4 keep
// all eight bytes but fail the checksum, replies 3 and 6 are absent, and reply 5 is one byte
// short.
TEST(SimulatedUnit, FaultPlanCorruptsSilencesAndTruncatesChosenReplies) {
    sim::FaultPlan faults;
    faults.corruptValueEvery = 2;
    faults.silentEvery = 3;
    faults.truncateEvery = 5;
    sim::Unit unit(faults);
    const Bytes request{0xFF, 0x06, 0x01, 0x65, 0x3C, 0x01, 0x57};
    std::vector<std::size_t> sizes;
    std::vector<bool> checksumOk;
    for (int i = 0; i < 6; ++i) {
        Bytes reply = Feed(unit, request);
        sizes.push_back(reply.size());
        // A reply counts as good only when it has all eight bytes and its last byte matches the
        // checksum of the first seven.
        checksumOk.push_back(reply.size() == 8 && sim::Unit::Checksum(reply.data(), 7) == reply[7]);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 0, 8, 7, 0}));
    EXPECT_EQ(checksumOk, (std::vector<bool>{true, false, false, false, false, false}));
}

}  // namespace

namespace {

// ServeOnly: the unit as a real one behaves, request by request.
struct ServiceCase {
    const char* name;
    bool unknownReadsZero;
    Bytes request;
    bool answered;
};

// Lets gtest print a case by its name instead of dumping the request bytes.
void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.name;
}

class RealUnit : public ::testing::TestWithParam<ServiceCase> {};

// The cases expect answers for the gates set here on slave 1 and for slave 3 given to ServeOnly,
// unknown gates only when they read as zero, and nothing for slave 4 or for writes to function
// 104.
TEST_P(RealUnit, AnswersOnlyWhatItServes) {
    const ServiceCase& c = GetParam();
    sim::Unit unit;
    unit.ServeOnly({3}, c.unknownReadsZero);
    unit.Set({1, 101, 3}, 42);
    unit.Set({1, 104, 2}, 9);
    EXPECT_EQ(!Feed(unit, c.request).empty(), c.answered);
}

// Byte 1 holds the index of the last byte, so a read is seven bytes with its checksum over the
// first six.
Bytes ReadRequest(std::uint8_t slave, std::uint8_t function, std::uint8_t equipment) {
    Bytes frame{0xFF, 0x06, slave, function, 0x3C, equipment, 0};
    frame[6] = sim::Unit::Checksum(frame.data(), 6);
    return frame;
}

// A write is one byte longer than a read: the value sits at index 6 and the checksum at index 7.
Bytes WriteRequest(std::uint8_t slave, std::uint8_t function, std::uint8_t equipment,
                   std::uint8_t value) {
    Bytes frame{0xFF, 0x07, slave, function, 0x3E, equipment, value, 0};
    frame[7] = sim::Unit::Checksum(frame.data(), 7);
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RealUnit,
    ::testing::Values(
        ServiceCase{"known_gate", false, ReadRequest(1, 101, 3), true},
        ServiceCase{"known_read_only_gate", false, ReadRequest(1, 104, 2), true},
        ServiceCase{"unknown_gate_of_a_served_slave", false, ReadRequest(1, 101, 4), false},
        ServiceCase{"unknown_gate_read_as_zero", true, ReadRequest(1, 101, 4), true},
        ServiceCase{"slave_given_without_gates", false, ReadRequest(3, 101, 1), false},
        ServiceCase{"slave_given_without_gates_zero", true, ReadRequest(3, 101, 1), true},
        ServiceCase{"slave_not_served", true, ReadRequest(4, 101, 3), false},
        ServiceCase{"write_to_function_101", false, WriteRequest(1, 101, 3, 5), true},
        ServiceCase{"write_to_function_104", true, WriteRequest(1, 104, 2, 5), false},
        ServiceCase{"write_to_unknown_gate", false, WriteRequest(1, 101, 9, 5), false},
        ServiceCase{"write_to_unknown_gate_zero", true, WriteRequest(1, 101, 9, 5), true}),
    [](const ::testing::TestParamInfo<ServiceCase>& param) {
        // The case names become test names, so each must be unique and a valid identifier.
        return std::string(param.param.name);
    });

// A unit given no ServeOnly answers any slave, function and equipment, and a gate never set reads
// as 0.
TEST(SimulatedUnit, ByDefaultAnswersEverySlaveAndGate) {
    sim::Unit unit;
    const Bytes reply = Feed(unit, ReadRequest(77, 200, 5));
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[6], 0);
    EXPECT_EQ(Feed(unit, WriteRequest(9, 104, 1, 3)).size(), 8u);
}

}  // namespace
