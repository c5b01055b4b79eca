#include "points/gate_call.h"

#include "host/missing_record.h"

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
    call->reply = channel->frameBuffer + kReplyOffset;
    if (announce != nullptr) {
        announce(*gate);
    }
    CopyAddress(gate->address, call->address);
    return ConvertForExchange(call->address, &call->numbers);
}
