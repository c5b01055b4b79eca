// ColdStart, ChangeVpiParams, ReOpenCom and CloseCom in any order on one
// channel, with arbitrary StartParams, VpiParams and ComChannel bytes (port
// names with or without a NUL, any read time-out, any line settings and
// line control), on the fake platform with arbitrary platform failures
// (opens, closes and configuration calls that fail). Two ports exist,
// "COM1" and "COM2"; another instance of the host may hold COM2.
//
// Oracles, for every request: the result is one the operation can give;
// records between guard bytes, the parameters never written; every log line
// one of the module's messages; no port stranded: every port left open is
// the channel's, or was open before and not the channel's (a cold start
// forgets the handle it finds, by design), unless the platform refused a
// close; a port reported opened is the named one, open, with the read
// time-out asked for (0 meaning 100 units) and never one that waits for ever.
//
// Input: channel bytes, the channel's handle, whether COM2 is held
// elsewhere, failures, then per request: operation and its record's bytes.
#include <cstddef>
#include <cstring>

#include "fuzz/harness.h"
#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"

namespace {

using harness::Guarded;
using harness::Require;

constexpr int kMostRequests = 6;

HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The open ports of the two devices.
struct OpenPorts {
    HANDLE com1;
    HANDLE com2;
};

OpenPorts Snapshot() {
    const fake::Device* com1 = fake::FindDevice("COM1");
    const fake::Device* com2 = fake::FindDevice("COM2");
    return {com1->open ? com1->handle : nullptr, com2->open ? com2->handle : nullptr};
}

bool NameIs(const char* field, const char* name) {
    return std::memchr(field, '\0', kPortNameSize) != nullptr && std::strcmp(field, name) == 0;
}

bool NoCommunication(const char* field) {
    return NameIs(field, "NUL") || NameIs(field, "NULLDEV");
}

// A port open after the request is the channel's, or was open before the
// request and was not the channel's then. A cold start may leave the port
// it found (it clears the handle without closing, since the handle may not
// be the module's).
void RequireNoneStranded(HANDLE open, HANDLE before, HANDLE channelBefore, HANDLE channelAfter,
                         bool coldStart) {
    if (open == nullptr || open == channelAfter) {
        return;
    }
    const bool untouched = open == before && open != channelBefore;
    const bool forgotten = coldStart && open == channelBefore;
    Require(untouched || forgotten, "a port left open that no channel holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const harness::Session session;
    vpiEnded = 0;
    fake::AddDevice("COM1");
    fake::AddDevice("COM2");

    Guarded channel(sizeof(ComChannel));
    auto* ch = channel.As<ComChannel>();
    input.Fill(ch, sizeof(ComChannel));
    harness::PortName(input, ch->portConfig.portName);
    const std::uint8_t setup = input.Byte();
    switch (setup % 4) {
        case 0:
            ch->portHandle = nullptr;
            break;
        case 1:
            ch->portHandle = Open("COM1");
            break;
        case 2:
            ch->portHandle = INVALID_HANDLE_VALUE;
            break;
        default:
            ch->portHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(setup));
            break;
    }
    if ((setup & 0x10) != 0) {
        Open("COM2");  // held by another instance of the host
    }
    harness::InjectFailures(input);

    for (int step = 0; step < kMostRequests && !input.Empty(); ++step) {
        static const std::uint32_t kCodes[] = {function_code::kColdStart,
                                               function_code::kChangeVpiParams,
                                               function_code::kReOpenCom, function_code::kCloseCom};
        const std::uint32_t code = kCodes[input.Byte() % 4];
        Guarded start(sizeof(StartParams));
        input.Fill(start.Record(), sizeof(StartParams));
        harness::PortName(input, start.As<StartParams>()->portName);
        Guarded params(sizeof(VpiParams));
        input.Fill(params.Record(), sizeof(VpiParams));
        harness::PortName(input, params.As<VpiParams>()->portName);
        Guarded request(sizeof(VpiRequest));
        auto* req = request.As<VpiRequest>();
        *req = VpiRequest{ch, code, 0, 0, nullptr};
        if (code == function_code::kColdStart) {
            req->dataRecord = start.Record();
        } else if (code == function_code::kChangeVpiParams) {
            req->dataRecord = params.Record();
        }
        for (Guarded* each : {&channel, &start, &params, &request}) {
            each->Snapshot();
        }
        const OpenPorts before = Snapshot();
        const HANDLE handleBefore = ch->portHandle;
        const std::size_t mark = harness::CallMark();

        const std::uint32_t result = VpiMain(req);
        harness::TraceResult(code, result);

        for (Guarded* each : {&channel, &start, &params, &request}) {
            Require(each->GuardsIntact(), "a write past a record's bounds");
        }
        Require(start.Unchanged() && params.Unchanged() && request.Unchanged(),
                "a read-only record was written");
        Require(channel.UnchangedExcept(
                    {HARNESS_FIELD(ComChannel, readTimeout),
                     HARNESS_FIELD(ComChannel, portHandle),
                     {offsetof(ComChannel, portConfig), offsetof(PortConfig, lineControl)},
                     HARNESS_FIELD(ComChannel, clearedWord),
                     HARNESS_FIELD(ComChannel, frameBuffer)}),
                "the line control or the unused bytes of the channel changed");
        if (code == function_code::kColdStart) {
            Require(result == kResultDone || result == kResultRefused,
                    "ColdStart gave a result other than 0 or 1");
        } else {
            Require(result == kResultDone || result == kResultFailed,
                    "a port operation gave a result other than 0 or 2");
        }
        if (code != function_code::kColdStart) {
            Require(channel.UnchangedExcept(
                        {HARNESS_FIELD(ComChannel, readTimeout),
                         HARNESS_FIELD(ComChannel, portHandle),
                         {offsetof(ComChannel, portConfig), offsetof(PortConfig, lineControl)}}),
                    "a port operation wrote the frame buffer or the cleared word");
        }

        if (!harness::CallFailedSince(mark, "CloseHandle")) {
            const OpenPorts after = Snapshot();
            const bool cold = code == function_code::kColdStart;
            RequireNoneStranded(after.com1, before.com1, handleBefore, ch->portHandle, cold);
            RequireNoneStranded(after.com2, before.com2, handleBefore, ch->portHandle, cold);
        }

        // A port that the request reports opened is the one named, and holds
        // the read time-out asked for.
        const char* name = ch->portConfig.portName;
        bool opened = false;
        if (code == function_code::kColdStart) {
            const auto* sp = start.As<StartParams>();
            opened = result == kResultDone && sp->comEnabled != 0 && !NoCommunication(sp->portName);
            if (opened) {
                Require(NameIs(name, sp->portName), "ColdStart did not store the port's name");
            }
        } else if (code != function_code::kCloseCom) {
            opened = result == kResultDone && !NoCommunication(name);
        }
        if (opened) {
            fake::Device* device = fake::DeviceOf(ch->portHandle);
            Require(device != nullptr && device->open && NameIs(name, device->name.c_str()),
                    "a port reported opened that is not the named one");
            Require(!(device->timeouts.ReadIntervalTimeout == 0 &&
                      device->timeouts.ReadTotalTimeoutMultiplier == 0 &&
                      device->timeouts.ReadTotalTimeoutConstant == 0),
                    "an opened port whose reads wait for ever");
            if (!harness::CallFailedSince(mark, "GetCommTimeouts") &&
                !harness::CallFailedSince(mark, "SetCommTimeouts")) {
                Require(harness::ReadTimeoutHonoured(device->timeouts, ch->readTimeout),
                        "an opened port without the read time-out asked for");
            }
        }
        if (code == function_code::kCloseCom && result == kResultDone) {
            Require(ch->portHandle == nullptr, "CloseCom answered 0 and kept a handle");
        }
    }
    return 0;
}
