/*
 * Runs SingleWrite against a fake serial port and compares three things with what is expected: the
 * trace lines it logs, the frames it writes, and the platform calls it makes, in their order. Each
 * test sets the gate's address, may script the unit's replies with Answer or make calls fail with
 * fake::Fail, then calls Write and checks the result code. A good run has five steps: the frame
 * write, a 300 ms wait, a drain of the unit's acknowledgement, the confirmation write, and one
 * reply read. A silent unit or a failed send costs one attempt, up to four. A refused reply,
 * function 104 or an address that does not convert ends the call without a retry.
 */
#include "points/single_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/points/points_fixture.h"

namespace {

using Lines = std::vector<TraceLine>;

// Address 01_101_01: slave 1, function 101 (0x65), equipment 1.
const Lines kNumbers = {
    Trace("RUVAZI> Numero d'esclave    : 1"),
    Trace("RUVAZI> Numero de fonction  : 101"),
    Trace("RUVAZI> Numero d'equipement : 1"),
};
// The 8-byte frame expected for forcing the value at address 01_101_01; kEcriture05 logs the same
// bytes in hex.
const fake::Bytes kWrite05 = {0xFF, 0x07, 0x01, 0x65, 0x3E, 0x01, 0x05, 0x4F};
// The 7-byte confirmation sent after the wait; kConfirme is its trace line.
const fake::Bytes kConfirm = {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x01, 0x57};
const TraceLine kEcriture05 = Trace("RUVAZI> Ecriture : ff 07 01 65 3e 01 05 4f");
const TraceLine kConfirme = Trace("RUVAZI> Confirme ff 06 01 65 3c 01 57");
// Logged once, after the fourth failed attempt; it never appears after a success or a refusal.
const TraceLine kClosing = Trace("RUVAZI> SingleWrite() , ret val is 2");

// Builds the line logged when an attempt fails, with the fixture's address fixed in it; for
// example, Retry("DoRead() error receiving data", 2) ends in ", retry 2 '01_101_01'".
TraceLine Retry(const std::string& what, int attempt) {
    return Trace("RUVAZI> " + what + ", retry " + std::to_string(attempt) + " '01_101_01'");
}

class SingleWriteTest : public OnFakePort {
  protected:
    // Every test starts from value 0x105, which the trace shows as 261 (1 * 256 + 5); only its low
    // byte, 0x05, reaches the unit.
    void SetUp() override {
        OnFakePort::SetUp();
        gate.record.address = "01_101_01";
        gateValue.value = 0x105;
    }

    // Builds a request with the single-write function code and returns SingleWrite's result code
    // for it.
    std::uint32_t Write() {
        VpiRequest request = Request(function_code::kSingleWrite);
        return SingleWrite(&request);
    }
};

TEST_F(SingleWriteTest, ForcesTheLowByteAndConfirmsIt) {
    device->QueueIn({0x01, 0x02});  // left over on the line: drained first
    EXPECT_EQ(Write(), kResultDone);
    EXPECT_EQ(trace.Lines(),
              (Lines{Trace("RUVAZI> Data a forcer 261"), kNumbers[0], kNumbers[1], kNumbers[2],
                     kEcriture05, kConfirme, Trace("RUVAZI> Nombre de caracteres recus 7"),
                     Trace("RUVAZI> Reponse ff 07 f0 65 00 01 05 9e")}));
    EXPECT_EQ(device->writes, (std::vector<fake::Bytes>{kWrite05, kConfirm}));
    // 0x105 cut to its low byte: the unit ends up holding 0x05.
    EXPECT_EQ(player->value, 0x05);
    // The host's value is only read.
    EXPECT_EQ(gateValue.value, 0x105);
    EXPECT_TRUE(RestOfGateUntouched());
    // Drain, write, 300 ms wait, drain of the unit's acknowledgement, then
    // the confirmation.
    const std::vector<std::string> calls = CallsSinceStart();
    // Gives the index of the first call equal to line, or calls.size() when there is none, so a
    // call that never happened can never count as an early one.
    const auto at = [&calls](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    EXPECT_LT(at("WriteFile 100 8 -> 8"), at("Sleep 300"));
    EXPECT_LT(at("Sleep 300"), at("ClearCommError 100 -> 8"));
    EXPECT_LT(at("ClearCommError 100 -> 8"), at("WriteFile 100 7 -> 7"));
    // One drain before the write, which removes the two leftover bytes, and one after the wait;
    // the reply read is not preceded by a drain.
    EXPECT_EQ(CallsSinceStart("ClearCommError").size(), 2u);
    // The elapsed time must cover at least the 300 ms wait.
    EXPECT_GE(ElapsedMs(), 300u);
}

TEST_F(SingleWriteTest, ConfirmationPassesWhateverItsValueChecksumAndByte4) {
    // These replies differ from a good one in value, checksum or byte 4, as the test name lists;
    // each must still end in kResultDone.
    const fake::Bytes cases[] = {
        unit::Reply(0x65, 0x01, 0x00),
        unit::Reply(0x65, 0x01, 0xFF),
        unit::Reply(0x65, 0x01, 0x05, 0x99),
        {0xFF, 0x07, 0xF0, 0x65, 0x00, 0x01, 0x05, 0x00},  // wrong checksum
    };
    for (const fake::Bytes& reply : cases) {
        SCOPED_TRACE(::testing::PrintToString(reply));
        Answer({reply});
        device->writes.clear();
        EXPECT_EQ(Write(), kResultDone);
        // Two writes mean a single attempt: none of these replies caused a retry.
        EXPECT_EQ(device->writes.size(), 2u);
    }
}

TEST_F(SingleWriteTest, Function104IsRefusedBeforeAnyDrain) {
    // Function 104 is refused after the three number lines are logged.
    gate.record.address = "01_104_01";
    EXPECT_EQ(Write(), kResultRefused);
    EXPECT_EQ(trace.Lines(), (Lines{Trace("RUVAZI> Data a forcer 261"), kNumbers[0],
                                    Trace("RUVAZI> Numero de fonction  : 104"), kNumbers[2]}));
    // Not one platform call is made, not even the drain.
    EXPECT_TRUE(CallsSinceStart().empty());
}

TEST_F(SingleWriteTest, RefusedCompleteConfirmationEndsTheCallAfterOneAttempt) {
    struct Case {
        fake::Bytes reply;
        const char* reponse;
        const char* check;
    };
    // Each bad field in a complete reply ends the call with kResultFailed after one attempt, with
    // no retry line and no closing line. In the check line, a is the expected value and r the
    // received one; for example, a reply with 0x02 where 1 is expected gives "a: 1, r: 2".
    const Case cases[] = {
        {unit::Reply(0x65, 0x02, 0x05), "RUVAZI> Reponse ff 07 f0 65 00 02 05 9d",
         "RUVAZI> Mauvais code de retour, a: 1, r: 2"},
        {unit::Reply(0x68, 0x01, 0x05), "RUVAZI> Reponse ff 07 f0 68 00 01 05 9b",
         "RUVAZI> Mauvais code de retour, a: 65, r: 68"},
        {unit::Sealed({0xFE, 0x07, 0xF0, 0x65, 0x00, 0x01, 0x05, 0x00}),
         "RUVAZI> Reponse fe 07 f0 65 00 01 05 9e",
         "RUVAZI> Mauvais caractere de debut de trame, a: ff, r: fe"},
        {unit::Sealed({0xFF, 0x07, 0xF1, 0x65, 0x00, 0x01, 0x05, 0x00}),
         "RUVAZI> Reponse ff 07 f1 65 00 01 05 9d",
         "RUVAZI> Mauvais code de retour, a: OxF0, r: f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        Answer({c.reply});
        device->writes.clear();
        // Clearing the trace makes each case's lines start again at the value line.
        trace.Clear();
        EXPECT_EQ(Write(), kResultFailed);
        EXPECT_EQ(device->writes, (std::vector<fake::Bytes>{kWrite05, kConfirm}));
        EXPECT_EQ(trace.Lines(),
                  (Lines{Trace("RUVAZI> Data a forcer 261"), kNumbers[0], kNumbers[1], kNumbers[2],
                         kEcriture05, kConfirme, Trace("RUVAZI> Nombre de caracteres recus 7"),
                         Trace(c.reponse), Trace(c.check)}));
    }
}

TEST_F(SingleWriteTest, SilentUnitGetsFourRoundsThenTheClosingLine) {
    // The player does not acknowledge the write, and each of the four attempts gets an empty
    // reply.
    player->acknowledgeWrites = false;
    Answer({{}, {}, {}, {}});
    EXPECT_EQ(Write(), kResultFailed);
    Lines expected = {Trace("RUVAZI> Data a forcer 261"), kNumbers[0], kNumbers[1], kNumbers[2]};
    std::vector<fake::Bytes> writes;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expected.push_back(kEcriture05);
        expected.push_back(kConfirme);
        expected.push_back(Retry("DoRead() error receiving data", attempt));
        writes.push_back(kWrite05);
        writes.push_back(kConfirm);
    }
    expected.push_back(kClosing);
    EXPECT_EQ(trace.Lines(), expected);
    EXPECT_EQ(device->writes, writes);
    EXPECT_EQ(CallsSinceStart("Sleep"), std::vector<std::string>(4, "Sleep 300"));
    // Each round is the 300 ms wait plus one read time-out with nothing to read, so the total is 4
    // * (300 + kReadTimeoutMs).
    EXPECT_EQ(ElapsedMs(), 4 * (300 + kReadTimeoutMs));
}

TEST_F(SingleWriteTest, NothingCanBeSent) {
    // Every WriteFile fails, so each attempt stops at the frame write.
    fake::Fail(fake::Call::WriteFile, fake::kForever);
    EXPECT_EQ(Write(), kResultFailed);
    Lines expected = {Trace("RUVAZI> Data a forcer 261"), kNumbers[0], kNumbers[1], kNumbers[2]};
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expected.push_back(kEcriture05);
        expected.push_back(Trace("RUVAZI> Send() error: unable to send to com port, 7 pour 8"));
        expected.push_back(Retry("DoWrite() error sending write request", attempt));
    }
    expected.push_back(kClosing);
    EXPECT_EQ(trace.Lines(), expected);
    // The wait follows only a write that succeeded, so no attempt sleeps, and no reply is ever
    // asked for.
    EXPECT_TRUE(CallsSinceStart("Sleep").empty());
    EXPECT_EQ(CallsSinceStart("WriteFile").size(), 4u);
    EXPECT_EQ(player->readRequests, 0u);
}

TEST_F(SingleWriteTest, FailedConfirmationOrShortReplyLeadsToTheNextAttempt) {
    // Attempt 1: the confirmation cannot be sent. Attempt 2: only 7 bytes
    // come back, which is not examined. Attempt 3 succeeds.
    fake::Fail(fake::Call::WriteFile, 1, 1);
    Answer({fake::Bytes(7, 0xFF)});
    EXPECT_EQ(Write(), kResultDone);
    EXPECT_EQ(trace.Lines(),
              (Lines{Trace("RUVAZI> Data a forcer 261"), kNumbers[0], kNumbers[1], kNumbers[2],
                     kEcriture05, kConfirme,
                     Trace("RUVAZI> Send() error: unable to send to com port, 6 pour 7"),
                     Retry("DoRead() error sending data", 1), kEcriture05, kConfirme,
                     Retry("DoRead() error receiving data", 2), kEcriture05, kConfirme,
                     Trace("RUVAZI> Nombre de caracteres recus 7"),
                     Trace("RUVAZI> Reponse ff 07 f0 65 00 01 05 9e")}));
    // All three attempts waited 300 ms, attempt 1 included. The send that failed there is the
    // 7-byte confirmation, and it comes after the wait.
    EXPECT_EQ(CallsSinceStart("Sleep").size(), 3u);
}

TEST_F(SingleWriteTest, AddressThatDoesNotConvertIsRefusedAfterTheValueLine) {
    // The first field, '0A', does not convert, so the call stops right after the value line,
    // before any number line.
    gate.record.address = "0A_101_05";
    EXPECT_EQ(Write(), kResultRefused);
    EXPECT_EQ(trace.Lines(), (Lines{Trace("RUVAZI> Data a forcer 261"),
                                    Trace("RUVAZI> Adresse non convertible '0A_101_05'")}));
    EXPECT_TRUE(CallsSinceStart().empty());
}

}  // namespace
