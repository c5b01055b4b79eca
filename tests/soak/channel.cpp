#include "tests/soak/channel.h"

#include <dirent.h>

#include <cstdarg>

#include "host/log_sink.h"
#include "host/vpi_main.h"
#include "link/startup.h"
#include "points/gate_records.h"

namespace soak {

namespace {

int VPI_CDECL FormattingSink(unsigned int /*category*/, const char* format, ...) {
    char text[512];
    va_list values;
    va_start(values, format);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = std::vsnprintf(text, sizeof text, format, values);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(values);
    return length;
}

}  // namespace

void InstallFormattingSink() {
    SetHostLogSink(&FormattingSink);
}

int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    return count - 1;  // the folder's own descriptor
}

std::string AddressOf(const Gate& gate) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u_%03u_%02u", unsigned{gate.slave},
                  unsigned{gate.function}, unsigned{gate.equipment});
    return text;
}

std::uint32_t Channel::Call(std::uint32_t code, void* record) {
    VpiRequest request{&channel_, code, 0, 0, record};
    return VpiMain(&request);
}

std::uint32_t Channel::Start(const std::string& port, std::uint32_t readTimeout) {
    StartParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
    params.comEnabled = 1;
    params.readTimeout = readTimeout;
    params.lineSettings = LineSettings{9600, 8, 0, 0};
    return Call(function_code::kColdStart, &params);
}

std::uint32_t Channel::Read(const std::string& address, std::uint16_t* value) {
    GateValue gateValue{0, 0xBEEF};
    GateRecord gate{};
    gate.address = address.c_str();
    gate.MemType = mem_type::kStoreA;
    gate.gateValue = &gateValue;
    const std::uint32_t result = Call(function_code::kSingleRead, &gate);
    *value = gateValue.value;
    return result;
}

std::uint32_t Channel::Write(const std::string& address, std::uint16_t value) {
    GateValue gateValue{0, value};
    GateRecord gate{};
    gate.address = address.c_str();
    gate.gateValue = &gateValue;
    return Call(function_code::kSingleWrite, &gate);
}

std::uint32_t Channel::Close() {
    return Call(function_code::kCloseCom, nullptr);
}

std::uint32_t Channel::Reopen() {
    return Call(function_code::kReOpenCom, nullptr);
}

std::uint32_t Channel::Change(const std::string& port, std::uint32_t readTimeout) {
    VpiParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
    params.readTimeout = readTimeout;
    params.lineSettings = LineSettings{9600, 8, 0, 0};
    return Call(function_code::kChangeVpiParams, &params);
}

}  // namespace soak
