// VpiMain with arbitrary function codes and record contents: a few requests
// in a row on one channel, on the fake platform with a unit that answers
// arbitrary bytes and platform calls that may fail.
//
// The harness owns every pointer field: each points at one of its own
// records or is null. Every record sits between guard bytes in a block of
// its exact size; an address text is 32 readable bytes (as a host's buffer
// would be), with or without a NUL.
//
// Oracles, for every request: the result is one that the operation can
// give; nothing is written outside the records the operation owns (guards
// intact, records and fields it does not own unchanged, the request never
// written); every log line is one of the module's messages; nothing at all
// happens for a code without an operation, a null request or after EndVpi;
// no read waits without limit.
//
// Input: platform (pieces flag, channel bytes, handle, port time-out, the
// unit's replies, failures), then per request: function code, null/ended
// flags, the data record's bytes.
#include <cstddef>
#include <cstring>
#include <memory>

#include "fuzz/harness.h"
#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "points/gate_address.h"
#include "points/gate_records.h"

namespace {

using harness::Guarded;
using harness::Require;
using Range = Guarded::Range;

constexpr int kMostRequests = 3;

// Flags of one request.
constexpr std::uint8_t kEnded = 0x01;
constexpr std::uint8_t kNullRequest = 0x02;
constexpr std::uint8_t kNullChannel = 0x04;
constexpr std::uint8_t kNullRecord = 0x08;
constexpr std::uint8_t kNullAddress = 0x10;
constexpr std::uint8_t kNullValue = 0x20;

bool HasOperation(std::uint32_t code) {
    switch (code) {
        case function_code::kColdStart:
        case function_code::kWarmStart:
        case function_code::kSingleAddressParser:
        case function_code::kSingleRead:
        case function_code::kSingleWrite:
        case function_code::kEndVpi:
        case function_code::kCloseCom:
        case function_code::kReOpenCom:
        case function_code::kGetVpiInfo:
        case function_code::kChangeVpiParams:
            return true;
        default:
            return false;
    }
}

// The results each operation can give (bit r set: result r), its own and
// that of a missing record.
unsigned ResultsOf(std::uint32_t code) {
    switch (code) {
        case function_code::kColdStart:
        case function_code::kWarmStart:
        case function_code::kSingleAddressParser:
        case function_code::kGetVpiInfo:
            return 0b011;
        case function_code::kSingleRead:
        case function_code::kSingleWrite:
            return 0b111;
        default:  // EndVpi, CloseCom, ReOpenCom, ChangeVpiParams
            return 0b101;
    }
}

std::size_t RecordSize(std::uint32_t code) {
    switch (code) {
        case function_code::kColdStart:
            return sizeof(StartParams);
        case function_code::kSingleAddressParser:
            return sizeof(AddressParseRecord);
        case function_code::kSingleRead:
        case function_code::kSingleWrite:
            return sizeof(GateRecord);
        case function_code::kGetVpiInfo:
            return sizeof(VpiInfo);
        case function_code::kChangeVpiParams:
            return sizeof(VpiParams);
        default:
            return 32;  // not read by the operation, if there is one
    }
}

HANDLE HandleValue(std::uintptr_t number) {
    return reinterpret_cast<HANDLE>(number);
}

// The channel's fields that each operation may write.
bool ChannelKept(const Guarded& channel, std::uint32_t code) {
    const Range handle = HARNESS_FIELD(ComChannel, portHandle);
    const Range frames = HARNESS_FIELD(ComChannel, frameBuffer);
    const Range timeout = HARNESS_FIELD(ComChannel, readTimeout);
    const Range config{offsetof(ComChannel, portConfig), offsetof(PortConfig, lineControl)};
    switch (code) {
        case 1:
            return channel.UnchangedExcept(
                {handle, frames, timeout, config, HARNESS_FIELD(ComChannel, clearedWord)});
        case 2:
        case 5:
        case 7:
            return channel.UnchangedExcept({frames});
        case 11:
        case 12:
        case 13:
            return channel.UnchangedExcept({handle});
        case 15:
            return channel.UnchangedExcept({handle, timeout, config});
        default:
            return channel.Unchanged();
    }
}

bool DataRecordKept(const Guarded& record, std::uint32_t code) {
    if (code == 3) {
        return record.UnchangedExcept({HARNESS_FIELD(AddressParseRecord, outWord16),
                                       HARNESS_FIELD(AddressParseRecord, functionDigit),
                                       HARNESS_FIELD(AddressParseRecord, outWord24),
                                       HARNESS_FIELD(AddressParseRecord, outWord28),
                                       HARNESS_FIELD(AddressParseRecord, outWord32)});
    }
    if (code == 14) {
        return record.UnchangedExcept(
            {HARNESS_FIELD(VpiInfo, word0), HARNESS_FIELD(VpiInfo, shortName),
             HARNESS_FIELD(VpiInfo, banner), HARNESS_FIELD(VpiInfo, word3),
             HARNESS_FIELD(VpiInfo, word4), HARNESS_FIELD(VpiInfo, word7)});
    }
    return record.Unchanged();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const harness::Session session;
    vpiEnded = 0;
    fake::Device& unit = fake::AddDevice("COM1");
    fake::AddDevice("COM2");
    const bool pieces = (input.Byte() & 1) != 0;

    Guarded channel(sizeof(ComChannel));
    auto* ch = channel.As<ComChannel>();
    input.Fill(ch, sizeof(ComChannel));
    const std::uint8_t handleChoice = input.Byte();
    const DWORD portTimeoutMs = 10u * (1u + input.Byte() % 50u);
    switch (handleChoice % 5) {
        case 0:
            ch->portHandle = nullptr;
            break;
        case 1:
        case 4: {
            HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            COMMTIMEOUTS timeouts{0, 0, portTimeoutMs, 0, 0};
            SetCommTimeouts(port, &timeouts);
            if (handleChoice % 5 == 4) {
                CloseHandle(port);  // a stale handle
            }
            ch->portHandle = port;
            break;
        }
        case 2:
            ch->portHandle = INVALID_HANDLE_VALUE;
            break;
        default:
            ch->portHandle = HandleValue(handleChoice);  // never handed out
            break;
    }
    // Whether the channel ever held a read time-out too wide for 32 bits.
    harness::ScriptReplies(unit, input, 6, pieces);
    harness::InjectFailures(input);

    for (int step = 0; step < kMostRequests && !input.Empty(); ++step) {
        const std::uint8_t codeByte = input.Byte();
        const std::uint32_t code = codeByte < 0xE0 ? codeByte % 18u : input.Word32();
        const std::uint8_t flags = input.Byte();
        const bool ended = (flags & kEnded) != 0;
        vpiEnded = ended ? 1 : 0;

        Guarded record(RecordSize(code));
        input.Fill(record.Record(), RecordSize(code));
        Guarded value(sizeof(GateValue));
        input.Fill(value.Record(), sizeof(GateValue));
        Guarded address(kAddressCopySize);
        const std::vector<char> text = harness::AddressText(input, code == 7 ? "101" : nullptr);
        std::memcpy(address.Record(), text.data(), kAddressCopySize);
        if (code == 1) {
            harness::PortName(input, record.As<StartParams>()->portName);
        } else if (code == 15) {
            harness::PortName(input, record.As<VpiParams>()->portName);
        } else if (code == 3) {
            record.As<AddressParseRecord>()->address =
                (flags & kNullAddress) != 0 ? nullptr : address.As<char>();
        } else if (code == 5 || code == 7) {
            auto* gate = record.As<GateRecord>();
            gate->address = (flags & kNullAddress) != 0 ? nullptr : address.As<char>();
            gate->gateValue = (flags & kNullValue) != 0 ? nullptr : value.As<GateValue>();
        }

        Guarded request(sizeof(VpiRequest));
        input.Fill(request.Record(), sizeof(VpiRequest));
        auto* req = request.As<VpiRequest>();
        req->channel = (flags & kNullChannel) != 0 ? nullptr : ch;
        req->functionCode = code;
        req->dataRecord = (flags & kNullRecord) != 0 ? nullptr : record.Record();

        for (Guarded* each : {&channel, &record, &value, &address, &request}) {
            each->Snapshot();
        }
        const unsigned linesBefore = harness::LogLines();
        const std::size_t mark = harness::CallMark();
        const HANDLE handleBefore = ch->portHandle;
        const bool nullRequest = (flags & kNullRequest) != 0;

        const std::uint32_t result = VpiMain(nullRequest ? nullptr : req);
        harness::TraceResult(code, result);

        for (Guarded* each : {&channel, &record, &value, &address, &request}) {
            Require(each->GuardsIntact(), "a write past a record's bounds");
        }
        Require(request.Unchanged(), "the request was written");
        Require(address.Unchanged(), "the address text was written");
        const bool runs = !ended && !nullRequest && HasOperation(code);
        if (!runs) {
            Require(result == (ended ? kResultDone : kResultFailed),
                    "a request without an operation gave the wrong result");
            Require(channel.Unchanged() && record.Unchanged() && value.Unchanged(),
                    "a request without an operation touched a record");
            Require(harness::LogLines() == linesBefore,
                    "a request without an operation logged a line");
            continue;
        }
        Require(result <= 2 && ((ResultsOf(code) >> result) & 1u) != 0,
                "a result the operation cannot give");
        Require(ChannelKept(channel, code), "the channel changed outside what the operation owns");
        Require(DataRecordKept(record, code),
                "the data record changed outside what the operation owns");
        Require(code == 5 ? value.UnchangedExcept({HARNESS_FIELD(GateValue, value)})
                          : value.Unchanged(),
                "the gate value changed outside what the operation owns");
        fake::Device* opened = fake::DeviceOf(ch->portHandle);
        if (opened != nullptr && ch->portHandle != handleBefore &&
            !harness::CallFailedSince(mark, "GetCommTimeouts") &&
            !harness::CallFailedSince(mark, "SetCommTimeouts")) {
            Require(harness::ReadTimeoutHonoured(opened->timeouts, ch->readTimeout),
                    "a newly opened port without the read time-out asked for");
        }
        if (code == 11) {
            Require(vpiEnded == 1, "EndVpi did not end the service");
        }
        if (code == 14 && result == kResultDone) {
            const auto* info = record.As<VpiInfo>();
            Require(std::strlen(info->shortName) == 18 && std::strlen(info->banner) == 134,
                    "GetVpiInfo's texts");
        }
        if (code == 5 && result == kResultDone) {
            const auto* gate = record.As<GateRecord>();
            const bool stores = gate->MemType == 1 || gate->MemType == 4;
            Require(!stores || value.As<GateValue>()->value == ch->frameBuffer[kReplyOffset + 6],
                    "a read stored a value that is not the reply's");
        }
    }
    Require(fake::UnboundedReads() == 0, "a read that could wait for ever");
    vpiEnded = 0;
    return 0;
}
