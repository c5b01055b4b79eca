/*
 * Builds the protocol's request frames, moves them through ComWrite and ComRead, and checks a
 * reply's header. Lengths are passed as the last index, not the byte count: each builder ends with
 * a checksum over the bytes before it, and Send and Receive add one to get the count. Both report
 * only done or failed.
 */
#include "link/frames.h"

#include "host/log.h"
#include "serial/com.h"

// Sums bytes 1 to lastIndex-1, skipping the start byte, and returns the two's complement of the
// low byte, so those bytes plus the checksum total 0 modulo 256. A sum of 0x1A3 gives 0x100-0xA3 =
// 0x5D; a sum whose low byte is 0 gives 0, not 256.
std::uint8_t FrameChecksum(const std::uint8_t* frame, std::uint32_t lastIndex) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 1; i < lastIndex; ++i) {
        sum += frame[i];
    }
    return static_cast<std::uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

void BuildReadRequest(std::uint8_t* frame, std::uint32_t slave, std::uint32_t function,
                      std::uint32_t equipment) {
    frame[0] = frame::kStart;
    frame[1] = static_cast<std::uint8_t>(frame::kReadRequestLast);
    // Only the low byte of each number is sent: function 101 and 357 both go out as 0x65.
    frame[2] = static_cast<std::uint8_t>(slave & 0xFFu);
    frame[3] = static_cast<std::uint8_t>(function & 0xFFu);
    frame[4] = frame::kReadCommand;
    frame[5] = static_cast<std::uint8_t>(equipment & 0xFFu);
    frame[6] = FrameChecksum(frame, frame::kReadRequestLast);
}

void BuildWriteRequest(std::uint8_t* frame, std::uint32_t slave, std::uint32_t function,
                       std::uint32_t equipment, std::uint8_t data) {
    frame[0] = frame::kStart;
    frame[1] = static_cast<std::uint8_t>(frame::kWriteRequestLast);
    frame[2] = static_cast<std::uint8_t>(slave & 0xFFu);
    frame[3] = static_cast<std::uint8_t>(function & 0xFFu);
    frame[4] = frame::kWriteCommand;
    frame[5] = static_cast<std::uint8_t>(equipment & 0xFFu);
    frame[6] = data;
    frame[7] = FrameChecksum(frame, frame::kWriteRequestLast);
}

void BuildMasterInit(std::uint8_t* frame) {
    // Slave position F1, function CB, write, equipment 0, data 01 00.
    frame[0] = frame::kStart;
    frame[1] = static_cast<std::uint8_t>(frame::kMasterInitLast);
    frame[2] = 0xF1;
    frame[3] = 0xCB;
    frame[4] = frame::kWriteCommand;
    frame[5] = 0x00;
    frame[6] = 0x01;
    frame[7] = 0x00;
    frame[8] = FrameChecksum(frame, frame::kMasterInitLast);
}

std::uint32_t Send(const std::uint8_t* frame, std::uint32_t lastIndex, HANDLE handle) {
    const std::uint32_t expected = lastIndex + 1;
    std::uint32_t written = 0;
    const std::uint32_t status = ComWrite(handle, frame, expected, &written);
    // Done needs both a good status and every byte written; a short write counts as failed.
    if (status == com_status::kDone && written == expected) {
        return link_result::kDone;
    }
    // A failed write reports no count: the line shows the last index, one
    // less than expected.
    const std::uint32_t shown = status == com_status::kIoFailed ? lastIndex : written;
    Log(kLogTrace, "RUVAZI> Send() error: unable to send to com port, %d pour %d",
        static_cast<std::int32_t>(shown), static_cast<std::int32_t>(expected));
    return link_result::kFailed;
}

std::uint32_t Receive(std::uint8_t* buffer, std::uint32_t* count, HANDLE handle) {
    // *count comes in as the last index and is left as it was on success; on failure it takes the
    // number of bytes actually read, such as 5 of an expected 8.
    const std::uint32_t expected = *count + 1;
    std::uint32_t received = 0;
    const std::uint32_t status = ComRead(handle, buffer, expected, &received);
    if (status == com_status::kDone && received == expected) {
        return link_result::kDone;
    }
    *count = received;
    return link_result::kFailed;
}

// Checks only bytes 0, 1 and 2, stopping at the first mismatch and logging it; function, equipment
// and checksum are left to the caller.
std::uint32_t CheckReplyHeader(const std::uint8_t* reply) {
    if (reply[0] != frame::kStart) {
        Log(kLogTrace, "RUVAZI> Mauvais caractere de debut de trame, a: %x, r: %x",
            static_cast<std::uint32_t>(frame::kStart), static_cast<std::uint32_t>(reply[0]));
        return link_result::kFailed;
    }
    if (reply[1] != frame::kReplyLast) {
        Log(kLogTrace, "RUVAZI> Mauvais code de retour, a: OxO7, r: %x",
            static_cast<std::uint32_t>(reply[1]));
        return link_result::kFailed;
    }
    if (reply[2] != frame::kReplySlave) {
        Log(kLogTrace, "RUVAZI> Mauvais code de retour, a: OxF0, r: %x",
            static_cast<std::uint32_t>(reply[2]));
        return link_result::kFailed;
    }
    return link_result::kDone;
}
