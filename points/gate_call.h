// The steps SingleRead and SingleWrite both take before they talk to the
// unit: the channel and its open port, the host's gate record, and the
// gate's address, copied within bounds and converted into frame numbers.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "platform/win32_serial.h"
#include "points/gate_address.h"
#include "points/gate_records.h"

// What a transaction works with once its records have been taken.
struct GateCall {
    HANDLE handle;           // the channel's open port
    const GateRecord* gate;  // with an address and a value record
    std::uint8_t* frame;     // the channel's frame area
    std::uint8_t* reply;     // where replies land in it
    char address[kAddressCopySize];
    GateNumbers numbers;
};

// Called between the record checks and the address conversion, to log what
// the transaction is about to do.
using GateAnnouncement = void (*)(const GateRecord& gate);

// In order: a missing channel is logged as "<operationName>() called without
// its record"; a channel without an open port is refused without a line; a
// missing gate record, address or value record is logged like a missing
// channel; then `announce` (when not null) runs; then the address is copied
// and converted (ConvertForExchange logs either way). kResultDone with *call
// filled when the exchange may begin; kResultRefused otherwise, *call then
// partly filled.
std::uint32_t BeginGateCall(const VpiRequest* request, const char* operationName,
                            GateAnnouncement announce, GateCall* call);

// Sends the read request built in the frame area, for the given attempt
// (counted from 1). False, after "RUVAZI> DoRead() error sending data,
// retry <attempt> '<address>'", when it could not be sent.
bool SendReadRequest(const GateCall& call, std::uint32_t attempt);
