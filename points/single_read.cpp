/*
 * Reads one gate's value from the unit over the channel's port, retrying the whole request and
 * reply exchange a fixed number of times. SingleRead prepares the call through BeginGateCall. Each
 * attempt then drains the port, builds and sends a read request, and hands whatever arrived to
 * CheckReadReply. CheckReadReply checks the reply and stores the value in the gate record.
 */
#include "points/single_read.h"

#include "host/log.h"
#include "link/frames.h"
#include "points/gate_call.h"
#include "serial/com.h"

// The checks run in order: header, function echo, equipment echo, completeness, then checksum. A
// partial reply from the wrong unit is therefore refused rather than reported incomplete, and only
// a reply that passes every check yields kAccepted.
std::uint32_t CheckReadReply(const GateRecord& gate, const std::uint8_t* reply,
                             std::uint32_t function, std::uint32_t equipment, bool complete) {
    Log(kLogTrace, "RUVAZI> Recep. : %02x %02x %02x %02x %02x %02x %02x %02x", reply[0], reply[1],
        reply[2], reply[3], reply[4], reply[5], reply[6], reply[7]);
    if (CheckReplyHeader(reply) != link_result::kDone) {
        return read_reply::kRefused;
    }
    const std::uint32_t echoedFunction = reply[3];
    if (echoedFunction != function) {
        Log(kLogTrace, "RUVAZI> Mauvais code fonction, a: %x, r: %x", function, echoedFunction);
        return read_reply::kRefused;
    }
    // The unit echoes the equipment; another one means the reply is not for
    // this gate.
    const std::uint32_t echoedEquipment = reply[5];
    if (echoedEquipment != equipment) {
        Log(kLogTrace, "RUVAZI> Mauvais code de retour, a: %x, r: %x", equipment, echoedEquipment);
        return read_reply::kRefused;
    }
    // Bytes that did not arrive still hold an earlier frame's: neither the
    // checksum nor the value can be trusted.
    if (!complete) {
        return read_reply::kIncomplete;
    }
    const std::uint32_t expectedChecksum = FrameChecksum(reply, frame::kReplyLast);
    const std::uint32_t receivedChecksum = reply[frame::kReplyLast];
    if (receivedChecksum != expectedChecksum) {
        Log(kLogTrace, "RUVAZI> Mauvais checksum, a: %x, r: %x", expectedChecksum,
            receivedChecksum);
        return read_reply::kRefused;
    }
    const std::uint8_t value = reply[6];
    // Other memory types are still accepted; their value is only logged, not stored.
    if (gate.MemType == mem_type::kStoreA || gate.MemType == mem_type::kStoreB) {
        gate.gateValue->value = value;
    }
    Log(kLogTrace, "RUVAZI> Valeur lue : %x, MemType : %x", value, gate.MemType);
    return read_reply::kAccepted;
}

std::uint32_t SingleRead(const VpiRequest* request) {
    GateCall call{};
    // No announcement is passed: unlike a write, a read logs nothing between the record checks and
    // the address conversion.
    const std::uint32_t begun = BeginGateCall(request, "SingleRead", nullptr, &call);
    if (begun != kResultDone) {
        return begun;
    }
    const GateNumbers& numbers = call.numbers;
    std::uint8_t* const frame = call.frame;
    // A failed send, a refused reply and an incomplete one each use up an attempt; after
    // kReadAttempts of them the read returns kResultFailed.
    for (std::uint32_t attempt = 1; attempt <= kReadAttempts; ++attempt) {
        // The drain's result does not matter: the reply is checked anyway.
        static_cast<void>(ComPurge(call.handle));
        BuildReadRequest(frame, numbers.slave, numbers.function, numbers.equipment);
        // Reply byte 1: a receive of fewer than two bytes leaves this 0,
        // which the header check refuses.
        frame[frame::kReadRequestLast + 1] = 0;
        Log(kLogTrace, "RUVAZI> Emission %02x %02x %02x %02x %02x %02x %02x", frame[0], frame[1],
            frame[2], frame[3], frame[4], frame[5], frame[6]);
        if (!SendReadRequest(call, attempt)) {
            continue;
        }
        std::uint32_t count = frame::kReplyLast;
        // Any result other than kDone from Receive marks the reply incomplete. It is still
        // checked, so a bad header or echo is logged and refused before completeness is
        // considered.
        const bool complete = Receive(call.reply, &count, call.handle) == link_result::kDone;
        const std::uint32_t checked =
            CheckReadReply(*call.gate, call.reply, numbers.function, numbers.equipment, complete);
        if (checked == read_reply::kAccepted) {
            return kResultDone;
        }
        if (checked == read_reply::kIncomplete) {
            Log(kLogTrace, "RUVAZI> Nombre de caracteres recus insuffisant");
        } else {
            Log(kLogTrace, "RUVAZI> DoRead() error receiving data, retry %d '%s'", attempt,
                call.address);
        }
    }
    return kResultFailed;
}
