// The monitor's frame splitting and lines, and the replayed unit.
#include <gtest/gtest.h>

#include "sim/monitor.h"
#include "sim/record.h"

namespace {

using sim::Bytes;
using sim::Direction;

// Whole frames reused below; kReply is also what the recording's two unit chunks at 15 and 45 ms
// join up to, and the line test expects kRead to read as slave 1, function 101, equipment 3.
const Bytes kInit{0xFF, 0x08, 0xF1, 0xCB, 0x3E, 0x00, 0x01, 0x00, 0xFD};
const Bytes kRead{0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55};
const Bytes kReply{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76};

// Joins byte strings in the order given, so one Feed can carry several frames, noise and a partial
// frame at once.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(FrameSplitter, SplitsFramesThatArrivedTogetherAndSkipsNoise) {
    sim::FrameSplitter splitter;
    // One read holding kInit, two noise bytes, kRead and the first two bytes of another frame:
    // three events come back and the trailing two bytes stay pending.
    const auto events = splitter.Feed(Cat({kInit, {0x00, 0x12}, kRead, {0xFF, 0x06}}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].skipped);
    EXPECT_EQ(events[0].bytes, kInit);
    EXPECT_TRUE(events[1].skipped);
    EXPECT_EQ(events[1].bytes, (Bytes{0x00, 0x12}));
    EXPECT_EQ(events[2].bytes, kRead);
    EXPECT_TRUE(splitter.HasPending());
    // The rest of the frame arrives later.
    const auto rest = splitter.Feed({0x01, 0x65, 0x3C, 0x03, 0x55});
    // The pending 0xFF 0x06 and these five bytes join into exactly kRead, so nothing is left
    // pending afterwards.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].bytes, kRead);
    EXPECT_FALSE(splitter.HasPending());
    // A start byte followed by an impossible length is noise too.
    const auto noise = splitter.Feed({0xFF, 0x02, 0xFF, 0x07});
    // The start byte with the impossible length comes back as a two-byte event, and the following
    // 0xFF 0x07 is held as the start of a frame, which TakePending hands out.
    ASSERT_EQ(noise.size(), 1u);
    EXPECT_EQ(noise[0].bytes, (Bytes{0xFF, 0x02}));
    EXPECT_EQ(splitter.TakePending(), (Bytes{0xFF, 0x07}));
}

// One row of the FormatFrame test; name serves both as the generated test name and as its printed
// form.
struct LineCase {
    const char* name;
    Direction direction;
    Bytes frame;
    const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class MonitorLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MonitorLine, SaysWhatTheFrameIs) {
    const LineCase& c = GetParam();
    // The fixed time 12.34 appears as 12.3 ms in every expected line, so the rows differ only in
    // direction and frame.
    EXPECT_EQ(sim::FormatFrame(12.34, c.direction, c.frame, ""), c.expected);
}

// reply_bad_checksum differs from kReply only in its last byte and must say checksum BAD; the
// unknown row still checks out but is not decoded as any kind.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MonitorLine,
    ::testing::Values(
        LineCase{"read", Direction::kMaster, kRead,
                 "     12.3 ms  master  read    slave 1   function 101 equipment 3              "
                 " checksum ok   ff 06 01 65 3c 03 55"},
        LineCase{"write",
                 Direction::kMaster,
                 {0xFF, 0x07, 0x01, 0x65, 0x3E, 0x01, 0x05, 0x4F},
                 "     12.3 ms  master  write   slave 1   function 101 equipment 1   value 5    "
                 " checksum ok   ff 07 01 65 3e 01 05 4f"},
        LineCase{"init", Direction::kMaster, kInit,
                 "     12.3 ms  master  init    master initialisation                           "
                 " checksum ok   ff 08 f1 cb 3e 00 01 00 fd"},
        LineCase{"reply_bad_checksum",
                 Direction::kUnit,
                 {0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x77},
                 "     12.3 ms  unit    reply   slave 1   function 101 equipment 3   value 42   "
                 " checksum BAD  ff 07 f0 65 01 03 2a 77"},
        LineCase{"unknown",
                 Direction::kMaster,
                 {0xFF, 0x06, 0x01, 0x65, 0x3A, 0x03, 0x57},
                 "     12.3 ms  master  unknown 7 bytes                                         "
                 " checksum ok   ff 06 01 65 3a 03 57"}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

// Chunks in recorded order with their times: four master requests make four exchanges, each
// answered by the unit chunks that follow it up to the next request, and the read at 100 ms has
// none.
std::vector<sim::RecordedChunk> Recording() {
    return {{0.0, Direction::kMaster, kInit},
            {10.0, Direction::kMaster, kRead},
            {15.0, Direction::kUnit, {0xFF, 0x07, 0xF0, 0x65}},
            {45.0, Direction::kUnit, {0x01, 0x03, 0x2A, 0x76}},
            {100.0, Direction::kMaster, kRead},  // silence this time
            {400.0, Direction::kMaster, kRead},
            {402.0, Direction::kUnit, {0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x05, 0x9B}}};
}

TEST(ReplayUnit, AnswersEachRequestAsRecordedInOrderWithItsDelays) {
    sim::ReplayUnit unit(Recording());
    EXPECT_EQ(unit.Exchanges(), 4u);
    std::vector<sim::ReplyPiece> pieces;
    ASSERT_TRUE(unit.Answer(kInit, &pieces));
    EXPECT_TRUE(pieces.empty());
    ASSERT_TRUE(unit.Answer(kRead, &pieces));
    ASSERT_EQ(pieces.size(), 2u);
    // Delays count from the previous chunk: 15 - 10 = 5 ms from the request to the first piece,
    // then 45 - 15 = 30 ms to the second.
    EXPECT_EQ(pieces[0].delayMs, 5u);
    EXPECT_EQ(pieces[1].delayMs, 30u);
    ASSERT_TRUE(unit.Answer(kRead, &pieces));
    EXPECT_TRUE(pieces.empty());
    ASSERT_TRUE(unit.Answer(kRead, &pieces));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes[6], 0x05);
    // After the end the recording starts over.
    ASSERT_TRUE(unit.Answer(kRead, &pieces));
    // The fifth call gets the two pieces of the 10 ms exchange again.
    EXPECT_EQ(pieces.size(), 2u);
    // A request that appears nowhere in the recording is not answered.
    EXPECT_FALSE(unit.Answer({0xFF, 0x06, 0x09, 0x65, 0x3C, 0x03, 0x4D}, &pieces));
}

}  // namespace
