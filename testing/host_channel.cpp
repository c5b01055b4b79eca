/*
 * Builds, for each host request, the records a host would fill in and passes them to VpiMain with
 * this object's own channel record, so every call shares the port handle and configuration the
 * module keeps there. The records live on the stack for the one call only.
 */
#include "testing/host_channel.h"

#include <cstdio>

#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "points/gate_records.h"

std::uint32_t HostChannel::Call(std::uint32_t code, void* record) {
    // Every helper ends here, so all requests carry the same channel_ record.
    VpiRequest request{&channel_, code, 0, 0, record};
    return VpiMain(&request);
}

std::uint32_t HostChannel::Start(const std::string& port, std::uint32_t readTimeout) {
    StartParams params{};
    // snprintf cuts an over-long port name to the field and always terminates it.
    std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
    params.comEnabled = 1;
    params.readTimeout = readTimeout;
    params.lineSettings = LineSettings{9600, 8, 0, 0};
    return Call(function_code::kColdStart, &params);
}

std::uint32_t HostChannel::Read(const std::string& address, std::uint16_t* value) {
    GateValue gateValue{0, 0xBEEF};
    GateRecord gate{};
    gate.address = address.c_str();
    gate.MemType = mem_type::kStoreA;
    gate.gateValue = &gateValue;
    // The value is copied back whatever the result, so a failed read still hands out the starting
    // value.
    const std::uint32_t result = Call(function_code::kSingleRead, &gate);
    *value = gateValue.value;
    return result;
}

std::uint32_t HostChannel::Write(const std::string& address, std::uint16_t value) {
    GateValue gateValue{0, value};
    GateRecord gate{};
    gate.address = address.c_str();
    // MemType stays at the zero of value-initialisation, unlike Read.
    gate.gateValue = &gateValue;
    return Call(function_code::kSingleWrite, &gate);
}

std::uint32_t HostChannel::Close() {
    return Call(function_code::kCloseCom, nullptr);
}

std::uint32_t HostChannel::Reopen() {
    return Call(function_code::kReOpenCom, nullptr);
}

std::uint32_t HostChannel::Change(const std::string& port, std::uint32_t readTimeout) {
    VpiParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
    params.readTimeout = readTimeout;
    params.lineSettings = LineSettings{9600, 8, 0, 0};
    return Call(function_code::kChangeVpiParams, &params);
}
