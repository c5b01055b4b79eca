#include "points/single_write.h"

#include "host/log.h"
#include "link/frames.h"
#include "points/gate_call.h"
#include "serial/com.h"

namespace {

// Checks a complete confirmation reply: header, then the function and
// equipment echoes. 0, or 2 after one log line.
std::uint32_t CheckConfirmation(const std::uint8_t* reply, const GateNumbers& numbers) {
    if (CheckReplyHeader(reply) != link_result::kDone) {
        return kResultFailed;
    }
    const std::uint32_t echoedFunction = reply[3];
    if (echoedFunction != numbers.function) {
        Log(kLogTrace, "RUVAZI> Mauvais code de retour, a: %x, r: %x", numbers.function,
            echoedFunction);
        return kResultFailed;
    }
    const std::uint32_t echoedEquipment = reply[5];
    if (echoedEquipment != numbers.equipment) {
        Log(kLogTrace, "RUVAZI> Mauvais code de retour, a: %x, r: %x", numbers.equipment,
            echoedEquipment);
        return kResultFailed;
    }
    return kResultDone;
}

// The line that opens every write: the value to force, as the host gave it.
void AnnounceValue(const GateRecord& gate) {
    Log(kLogTrace, "RUVAZI> Data a forcer %d", static_cast<std::uint32_t>(gate.gateValue->value));
}

}  // namespace

std::uint32_t SingleWrite(const VpiRequest* request) {
    GateCall call{};
    const std::uint32_t begun = BeginGateCall(request, "SingleWrite", AnnounceValue, &call);
    if (begun != kResultDone) {
        return begun;
    }
    const GateNumbers& numbers = call.numbers;
    if (numbers.function != kWritableFunction) {
        return kResultRefused;
    }
    const auto data = static_cast<std::uint8_t>(call.gate->gateValue->value & 0xFFu);

    std::uint8_t* const frame = call.frame;
    std::uint8_t* const reply = call.reply;
    for (std::uint32_t attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        // Drains' results do not matter: what is left over is thrown away.
        static_cast<void>(ComPurge(call.handle));
        BuildWriteRequest(frame, numbers.slave, numbers.function, numbers.equipment, data);
        Log(kLogTrace, "RUVAZI> Ecriture : %02x %02x %02x %02x %02x %02x %02x %02x", frame[0],
            frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7]);
        if (Send(frame, frame::kWriteRequestLast, call.handle) != link_result::kDone) {
            Log(kLogTrace, "RUVAZI> DoWrite() error sending write request, retry %d '%s'", attempt,
                call.address);
            continue;
        }
        Sleep(kWriteSettleMs);
        // Whatever the unit answered to the write request is discarded unread.
        static_cast<void>(ComPurge(call.handle));
        BuildReadRequest(frame, numbers.slave, numbers.function, numbers.equipment);
        Log(kLogTrace, "RUVAZI> Confirme %02x %02x %02x %02x %02x %02x %02x", frame[0], frame[1],
            frame[2], frame[3], frame[4], frame[5], frame[6]);
        if (!SendReadRequest(call, attempt)) {
            continue;
        }
        std::uint32_t count = frame::kReplyLast;
        if (Receive(reply, &count, call.handle) != link_result::kDone) {
            Log(kLogTrace, "RUVAZI> DoRead() error receiving data, retry %d '%s'", attempt,
                call.address);
            continue;
        }
        Log(kLogTrace, "RUVAZI> Nombre de caracteres recus %d", count);
        Log(kLogTrace, "RUVAZI> Reponse %02x %02x %02x %02x %02x %02x %02x %02x", reply[0],
            reply[1], reply[2], reply[3], reply[4], reply[5], reply[6], reply[7]);
        // A complete reply settles the call, refused or not.
        return CheckConfirmation(reply, numbers);
    }
    // Every attempt failed in transmission.
    Log(kLogTrace, "RUVAZI> SingleWrite() , ret val is %d", kResultFailed);
    return kResultFailed;
}
