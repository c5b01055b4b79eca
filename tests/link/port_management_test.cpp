/*
 * Tests CloseCom, EndVpi, ReOpenCom and ChangeVpiParams through VpiMain against the scripted fake
 * platform. Each test starts from a channel configured as a cold start on COM1 leaves it, with
 * quiet fake devices COM1 and COM2, and may open COM1 straight through ComOpen first. It then
 * checks the result code, the exact trace lines, the fake's call log, the device's DCB and
 * time-outs, and often every byte of the channel. The fake hands out handles counting from 100, so
 * a handle's number tells how many opens came before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "link_fixture.h"
#include "serial/com.h"
#include "testing/case_name.h"
#include "testing/fake_serial.h"
#include "testing/trace_recorder.h"

namespace link_test {
namespace {

// The stored settings and the new ones differ in every field, so a device's DCB shows which set
// reached it.
constexpr LineSettings kStoredSettings{9600, 8, 0, 0};
constexpr LineSettings kNewSettings{19200, 7, 2, 1};

const TraceLine kCloseOk = Trace("RUVAZI> CloseCom() exited 0");
const TraceLine kCloseFailed = Trace("RUVAZI> CloseCom() exited 2");
// Built with category 32 rather than through Trace, so a line logged under another category fails
// the comparison.
const TraceLine kOpenFailed{32, "RUVAZI> OpenCom() exited with error"};
// Has no prefix, unlike the other lines, and is matched as written.
const TraceLine kReopenOk = Trace("ReOpenCom() exited 0");
const TraceLine kReopenFailed{32, "RUVAZI> ReOpenCom() exited 2"};
const TraceLine kReopenNone = Trace("RUVAZI> ReOpenCom() NULLDEV => no communications");
const TraceLine kChangeFailed = Trace("RUVAZI> ChangeVpiParams() exited 2");
const TraceLine kChangeNone = Trace("RUVAZI> ChangeVpiParams() NULLDEV => no communications");
// Logged when a stored read time-out of 0 is replaced by 100 at the open, which puts 1000 ms on
// the device.
const TraceLine kTimeoutReplaced = Trace("RUVAZI> Read timeout 0 replaced by 100");

// The handle is the fake's number: 100 for the first open after a reset, 101 for the next.
TraceLine OpenOk(std::uint32_t handle) {
    return Trace("RUVAZI> OpenCom() exited OK, file handle " + std::to_string(handle));
}

// A channel as a cold start on COM1 leaves it: name, settings, a read
// time-out of 200 ms and the host's lineControl.
class PortManagement : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        com1 = &AddQuietDevice("COM1");
        com2 = &AddQuietDevice("COM2");
        SetName(channel.portConfig.portName, "COM1");
        channel.portConfig.lineSettings = kStoredSettings;
        channel.portConfig.lineControl = 0x0303;
        // A read time-out of 20 appears on the device as 200 ms; the opens in these tests multiply
        // it by ten.
        channel.readTimeout = 20;
    }

    // Opens COM1 into the channel, as the cold start does, and forgets the
    // trace of it. Call it through ASSERT_NO_FATAL_FAILURE.
    void OpenPort() {
        // Goes to ComOpen directly instead of through VpiMain, so no start-up frames or their
        // trace precede the test, and the fake's first handle, 100, lands in the channel.
        ASSERT_EQ(ComOpen("COM1", kStoredSettings, 0x0303, &channel.portHandle), com_status::kDone);
        ASSERT_EQ(channel.portHandle, HandleOf(100));
        // Only lines from the call under test remain for the comparison.
        trace.Clear();
    }

    std::uint32_t Call(std::uint32_t code, void* data = nullptr) {
        VpiRequest request = Request(code, data);
        return VpiMain(&request);
    }
    // Each wrapper sends its function code on the fixture's channel; Change also passes the
    // parameter record.
    std::uint32_t CloseIt() { return Call(function_code::kCloseCom); }
    std::uint32_t Reopen() { return Call(function_code::kReOpenCom); }
    std::uint32_t End() { return Call(function_code::kEndVpi); }
    std::uint32_t Change(VpiParams& params) {
        return Call(function_code::kChangeVpiParams, &params);
    }

    // Defaults to a read time-out of 30, which shows on the device as 300 ms, and to the new
    // settings.
    static VpiParams Params(const char* name, std::uint32_t readTimeout = 30,
                            LineSettings settings = kNewSettings) {
        VpiParams params{};
        SetName(params.portName, name);
        params.readTimeout = readTimeout;
        params.lineSettings = settings;
        return params;
    }

    // The char field converts up to its first NUL.
    std::string StoredName() const { return channel.portConfig.portName; }
    bool StoredSettingsAre(const LineSettings& settings) const {
        // Compared byte for byte, so a change to any field of the settings shows.
        return std::memcmp(&channel.portConfig.lineSettings, &settings, sizeof settings) == 0;
    }

    fake::Device* com1 = nullptr;
    fake::Device* com2 = nullptr;
};

// --- CloseCom and EndVpi ---

TEST_F(PortManagement, CloseWithNoPortDoesNotCallTheClose) {
    // With no handle CloseCom still returns 0 and logs success, but never reaches CloseHandle.
    EXPECT_EQ(CloseIt(), 0u);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>{kCloseOk});
    EXPECT_TRUE(fake::CallsStartingWith("CloseHandle").empty());
}

TEST_F(PortManagement, CloseTwiceClosesOnceAndKeepsTheConfiguration) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    EXPECT_EQ(CloseIt(), 0u);
    EXPECT_EQ(channel.portHandle, nullptr);
    EXPECT_FALSE(com1->open);
    // The second close finds no handle: it logs again but calls nothing, as the single
    // "CloseHandle 100" entry shows.
    EXPECT_EQ(CloseIt(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseOk, kCloseOk}));
    EXPECT_EQ(fake::CallsStartingWith("CloseHandle"), std::vector<std::string>{"CloseHandle 100"});
    // Closing keeps name, settings and read time-out, which is what a later reopen relies on.
    EXPECT_EQ(StoredName(), "COM1");
    EXPECT_TRUE(StoredSettingsAre(kStoredSettings));
    EXPECT_EQ(channel.readTimeout, 20u);
}

TEST_F(PortManagement, FailedCloseKeepsTheHandleForAnotherTry) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    fake::Fail(fake::Call::CloseHandle);
    // Snapshot of the whole channel: a failed close must change no byte of it.
    const ComChannel before = channel;
    EXPECT_EQ(CloseIt(), 2u);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>{kCloseFailed});
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0);
    EXPECT_TRUE(com1->open);
    // Because the handle was kept, the retry reaches CloseHandle again and this time closes COM1.
    EXPECT_EQ(CloseIt(), 0u);
    EXPECT_FALSE(com1->open);
}

// One way of ending: whether a port is open, whether its close fails, and the result and trace
// expected.
struct EndCase {
    const char* name;
    bool portOpen;
    bool closeFails;
    std::uint32_t result;
    std::vector<TraceLine> lines;
};

class EndVpiCases : public PortManagement, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndVpiCases, EndsTheModuleWhateverTheCloseGives) {
    const EndCase& c = GetParam();
    if (c.portOpen) {
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    if (c.closeFails) {
        fake::Fail(fake::Call::CloseHandle);
    }
    // EndVpi returns what the close gave, 0 or 2, yet marks the module ended in every case.
    EXPECT_EQ(End(), c.result);
    EXPECT_EQ(vpiEnded.load(), 1u);
    EXPECT_EQ(trace.Lines(), c.lines);
    // A failed close leaves handle 100 in the channel and COM1 open.
    EXPECT_EQ(channel.portHandle, c.closeFails ? HandleOf(100) : nullptr);
    EXPECT_EQ(com1->open, c.closeFails);

    // From now on nothing is served, not even a retry of the close.
    trace.Clear();
    const std::size_t mark = fake::Calls().size();
    // Both calls return 0 after the end without logging or reaching the platform, so the port left
    // open is never retried.
    EXPECT_EQ(CloseIt(), 0u);
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_TRUE(fake::CallsSince(mark).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndVpiCases,
    ::testing::Values(
        EndCase{"NoPort", false, false, 0, {kCloseOk, Trace("RUVAZI> EndVpi() exited, 0")}},
        EndCase{"PortClosed", true, false, 0, {kCloseOk, Trace("RUVAZI> EndVpi() exited, 0")}},
        EndCase{"CloseFails", true, true, 2, {kCloseFailed, Trace("RUVAZI> EndVpi() exited, 2")}}),
    ByCaseName());

// --- ReOpenCom ---

TEST_F(PortManagement, ReopenAfterCloseUsesTheStoredConfiguration) {
    channel.portConfig.lineControl = 0x8000 | 0x2000;  // DTR handshake, RTS toggle
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    ASSERT_EQ(CloseIt(), 0u);
    trace.Clear();
    // The reopen takes name, settings, line control and read time-out from the channel: handle
    // 101, 9600 baud, 8 bits, DTR handshake, RTS toggle, and 20 giving 200 ms.
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{OpenOk(101), kReopenOk}));
    EXPECT_EQ(channel.portHandle, HandleOf(101));
    EXPECT_EQ(com1->dcb.BaudRate, 9600u);
    EXPECT_EQ(com1->dcb.ByteSize, 8u);
    EXPECT_EQ(com1->dcb.fDtrControl, DTR_CONTROL_HANDSHAKE);
    EXPECT_EQ(com1->dcb.fRtsControl, RTS_CONTROL_TOGGLE);
    EXPECT_EQ(com1->timeouts.ReadTotalTimeoutConstant, 200u);
}

TEST_F(PortManagement, ReopenWhoseOpenFailsLeavesNoPort) {
    // No fake device is named COM9, so the open fails and the reopen reports 2.
    SetName(channel.portConfig.portName, "COM9");
    EXPECT_EQ(Reopen(), 2u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kOpenFailed, kReopenFailed}));
    EXPECT_EQ(channel.portHandle, nullptr);
}

struct NoCommunicationCase {
    const char* name;
    const char* portName;
    bool portOpen;
};

class ReopenNoCommunication : public PortManagement,
                              public ::testing::WithParamInterface<NoCommunicationCase> {};

TEST_P(ReopenNoCommunication, OpensNothing) {
    const NoCommunicationCase& c = GetParam();
    if (c.portOpen) {
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    // NULLDEV and NUL both count as no communication: the reopen logs it, returns 0, makes no
    // platform call and leaves even an open handle in place.
    SetName(channel.portConfig.portName, c.portName);
    const ComChannel before = channel;
    const std::size_t mark = fake::Calls().size();
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kReopenNone, kReopenOk}));
    EXPECT_TRUE(fake::CallsSince(mark).empty());
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, ReopenNoCommunication,
                         ::testing::Values(NoCommunicationCase{"NullDevNoPort", "NULLDEV", false},
                                           NoCommunicationCase{"NullDevPortOpen", "NULLDEV", true},
                                           NoCommunicationCase{"NulNoPort", "NUL", false},
                                           NoCommunicationCase{"NulPortOpen", "NUL", true}),
                         ByCaseName());

TEST_F(PortManagement, ReopenOfAnOpenPortClosesItFirst) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    // A port that is still open is closed before the stored one is opened, so handle 100 goes and
    // 101 comes.
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseOk, OpenOk(101), kReopenOk}));
    EXPECT_EQ(channel.portHandle, HandleOf(101));
    EXPECT_EQ(fake::CallsStartingWith("CloseHandle"), std::vector<std::string>{"CloseHandle 100"});
    EXPECT_TRUE(com1->open);
}

TEST_F(PortManagement, ReopenWhoseCloseFailsKeepsTheOldPort) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    fake::Fail(fake::Call::CloseHandle);
    // After a failed close the reopen stops: the only platform call is the failed CloseHandle, and
    // no open follows.
    const std::size_t mark = fake::Calls().size();
    EXPECT_EQ(Reopen(), 2u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseFailed, kReopenFailed}));
    EXPECT_EQ(channel.portHandle, HandleOf(100));
    EXPECT_EQ(fake::CallsSince(mark), std::vector<std::string>{"CloseHandle 100 -> failed"});
}

TEST_F(PortManagement, ReopenWithAStoredNameWithoutNulIsRefused) {
    // The stored name fills the field with no terminating NUL; the reopen refuses it before any
    // platform call and changes nothing.
    std::memcpy(channel.portConfig.portName, "COM1COM1COM1", kPortNameSize);
    const ComChannel before = channel;
    EXPECT_EQ(Reopen(), 2u);
    EXPECT_EQ(trace.Lines(),
              std::vector<TraceLine>{Trace("RUVAZI> ReOpenCom() port name too long")});
    EXPECT_TRUE(fake::Calls().empty());
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0);
}

TEST_F(PortManagement, ReopenWithStoredReadTimeoutZeroKeepsTheOpenDefault) {
    // A stored read time-out of 0 is replaced only for the open: the device gets 1000 ms while the
    // channel keeps 0.
    channel.readTimeout = 0;
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{OpenOk(100), kTimeoutReplaced, kReopenOk}));
    EXPECT_EQ(com1->timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(channel.readTimeout, 0u);
}

// --- ChangeVpiParams ---

TEST_F(PortManagement, ChangeWithNoPortStoresAndOpens) {
    // With no port open the change stores name, settings and read time-out, then opens COM2 with
    // them: 19200 baud, 7 bits, StopBits 2, Parity 1 and 300 ms.
    VpiParams params = Params("COM2");
    EXPECT_EQ(Change(params), 0u);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>{OpenOk(100)});
    EXPECT_EQ(channel.portHandle, HandleOf(100));
    EXPECT_EQ(StoredName(), "COM2");
    EXPECT_TRUE(StoredSettingsAre(kNewSettings));
    EXPECT_EQ(channel.readTimeout, 30u);
    EXPECT_EQ(com2->dcb.BaudRate, 19200u);
    EXPECT_EQ(com2->dcb.ByteSize, 7u);
    EXPECT_EQ(com2->dcb.StopBits, 2u);
    EXPECT_EQ(com2->dcb.Parity, 1u);
    EXPECT_EQ(com2->timeouts.ReadTotalTimeoutConstant, 300u);
}

TEST_F(PortManagement, ChangeToAnotherNameClosesTheOldPortFirst) {
    struct Case {
        const char* name;
        fake::Device* device;
    };
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    // Letter case counts: "com1" is another name.
    fake::Device& lower = AddQuietDevice("com1");
    const Case cases[] = {{"COM2", com2}, {"com1", &lower}};
    // Each change closes the previous handle and opens the next, so handles run 101 then 102.
    std::uint32_t nextHandle = 101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.Clear();
        VpiParams params = Params(c.name);
        EXPECT_EQ(Change(params), 0u);
        EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseOk, OpenOk(nextHandle)}));
        EXPECT_EQ(channel.portHandle, HandleOf(nextHandle));
        EXPECT_TRUE(c.device->open);
        ++nextHandle;
    }
    // Both earlier ports end up closed; only the lower-case device is open.
    EXPECT_FALSE(com1->open);
    EXPECT_FALSE(com2->open);
}

TEST_F(PortManagement, ChangeWithTheSameNameReopensAfterTheClose) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    VpiParams params = Params("COM1");
    // Even an unchanged name goes through close and open, which is how the new settings reach
    // COM1.
    EXPECT_EQ(Change(params), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseOk, OpenOk(101)}));
    EXPECT_EQ(channel.portHandle, HandleOf(101));
    EXPECT_EQ(com1->dcb.BaudRate, 19200u);
    EXPECT_EQ(com1->timeouts.ReadTotalTimeoutConstant, 300u);
}

struct ChangeToNoneCase {
    const char* name;
    bool portOpen;
    std::vector<TraceLine> lines;
};

class ChangeToNoCommunication : public PortManagement,
                                public ::testing::WithParamInterface<ChangeToNoneCase> {};

TEST_P(ChangeToNoCommunication, StoresTheNameAndOpensNothing) {
    const ChangeToNoneCase& c = GetParam();
    if (c.portOpen) {
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    // NULLDEV is stored with the new settings but nothing is opened; an open port is closed first.
    VpiParams params = Params("NULLDEV");
    EXPECT_EQ(Change(params), 0u);
    EXPECT_EQ(trace.Lines(), c.lines);
    EXPECT_EQ(channel.portHandle, nullptr);
    EXPECT_EQ(StoredName(), "NULLDEV");
    EXPECT_TRUE(StoredSettingsAre(kNewSettings));
    EXPECT_EQ(channel.readTimeout, 30u);
    // No CreateFileA ever names NULLDEV.
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileA NULLDEV").empty());

    // The stored name now keeps a reopen from opening anything.
    trace.Clear();
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kReopenNone, kReopenOk}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeToNoCommunication,
                         ::testing::Values(ChangeToNoneCase{"NoPort", false, {kChangeNone}},
                                           ChangeToNoneCase{
                                               "PortOpen", true, {kCloseOk, kChangeNone}}),
                         ByCaseName());

TEST_F(PortManagement, ChangeWhoseOpenFailsKeepsTheNewConfiguration) {
    VpiParams params = Params("COM9");
    // The open of COM9 fails, yet the new name, settings and read time-out stay stored.
    EXPECT_EQ(Change(params), 2u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kOpenFailed, kChangeFailed}));
    EXPECT_EQ(channel.portHandle, nullptr);
    EXPECT_EQ(StoredName(), "COM9");
    EXPECT_TRUE(StoredSettingsAre(kNewSettings));
    EXPECT_EQ(channel.readTimeout, 30u);

    // A later reopen tries the new configuration again.
    fake::Device& com9 = AddQuietDevice("COM9");
    trace.Clear();
    // Once COM9 exists, the reopen opens it with the stored 19200.
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_TRUE(com9.open);
    EXPECT_EQ(com9.dcb.BaudRate, 19200u);
}

TEST_F(PortManagement, ChangeWithZeroTimeoutAndZeroBaudRateKeepsWhatIsStored) {
    // A read time-out of 0 keeps the stored 20, and a baud rate of 0 keeps the whole stored
    // settings: byte size 5, stop bits 1 and parity 4 are ignored too, so COM2 opens at 9600, 8
    // bits, 200 ms.
    VpiParams params = Params("COM2", 0, LineSettings{0, 5, 1, 4});
    EXPECT_EQ(Change(params), 0u);
    EXPECT_EQ(channel.readTimeout, 20u);
    EXPECT_TRUE(StoredSettingsAre(kStoredSettings));
    EXPECT_EQ(com2->timeouts.ReadTotalTimeoutConstant, 200u);
    EXPECT_EQ(com2->dcb.BaudRate, 9600u);
    EXPECT_EQ(com2->dcb.ByteSize, 8u);
}

TEST_F(PortManagement, ChangeWithStoredReadTimeoutZeroKeepsTheOpenDefault) {
    // Both stored and given time-outs are 0: the open logs the replacement and gives the device
    // 1000 ms, while the channel keeps 0.
    channel.readTimeout = 0;
    VpiParams params = Params("COM2", 0);
    EXPECT_EQ(Change(params), 0u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{OpenOk(100), kTimeoutReplaced}));
    EXPECT_EQ(com2->timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(channel.readTimeout, 0u);
}

TEST_F(PortManagement, ChangeWithANameWithoutNulDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    VpiParams params = Params("");
    // The new name fills the field without a NUL: the change is refused before closing anything,
    // so COM1 stays open and the channel is unchanged.
    std::memcpy(params.portName, "COM2COM2COM2", kPortNameSize);
    const ComChannel before = channel;
    const std::size_t mark = fake::Calls().size();
    EXPECT_EQ(Change(params), 2u);
    EXPECT_EQ(trace.Lines(),
              std::vector<TraceLine>{Trace("RUVAZI> ChangeVpiParams() port name too long")});
    EXPECT_TRUE(fake::CallsSince(mark).empty());
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0);
    EXPECT_TRUE(com1->open);
}

struct NewNameCase {
    const char* name;
    const char* portName;
};

class ChangeWhoseCloseFails : public PortManagement,
                              public ::testing::WithParamInterface<NewNameCase> {};

TEST_P(ChangeWhoseCloseFails, StoresButOpensNothing) {
    const NewNameCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    // With the close failing, the change still stores the new configuration but opens nothing,
    // whatever the name; handle 100 stays.
    fake::Fail(fake::Call::CloseHandle);
    const std::size_t mark = fake::Calls().size();
    VpiParams params = Params(c.portName);
    EXPECT_EQ(Change(params), 2u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{kCloseFailed, kChangeFailed}));
    EXPECT_EQ(fake::CallsSince(mark), std::vector<std::string>{"CloseHandle 100 -> failed"});
    EXPECT_EQ(channel.portHandle, HandleOf(100));
    EXPECT_EQ(StoredName(), c.portName);
    EXPECT_TRUE(StoredSettingsAre(kNewSettings));
    EXPECT_EQ(channel.readTimeout, 30u);
}

INSTANTIATE_TEST_SUITE_P(Names, ChangeWhoseCloseFails,
                         ::testing::Values(NewNameCase{"AnotherPort", "COM2"},
                                           NewNameCase{"SamePort", "COM1"},
                                           NewNameCase{"NoCommunication", "NULLDEV"}),
                         ByCaseName());

// With lineControl left at 0 a reopen gets DTR and RTS on; any other word
// is used as the host set it, and the field itself is never written.
struct LineControlCase {
    const char* name;
    // viaChange picks ChangeVpiParams, which opens COM1 with the settings from Params, over a
    // reopen with the stored ones.
    bool viaChange;
    std::uint16_t lineControl;
    DWORD dtr;
    DWORD rts;
};

class ReopenLineControl : public PortManagement,
                          public ::testing::WithParamInterface<LineControlCase> {};

TEST_P(ReopenLineControl, DrivesDtrAndRts) {
    const LineControlCase& c = GetParam();
    channel.portConfig.lineControl = c.lineControl;
    VpiParams params = Params("COM1");
    // Either way the open uses the channel's lineControl, as the dtr and rts fields expect.
    EXPECT_EQ(c.viaChange ? Change(params) : Reopen(), 0u);
    EXPECT_EQ(com1->dcb.fDtrControl, c.dtr);
    EXPECT_EQ(com1->dcb.fRtsControl, c.rts);
    // The word is only read: the field still holds what the host set.
    EXPECT_EQ(channel.portConfig.lineControl, c.lineControl);
}

// Per the cases, 0x0100 drives DTR on and RTS off, and 0x3000 drives DTR off and RTS handshake.
INSTANTIATE_TEST_SUITE_P(Words, ReopenLineControl,
                         ::testing::Values(LineControlCase{"ReopenWithZero", false, 0x0000,
                                                           DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
                                           LineControlCase{"ChangeWithZero", true, 0x0000,
                                                           DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
                                           LineControlCase{"ReopenWithDtrOnly", false, 0x0100,
                                                           DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
                                           LineControlCase{"ChangeWithRtsHandshake", true, 0x3000,
                                                           DTR_CONTROL_DISABLE,
                                                           RTS_CONTROL_HANDSHAKE}),
                         ByCaseName());

// --- Through VpiMain ---

struct NullRecordCase {
    // One operation called with a null record: the operation's name in the log and the result
    // expected.
    const char* name;
    const char* operation;
    std::uint32_t code;
    bool withChannel;
    std::uint32_t result;
};

class NullRecords : public PortManagement, public ::testing::WithParamInterface<NullRecordCase> {};

TEST_P(NullRecords, AreRefusedWithTheOperationsName) {
    const NullRecordCase& c = GetParam();
    StartParams start{};
    VpiParams change{};
    void* data = nullptr;
    // Without a channel the data record is given, so the channel alone is missing; with a channel
    // the data is null.
    if (!c.withChannel) {
        data = c.code == function_code::kColdStart ? static_cast<void*>(&start)
                                                   : static_cast<void*>(&change);
    }
    const ComChannel before = channel;
    VpiRequest request{c.withChannel ? &channel : nullptr, c.code, 0, 0, data};
    // ColdStart and WarmStart return 1 for a missing record, the port operations 2.
    EXPECT_EQ(VpiMain(&request), c.result);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>{Trace(std::string("RUVAZI> ") + c.operation +
                                                          "() called without its record")});
    EXPECT_EQ(std::memcmp(&channel, &before, sizeof channel), 0);
    EXPECT_TRUE(fake::Calls().empty());
    // EndVpi without a channel still ends the module; no other operation here does.
    EXPECT_EQ(vpiEnded.load(), c.code == function_code::kEndVpi ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NullRecords,
    ::testing::Values(
        NullRecordCase{"ColdStartWithoutChannel", "ColdStart", function_code::kColdStart, false, 1},
        NullRecordCase{"ColdStartWithoutData", "ColdStart", function_code::kColdStart, true, 1},
        NullRecordCase{"WarmStartWithoutChannel", "WarmStart", function_code::kWarmStart, false, 1},
        NullRecordCase{"CloseComWithoutChannel", "CloseCom", function_code::kCloseCom, false, 2},
        NullRecordCase{"ReOpenComWithoutChannel", "ReOpenCom", function_code::kReOpenCom, false, 2},
        NullRecordCase{"ChangeVpiParamsWithoutChannel", "ChangeVpiParams",
                       function_code::kChangeVpiParams, false, 2},
        NullRecordCase{"ChangeVpiParamsWithoutData", "ChangeVpiParams",
                       function_code::kChangeVpiParams, true, 2},
        NullRecordCase{"EndVpiWithoutChannel", "EndVpi", function_code::kEndVpi, false, 2}),
    ByCaseName());

// Ending is module-wide: after EndVpi on the fixture's channel, every request on a channel started
// separately returns 0 without effect.
TEST_F(PortManagement, EndVpiOnOneChannelEndsServiceForAnother) {
    ComChannel other{};
    StartParams start{};
    SetName(start.portName, "COM2");
    start.comEnabled = 1;
    start.readTimeout = 10;
    start.lineSettings = kNewSettings;
    VpiRequest coldOnOther{&other, function_code::kColdStart, 0, 0, &start};
    ASSERT_EQ(VpiMain(&coldOnOther), 0u);
    ASSERT_TRUE(com2->open);

    EXPECT_EQ(End(), 0u);
    trace.Clear();
    const ComChannel otherBefore = other;
    const std::size_t mark = fake::Calls().size();
    // Even ColdStart, with a valid record, neither reopens nor logs, and COM2 stays open with its
    // handle.
    for (std::uint32_t code : {function_code::kCloseCom, function_code::kEndVpi,
                               function_code::kWarmStart, function_code::kColdStart}) {
        VpiRequest request{&other, code, 0, 0, &start};
        EXPECT_EQ(VpiMain(&request), 0u) << code;
    }
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_TRUE(fake::CallsSince(mark).empty());
    EXPECT_EQ(std::memcmp(&other, &otherBefore, sizeof other), 0);
    EXPECT_TRUE(com2->open);
}

TEST(VpiParamsLayout, HostOffsets) {
    // The static_asserts are checked when compiling; SUCCEED only gives the test a body at run
    // time.
    static_assert(sizeof(VpiParams) == 24);
    static_assert(offsetof(VpiParams, readTimeout) == 0x0C);
    static_assert(offsetof(VpiParams, lineSettings) == 0x10);
    SUCCEED();
}

}  // namespace
}  // namespace link_test
