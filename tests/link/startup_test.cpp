/*
 * Tests for the cold-start and warm-start requests, which go through VpiMain against a fake serial
 * layer that logs every port call and keeps a simulated clock, while a recorder captures the trace
 * lines. ColdStartTest seeds the channel with an old name, old line settings and a handle the code
 * must not keep, then sends StartParams built by Params. The cases cover port handling switched
 * off, the no-communication names, failed and successful opens, port-name length, and the mapping
 * of the read time-out onto the port. WarmStartTest opens a port the way a cold start leaves it
 * and checks the drain, the three frames and how failures stop them. The last tests pin the
 * no-communication name rule and the byte layout of StartParams.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/vpi_main.h"
#include "link/startup.h"
#include "link_fixture.h"
#include "serial/com.h"
#include "testing/case_name.h"
#include "testing/fake_serial.h"
#include "testing/trace_recorder.h"

namespace link_test {
namespace {

// Every field differs between the old and the new settings, so a byte comparison tells which set
// the channel holds. The DTR test reads the new set back from the device as 19200 baud, 8 data
// bits, stop bits 0 and parity 2.
constexpr LineSettings kOldSettings{1200, 7, 2, 1};
constexpr LineSettings kNewSettings{19200, 8, 0, 2};

class ColdStartTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        SetName(channel.portConfig.portName, "OLD");
        channel.portConfig.lineSettings = kOldSettings;
        channel.portConfig.lineControl = 0;
        // Each outcome expects either nullptr or the handle from a fresh open, so a cold start
        // never keeps this preset value.
        channel.portHandle = HandleOf(0x5A5A);  // left by the host, never ours
    }

    // Port handling is on by default, and the read time-out defaults to 25 units, which the port
    // receives as 250 ms. The line settings are always the new set, so OldConfig and NewConfig can
    // tell whether the request was stored.
    StartParams Params(const char* name, std::uint32_t comEnabled = 1,
                       std::uint32_t readTimeout = 25) {
        StartParams params{};
        SetName(params.portName, name);
        params.comEnabled = comEnabled;
        params.readTimeout = readTimeout;
        params.lineSettings = kNewSettings;
        return params;
    }

    // VpiMain's result is 0 when the start completes and 1 when it gives up, as the expectations
    // below show.
    std::uint32_t Run(StartParams& params) {
        VpiRequest request = Request(function_code::kColdStart, &params);
        return VpiMain(&request);
    }

    std::string StoredName() const { return channel.portConfig.portName; }
    bool OldConfig() const {
        // Only the first 8 bytes are compared, which is the whole settings block according to the
        // StartParams layout test at the end.
        return StoredName() == "OLD" &&
               std::memcmp(&channel.portConfig.lineSettings, &kOldSettings, 8) == 0;
    }
    bool NewConfig(const char* name) const {
        return StoredName() == name &&
               std::memcmp(&channel.portConfig.lineSettings, &kNewSettings, 8) == 0;
    }
};

// These are the four paths a cold start can take, picked by comEnabled and the port name.
enum class Outcome { PortOff, NoCommunication, OpenFailed, Opened };

struct ColdStartCase {
    const char* name;
    const char* portName;
    std::uint32_t comEnabled;
    Outcome outcome;
};

class ColdStartCases : public ColdStartTest, public ::testing::WithParamInterface<ColdStartCase> {};

TEST_P(ColdStartCases, WhatTheChannelHolds) {
    const ColdStartCase& c = GetParam();
    AddQuietDevice("COM1");
    StartParams params = Params(c.portName, c.comEnabled);
    const std::uint32_t result = Run(params);

    std::vector<TraceLine> expected;
    switch (c.outcome) {
        // With port handling off, nothing is opened and nothing is stored, yet all three frames
        // are still attempted, each one failing.
        case Outcome::PortOff:
            for (int i = 0; i < 3; ++i) {
                Append(expected, FailedInitFrame());
            }
            expected.push_back(Trace("RUVAZI> ColdStart() exited, 0"));
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(channel.portHandle, nullptr);
            EXPECT_TRUE(OldConfig());
            EXPECT_TRUE(fake::CallsStartingWith("CreateFileA").empty());
            break;
        case Outcome::NoCommunication:
            // A no-communication name stores the new name and settings but opens nothing, so all
            // three frames fail.
            expected.push_back(Trace("RUVAZI> ColdStart() NULLDEV => no communication"));
            for (int i = 0; i < 3; ++i) {
                Append(expected, FailedInitFrame());
            }
            expected.push_back(Trace("RUVAZI> ColdStart() exited, 0"));
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(channel.portHandle, nullptr);
            EXPECT_TRUE(NewConfig(c.portName));
            EXPECT_TRUE(fake::CallsStartingWith("CreateFileA").empty());
            break;
        case Outcome::OpenFailed:
            expected.push_back(TraceLine{32, "RUVAZI> OpenCom() exited with error"});
            expected.push_back(
                Trace(std::string("RUVAZI> ColdStart() unable to open ") + c.portName + " port"));
            // A failed open returns 1 before any frame is sent, which is why no time passes on the
            // fake clock. The old name and settings stay in place.
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(channel.portHandle, nullptr);
            EXPECT_TRUE(OldConfig());
            EXPECT_EQ(
                fake::CallsStartingWith("CreateFileA"),
                std::vector<std::string>{std::string("CreateFileA ") + c.portName + " -> failed"});
            EXPECT_TRUE(fake::CallsStartingWith("WriteFile").empty());
            EXPECT_EQ(fake::NowMs(), 0u);
            break;
        case Outcome::Opened:
            expected.push_back(Trace("RUVAZI> OpenCom() exited OK, file handle 100"));
            expected.push_back(Trace("RUVAZI> ColdStart() port COM1 opened, file handle 100"));
            for (int i = 0; i < 3; ++i) {
                Append(expected, SentInitFrame());
            }
            expected.push_back(Trace("RUVAZI> ColdStart() exited, 0"));
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(channel.portHandle, HandleOf(100));
            EXPECT_TRUE(NewConfig("COM1"));
            // The 25 units from Params become 25 × 10 = 250 ms on the port.
            EXPECT_EQ(fake::FindDevice("COM1")->timeouts.ReadTotalTimeoutConstant, 250u);
            break;
    }
    EXPECT_EQ(trace.Lines(), expected);
    // The read time-out reaches the channel on every path, even when port handling is off or the
    // open fails.
    EXPECT_EQ(channel.readTimeout, 25u);
    EXPECT_EQ(channel.clearedWord, 0u);
    EXPECT_EQ(channel.portConfig.lineControl, 0u);
    // Every path that gets as far as the frames waits 300 ms after each of the three, giving at
    // least 900 ms. It also leaves the 9-byte master init frame in the channel's frame buffer.
    if (c.outcome != Outcome::OpenFailed) {
        EXPECT_GE(fake::NowMs(), 900u);
        EXPECT_EQ(fake::CallsStartingWith("Sleep"), std::vector<std::string>(3, "Sleep 300"));
        EXPECT_EQ(std::vector<std::uint8_t>(channel.frameBuffer, channel.frameBuffer + 9),
                  kMasterInit);
    }
}

// The match is exact. Lower-case "nul" and "NULLDEV" with a trailing blank count as ordinary port
// names, and they fail because no such device exists.
INSTANTIATE_TEST_SUITE_P(
    Names, ColdStartCases,
    ::testing::Values(ColdStartCase{"PortHandlingOff", "COM1", 0, Outcome::PortOff},
                      ColdStartCase{"NullDev", "NULLDEV", 1, Outcome::NoCommunication},
                      ColdStartCase{"Nul", "NUL", 1, Outcome::NoCommunication},
                      ColdStartCase{"LowerCaseNulIsAPortName", "nul", 1, Outcome::OpenFailed},
                      ColdStartCase{"NullDevWithABlankIsAPortName", "NULLDEV ", 1,
                                    Outcome::OpenFailed},
                      ColdStartCase{"PortThatIsNotThere", "COM9", 1, Outcome::OpenFailed},
                      ColdStartCase{"PortOpened", "COM1", 1, Outcome::Opened}),
    ByCaseName());

// The open configures the port with a 1000 ms read time-out and 1200-byte buffers. Only afterwards
// is the configured 250 ms applied, after a fresh GetCommTimeouts. The channel's lineControl stays
// 0 even though DTR and RTS are switched on at the port.
TEST_F(ColdStartTest, OpensWithDtrAndRtsOnAndSetsTheReadTimeoutAfterTheOpen) {
    fake::Device& device = AddQuietDevice("COM1");
    channel.portConfig.lineControl = 0;  // not what a cold start opens with
    StartParams params = Params("COM1");
    ASSERT_EQ(Run(params), 0u);

    EXPECT_EQ(device.dcb.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(device.dcb.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(device.dcb.BaudRate, 19200u);
    EXPECT_EQ(device.dcb.ByteSize, 8u);
    EXPECT_EQ(device.dcb.StopBits, 0u);
    EXPECT_EQ(device.dcb.Parity, 2u);
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutConstant, 250u);

    // Open and configure, then the configured read time-out, then the
    // three frames each followed by its wait.
    const std::vector<std::string> expected = {
        "CreateFileA COM1 -> 100",
        "GetCommState 100",
        "SetCommTimeouts 100 0 0 1000 0 0",
        "SetCommState 100",
        "SetupComm 100 1200 1200",
        "GetCommTimeouts 100",
        "SetCommTimeouts 100 0 0 250 0 0",
        "WriteFile 100 9 -> 9",
        "Sleep 300",
        "WriteFile 100 9 -> 9",
        "Sleep 300",
        "WriteFile 100 9 -> 9",
        "Sleep 300",
    };
    EXPECT_EQ(fake::Calls(), expected);
    EXPECT_EQ(device.writes, std::vector<fake::Bytes>(3, kMasterInit));
    EXPECT_EQ(channel.portConfig.lineControl, 0u);
}

// The injected failure hits the second write. Unlike a warm start, a cold start carries on: it
// still waits 300 ms, sends the third frame and returns 0.
TEST_F(ColdStartTest, SecondFrameFailsAndTheThirdStillFollows) {
    fake::Device& device = fake::AddDevice("COM1");
    fake::Fail(fake::Call::WriteFile, 1, 1);
    StartParams params = Params("COM1");
    EXPECT_EQ(Run(params), 0u);

    std::vector<TraceLine> expected = {
        Trace("RUVAZI> OpenCom() exited OK, file handle 100"),
        Trace("RUVAZI> ColdStart() port COM1 opened, file handle 100")};
    Append(expected, SentInitFrame());
    Append(expected, FailedInitFrame());
    Append(expected, SentInitFrame());
    expected.push_back(Trace("RUVAZI> ColdStart() exited, 0"));
    EXPECT_EQ(trace.Lines(), expected);

    std::vector<std::string> writesAndWaits;
    for (const std::string& call : fake::Calls()) {
        if (call.rfind("WriteFile", 0) == 0 || call.rfind("Sleep", 0) == 0) {
            writesAndWaits.push_back(call);
        }
    }
    EXPECT_EQ(writesAndWaits, (std::vector<std::string>{"WriteFile 100 9 -> 9", "Sleep 300",
                                                        "WriteFile 100 9 -> failed", "Sleep 300",
                                                        "WriteFile 100 9 -> 9", "Sleep 300"}));
    // The fake device records only writes that succeeded, so the failed frame is missing from this
    // list.
    EXPECT_EQ(device.writes.size(), 2u);
    EXPECT_GE(fake::NowMs(), 900u);
}

// Eleven characters plus the terminator fill the 12-byte field exactly, so this is the longest
// name that is accepted.
TEST_F(ColdStartTest, ElevenCharacterNameIsOpenedAndCopiedWhole) {
    fake::AddDevice("ABCDEFGHIJK");
    StartParams params = Params("ABCDEFGHIJK");
    ASSERT_EQ(params.portName[11], '\0');
    EXPECT_EQ(Run(params), 0u);
    EXPECT_EQ(fake::CallsStartingWith("CreateFileA"),
              std::vector<std::string>{"CreateFileA ABCDEFGHIJK -> 100"});
    EXPECT_EQ(trace.Lines().at(1),
              Trace("RUVAZI> ColdStart() port ABCDEFGHIJK opened, file handle 100"));
    EXPECT_EQ(std::memcmp(channel.portConfig.portName, "ABCDEFGHIJK", 12), 0);
}

// Twelve characters with no terminator are refused with result 1 before any port call. The read
// time-out has already been stored and the foreign handle already cleared by then, while the name,
// settings and frame buffer stay as they were.
TEST_F(ColdStartTest, NameWithoutNulInItsFieldIsRefusedAfterTheFirstSteps) {
    StartParams params = Params("");
    std::memcpy(params.portName, "ABCDEFGHIJKL", 12);
    fake::AddDevice("ABCDEFGHIJKL");
    const ComChannel before = channel;

    EXPECT_EQ(Run(params), 1u);
    EXPECT_EQ(trace.Lines(),
              std::vector<TraceLine>{Trace("RUVAZI> ColdStart() port name too long")});
    EXPECT_TRUE(fake::Calls().empty());
    EXPECT_EQ(channel.readTimeout, 25u);
    EXPECT_EQ(channel.portHandle, nullptr);
    EXPECT_EQ(channel.clearedWord, 0u);
    EXPECT_EQ(std::memcmp(&channel.portConfig, &before.portConfig, sizeof before.portConfig), 0);
    EXPECT_EQ(std::memcmp(channel.frameBuffer, before.frameBuffer, kFrameBufferSize), 0);
}

// When port handling is off, the name is never checked, so even an unterminated field gives result
// 0 and leaves the old configuration.
TEST_F(ColdStartTest, NameWithoutNulIsNotLookedAtWhenPortHandlingIsOff) {
    StartParams params = Params("", 0);
    std::memcpy(params.portName, "ABCDEFGHIJKL", 12);
    EXPECT_EQ(Run(params), 0u);
    std::vector<TraceLine> expected;
    for (int i = 0; i < 3; ++i) {
        Append(expected, FailedInitFrame());
    }
    expected.push_back(Trace("RUVAZI> ColdStart() exited, 0"));
    EXPECT_EQ(trace.Lines(), expected);
    EXPECT_TRUE(OldConfig());
}

// A read time-out of 0 is traced and replaced by 100 units, which is 1000 ms on the port. The
// channel still records 0.
TEST_F(ColdStartTest, ReadTimeoutZeroIsReplacedOnThePortButKeptInTheChannel) {
    fake::Device& device = fake::AddDevice("COM1");
    StartParams params = Params("COM1", 1, 0);
    EXPECT_EQ(Run(params), 0u);
    ASSERT_GE(trace.Lines().size(), 4u);
    EXPECT_EQ(
        std::vector<TraceLine>(trace.Lines().begin(), trace.Lines().begin() + 4),
        (std::vector<TraceLine>{Trace("RUVAZI> OpenCom() exited OK, file handle 100"),
                                Trace("RUVAZI> ColdStart() port COM1 opened, file handle 100"),
                                Trace("RUVAZI> Read timeout 0 replaced by 100"),
                                Trace("RUVAZI> Trame d'initialisation du mode MAITRE")}));
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(channel.readTimeout, 0u);
}

// Read time-outs whose product in milliseconds does not fit 32 bits.
struct LongTimeout {
    const char* name;
    std::uint32_t units;
};

class ColdStartLongTimeout : public ColdStartTest,
                             public ::testing::WithParamInterface<LongTimeout> {};

TEST_P(ColdStartLongTimeout, PortGetsTheLongestTimeOutAndReadsWaitItOut) {
    // This is the ceiling the port is given whenever units × 10 ms does not fit in 32 bits.
    constexpr DWORD kLongestMs = 2147483640u;
    fake::Device& device = fake::AddDevice("COM1");
    StartParams params = Params("COM1", 1, GetParam().units);
    ASSERT_EQ(Run(params), 0u);
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutConstant, kLongestMs);
    EXPECT_EQ(channel.readTimeout, GetParam().units);

    // A silent unit: the read waits the whole time-out, then fails.
    const std::uint64_t start = fake::NowMs();
    std::uint8_t buffer[8];
    std::uint32_t received = 0;
    // The unit never answers, so the read waits out the clamped time-out in full. UnboundedReads
    // being 0 shows that no read waited without a limit.
    EXPECT_EQ(ComRead(channel.portHandle, buffer, sizeof buffer, &received), com_status::kIoFailed);
    EXPECT_EQ(fake::NowMs() - start, kLongestMs);
    EXPECT_EQ(fake::UnboundedReads(), 0u);
}

// 0x1999999A × 10 = 2^32 + 4, which would wrap to 4 ms. 0x80000000 × 10 = 5 × 2^32, which would
// wrap to 0. 214748365 × 10 = 2147483650, just above the ceiling. Every one of these must give the
// ceiling instead.
INSTANTIATE_TEST_SUITE_P(Units, ColdStartLongTimeout,
                         ::testing::Values(LongTimeout{"WrappedToFourMs", 0x1999999Au},
                                           LongTimeout{"WrappedToNoLimit", 0x80000000u},
                                           LongTimeout{"JustBeyondTheLongest", 214748365u},
                                           LongTimeout{"Largest", 0xFFFFFFFFu}),
                         ByCaseName());

// Left as it is: the handle found in the channel may not be ours, so it is
// cleared without a close, and the device still held cannot be opened again.
TEST_F(ColdStartTest, PortStillOpenIsForgottenNotClosed) {
    fake::AddDevice("COM1");
    StartParams params = Params("COM1");
    ASSERT_EQ(Run(params), 0u);
    trace.Clear();
    // The second start clears the handle from the first start without calling CloseHandle, so COM1
    // is still held and the new open fails with result 1.
    EXPECT_EQ(Run(params), 1u);
    EXPECT_TRUE(fake::CallsStartingWith("CloseHandle").empty());
    EXPECT_EQ(channel.portHandle, nullptr);
    EXPECT_EQ(trace.Lines(),
              (std::vector<TraceLine>{TraceLine{32, "RUVAZI> OpenCom() exited with error"},
                                      Trace("RUVAZI> ColdStart() unable to open COM1 port")}));
}

class WarmStartTest : public LinkTest {
  protected:
    // A warm start takes no parameters and works on whatever port the channel already holds.
    std::uint32_t Run() {
        VpiRequest request = Request(function_code::kWarmStart);
        return VpiMain(&request);
    }

    // A port opened the way a cold start leaves it, as `device`. Call it
    // through ASSERT_NO_FATAL_FAILURE.
    void OpenPort() {
        device = &fake::AddDevice("COM1");
        // The port is opened directly through ComOpen, so no cold start runs and no trace lines
        // are recorded before the test begins.
        ASSERT_EQ(ComOpen("COM1", kNewSettings, 0x0303, &channel.portHandle), com_status::kDone);
    }

    // Everything in the channel but its frame area.
    static bool SameBesideFrames(const ComChannel& a, const ComChannel& b) {
        // This compares every byte of the channel that comes before frameBuffer, so writing a
        // frame does not count as a change.
        return std::memcmp(&a, &b, offsetof(ComChannel, frameBuffer)) == 0;
    }

    fake::Device* device = nullptr;
};

// With no port there is no drain and no wait. The first frame fails, the start returns 1 at once
// and the clock stays at 0.
TEST_F(WarmStartTest, NoPortFailsAtTheFirstFrameWithoutWaiting) {
    const ComChannel before = channel;
    EXPECT_EQ(Run(), 1u);
    EXPECT_EQ(trace.Lines(), FailedInitFrame());
    EXPECT_TRUE(fake::CallsStartingWith("ClearCommError").empty());
    EXPECT_TRUE(fake::CallsStartingWith("Sleep").empty());
    EXPECT_EQ(fake::NowMs(), 0u);
    EXPECT_TRUE(SameBesideFrames(channel, before));
}

// A warm start stops at the first failed frame and skips its wait. Two sent frames with their
// waits give 2 × 300 = 600 ms and two recorded writes.
TEST_F(WarmStartTest, ThirdFrameFailsAfterTwoWaits) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    fake::Fail(fake::Call::WriteFile, 1, 2);
    const std::uint64_t start = fake::NowMs();
    EXPECT_EQ(Run(), 1u);

    std::vector<TraceLine> expected;
    Append(expected, SentInitFrame());
    Append(expected, SentInitFrame());
    Append(expected, FailedInitFrame());
    EXPECT_EQ(trace.Lines(), expected);
    EXPECT_EQ(fake::CallsStartingWith("Sleep"), std::vector<std::string>(2, "Sleep 300"));
    EXPECT_EQ(fake::NowMs() - start, 600u);
    EXPECT_EQ(device->writes.size(), 2u);
}

TEST_F(WarmStartTest, AllSentAfterTheDrain) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    device->QueueIn({0x01, 0x02, 0x03});
    const ComChannel before = channel;
    const std::size_t mark = fake::Calls().size();
    EXPECT_EQ(Run(), 0u);

    std::vector<TraceLine> expected;
    for (int i = 0; i < 3; ++i) {
        Append(expected, SentInitFrame());
    }
    expected.push_back(Trace("RUVAZI> WarmStart() exited, 0"));
    EXPECT_EQ(trace.Lines(), expected);

    const std::vector<std::string> calls = fake::CallsSince(mark);
    ASSERT_FALSE(calls.empty());
    // Before any frame, ClearCommError reports the 3 queued input bytes, and the drain leaves none
    // pending.
    EXPECT_EQ(calls.front(), "ClearCommError 100 -> 3");
    EXPECT_EQ(device->Pending(), 0u);
    std::vector<std::string> writesAndWaits;
    for (const std::string& call : calls) {
        if (call.rfind("WriteFile", 0) == 0 || call.rfind("Sleep", 0) == 0) {
            writesAndWaits.push_back(call);
        }
    }
    EXPECT_EQ(writesAndWaits,
              (std::vector<std::string>{"WriteFile 100 9 -> 9", "Sleep 300", "WriteFile 100 9 -> 9",
                                        "Sleep 300", "WriteFile 100 9 -> 9", "Sleep 300"}));
    EXPECT_EQ(device->writes, std::vector<fake::Bytes>(3, kMasterInit));
    // Apart from the frame area, a warm start leaves the channel exactly as it found it.
    EXPECT_TRUE(SameBesideFrames(channel, before));
    // The drain's own read time-out is given back afterwards.
    EXPECT_EQ(device->timeouts.ReadTotalTimeoutConstant, 1000u);
}

// Only the exact, case-sensitive names "NULLDEV" and "NUL" mean no communication. Prefixes,
// extensions, lower case, a trailing blank or colon, and the empty name do not.
TEST(NoCommunicationRule, WholeNameCaseCounting) {
    struct Case {
        const char* name;
        bool none;
    };
    const Case cases[] = {
        {"NULLDEV", true}, {"NUL", true},   {"nul", false}, {"NULLDEV ", false},
        {"NUL:", false},   {"NULL", false}, {"NU", false},  {"", false},
    };
    for (const Case& c : cases) {
        char field[kPortNameSize];
        SetName(field, c.name);
        EXPECT_EQ(IsNoCommunication(field), c.none) << '"' << c.name << '"';
    }
}

TEST(NoCommunicationRule, FieldWithoutNulIsReadNoFurther) {
    // Twelve bytes that begin like "NULLDEV" and run on; what follows the
    // field must not be read.
    char fields[2][kPortNameSize];
    std::memcpy(fields[0], "NULLDEVXXXXX", kPortNameSize);
    std::memset(fields[1], 0, kPortNameSize);
    EXPECT_FALSE(IsNoCommunication(fields[0]));
    // A field with no terminator does not fit, whatever it starts with.
    EXPECT_FALSE(PortNameFits(fields[0]));
    EXPECT_TRUE(PortNameFits(fields[1]));
}

TEST(StartParamsLayout, HostOffsets) {
    // The 12-byte name comes first. The three fields follow at 0x0C, 0x10 and 0x14, and the
    // settings take the last 28 − 0x14 = 8 bytes.
    static_assert(sizeof(StartParams) == 28);
    static_assert(offsetof(StartParams, comEnabled) == 0x0C);
    static_assert(offsetof(StartParams, readTimeout) == 0x10);
    static_assert(offsetof(StartParams, lineSettings) == 0x14);
    SUCCEED();
}

}  // namespace
}  // namespace link_test
