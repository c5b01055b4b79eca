/*
 * Prepares a gate transaction from a host request and sends its read request. BeginGateCall fills
 * the GateCall that SendReadRequest and both transactions then use.
 */
#include "points/gate_call.h"

#include "host/log.h"
#include "host/missing_record.h"
#include "link/frames.h"

std::uint32_t BeginGateCall(const VpiRequest* request, const char* operationName,
                            GateAnnouncement announce, GateCall* call) {
    ComChannel* channel = request->channel;
    if (channel == nullptr) {
        return RefuseMissingRecord(operationName, kResultRefused);
    }
    call->handle = channel->portHandle;
    if (call->handle == nullptr) {
        return kResultRefused;
    }
    const auto* gate = static_cast<const GateRecord*>(request->dataRecord);
    if (gate == nullptr || gate->address == nullptr || gate->gateValue == nullptr) {
        return RefuseMissingRecord(operationName, kResultRefused);
    }
    call->gate = gate;
    call->frame = channel->frameBuffer;
    // Request and reply share the channel's frame buffer, with the reply area starting
    // kReplyOffset bytes past the start of the request.
    call->reply = channel->frameBuffer + kReplyOffset;
    if (announce != nullptr) {
        announce(*gate);
    }
    CopyAddress(gate->address, call->address);
    // The conversion's result becomes the caller's result, so kResultDone from ConvertForExchange
    // is what lets the exchange begin.
    return ConvertForExchange(call->address, &call->numbers);
}

bool SendReadRequest(const GateCall& call, std::uint32_t attempt) {
    if (Send(call.frame, frame::kReadRequestLast, call.handle) != link_result::kDone) {
        Log(kLogTrace, "RUVAZI> DoRead() error sending data, retry %d '%s'", attempt, call.address);
        return false;
    }
    return true;
}
