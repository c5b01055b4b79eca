// SingleRead against a unit that answers with arbitrary bytes: whole and at
// once, or in arbitrary pieces at arbitrary delays, with arbitrary platform
// failures (reads, writes, drains, time-out changes).
//
// Oracles: a read that reports success has stored byte 6 of 8 bytes that
// came back for its last request and form a reply that is entirely right
// (header, function and equipment echo, checksum); when every reply comes
// whole and at once and nothing fails, that value is the one of a reply the
// unit sent whole, and a right first reply is taken at the first try. A
// read that fails leaves the value alone. The channel
// changes only in its frame buffer; no read waits without limit, and the
// call ends within the time its attempts allow.
//
// Input: frame-buffer leftovers, mode (pieces, failures), the unit's
// replies, failures.
#include <cstring>
#include <set>

#include "fuzz/harness.h"
#include "host/vpi_main.h"
#include "link/frames.h"
#include "points/gate_records.h"
#include "points/single_read.h"

namespace {

using harness::Require;

bool ValidReply(const std::uint8_t* reply, std::uint8_t function, std::uint8_t equipment) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < 8; ++i) {
        sum += reply[i];
    }
    return reply[0] == 0xFF && reply[1] == 0x07 && reply[2] == 0xF0 && reply[3] == function &&
           reply[5] == equipment && (sum & 0xFF) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const harness::Session session;
    vpiEnded = 0;
    fake::Device& device = fake::AddDevice("COM1");

    harness::Guarded channel(sizeof(ComChannel));
    auto* ch = channel.As<ComChannel>();
    std::memset(ch, 0, sizeof(ComChannel));
    ch->portHandle = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    constexpr DWORD kTimeoutMs = 100;
    COMMTIMEOUTS timeouts{0, 0, kTimeoutMs, 0, 0};
    SetCommTimeouts(ch->portHandle, &timeouts);
    // Leftovers of an earlier frame in the reply area.
    input.Fill(ch->frameBuffer, sizeof ch->frameBuffer);

    const std::uint8_t mode = input.Byte();
    const bool pieces = (mode & 1) != 0;
    const bool failures = (mode & 2) != 0;
    // The values of the replies that are right as a whole.
    std::set<std::uint16_t> goodValues;
    std::size_t unitBytes = 0;
    bool firstReplyRight = false;
    if (pieces) {
        unitBytes = harness::TotalBytes(harness::ScriptReplies(device, input, 4, true));
    } else {
        std::vector<fake::Bytes> replies;
        for (int attempt = 0; attempt < 4 && !input.Empty(); ++attempt) {
            fake::Bytes reply = input.Bytes(input.Byte() % 12);
            if (reply.size() >= 8 && ValidReply(reply.data(), 0x65, 0x03)) {
                goodValues.insert(reply[6]);
                firstReplyRight = firstReplyRight || replies.empty();
            }
            unitBytes += reply.size();
            replies.push_back(reply);
        }
        device.ReplyToWrites(replies);
    }
    if (failures) {
        harness::InjectFailures(input);
    }

    harness::Guarded value(sizeof(GateValue));
    *value.As<GateValue>() = GateValue{0x5A5A, 0xBEEF};
    GateRecord gate{};
    gate.address = "01_101_03";
    gate.MemType = 1;
    gate.gateValue = value.As<GateValue>();
    channel.Snapshot();
    value.Snapshot();
    const std::uint64_t startMs = fake::NowMs();
    VpiRequest request{ch, function_code::kSingleRead, 0, 0, &gate};
    const std::uint32_t result = VpiMain(&request);
    harness::TraceResult(function_code::kSingleRead, result);

    Require(channel.GuardsIntact() && value.GuardsIntact(), "a write past a record's bounds");
    Require(channel.UnchangedExcept({HARNESS_FIELD(ComChannel, frameBuffer)}),
            "a read changed the channel outside its frame buffer");
    Require(value.UnchangedExcept({HARNESS_FIELD(GateValue, value)}),
            "a read wrote the gate value's other half");
    Require(fake::UnboundedReads() == 0, "a read that could wait for ever");
    Require(
        fake::NowMs() - startMs <= harness::ExchangeBoundMs(kReadAttempts, kTimeoutMs, unitBytes),
        "a read that took longer than its attempts allow");
    if (firstReplyRight && !failures) {
        Require(result == kResultDone && device.writes.size() == 1 &&
                    value.As<GateValue>()->value == ch->frameBuffer[kReplyOffset + 6],
                "a read whose first reply came right and whole did not take it");
    }
    if (result == kResultDone) {
        const std::uint8_t* reply = ch->frameBuffer + kReplyOffset;
        Require(ValidReply(reply, 0x65, 0x03) && value.As<GateValue>()->value == reply[6],
                "a value reported good that is not byte 6 of a right reply");
        Require(harness::ReplyBytesSinceLastWrite(8) == 8,
                "a value reported good without 8 bytes received for the last request");
        Require(pieces || failures || goodValues.count(value.As<GateValue>()->value) != 0,
                "a value reported good that no valid reply carried");
    } else {
        Require(result == kResultFailed && value.Unchanged(),
                "a failed read changed the value, or an unknown result");
    }
    return 0;
}
