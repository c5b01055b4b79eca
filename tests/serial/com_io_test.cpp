/*
 * Tests the serial-port calls ComSetReadTimeout, ComPurge, ComRead, ComWrite, ComBreak and
 * ComPause against the fake platform layer. Each test opens COM1 through the ComPort fixture, then
 * arranges queued input, device time-outs or refused platform calls. It then makes one call and
 * checks the returned status, the recorded platform calls, the fake clock and the device's state.
 * Read time-outs cross the interface in units of 10 ms: 30 units become 300 ms on the port.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/serial/com_fixture.h"

namespace {

// --- ComSetReadTimeout -------------------------------------------------------

// The longest read time-out a port is given: 214,748,364 units.
constexpr DWORD kLongestMs = 2147483640u;

// One row of the time-out table; result is the previous time-out in units, or 0 when a platform
// call is refused.
struct TimeoutCase {
    const char* name;
    DWORD previousMs;      // the port's read time-out before the call
    std::uint32_t units;   // asked
    bool getFails;         // GetCommTimeouts refused
    bool setFails;         // SetCommTimeouts refused
    std::uint32_t result;  // returned
    DWORD afterMs;         // the port's read time-out after the call
    bool writes;           // SetCommTimeouts was called
};

class SetReadTimeoutTest : public ComPort, public ::testing::WithParamInterface<TimeoutCase> {};

// A refused SetCommTimeouts is still logged as a call but is not counted by the device, so the two
// counts below tell an attempted write from an accepted one.
TEST_P(SetReadTimeoutTest, ReturnsThePreviousUnitsAndWritesOnlyAChange) {
    const TimeoutCase& c = GetParam();
    // Open itself writes time-outs of 1000 ms, so the device values are replaced only after it.
    Open();
    // The other four time-outs must come back as read.
    device->timeouts = COMMTIMEOUTS{7, 3, c.previousMs, 11, 13};
    if (c.getFails) {
        fake::Fail(fake::Call::GetCommTimeouts);
    }
    if (c.setFails) {
        fake::Fail(fake::Call::SetCommTimeouts);
    }
    // Only the difference from here counts; Open's own write has already moved this counter.
    const unsigned setsBefore = device->setCommTimeoutsCalls;

    EXPECT_EQ(ComSetReadTimeout(handle, c.units), c.result);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, c.afterMs);
    EXPECT_EQ(device->setCommTimeoutsCalls - setsBefore, c.writes && !c.setFails ? 1u : 0u);
    EXPECT_EQ(fake::CallsStartingWith("SetCommTimeouts").size(),
              1u + (c.writes ? 1u : 0u));  // the open's own, and ours
    EXPECT_EQ(device->timeouts.ReadIntervalTimeout, 7u);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(device->timeouts.WriteTotalTimeoutMultiplier, 11u);
    EXPECT_EQ(device->timeouts.WriteTotalTimeoutConstant, 13u);
}

// Worked rows: 1000 ms previous is 100 units, so asking 30 writes 300 ms and returns 100; asking
// 100 equals the port's 1000 ms and writes nothing; 1005 ms truncates to 100 units, but 1000
// differs from 1005 and is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetReadTimeoutTest,
    ::testing::Values(
        TimeoutCase{"SameAsOpenWritesNothing", 1000, 100, false, false, 100, 1000, false},
        TimeoutCase{"ThirtyUnitsIs300Ms", 1000, 30, false, false, 100, 300, true},
        TimeoutCase{"PreviousTruncatedToUnits", 1005, 100, false, false, 100, 1000, true},
        TimeoutCase{"PreviousBelowTenMsGivesZero", 5, 30, false, false, 0, 300, true},
        TimeoutCase{"ZeroUnitsIsNoTimeOut", 1000, 0, false, false, 100, 0, true},
        // Products beyond the longest time-out are cut to it, never wrapped:
        // in 32 bits 429496730 * 10 would be 4 ms and 2^31 * 10 would be 0,
        // "no limit".
        TimeoutCase{"LongestExactProduct", 1000, 214748364u, false, false, 100, kLongestMs, true},
        TimeoutCase{"OneUnitShortOfTheLongest", 1000, 214748363u, false, false, 100,
                    kLongestMs - 10, true},
        TimeoutCase{"OneUnitBeyondTheLongestIsCut", 1000, 214748365u, false, false, 100, kLongestMs,
                    true},
        TimeoutCase{"ProductThatWrappedToFourMsIsCut", 1000, 429496730u, false, false, 100,
                    kLongestMs, true},
        TimeoutCase{"ProductThatWrappedToZeroIsCut", 1000, 0x80000000u, false, false, 100,
                    kLongestMs, true},
        TimeoutCase{"LargestUnitsAreCut", 1000, 0xFFFFFFFFu, false, false, 100, kLongestMs, true},
        TimeoutCase{"LongestPreviousReportedInUnits", kLongestMs, 30, false, false, 214748364u, 300,
                    true},
        TimeoutCase{"ReadRefusedChangesNothing", 1000, 30, true, false, 0, 1000, false},
        TimeoutCase{"WriteRefusedKeepsThePrevious", 1000, 30, false, true, 0, 1000, true}),
    [](const ::testing::TestParamInfo<TimeoutCase>& param) { return param.param.name; });

// Both null and INVALID_HANDLE_VALUE give 0, the same answer as a refused read or a previous
// time-out under 10 ms.
TEST_F(ComPort, SetReadTimeoutOnAHandleThatIsNoPortGivesZero) {
    EXPECT_EQ(ComSetReadTimeout(nullptr, 30), 0u);
    EXPECT_EQ(ComSetReadTimeout(INVALID_HANDLE_VALUE, 30), 0u);
}

// --- ComPurge ----------------------------------------------------------------

class PurgeTest : public ComPort {
  protected:
    // Queued bytes are all 0x5A; only their count matters to the purge.
    void QueueBytes(std::size_t count) { device->QueueIn(fake::Bytes(count, 0x5A)); }
};

// ClearCommError reporting nothing pending ends the purge: no time-out is touched, no read is made
// and no time passes.
TEST_F(PurgeTest, NothingQueuedReadsNothingAndKeepsTheTimeOut) {
    Open();
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(CallsSinceOpen(), (Strings{"ClearCommError 100 -> 0"}));
    EXPECT_EQ(fake::NowMs(), 0u);
}

// The purge sets a 50 ms read time-out, reads 512 at a time until a read comes back short (512 +
// 512 + 476 = 1500), then reads the time-outs again and puts back the 1000 ms found before.
TEST_F(PurgeTest, DrainsInReadsOf512AndRestoresTheTimeOut) {
    Open();
    QueueBytes(1500);
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(CallsSinceOpen(),
              (Strings{"ClearCommError 100 -> 1500", "GetCommTimeouts 100",
                       "SetCommTimeouts 100 0 0 50 0 0", "ReadFile 100 512 -> 512",
                       "ReadFile 100 512 -> 512", "ReadFile 100 512 -> 476", "GetCommTimeouts 100",
                       "SetCommTimeouts 100 0 0 1000 0 0"}));
    // The two full reads return at once, the short one at its time-out.
    EXPECT_EQ(fake::NowMs(), 50u);
    EXPECT_EQ(device->Pending(), 0u);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 1000u);
}

// A full read cannot show the line is quiet, so after 1024 bytes a third read must wait out its 50
// ms and return 0.
TEST_F(PurgeTest, ExactlyTwoFullReadsNeedAThirdThatWaitsAndGetsNothing) {
    Open();
    QueueBytes(1024);
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(
        fake::CallsStartingWith("ReadFile"),
        (Strings{"ReadFile 100 512 -> 512", "ReadFile 100 512 -> 512", "ReadFile 100 512 -> 0"}));
    EXPECT_EQ(fake::NowMs(), 50u);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 1000u);
}

// Reads are capped at five: 5 × 512 = 2560 of 3000 bytes are taken and 440 stay queued, yet the
// time-out is still restored.
TEST_F(PurgeTest, MoreThanTwoQueuesOfInputEndTheDrainAfterFiveFullReads) {
    Open();
    QueueBytes(3000);
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(fake::CallsStartingWith("ReadFile"), Strings(5, "ReadFile 100 512 -> 512"));
    EXPECT_EQ(device->Pending(), 3000u - 5 * 512);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 1000u);
}

// A flooding device reports 1200 pending and fills every read, so only the five-read cap ends the
// drain; full reads return at once and the clock stays at 0.
TEST_F(PurgeTest, LineThatNeverFallsSilentIsDrainedFiveReadsAndNoMore) {
    Open();
    device->flooding = true;
    EXPECT_EQ(ComPurge(handle), 0u);
    Strings expected = {"ClearCommError 100 -> 1200", "GetCommTimeouts 100",
                        "SetCommTimeouts 100 0 0 50 0 0"};
    expected.insert(expected.end(), 5, "ReadFile 100 512 -> 512");
    expected.insert(expected.end(), {"GetCommTimeouts 100", "SetCommTimeouts 100 0 0 1000 0 0"});
    EXPECT_EQ(CallsSinceOpen(), expected);
    EXPECT_EQ(fake::NowMs(), 0u);
}

// For previous time-outs of 0, 5 and 9 ms the port is left at 50 ms after the drain, and the fake
// records no read made without a time-out.
TEST_F(PurgeTest, TimeOutBelowTenMsOrOffStaysAtFiftyAfterADrain) {
    Open();
    for (DWORD previousMs : {DWORD{0}, DWORD{5}, DWORD{9}}) {
        device->timeouts.ReadTotalTimeoutConstant = previousMs;
        QueueBytes(3);
        EXPECT_EQ(ComPurge(handle), 0u) << previousMs;
        EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 50u) << previousMs;
        EXPECT_EQ(device->Pending(), 0u);
    }
    EXPECT_EQ(fake::UnboundedReads(), 0u);
}

// 0xFFFFFFFF units are cut to the longest time-out; the purge must give that exact value back, not
// a rounded or wrapped one.
TEST_F(PurgeTest, LongestTimeOutIsGivenBackExactlyAfterADrain) {
    Open();
    ComSetReadTimeout(handle, 0xFFFFFFFFu);
    ASSERT_EQ(device->timeouts.ReadTotalTimeoutConstant, kLongestMs);
    QueueBytes(3);
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, kLongestMs);
}

// When ClearCommError fails, the purge drains anyway; the first read gets 0, so one read suffices
// and the result is still 0.
TEST_F(PurgeTest, FailedClearIsAnsweredByADrain) {
    Open();
    fake::Fail(fake::Call::ClearCommError);
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(CallsSinceOpen(),
              (Strings{"ClearCommError 100 -> failed", "GetCommTimeouts 100",
                       "SetCommTimeouts 100 0 0 50 0 0", "ReadFile 100 512 -> 0",
                       "GetCommTimeouts 100", "SetCommTimeouts 100 0 0 1000 0 0"}));
}

// The second ReadFile is made to fail: the purge returns 1 but still restores the 1000 ms
// time-out.
TEST_F(PurgeTest, FailedDrainReadEndsTheDrainWithOne) {
    Open();
    QueueBytes(1500);
    fake::Fail(fake::Call::ReadFile, 1, 1);
    EXPECT_EQ(ComPurge(handle), 1u);
    EXPECT_EQ(fake::CallsStartingWith("ReadFile"),
              (Strings{"ReadFile 100 512 -> 512", "ReadFile 100 512 -> failed"}));
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 1000u);
}

// With a null handle each step is still tried and fails; SetCommTimeouts is never called because
// no time-out could be read. A closed handle also gives 1.
TEST_F(PurgeTest, HandleThatIsNoPortDrainsNothingAndGivesOne) {
    EXPECT_EQ(ComPurge(nullptr), 1u);
    EXPECT_EQ(fake::Calls(), (Strings{"ClearCommError 0 -> failed", "GetCommTimeouts 0 -> failed",
                                      "ReadFile 0 512 -> failed"}));
    Open();
    ASSERT_EQ(ComClose(handle), 0u);
    EXPECT_EQ(ComPurge(handle), 1u);
}

// --- ComRead -----------------------------------------------------------------

struct Arrival {
    // Simulated time after which the fake makes these bytes readable.
    std::uint64_t delayMs;
    fake::Bytes bytes;
};

// status 0 means all count bytes arrived; 7 means fewer did, and received holds how many.
struct ReadCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::uint32_t count;
    bool countPlace;  // a place for the received count is given
    std::uint32_t status;
    std::uint32_t received;
    Strings reads;
    std::uint64_t elapsedMs;
};

class ReadTest : public ComPort, public ::testing::WithParamInterface<ReadCase> {};

// Each ReadFile asks only for what is still missing; a read that returns 0 ends the loop. The
// buffer starts as 0xEE so a byte written past the received count is caught.
TEST_P(ReadTest, ReadsTheRemainderUntilCountOrSilence) {
    const ReadCase& c = GetParam();
    Open();
    fake::Bytes expected;
    for (const Arrival& arrival : c.arrivals) {
        device->QueueIn(arrival.bytes, arrival.delayMs);
        expected.insert(expected.end(), arrival.bytes.begin(), arrival.bytes.end());
    }
    std::vector<std::uint8_t> buffer(16, 0xEE);
    std::uint32_t received = kUntouched;
    // A null count place must be accepted without changing the status.
    EXPECT_EQ(ComRead(handle, buffer.data(), c.count, c.countPlace ? &received : nullptr),
              c.status);
    if (c.countPlace) {
        EXPECT_EQ(received, c.received);
    }
    EXPECT_EQ(fake::CallsStartingWith("ReadFile"), c.reads);
    EXPECT_EQ(fake::NowMs(), c.elapsedMs);
    // The received bytes must be the arrivals in order, with nothing after them touched.
    EXPECT_EQ(fake::Bytes(buffer.begin(), buffer.begin() + c.received),
              fake::Bytes(expected.begin(), expected.begin() + c.received));
    EXPECT_EQ(buffer[c.received], 0xEE);
}

// An 8-byte reply split 5 + 3, so a read can end between the two parts.
const fake::Bytes kReply{0x01, 0x03, 0x00, 0x10, 0x01, 0x02, 0x7F, 0x96};
const fake::Bytes kHead(kReply.begin(), kReply.begin() + 5);
const fake::Bytes kTail(kReply.begin() + 5, kReply.end());

// Each read waits up to Open's 1000 ms. FiveThenSilence: the read of 8 gets 5 at 1000 ms, the read
// of 3 gets 0 at 2000 ms, giving status 7 with 5 received. In TwoPieces the tail arrives at 1500
// ms, during the second read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTest,
    ::testing::Values(
        ReadCase{"OnePiece", {{20, kReply}}, 8, true, 0, 8, {"ReadFile 100 8 -> 8"}, 20},
        ReadCase{
            "OnePieceNoCountPlace", {{20, kReply}}, 8, false, 0, 8, {"ReadFile 100 8 -> 8"}, 20},
        // The first read waits out its time-out with 5; the second gets 3.
        ReadCase{"TwoPieces",
                 {{0, kHead}, {1500, kTail}},
                 8,
                 true,
                 0,
                 8,
                 {"ReadFile 100 8 -> 5", "ReadFile 100 3 -> 3"},
                 1500},
        ReadCase{"FiveThenSilence",
                 {{0, kHead}},
                 8,
                 true,
                 7,
                 5,
                 {"ReadFile 100 8 -> 5", "ReadFile 100 3 -> 0"},
                 2000},
        ReadCase{"Silence", {}, 8, true, 7, 0, {"ReadFile 100 8 -> 0"}, 1000},
        ReadCase{"SilenceNoCountPlace", {}, 8, false, 7, 0, {"ReadFile 100 8 -> 0"}, 1000},
        // The first read is always made; asking for nothing delivers nothing.
        ReadCase{"CountZero", {{0, kReply}}, 0, true, 7, 0, {"ReadFile 100 0 -> 0"}, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return param.param.name; });

// After the first read delivers 5 and the second fails, received still reports 5; with a null
// handle it is set to 0, not left as it was.
TEST_F(ComPort, ReadFailureReportsWhatEarlierReadsDelivered) {
    Open();
    device->QueueIn(kHead);
    fake::Fail(fake::Call::ReadFile, 1, 1);
    std::uint8_t buffer[8];
    std::uint32_t received = kUntouched;
    EXPECT_EQ(ComRead(handle, buffer, 8, &received), com_status::kIoFailed);
    EXPECT_EQ(received, 5u);

    received = kUntouched;
    EXPECT_EQ(ComRead(nullptr, buffer, 8, &received), com_status::kIoFailed);
    EXPECT_EQ(received, 0u);
}

// --- ComWrite ----------------------------------------------------------------

TEST_F(ComPort, WriteReportsTheCountTaken) {
    Open();
    // The count taken is reported when a place is given; with none, the write is still made, as
    // the second entry in device->writes shows.
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85};
    std::uint32_t written = kUntouched;
    EXPECT_EQ(ComWrite(handle, frame, 7, &written), com_status::kDone);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(device->written, fake::Bytes(frame, frame + 7));
    EXPECT_EQ(CallsSinceOpen(), (Strings{"WriteFile 100 7 -> 7"}));

    EXPECT_EQ(ComWrite(handle, frame, 7, nullptr), com_status::kDone);
    EXPECT_EQ(device->writes.size(), 2u);
}

// A write that takes fewer bytes than asked gives kShortWrite and reports the count taken, here 4
// of 7.
TEST_F(ComPort, ShortWriteGivesTwoWithTheCount) {
    Open();
    const std::uint8_t frame[7] = {};
    std::uint32_t written = kUntouched;
    fake::ShortWrite(4);
    EXPECT_EQ(ComWrite(handle, frame, 7, &written), com_status::kShortWrite);
    EXPECT_EQ(written, 4u);
    fake::ShortWrite(0);
    EXPECT_EQ(ComWrite(handle, frame, 7, nullptr), com_status::kShortWrite);
}

// Unlike ComRead, a failed write leaves the count place untouched, so kUntouched must survive both
// the null handle and a refused WriteFile.
TEST_F(ComPort, FailedWriteGivesSevenAndLeavesTheCount) {
    const std::uint8_t frame[7] = {};
    std::uint32_t written = kUntouched;
    EXPECT_EQ(ComWrite(nullptr, frame, 7, &written), com_status::kIoFailed);
    EXPECT_EQ(written, kUntouched);
    Open();
    fake::Fail(fake::Call::WriteFile);
    EXPECT_EQ(ComWrite(handle, frame, 7, &written), com_status::kIoFailed);
    EXPECT_EQ(written, kUntouched);
    EXPECT_TRUE(device->written.empty());
}

// --- ComBreak, ComPause ------------------------------------------------------

TEST_F(ComPort, BreakIsSetHeldForTheDurationAndCleared) {
    // The break is set, held by one Sleep of the full duration, then cleared, so the fake clock
    // ends at exactly 250 ms.
    Open();
    // The duration comes first.
    EXPECT_EQ(ComBreak(250, handle), 0u);
    EXPECT_EQ(CallsSinceOpen(), (Strings{"SetCommBreak 100", "Sleep 250", "ClearCommBreak 100"}));
    EXPECT_EQ(fake::NowMs(), 250u);
    EXPECT_FALSE(device->breakOn);
}

// The wait happens even when the handle is no port, and the result is still 0.
TEST_F(ComPort, BreakOnAHandleThatIsNoPortStillWaitsAndGivesZero) {
    EXPECT_EQ(ComBreak(40, nullptr), 0u);
    EXPECT_EQ(fake::NowMs(), 40u);
}

// Each pause is a single Sleep of the given length, including 0.
TEST_F(ComPort, PauseWaitsTheDuration) {
    EXPECT_EQ(ComPause(300), 0u);
    EXPECT_EQ(ComPause(0), 0u);
    EXPECT_EQ(fake::Calls(), (Strings{"Sleep 300", "Sleep 0"}));
    EXPECT_EQ(fake::NowMs(), 300u);
}

}  // namespace
