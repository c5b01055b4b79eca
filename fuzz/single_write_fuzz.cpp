// SingleWrite against a unit that answers the write request and the
// confirmation with arbitrary bytes, in arbitrary pieces at arbitrary
// delays, with arbitrary read, write and drain failures of the platform.
//
// Oracles: the result is 0, 1 or 2, and 1 only before anything is sent;
// the gate record, its value and the address are never written, nor any
// field of the channel but its frame buffer; every frame sent is (the start
// of) the write request for the gate's value or the read request of its
// confirmation; a 0 means the whole write request went out, then the whole
// confirmation request last, and 8 bytes came back for it that begin with
// the reply header and echo the function and equipment, and a right
// confirmation to a silent write, on a line where nothing fails, gives 0 at
// the first try; no read waits
// without limit, and the call ends within the time its attempts allow.
//
// Input: port time-out, address, value, pieces flag, the unit's replies,
// failures.
#include <cstring>

#include "fuzz/harness.h"
#include "host/vpi_main.h"
#include "link/frames.h"
#include "points/gate_address.h"
#include "points/gate_records.h"
#include "points/single_write.h"

namespace {

using harness::Guarded;
using harness::Require;

bool StartsWith(const fake::Bytes& whole, const fake::Bytes& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const harness::Session session;
    vpiEnded = 0;
    fake::Device& unit = fake::AddDevice("COM1");

    Guarded channel(sizeof(ComChannel));
    auto* ch = channel.As<ComChannel>();
    std::memset(ch, 0, sizeof(ComChannel));
    input.Fill(ch->frameBuffer, sizeof ch->frameBuffer);  // an earlier frame's leftovers
    ch->portHandle = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD timeoutMs = 10u * (1u + input.Byte() % 30u);
    COMMTIMEOUTS timeouts{0, 0, timeoutMs, 0, 0};
    SetCommTimeouts(ch->portHandle, &timeouts);

    Guarded address(kAddressCopySize);
    const std::vector<char> text = harness::AddressText(input, "101");
    std::memcpy(address.Record(), text.data(), kAddressCopySize);
    Guarded value(sizeof(GateValue));
    input.Fill(value.Record(), sizeof(GateValue));
    Guarded gate(sizeof(GateRecord));
    input.Fill(gate.Record(), sizeof(GateRecord));
    gate.As<GateRecord>()->address = address.As<char>();
    gate.As<GateRecord>()->gateValue = value.As<GateValue>();

    const bool pieces = (input.Byte() & 1) != 0;
    const std::vector<fake::Bytes> replies = harness::ScriptReplies(unit, input, 8, pieces);
    const std::size_t unitBytes = harness::TotalBytes(replies);
    const unsigned failures = harness::InjectFailures(input);

    for (Guarded* each : {&channel, &address, &value, &gate}) {
        each->Snapshot();
    }
    const std::uint64_t startMs = fake::NowMs();
    VpiRequest request{ch, function_code::kSingleWrite, 0, 0, gate.Record()};
    const std::uint32_t result = VpiMain(&request);
    harness::TraceResult(function_code::kSingleWrite, result);

    for (Guarded* each : {&channel, &address, &value, &gate}) {
        Require(each->GuardsIntact(), "a write past a record's bounds");
    }
    Require(address.Unchanged() && value.Unchanged() && gate.Unchanged(),
            "the gate's records were written");
    Require(channel.UnchangedExcept({HARNESS_FIELD(ComChannel, frameBuffer)}),
            "a write changed the channel outside its frame buffer");
    Require(result <= kResultFailed, "a result other than 0, 1 or 2");
    Require(fake::UnboundedReads() == 0, "a read that could wait for ever");
    Require(
        fake::NowMs() - startMs <= harness::ExchangeBoundMs(kWriteAttempts, timeoutMs, unitBytes),
        "a write that took longer than its attempts allow");

    if (result == kResultRefused) {
        Require(unit.writes.empty(), "a refused write sent something");
        return 0;
    }
    // Only a decimal address with function 101 gets this far.
    GateNumbers numbers{};
    Require(IsDecimalAddress(text.data()) && ConvertAddress(text.data(), &numbers) == 3 &&
                numbers.function == 101,
            "a write went ahead for an address that cannot be written");
    const auto dataByte = static_cast<std::uint8_t>(value.As<GateValue>()->value & 0xFF);
    fake::Bytes writeRequest(8);
    BuildWriteRequest(writeRequest.data(), numbers.slave, numbers.function, numbers.equipment,
                      dataByte);
    fake::Bytes readRequest(7);
    BuildReadRequest(readRequest.data(), numbers.slave, numbers.function, numbers.equipment);
    bool wroteValue = false;
    for (const fake::Bytes& frame : unit.writes) {
        Require(StartsWith(writeRequest, frame) || StartsWith(readRequest, frame),
                "a frame sent that is neither the write request nor its confirmation");
        wroteValue = wroteValue || frame == writeRequest;
    }
    // A unit that takes the write silently and confirms it at once, whole,
    // on a line where nothing fails: the write is confirmed at the first try.
    if (!pieces && failures == 0 && replies.size() >= 2 && replies[0].empty() &&
        replies[1].size() == 8 && replies[1][0] == 0xFF && replies[1][1] == 0x07 &&
        replies[1][2] == 0xF0 && replies[1][3] == numbers.function &&
        replies[1][5] == numbers.equipment) {
        Require(result == kResultDone && unit.writes.size() == 2,
                "a write whose confirmation came right was not confirmed at once");
    }
    if (result == kResultDone) {
        Require(wroteValue && !unit.writes.empty() && unit.writes.back() == readRequest,
                "a write confirmed without the write request and its confirmation sent whole");
        Require(harness::ReplyBytesSinceLastWrite(8) == 8,
                "a write confirmed without a whole reply to the confirmation");
        const std::uint8_t* reply = ch->frameBuffer + kReplyOffset;
        Require(reply[0] == 0xFF && reply[1] == 0x07 && reply[2] == 0xF0 &&
                    reply[3] == numbers.function && reply[5] == numbers.equipment,
                "a write confirmed by a reply that is not the gate's");
    }
    return 0;
}
