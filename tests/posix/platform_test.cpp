// The POSIX serial calls against real pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_test_hooks.h"
#include "platform/win32_serial.h"
#include "tests/posix/pty_pair.h"

namespace {

// The all-ones DWORD, used as MAXDWORD in the time-out cases.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

// Opens path for reading and writing with share mode 0 and OPEN_EXISTING, the way a serial port is
// opened; a refused open gives INVALID_HANDLE_VALUE.
HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Builds a recognisable pattern in which byte i is first + 7 * i modulo 256. For example, Bytes(3)
// is 0, 7, 14, and Bytes(4, 28) is the last four bytes of Bytes(8).
std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i * 7u);
    }
    return bytes;
}

// A port on the slave of a fresh pseudo-terminal, set raw at 9600 8N1.
class PortTest : public ::testing::Test {
  protected:
    // Starts from the DCB that GetCommState reads and changes only the framing and XON/XOFF, so
    // every other field keeps the terminal's own value.
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        handle = Open(pty.SlavePath());
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(handle, &dcb));
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutX = 0;  // no byte is taken out as XON or XOFF
        dcb.fInX = 0;
        ASSERT_TRUE(SetCommState(handle, &dcb));
    }
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }
    }

    // Takes the read interval, read multiplier and read constant, in that order; both write
    // time-outs are set to 0.
    void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(handle, &timeouts));
    }

    // Waits until count bytes sent by the master are in the input queue.
    bool WaitQueued(DWORD count) {
        const Stopwatch watch;
        while (watch.ElapsedMs() < 3000) {
            COMSTAT stat{};
            // Preset to 1, so a ClearCommError that never writes errors is not taken as
            // error-free.
            DWORD errors = 1;
            if (!ClearCommError(handle, &errors, &stat)) {
                return false;
            }
            if (stat.cbInQue >= count) {
                // More bytes than count also counts as failure: the test expects exactly the bytes
                // it sent.
                return stat.cbInQue == count && errors == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    PtyPair pty;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// --- Handles -----------------------------------------------------------------

// Every call on a handle that is not an open port fails.
void ExpectEveryCallFails(HANDLE handle) {
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    COMSTAT stat{};
    DWORD errors = 0;
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    // Preset to 99, so the test checks that failing ReadFile and WriteFile calls set the count to
    // 0.
    DWORD count = 99;
    EXPECT_FALSE(GetCommState(handle, &dcb));
    // Fills in a DCB that an open port would accept, so a SetCommState failure can only come from
    // the handle.
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    EXPECT_FALSE(SetCommState(handle, &dcb));
    EXPECT_FALSE(GetCommTimeouts(handle, &timeouts));
    EXPECT_FALSE(SetCommTimeouts(handle, &timeouts));
    EXPECT_FALSE(SetupComm(handle, 1200, 1200));
    EXPECT_FALSE(ClearCommError(handle, &errors, &stat));
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(WriteFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(SetCommBreak(handle));
    EXPECT_FALSE(ClearCommBreak(handle));
    EXPECT_FALSE(CloseHandle(handle));
}

TEST(PosixHandles, ZeroInvalidAndMadeUpHandlesFailEveryCall) {
    // Zero, two small made-up values and the largest value below 2^31, followed by
    // INVALID_HANDLE_VALUE.
    for (std::uintptr_t value :
         {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{17}, std::uintptr_t{0x7FFFFFFF}}) {
        SCOPED_TRACE(value);
        ExpectEveryCallFails(reinterpret_cast<HANDLE>(value));
    }
    ExpectEveryCallFails(INVALID_HANDLE_VALUE);
}

TEST(PosixHandles, ClosedHandleFailsEvenAfterItsSlotIsReused) {
    PtyPair first;
    PtyPair second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    HANDLE closed = Open(first.SlavePath());
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    // Right after its close, the handle fails every call.
    ExpectEveryCallFails(closed);

    HANDLE reopened = Open(second.SlavePath());
    ASSERT_NE(reopened, INVALID_HANDLE_VALUE);
    // The new port must get a different value, and closed must keep failing even while a new
    // handle is in use.
    EXPECT_NE(reopened, closed);
    ExpectEveryCallFails(closed);
    COMMTIMEOUTS timeouts{};
    EXPECT_TRUE(GetCommTimeouts(reopened, &timeouts));
    EXPECT_TRUE(CloseHandle(reopened));
}

TEST(PosixHandles, OpenPortsGetDistinctNonZeroHandlesThatPrintAsSignedNumbers) {
    PtyPair ptys[3];
    HANDLE handles[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ptys[i].Ok());
        handles[i] = Open(ptys[i].SlavePath());
        ASSERT_NE(handles[i], INVALID_HANDLE_VALUE);
        EXPECT_NE(handles[i], nullptr);
        // Handle values stay below 0x80000000, so printed as a signed 32-bit number a handle is
        // never negative.
        EXPECT_LT(HandleNumber(handles[i]), 0x80000000u);
    }
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_NE(handles[1], handles[2]);
    EXPECT_NE(handles[0], handles[2]);
    for (HANDLE handle : handles) {
        EXPECT_TRUE(CloseHandle(handle));
    }
}

// One slot reused far more often than any small generation count allows:
// the first handle never comes back, and no handle is handed out twice.
TEST(PosixHandles, StaleHandleIsRefusedAfterManyReusesOfItsSlot) {
    // "NUL" needs no pseudo-terminal, so it can be opened again and again with nothing else to set
    // up.
    HANDLE stale = Open("NUL");
    ASSERT_NE(stale, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(stale));
    std::set<HANDLE> seen{stale};
    int repeated = 0;
    int staleAccepted = 0;
    for (int reuse = 0; reuse < 20000; ++reuse) {
        HANDLE handle = Open("NUL");
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // insert returns false for a value already handed out, which counts as a repeat.
        repeated += seen.insert(handle).second ? 0 : 1;
        COMMTIMEOUTS timeouts{};
        // Probes the stale handle while a newer handle is open.
        staleAccepted += GetCommTimeouts(stale, &timeouts) ? 1 : 0;
        ASSERT_TRUE(CloseHandle(handle));
    }
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(staleAccepted, 0);
    ExpectEveryCallFails(stale);
}

// After the largest value the handles start again at 1, passing over the
// values still held, and never reach 2^31.
TEST(PosixHandles, HandleValuesWrapBelow2To31PassingOverHeldValues) {
    // With the last value set to 0, the next open gets 1. With 0x7FFFFFFE it gets 0x7FFFFFFF, the
    // largest value allowed.
    posix_serial::test_hooks::SetLastHandle(0);
    HANDLE one = Open("NUL");
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleNumber(one), 1u);

    posix_serial::test_hooks::SetLastHandle(0x7FFFFFFEu);
    HANDLE largest = Open("NUL");
    ASSERT_NE(largest, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleNumber(largest), 0x7FFFFFFFu);
    ASSERT_TRUE(CloseHandle(largest));
    // After 0x7FFFFFFF the values start again at 1. Since "one" still holds 1, this open gets 2.
    HANDLE wrapped = Open("NUL");
    ASSERT_NE(wrapped, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleNumber(wrapped), 2u);  // 1 is still held
    COMMTIMEOUTS timeouts{};
    // The released largest value stays invalid after the wrap, while the value that is still held
    // keeps working.
    EXPECT_FALSE(GetCommTimeouts(largest, &timeouts));
    EXPECT_TRUE(GetCommTimeouts(one, &timeouts));
    EXPECT_TRUE(CloseHandle(wrapped));
    EXPECT_TRUE(CloseHandle(one));
}

TEST(PosixHandles, FullTableRefusesOpensUntilAHandleIsClosed) {
    std::vector<HANDLE> handles;
    // The table must fill before 100 opens; the loop stops at the first open that is refused.
    for (int i = 0; i < 100; ++i) {
        HANDLE handle = Open("NUL");
        if (handle == INVALID_HANDLE_VALUE) {
            break;
        }
        handles.push_back(handle);
    }
    ASSERT_FALSE(handles.empty());
    ASSERT_LT(handles.size(), 100u) << "the table never filled";
    // With the table full, one more open fails.
    EXPECT_EQ(Open("NUL"), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(handles.back()));
    // Closing a single handle frees a slot for the next open.
    handles.back() = Open("NUL");
    EXPECT_NE(handles.back(), INVALID_HANDLE_VALUE);
    for (HANDLE handle : handles) {
        EXPECT_TRUE(CloseHandle(handle));
    }
}

TEST(PosixHandles, TimeoutsAreKeptPerHandle) {
    PtyPair a;
    PtyPair b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    HANDLE ha = Open(a.SlavePath());
    HANDLE hb = Open(b.SlavePath());
    ASSERT_NE(ha, INVALID_HANDLE_VALUE);
    ASSERT_NE(hb, INVALID_HANDLE_VALUE);
    // Every field gets a different value, so a mix-up between handles or between fields shows in
    // the memcmp.
    COMMTIMEOUTS ta{1, 2, 3, 4, 5};
    COMMTIMEOUTS tb{0, 0, 1000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(ha, &ta));
    ASSERT_TRUE(SetCommTimeouts(hb, &tb));
    COMMTIMEOUTS read{};
    ASSERT_TRUE(GetCommTimeouts(ha, &read));
    EXPECT_EQ(std::memcmp(&read, &ta, sizeof read), 0);
    ASSERT_TRUE(GetCommTimeouts(hb, &read));
    EXPECT_EQ(std::memcmp(&read, &tb, sizeof read), 0);
    // Closing ha leaves hb's time-outs as they were set.
    EXPECT_TRUE(CloseHandle(ha));
    ASSERT_TRUE(GetCommTimeouts(hb, &read));
    EXPECT_EQ(read.ReadTotalTimeoutConstant, 1000u);
    EXPECT_TRUE(CloseHandle(hb));
}

// --- Opening -----------------------------------------------------------------

TEST(PosixOpen, MissingDeviceIsRefused) {
    EXPECT_EQ(Open("/dev/no-such-serial-device"), INVALID_HANDLE_VALUE);
    // An empty path and a null path are refused just like a missing device.
    EXPECT_EQ(Open(""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
}

// "NUL" can be opened twice despite share mode 0. It has no line behind it, so GetCommState fails,
// writes take every byte, and a read ends at once with nothing.
TEST(PosixOpen, NulIsTheNullDeviceAndShared) {
    HANDLE first = Open("NUL");
    HANDLE second = Open("NUL");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    DCB dcb{};
    EXPECT_FALSE(GetCommState(first, &dcb));  // no line behind it
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(first, bytes, sizeof bytes, &written, nullptr));
    EXPECT_EQ(written, 5u);
    COMMTIMEOUTS timeouts{0, 0, 5000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(first, &timeouts));
    std::uint8_t buffer[8] = {};
    DWORD got = 99;
    const Stopwatch watch;
    EXPECT_TRUE(ReadFile(first, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(watch.ElapsedMs(), 2500);  // end of file, not the time-out
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
}

TEST(PosixOpen, HeldPortIsRefusedInTheSameProcessUntilClosed) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE held = Open(pty.SlavePath());
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(pty.SlavePath()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(pty.SlavePath()), INVALID_HANDLE_VALUE);
    // The refused opens must not have disturbed the holder.
    COMMTIMEOUTS timeouts{};
    EXPECT_TRUE(GetCommTimeouts(held, &timeouts));
    ASSERT_TRUE(CloseHandle(held));

    HANDLE again = Open(pty.SlavePath());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

TEST(PosixOpen, HeldPortIsRefusedToAnotherProcess) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE held = Open(pty.SlavePath());
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // OpenFromChildProcess gives 0 when the child's open was refused and 1 when it succeeded, as
    // the failure messages read.
    EXPECT_EQ(OpenFromChildProcess(pty.SlavePath(), false), 0) << "child opened a held port";
    ASSERT_TRUE(CloseHandle(held));
    EXPECT_EQ(OpenFromChildProcess(pty.SlavePath(), false), 1) << "child refused a free port";
}

TEST(PosixOpen, TerminalExclusiveModeIsTakenAndReleased) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // A negative result means the flag cannot be read here, so the test is skipped rather than
    // failed.
    if (ExclusiveFlag(pty.SlavePath()) < 0) {
        GTEST_SKIP() << "exclusive mode cannot be observed here";
    }
    EXPECT_EQ(ExclusiveFlag(pty.SlavePath()), 0);
    HANDLE held = Open(pty.SlavePath());
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The open takes the terminal's exclusive mode, and the close gives it back.
    EXPECT_EQ(ExclusiveFlag(pty.SlavePath()), 1);
    ASSERT_TRUE(CloseHandle(held));
    EXPECT_EQ(ExclusiveFlag(pty.SlavePath()), 0);
}

// --- Line settings -----------------------------------------------------------

struct FramingCase {
    // One framing request: the DCB fields to set, whether parity is checked (fParity, seen as
    // INPCK), and the speed and control bits the terminal must then show.
    DWORD baudRate;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    bool checkParity;
    speed_t speed;
    tcflag_t cflag;  // the CSIZE, PARENB, PARODD, CSTOPB and CMSPAR bits
};

constexpr tcflag_t kFramingMask = CSIZE | PARENB | PARODD | CSTOPB | CMSPAR;

// Mark parity shows as PARENB | PARODD | CMSPAR and space parity as PARENB | CMSPAR. One and a
// half stop bits with 5 data bits shows as CSTOPB, the only stop-bit flag there is.
const FramingCase kFramingCases[] = {
    {9600, 8, NOPARITY, ONESTOPBIT, false, B9600, CS8},
    {19200, 7, EVENPARITY, TWOSTOPBITS, true, B19200, CS7 | PARENB | CSTOPB},
    {1200, 5, ODDPARITY, ONE5STOPBITS, true, B1200, CS5 | PARENB | PARODD | CSTOPB},
    {115200, 6, MARKPARITY, ONESTOPBIT, true, B115200, CS6 | PARENB | PARODD | CMSPAR},
    {4800, 8, SPACEPARITY, TWOSTOPBITS, false, B4800, CS8 | PARENB | CMSPAR | CSTOPB},
    {300, 5, NOPARITY, ONESTOPBIT, false, B300, CS5},
};

// Some kernels hold every pseudo-terminal at 8 data bits without parity,
// whatever is asked; only the other framing bits can be seen there.
bool PtyKeepsDataBitsAndParity() {
    PtyPair pty;
    // Opens the slave directly, bypassing the layer, non-blocking and without making it the
    // controlling terminal, so only the kernel's own behaviour is probed.
    const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        return false;
    }
    termios settings{};
    tcgetattr(slave, &settings);
    // Asks for 7 data bits with parity, then reads back what the kernel kept.
    settings.c_cflag = (settings.c_cflag & ~tcflag_t{CSIZE}) | CS7 | PARENB;
    tcsetattr(slave, TCSANOW, &settings);
    tcgetattr(slave, &settings);
    close(slave);
    // True only if both settings were kept. A failed open also gives false, so the test then
    // compares the smaller set of bits.
    return (settings.c_cflag & (CSIZE | PARENB)) == (CS7 | PARENB);
}

TEST_F(PortTest, SetCommStateAppliesTheFramingAndReportsItBack) {
    const bool fullFraming = PtyKeepsDataBitsAndParity();
    // Where the kernel forces 8 data bits without parity, only PARODD, CSTOPB and CMSPAR are
    // compared.
    const tcflag_t checked = fullFraming ? kFramingMask : tcflag_t{PARODD | CSTOPB | CMSPAR};
    for (const FramingCase& c : kFramingCases) {
        SCOPED_TRACE(c.baudRate);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(handle, &dcb));
        dcb.BaudRate = c.baudRate;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.fParity = c.checkParity ? 1u : 0u;
        ASSERT_TRUE(SetCommState(handle, &dcb));

        const termios settings = pty.SlaveSettings();
        EXPECT_EQ(cfgetospeed(&settings), c.speed);
        EXPECT_EQ(cfgetispeed(&settings), c.speed);
        EXPECT_EQ(settings.c_cflag & checked, c.cflag & checked);
        EXPECT_EQ((settings.c_iflag & INPCK) != 0, c.checkParity);

        DCB reported{};
        ASSERT_TRUE(GetCommState(handle, &reported));
        // Whatever was asked, GetCommState reports a DCBlength of 28 and binary mode on.
        EXPECT_EQ(reported.DCBlength, 28u);
        EXPECT_EQ(reported.BaudRate, c.baudRate);
        EXPECT_EQ(reported.fParity, c.checkParity ? 1u : 0u);
        EXPECT_EQ(reported.fBinary, 1u);
        if (fullFraming) {
            EXPECT_EQ(reported.ByteSize, c.byteSize);
            EXPECT_EQ(reported.Parity, c.parity);
            EXPECT_EQ(reported.StopBits, c.stopBits);
        } else {
            // Only CSTOPB can be seen here, so stop bits read back as one or two. The 1200-baud
            // case asked for one and a half and expects TWOSTOPBITS.
            EXPECT_EQ(reported.StopBits, (c.cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT);
        }
    }
}

TEST(PosixLineSettings, SetCommStateMakesACookedTerminalRaw) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const termios cooked = pty.SlaveSettings();
    ASSERT_NE(cooked.c_lflag & ICANON, 0u);  // a fresh terminal edits lines
    const cc_t interrupt = cooked.c_cc[VINTR];
    HANDLE handle = Open(pty.SlavePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.fOutX, 1u);  // the fresh terminal's IXON
    dcb.BaudRate = 9600;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    ASSERT_TRUE(SetCommState(handle, &dcb));

    const termios raw = pty.SlaveSettings();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK), 0u);
    // CLOCAL and CREAD must both be set: the line ignores modem control and the receiver is on.
    EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(raw.c_cc[VINTR], interrupt);  // what the DCB does not name is kept

    // Bytes cross unchanged in both directions: no echo, no CR/LF mapping,
    // no flow-control characters taken out.
    const std::vector<std::uint8_t> bytes = {'\r', '\n', 0x03, 0x7F, 0x00, 0xFF, 0x11, 0x13};
    ASSERT_TRUE(pty.Send(bytes));
    COMMTIMEOUTS timeouts{0, 0, 2000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(handle, &timeouts));
    std::uint8_t buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + got), bytes);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle, bytes.data(), 8, &written, nullptr));
    // Up to 16 bytes are read for 300 ms, but exactly the eight come back. So nothing was echoed
    // to the master and no byte was expanded on its way out.
    EXPECT_EQ(pty.Receive(16, 300), bytes);
    EXPECT_TRUE(CloseHandle(handle));
}

// Every setting a terminal has that SetCommState may change.
void ExpectSameSettings(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(cfgetispeed(&actual), cfgetispeed(&expected));
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
    EXPECT_EQ(std::memcmp(actual.c_cc, expected.c_cc, sizeof actual.c_cc), 0);
}

// A terminal opened by mistake is not left raw: what it was set to at open
// is back after close.
TEST(PosixLineSettings, TheTerminalsSettingsAreBackAfterClose) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const termios found = pty.SlaveSettings();
    HANDLE handle = Open(pty.SlavePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(handle, &dcb));
    dcb.BaudRate = 1200;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fOutX = 0;
    // CTS output flow adds CRTSCTS, so the control flags change as well as the speed and the stop
    // bits.
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(handle, &dcb));
    const termios changed = pty.SlaveSettings();
    ASSERT_NE(changed.c_lflag, found.c_lflag);
    ASSERT_NE(cfgetospeed(&changed), cfgetospeed(&found));
    ASSERT_TRUE(CloseHandle(handle));
    // Every flag group, both speeds and the control characters must match what was found before
    // the open.
    ExpectSameSettings(pty.SlaveSettings(), found);
}

struct RefusedCase {
    const char* what;
    DWORD baudRate;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
};

// Refused: unknown speeds, data bits outside 5 to 8, unknown parity and stop codes, and one and a
// half stop bits with 8 data bits.
const RefusedCase kRefusedCases[] = {
    {"speed 12345", 12345, 8, NOPARITY, ONESTOPBIT},
    {"speed 0", 0, 8, NOPARITY, ONESTOPBIT},
    {"speed 9601", 9601, 8, NOPARITY, ONESTOPBIT},
    {"4 data bits", 9600, 4, NOPARITY, ONESTOPBIT},
    {"9 data bits", 9600, 9, NOPARITY, ONESTOPBIT},
    {"0 data bits", 9600, 0, NOPARITY, ONESTOPBIT},
    {"parity 5", 9600, 8, 5, ONESTOPBIT},
    {"parity 255", 9600, 8, 255, ONESTOPBIT},
    {"stop code 3", 9600, 8, NOPARITY, 3},
    {"one and a half stop bits with 8 data bits", 9600, 8, NOPARITY, ONE5STOPBITS},
};

TEST_F(PortTest, SetCommStateRefusesWhatTheLineCannotDoAndChangesNothing) {
    DCB good{};
    ASSERT_TRUE(GetCommState(handle, &good));
    // A starting point other than the default, 19200 baud with 7 data bits and even parity, so a
    // refusal that reset anything would show in the comparison.
    good.BaudRate = 19200;
    good.ByteSize = 7;
    good.Parity = EVENPARITY;
    ASSERT_TRUE(SetCommState(handle, &good));
    const termios before = pty.SlaveSettings();
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.what);
        DCB dcb = good;
        dcb.BaudRate = c.baudRate;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        // Each case changes one framing field of the good DCB. The refusal must leave the control
        // flags, the input flags and the speed as they were.
        EXPECT_FALSE(SetCommState(handle, &dcb));
        const termios after = pty.SlaveSettings();
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

struct ModemCase {
    const char* what;
    DWORD dtr;
    DWORD rts;
    bool ctsOutputFlow;  // fOutxCtsFlow
    bool hardwareFlow;   // CRTSCTS expected
};

// CRTSCTS follows fOutxCtsFlow alone: RTS handshake without CTS output flow leaves it clear.
const ModemCase kModemCases[] = {
    {"both lines on", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, false, false},
    {"both lines off", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, false, false},
    {"DTR handshake, RTS toggle", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, false, false},
    {"RTS handshake alone leaves output free", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, false,
     false},
    {"CTS output flow with RTS handshake", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, true, true},
    {"CTS output flow with RTS on", DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, true, true},
};

// A pseudo-terminal has no modem lines: asking for them must still succeed.
// Output waits on CTS only with CTS output flow, never for RTS handshake.
TEST_F(PortTest, DtrAndRtsControlSucceedWithoutModemLines) {
    for (const ModemCase& c : kModemCases) {
        SCOPED_TRACE(c.what);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(handle, &dcb));
        dcb.fOutxCtsFlow = c.ctsOutputFlow ? 1u : 0u;
        // The constants are masked to their low two bits before storing, and the report is
        // compared with the unmasked constant, so each constant must fit in two bits.
        dcb.fDtrControl = c.dtr & 3u;
        dcb.fRtsControl = c.rts & 3u;
        ASSERT_TRUE(SetCommState(handle, &dcb));
        EXPECT_EQ((pty.SlaveSettings().c_cflag & CRTSCTS) != 0, c.hardwareFlow);
        DCB reported{};
        ASSERT_TRUE(GetCommState(handle, &reported));
        EXPECT_EQ(reported.fDtrControl, c.dtr);
        EXPECT_EQ(reported.fRtsControl, c.rts);
        EXPECT_EQ(reported.fOutxCtsFlow, c.ctsOutputFlow ? 1u : 0u);
    }
}

TEST_F(PortTest, SetupCommAndBreakSucceedOnAnOpenPort) {
    EXPECT_TRUE(SetupComm(handle, 1200, 1200));
    EXPECT_TRUE(SetCommBreak(handle));
    EXPECT_TRUE(ClearCommBreak(handle));
}

// --- Reading -----------------------------------------------------------------

TEST_F(PortTest, ClearCommErrorReportsTheQueuedBytes) {
    COMSTAT stat{};
    // Preset to 7, so the call must write the 0 itself.
    DWORD errors = 7;
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    ASSERT_TRUE(pty.Send(Bytes(5)));
    EXPECT_TRUE(WaitQueued(5));
    // Both output places may be null.
    EXPECT_TRUE(ClearCommError(handle, nullptr, nullptr));
}

TEST_F(PortTest, ReadReturnsAsSoonAsTheCountHasArrived) {
    // With a 10 s total time-out, the read must return once the eighth byte is in, not wait out
    // the time-out.
    SetTimeouts(0, 0, 10000);
    ASSERT_TRUE(pty.Send(Bytes(8)));
    ASSERT_TRUE(WaitQueued(8));
    std::uint8_t buffer[8] = {};
    DWORD got = 0;
    const Stopwatch watch;
    ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_LT(watch.ElapsedMs(), 5000);
    ASSERT_EQ(got, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), Bytes(8));
}

TEST_F(PortTest, ReadCollectsAReplyInTwoPiecesWithinOneTimeout) {
    SetTimeouts(0, 0, 10000);
    const std::vector<std::uint8_t> reply = Bytes(8, 0x40);
    // Sends three bytes, then the other five 150 ms later; the read waits through the gap within
    // its single time-out.
    std::thread unit([&] {
        pty.Send({reply.begin(), reply.begin() + 3});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.Send({reply.begin() + 3, reply.end()});
    });
    std::uint8_t buffer[8] = {};
    DWORD got = 0;
    const Stopwatch watch;
    const BOOL ok = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    const long long elapsed = watch.ElapsedMs();
    unit.join();
    ASSERT_TRUE(ok);
    EXPECT_LT(elapsed, 5000);  // the second piece ended the read, not the time-out
    ASSERT_EQ(got, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), reply);
}

struct SilentReadCase {
    DWORD multiplier;
    DWORD constant;
    DWORD count;
    std::size_t queued;  // bytes that arrive before the read
    long long expectedMs;
};

// Worked numbers for the second case: 25 ms * 8 bytes asked + 100 ms = 300 ms, the same as the
// first case.
const SilentReadCase kSilentReadCases[] = {
    {0, 300, 8, 0, 300},
    {25, 100, 8, 0, 300},  // the multiplier counts per byte asked
    {0, 300, 8, 3, 300},   // what arrived comes back after the time-out
};

TEST_F(PortTest, ReadOnASilentLineReturnsAfterTheTotalTimeout) {
    for (const SilentReadCase& c : kSilentReadCases) {
        SCOPED_TRACE(testing::Message() << c.multiplier << "*" << c.count << "+" << c.constant
                                        << " with " << c.queued << " queued");
        SetTimeouts(0, c.multiplier, c.constant);
        if (c.queued != 0) {
            ASSERT_TRUE(pty.Send(Bytes(c.queued)));
            ASSERT_TRUE(WaitQueued(static_cast<DWORD>(c.queued)));
        }
        std::uint8_t buffer[16];
        // Preset, so a time-out that leaves got untouched shows up.
        DWORD got = 99;
        const Stopwatch watch;
        // A time-out is not a failure: ReadFile returns TRUE with whatever arrived, here 0 or the
        // 3 queued bytes.
        EXPECT_TRUE(ReadFile(handle, buffer, c.count, &got, nullptr));
        const long long elapsed = watch.ElapsedMs();
        EXPECT_EQ(got, c.queued);
        EXPECT_GE(elapsed, c.expectedMs - kEarlyToleranceMs);
        EXPECT_LE(elapsed, c.expectedMs + kLateToleranceMs);
    }
}

struct LongTimeoutCase {
    const char* what;
    DWORD multiplier;
    DWORD constant;
    DWORD count;
};

// Time-outs whose milliseconds overflow 64-bit nanoseconds (or would
// overflow 32 bits) are long waits, never none.
const LongTimeoutCase kLongTimeoutCases[] = {
    {"largest constant", 0, kMaxDword, 8},
    {"largest multiplier over 4096 bytes", kMaxDword, 0, 4096},
    {"largest multiplier and constant over 4096 bytes", kMaxDword, kMaxDword, 4096},
    {"constant just past 2^31", 0, 0x80000000u, 8},
};

TEST_F(PortTest, ReadWithTheLargestTimeoutsWaitsForTheBytes) {
    for (const LongTimeoutCase& c : kLongTimeoutCases) {
        SCOPED_TRACE(c.what);
        // For example, 0xFFFFFFFF * 4096 + 0xFFFFFFFF ms does not fit in 32 bits, yet it must
        // still give a long wait rather than none.
        SetTimeouts(0, c.multiplier, c.constant);
        const std::vector<std::uint8_t> reply = Bytes(c.count, 3);
        // The bytes come after 200 ms, so a read that ended early would show got below count.
        std::thread unit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pty.Send(reply);
        });
        std::vector<std::uint8_t> buffer(c.count);
        DWORD got = 0;
        const Stopwatch watch;
        const BOOL ok = ReadFile(handle, buffer.data(), c.count, &got, nullptr);
        const long long elapsed = watch.ElapsedMs();
        unit.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.count);
        EXPECT_GE(elapsed, 200 - kEarlyToleranceMs);
        EXPECT_TRUE(buffer == reply);
    }
}

TEST_F(PortTest, ReadWithoutTimeoutsWaitsForTheWholeCount) {
    // With all time-outs at zero, the read waits for all 8 bytes: 4 now and 4 after 400 ms, which
    // together make Bytes(8).
    SetTimeouts(0, 0, 0);
    std::thread unit([&] {
        pty.Send(Bytes(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        pty.Send(Bytes(4, 4 * 7));
    });
    std::uint8_t buffer[8] = {};
    DWORD got = 0;
    const Stopwatch watch;
    const BOOL ok = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    const long long elapsed = watch.ElapsedMs();
    unit.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, 8u);
    EXPECT_GE(elapsed, 400 - kEarlyToleranceMs);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), Bytes(8));
}

TEST_F(PortTest, ReadWithMaxdwordIntervalReturnsAtOnceWithWhatIsThere) {
    // A MAXDWORD interval with zero multiplier and constant makes the read return at once with
    // whatever is queued, whether that is nothing or something.
    SetTimeouts(kMaxDword, 0, 0);
    std::uint8_t buffer[8] = {};
    DWORD got = 99;
    Stopwatch watch;
    ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(watch.ElapsedMs(), 1000);

    ASSERT_TRUE(pty.Send(Bytes(2)));
    ASSERT_TRUE(WaitQueued(2));
    // Restarts the stopwatch for the second read.
    watch = Stopwatch();
    ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 2u);
    EXPECT_LT(watch.ElapsedMs(), 1000);
}

TEST_F(PortTest, ReadWithAnIntervalTimeoutEndsWhenTheLineFallsSilent) {
    // A 100 ms gap after the three queued bytes ends the read; the 10 s total is never reached.
    SetTimeouts(100, 0, 10000);
    ASSERT_TRUE(pty.Send(Bytes(3)));
    ASSERT_TRUE(WaitQueued(3));
    std::uint8_t buffer[8] = {};
    DWORD got = 0;
    const Stopwatch watch;
    ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    const long long elapsed = watch.ElapsedMs();
    EXPECT_EQ(got, 3u);
    EXPECT_GE(elapsed, 100 - kEarlyToleranceMs);
    EXPECT_LE(elapsed, 100 + kLateToleranceMs);
}

TEST_F(PortTest, ReadOfNothingSucceedsAtOnce) {
    SetTimeouts(0, 0, 0);  // would otherwise wait for ever
    std::uint8_t buffer[1];
    DWORD got = 99;
    EXPECT_TRUE(ReadFile(handle, buffer, 0, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

// With no time-out, closing the master must still end the read soon after the hang-up, with TRUE
// and 0 bytes.
TEST_F(PortTest, HangUpEndsAReadWithoutSpinning) {
    SetTimeouts(0, 0, 0);
    std::thread unit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.CloseMaster();
    });
    std::uint8_t buffer[8] = {};
    DWORD got = 99;
    const Stopwatch watch;
    const BOOL ok = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    const long long elapsed = watch.ElapsedMs();
    unit.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(elapsed, 100 + kLateToleranceMs);

    // Reading the dead line again ends at once; writing to it fails.
    SetTimeouts(0, 0, 10000);
    // Even with a 10 s time-out now set, a read of the dead line returns at once with nothing.
    const Stopwatch again;
    EXPECT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_LT(again.ElapsedMs(), 5000);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(handle, buffer, 1, &written, nullptr));
}

// --- Signals -----------------------------------------------------------------

volatile std::sig_atomic_t alarms = 0;

// Counts deliveries; writing a volatile sig_atomic_t is what a signal handler may do.
void CountAlarm(int) {
    alarms = alarms + 1;
}

// Delivers SIGALRM every 40 ms while alive; the handler does not ask for
// restarted calls, so every blocking call sees EINTR.
class AlarmStorm {
  public:
    AlarmStorm() {
        struct sigaction action {};
        action.sa_handler = CountAlarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // Keeps the previous action so the destructor can put it back.
        sigaction(SIGALRM, &action, &previous_);
        alarms = 0;
        // First alarm after 40 ms, then one every 40 ms.
        itimerval timer{{0, 40000}, {0, 40000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    // Stops the timer before restoring the previous action, so no alarm reaches a handler that
    // could end the process.
    ~AlarmStorm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
};

// The 400 ms read is interrupted about ten times and Sleep(300) about seven, yet each must last
// its full time, and the write must still take all 64 bytes.
TEST_F(PortTest, SignalsNeitherShortenNorBreakAWait) {
    SetTimeouts(0, 0, 400);
    std::uint8_t buffer[8] = {};
    DWORD got = 99;
    {
        const AlarmStorm storm;
        const Stopwatch watch;
        EXPECT_TRUE(ReadFile(handle, buffer, sizeof buffer, &got, nullptr));
        const long long elapsed = watch.ElapsedMs();
        EXPECT_EQ(got, 0u);
        EXPECT_GE(elapsed, 400 - kEarlyToleranceMs);
        EXPECT_LE(elapsed, 400 + kLateToleranceMs);

        const Stopwatch sleeping;
        Sleep(300);
        const long long slept = sleeping.ElapsedMs();
        EXPECT_GE(slept, 300 - kEarlyToleranceMs);
        EXPECT_LE(slept, 300 + kLateToleranceMs);

        const std::vector<std::uint8_t> bytes = Bytes(64);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(handle, bytes.data(), 64, &written, nullptr));
        EXPECT_EQ(written, 64u);
    }
    // More than two alarms shows that signals really did arrive during the calls above.
    EXPECT_GT(alarms, 2);
    EXPECT_EQ(pty.Receive(64, 1000), Bytes(64));
}

// --- Writing -----------------------------------------------------------------

TEST_F(PortTest, WriteBlocksUntilEveryByteIsTaken) {
    // Far more than the terminal buffers: the write has to wait for the
    // reader again and again.
    std::vector<std::uint8_t> block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // A pattern mixed with i / 251, so bytes that were lost, doubled or moved show up in the
        // comparison.
        block[i] = static_cast<std::uint8_t>(i * 31u + i / 251u);
    }
    std::vector<std::uint8_t> received;
    // The receiver runs on its own thread, started before the write, because the write blocks
    // until every byte is taken.
    std::thread unit([&] { received = pty.Receive(block.size(), 20000); });
    DWORD written = 0;
    const BOOL ok =
        WriteFile(handle, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    unit.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, block.size());
    EXPECT_TRUE(received == block);
}

// The bound on a write that the line stops taking; the layer documents it.
constexpr long long kWriteStallMs = 5000;

// A far end that never reads: a write without time-outs fails once nothing
// has been taken for the bound, and reports the bytes that were taken.
TEST_F(PortTest, WriteToAFarEndThatStopsReadingFailsWithinItsBound) {
    // No write time-out is set, so only the layer's stall bound can end this write.
    SetTimeouts(0, 0, 0);
    std::vector<std::uint8_t> block(1024 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 13u + i / 241u);
    }
    DWORD written = 0;
    const Stopwatch watch;
    const BOOL ok =
        WriteFile(handle, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    const long long elapsed = watch.ElapsedMs();
    EXPECT_FALSE(ok);
    EXPECT_GE(elapsed, kWriteStallMs - kEarlyToleranceMs);
    EXPECT_LE(elapsed, kWriteStallMs + 10000);  // only catches a hang
    // Some bytes were taken before the stall, but not all of them.
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, block.size());
    const std::vector<std::uint8_t> taken = pty.Receive(written, 2000);
    // The bytes taken are exactly the first ones of the block, so the reported count matches what
    // crossed the line.
    EXPECT_TRUE(taken == std::vector<std::uint8_t>(block.begin(), block.begin() + written));
}

// A far end that reads slowly, in pieces with gaps shorter than the bound:
// the write goes on for longer than the bound and succeeds, since the line
// keeps taking bytes.
TEST_F(PortTest, WriteToASlowReaderOutlastsTheBoundWhileTheLineMoves) {
    // What the terminal holds unread: a write with a short time-out fills it.
    std::vector<std::uint8_t> filler(1024 * 1024, 0x5A);
    // Write total constant of 200 ms: the filler write ends once the terminal is full, and
    // capacity is how much it held.
    COMMTIMEOUTS timeouts{0, 0, 0, 0, 200};
    ASSERT_TRUE(SetCommTimeouts(handle, &timeouts));
    DWORD capacity = 0;
    ASSERT_TRUE(
        WriteFile(handle, filler.data(), static_cast<DWORD>(filler.size()), &capacity, nullptr));
    ASSERT_GT(capacity, 0u);
    // Drains the filler so the real write starts on an empty terminal.
    ASSERT_EQ(pty.Receive(capacity, 3000).size(), capacity);

    // Five pieces more than it holds: the write needs four pieces taken at
    // the least (the terminal's room comes back in uneven steps), so it
    // lasts longer than the bound while no gap comes near it.
    constexpr std::size_t kPiece = 4096;
    constexpr int kGapMs = 1500;
    SetTimeouts(0, 0, 0);  // no write time-out either
    // capacity + 5 * 4096 bytes, so the write cannot finish until the reader has taken several
    // pieces.
    std::vector<std::uint8_t> block(capacity + 5 * kPiece);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 29u + i / 257u);
    }
    std::atomic<bool> writeEnded{false};
    std::vector<std::uint8_t> received;
    std::thread unit([&] {
        while (received.size() < block.size()) {
            // A piece every kGapMs while the write goes on, the rest at once.
            for (int waited = 0; waited < kGapMs && !writeEnded.load(); waited += 50) {
                // Waits in 50 ms steps, so the end of the write is noticed within 50 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Once the write has ended, takes everything left in one go.
            const std::size_t wanted = writeEnded.load()
                                           ? block.size() - received.size()
                                           : std::min(kPiece, block.size() - received.size());
            const std::vector<std::uint8_t> piece = pty.Receive(wanted, 1000);
            // An empty piece ends the reader instead of looping on it.
            if (piece.empty()) {
                break;
            }
            received.insert(received.end(), piece.begin(), piece.end());
        }
    });
    DWORD written = 0;
    const Stopwatch watch;
    const BOOL ok =
        WriteFile(handle, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    const long long elapsed = watch.ElapsedMs();
    // Tells the reader to take the rest at once.
    writeEnded = true;
    unit.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, block.size());
    EXPECT_GT(elapsed, kWriteStallMs);  // four pieces at least, 1.5 s apart
    EXPECT_TRUE(received == block);
}

TEST_F(PortTest, WriteAcceptsANullCountPlace) {
    const std::vector<std::uint8_t> bytes = Bytes(7);
    // A null count place is accepted, and the bytes still go out.
    EXPECT_TRUE(WriteFile(handle, bytes.data(), 7, nullptr, nullptr));
    EXPECT_EQ(pty.Receive(7, 1000), bytes);
}

TEST(PosixSleep, SleepWaitsTheGivenTime) {
    const Stopwatch watch;
    // Sleep takes milliseconds and must stay within the early and late tolerances.
    Sleep(150);
    const long long elapsed = watch.ElapsedMs();
    EXPECT_GE(elapsed, 150 - kEarlyToleranceMs);
    EXPECT_LE(elapsed, 150 + kLateToleranceMs);
}

}  // namespace
