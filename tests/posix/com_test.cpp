// The serial line library on the POSIX platform, against pseudo-terminals:
// the test plays the unit on the master side.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_test_hooks.h"
#include "serial/com.h"
#include "tests/posix/pty_pair.h"

namespace {

// 9600 baud, 8 data bits, and stop and parity codes 0, in the field order that the refused cases
// below also use.
const LineSettings k9600EightNoneOne{9600, 8, 0, 0};

// Each test gets a fresh pseudo-terminal whose slave is opened through ComOpen with DTR and RTS
// on. A test that closes the port itself sets handle to INVALID_HANDLE_VALUE, so TearDown does not
// close it a second time.
class ComTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        ASSERT_EQ(
            ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, line_control::kDtrRtsOn, &handle),
            com_status::kDone);
    }
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(ComClose(handle), com_status::kDone);
        }
    }

    // Returns the bytes waiting in the input queue. If ClearCommError fails it returns 0xFFFFFFFF,
    // which WaitQueued can never take as a match.
    DWORD Queued() {
        COMSTAT stat{};
        DWORD errors = 0;
        return ClearCommError(handle, &errors, &stat) ? stat.cbInQue : 0xFFFFFFFFu;
    }
    // Polls every 5 ms for up to 3 s. It returns true only when exactly count bytes are queued;
    // more bytes than count, a failed query or running out of time all give false.
    bool WaitQueued(DWORD count) {
        const Stopwatch watch;
        while (watch.ElapsedMs() < 3000) {
            const DWORD queued = Queued();
            if (queued >= count) {
                return queued == count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    PtyPair pty;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(ComTest, OpenConfiguresTheLineAndTheTimeouts) {
    const termios settings = pty.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&settings), B9600);
    EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t{CS8});
    EXPECT_NE(settings.c_iflag & INPCK, 0u);  // parity checking on, whatever the parity
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);

    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(handle, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    // ComOpen sets a 1000 ms total read time-out and leaves the interval, multiplier and write
    // time-outs at zero.
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
}

TEST_F(ComTest, RequestAndReplyRoundTrip) {
    const std::vector<std::uint8_t> request = {0x10, 0x02, 0x05, 0x01, 0x00, 0x03, 0x1B};
    std::uint32_t written = 0;
    ASSERT_EQ(ComWrite(handle, request.data(), 7, &written), com_status::kDone);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(pty.Receive(7, 2000), request);

    const std::vector<std::uint8_t> reply = {0x10, 0x02, 0x05, 0x01, 0x00, 0x03, 0x2A, 0x45};
    ASSERT_TRUE(pty.Send(reply));
    std::uint8_t buffer[8] = {};
    std::uint32_t received = 0;
    ASSERT_EQ(ComRead(handle, buffer, 8, &received), com_status::kDone);
    EXPECT_EQ(received, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), reply);
}

// The first platform read returns the five queued bytes at its 200 ms time-out. Because bytes
// came, ComRead reads again, and that second read ends when the last three arrive at about 350 ms,
// before its own 200 ms are up.
TEST_F(ComTest, ReplyInTwoPiecesAcrossTwoTimeouts) {
    // The return is the previous setting: 100, from the 1000 ms that ComOpen set. So 20 here means
    // 200 ms.
    ASSERT_EQ(ComSetReadTimeout(handle, 20), 100u);  // 200 ms per platform read
    const std::vector<std::uint8_t> reply = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(pty.Send({reply.begin(), reply.begin() + 5}));
    std::thread unit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        pty.Send({reply.begin() + 5, reply.end()});
    });
    std::uint8_t buffer[8] = {};
    std::uint32_t received = 0;
    const Stopwatch watch;
    const std::uint32_t status = ComRead(handle, buffer, 8, &received);
    const long long elapsed = watch.ElapsedMs();
    unit.join();
    EXPECT_EQ(status, com_status::kDone);
    EXPECT_EQ(received, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), reply);
    EXPECT_GE(elapsed, 350 - kEarlyToleranceMs);
}

struct SilenceCase {
    std::size_t sent;  // bytes the unit sends before falling silent
};

TEST_F(ComTest, SilentLineEndsTheReadAfterOneTimeout) {
    // A setting of 30 gives 300 ms for each platform read.
    ASSERT_EQ(ComSetReadTimeout(handle, 30), 100u);
    for (const SilenceCase c : {SilenceCase{0}, SilenceCase{5}}) {
        SCOPED_TRACE(c.sent);
        if (c.sent != 0) {
            ASSERT_TRUE(pty.Send(std::vector<std::uint8_t>(c.sent, 0x55)));
            ASSERT_TRUE(WaitQueued(static_cast<DWORD>(c.sent)));
        }
        std::uint8_t buffer[8] = {};
        // Preset to 99, so the test sees that a failed ComRead still reports what it got.
        std::uint32_t received = 99;
        const Stopwatch watch;
        EXPECT_EQ(ComRead(handle, buffer, 8, &received), com_status::kIoFailed);
        const long long elapsed = watch.ElapsedMs();
        EXPECT_EQ(received, c.sent);
        // The bytes that came end the first read only at its time-out; the
        // second read then waits one more.
        const long long expected = c.sent != 0 ? 600 : 300;
        // Worked numbers: with nothing sent, one empty 300 ms read ends the call. With 5 bytes
        // sent, 300 ms pass for the read that returns them and another 300 ms for the empty read
        // after it, 600 ms in all.
        EXPECT_GE(elapsed, expected - kEarlyToleranceMs);
        EXPECT_LE(elapsed, expected + kLateToleranceMs);
    }
}

TEST_F(ComTest, HeldPortIsRefusedHereAndToAnotherProcess) {
    HANDLE second = nullptr;
    // A second open in the same process fails and sets the out-handle to INVALID_HANDLE_VALUE, not
    // leaving the nullptr it was given.
    EXPECT_EQ(ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, 0, &second),
              com_status::kCannotOpen);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenFromChildProcess(pty.SlavePath(), true), 0) << "child opened a held port";

    ASSERT_EQ(ComClose(handle), com_status::kDone);
    handle = INVALID_HANDLE_VALUE;
    // Once the port is closed, a child process can open it, and so can this process again.
    EXPECT_EQ(OpenFromChildProcess(pty.SlavePath(), true), 1) << "child refused a free port";
    ASSERT_EQ(ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, 0, &handle), com_status::kDone);
}

TEST_F(ComTest, RefusedSettingsLeaveThePortFree) {
    ASSERT_EQ(ComClose(handle), com_status::kDone);
    handle = INVALID_HANDLE_VALUE;
    const LineSettings refused[] = {
        {12345, 8, 0, 0},  // no such speed
        {9600, 9, 0, 0},   // no such byte size
        {9600, 8, 0, 7},   // no such parity
        {9600, 8, 1, 0},   // one and a half stop bits need 5 data bits
    };
    for (const LineSettings& settings : refused) {
        SCOPED_TRACE(testing::Message() << settings.baudRate << " " << settings.dataBits << " "
                                        << settings.stopBits << " " << settings.parity);
        HANDLE attempt = nullptr;
        EXPECT_EQ(ComOpen(pty.SlavePath().c_str(), settings, 0, &attempt),
                  com_status::kSettingsRefused);
        // A refused open still hands back a handle value, but ComOpen has already closed it, so
        // closing it again gives kIoFailed.
        EXPECT_NE(attempt, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ComClose(attempt), com_status::kIoFailed);  // already closed again
    }
    // Opening with good settings proves that none of the refusals left the port held.
    ASSERT_EQ(ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, 0, &handle), com_status::kDone);
}

TEST_F(ComTest, MissingDeviceIsRefused) {
    HANDLE missing = nullptr;
    EXPECT_EQ(ComOpen("/dev/no-such-serial-device", k9600EightNoneOne, 0, &missing),
              com_status::kCannotOpen);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
}

TEST_F(ComTest, PurgeDrainsEveryQueuedByteAndRestoresTheTimeout) {
    // ComPurge returns 0 on success, even when nothing is queued.
    ASSERT_EQ(ComPurge(handle), 0u);  // nothing queued
    ASSERT_TRUE(pty.Send(std::vector<std::uint8_t>(1500, 0xA5)));
    ASSERT_TRUE(WaitQueued(1500));
    EXPECT_EQ(ComPurge(handle), 0u);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(ComSetReadTimeout(handle, 100), 100u);  // 1000 ms again after the drain

    // What comes after the drain is read as usual.
    ASSERT_TRUE(pty.Send({9, 8, 7}));
    std::uint8_t buffer[3] = {};
    std::uint32_t received = 0;
    EXPECT_EQ(ComRead(handle, buffer, 3, &received), com_status::kDone);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{9, 8, 7}));
}

// A closed handle is refused by every call. The status calls give kIoFailed, ComSetReadTimeout
// gives 0 and ComPurge gives 1, and the failed write leaves written at 42.
TEST_F(ComTest, ClosedPortRefusesEverything) {
    HANDLE closed = handle;
    ASSERT_EQ(ComClose(handle), com_status::kDone);
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ComClose(closed), com_status::kIoFailed);
    const std::uint8_t byte = 0;
    std::uint32_t written = 42;
    EXPECT_EQ(ComWrite(closed, &byte, 1, &written), com_status::kIoFailed);
    EXPECT_EQ(written, 42u);
    std::uint8_t buffer[1];
    EXPECT_EQ(ComRead(closed, buffer, 1, nullptr), com_status::kIoFailed);
    EXPECT_EQ(ComSetReadTimeout(closed, 10), 0u);
    EXPECT_EQ(ComPurge(closed), 1u);
    EXPECT_EQ(ComWrite(nullptr, &byte, 1, &written), com_status::kIoFailed);
}

TEST_F(ComTest, BreakHoldsTheLineForItsDuration) {
    const Stopwatch watch;
    // ComBreak returns 0 only after holding the break for the 100 ms asked. The write that follows
    // still goes through, so the line was released.
    EXPECT_EQ(ComBreak(100, handle), 0u);
    EXPECT_GE(watch.ElapsedMs(), 100 - kEarlyToleranceMs);
    std::uint32_t written = 0;
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(ComWrite(handle, &byte, 1, &written), com_status::kDone);
    EXPECT_EQ(pty.Receive(1, 1000), (std::vector<std::uint8_t>{0x42}));
}

// "NUL" opens without any line or time-out setup, so ReadTotalTimeoutConstant stays 0 where a real
// port gets 1000. Its writes report every byte as taken.
TEST(ComNul, NulOpensWithoutConfigurationAndSwallowsWrites) {
    HANDLE handle = nullptr;
    ASSERT_EQ(ComOpen("NUL", k9600EightNoneOne, line_control::kDtrRtsOn, &handle),
              com_status::kDone);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(handle, &timeouts));
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);  // no time-outs were set
    const std::uint8_t bytes[3] = {1, 2, 3};
    std::uint32_t written = 0;
    EXPECT_EQ(ComWrite(handle, bytes, 3, &written), com_status::kDone);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(ComClose(handle), com_status::kDone);
}

// Opening with 19200 baud, 7 data bits and stop and parity codes 2 changes the local flags.
// Closing must put back every flag group and the speed that were found before the open.
TEST(ComSettings, TheTerminalsSettingsAreBackAfterClose) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const termios found = pty.SlaveSettings();
    HANDLE handle = nullptr;
    ASSERT_EQ(ComOpen(pty.SlavePath().c_str(), LineSettings{19200, 7, 2, 2},
                      line_control::kDtrRtsOn, &handle),
              com_status::kDone);
    ASSERT_NE(pty.SlaveSettings().c_lflag, found.c_lflag);
    ASSERT_EQ(ComClose(handle), com_status::kDone);
    const termios after = pty.SlaveSettings();
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
}

// RTS handshake is input flow control: the port opens without CRTSCTS, so
// output never waits on CTS (a three-wire cable has none), and a frame goes
// out at once.
TEST(ComRtsHandshake, RtsHandshakeLeavesOutputFree) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE handle = nullptr;
    // DTR on plus RTS handshake, which is input flow control only.
    const std::uint16_t lineControl = line_control::kDtrEnable | line_control::kRtsHandshake;
    ASSERT_EQ(ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, lineControl, &handle),
              com_status::kDone);
    EXPECT_EQ(pty.SlaveSettings().c_cflag & CRTSCTS, 0u);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
    // The DCB reports the RTS handshake while CTS output flow stays off, matching the absent
    // CRTSCTS.
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);

    const std::vector<std::uint8_t> frame = {0x10, 0x02, 0x05, 0x01, 0x00, 0x03, 0x1B};
    std::uint32_t written = 0;
    EXPECT_EQ(ComWrite(handle, frame.data(), 7, &written), com_status::kDone);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(pty.Receive(7, 2000), frame);
    EXPECT_EQ(ComClose(handle), com_status::kDone);
}

// --- Closes that report an error ---------------------------------------------

// Stand-ins for close() that do what the kernel does on each path.
int CloseThenReportIoError(int fd) {
    close(fd);  // released; a device that failed to flush says so here
    // The descriptor is already released when EIO is reported, so ComClose must still treat the
    // port as closed.
    errno = EIO;
    return -1;
}

int CloseThenReportInterrupted(int fd) {
    close(fd);  // Linux releases the descriptor before it sees the signal
    errno = EINTR;
    return -1;
}

int CloseWhatWasAlreadyClosed(int fd) {
    close(fd);  // another part of the process closed it first
    return close(fd);
}

struct FailedCloseCase {
    const char* name;
    posix_serial::test_hooks::CloseFunction close;
    std::uint32_t closeStatus;
};

// An error reported after the release still gives kDone, since the port is closed either way; only
// a descriptor that was already gone gives kIoFailed.
const FailedCloseCase kFailedCloseCases[] = {
    {"IoErrorAfterRelease", CloseThenReportIoError, com_status::kDone},
    {"InterruptedAfterRelease", CloseThenReportInterrupted, com_status::kDone},
    {"DescriptorAlreadyGone", CloseWhatWasAlreadyClosed, com_status::kIoFailed},
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const FailedCloseCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedClose : public ::testing::TestWithParam<FailedCloseCase> {
  protected:
    void TearDown() override { posix_serial::test_hooks::SetClose(nullptr); }
};

// A close answers as the release went, and a failed close strands nothing:
// the same port opens again, more often than the handle table has slots.
TEST_P(FailedClose, ClosingAnswersAsTheReleaseWentAndThePortOpensAgain) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // Twenty rounds: per the comment above, this is more than the handle table has slots, so a
    // handle stranded by a failing close would make some later ComOpen fail.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        HANDLE handle = nullptr;
        ASSERT_EQ(
            ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, line_control::kDtrRtsOn, &handle),
            com_status::kDone);
        posix_serial::test_hooks::SetClose(GetParam().close);
        EXPECT_EQ(ComClose(handle), GetParam().closeStatus);
        posix_serial::test_hooks::SetClose(nullptr);
        EXPECT_EQ(ComClose(handle), com_status::kIoFailed);  // the handle is gone either way
    }
    HANDLE handle = nullptr;
    // After all rounds the port still opens, so no failed close left it held.
    ASSERT_EQ(ComOpen(pty.SlavePath().c_str(), k9600EightNoneOne, 0, &handle), com_status::kDone);
    EXPECT_EQ(ComClose(handle), com_status::kDone);
}

// Names each instance after its case, so a failure shows as, for example,
// Posix/FailedClose.ClosingAnswersAsTheReleaseWentAndThePortOpensAgain/IoErrorAfterRelease.
INSTANTIATE_TEST_SUITE_P(Posix, FailedClose, ::testing::ValuesIn(kFailedCloseCases),
                         [](const ::testing::TestParamInfo<FailedCloseCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
