// bench_host: the real VEZIVADU.dll under Wine beside a raw Win32 loop on
// the same serial port, for line_bench (which serves the port from a
// responder process and prints the table).
//
//   bench_host.exe PORT READS ROUNDS
//
// Loads the DLL as the host does, starts it on PORT, then in each of ROUNDS
// rounds times READS/ROUNDS SingleRead calls with the log lines discarded,
// as many with each line formatted into memory, and as many raw
// WriteFile/ReadFile transactions on the port opened directly, and as many
// again with a ClearCommError before each. Prints one
// line per kind: "row KIND COUNT P50_US P90_US P99_US CPU_US_PER_READ FAILED".
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/records.h"
#include "link/startup.h"
#include "platform/compiler.h"
#include "points/gate_records.h"

extern "C" __declspec(dllimport) void __cdecl BeltorBenchFormat(int on);

namespace {

using VpiMainEntry = std::uint32_t(VPI_STDCALL*)(const VpiRequest* request);

constexpr std::uint32_t kColdStart = 1;
constexpr std::uint32_t kSingleRead = 5;
constexpr std::uint32_t kCloseCom = 12;
constexpr std::uint32_t kReOpenCom = 13;
constexpr std::uint16_t kExpectedValue = 42;  // what line_bench's responder reports
constexpr char kGate[] = "01_101_03";
const unsigned char kReadRequest[7] = {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55};

LARGE_INTEGER frequency;

double NowUs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// CPU time of this thread in microseconds: from the kernel's own account in
// /proc (nanoseconds) where Wine shows it, else from GetThreadTimes, which
// Wine counts in 10 ms ticks.
bool ReadSchedstat(double* us) {
    HANDLE file = CreateFileA("Z:\\proc\\thread-self\\schedstat", GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    char text[128] = {};
    DWORD got = 0;
    const bool read = ReadFile(file, text, sizeof text - 1, &got, nullptr) && got > 0;
    CloseHandle(file);
    if (!read) {
        return false;
    }
    *us = std::strtod(text, nullptr) / 1000.0;
    return true;
}

bool preciseCpu = false;

double ThreadCpuUs() {
    double us = 0;
    if (ReadSchedstat(&us)) {
        preciseCpu = true;
        return us;
    }
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    auto ticks = [](const FILETIME& time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10.0;
}

struct Tally {
    std::vector<double> micros;
    double cpuUs = 0;
    unsigned failures = 0;
};

void DriverBlock(VpiMainEntry vpiMain, ComChannel& channel, unsigned count, Tally& tally) {
    GateValue value{0, 0};
    GateRecord gate{};
    gate.address = kGate;
    gate.MemType = mem_type::kStoreA;
    gate.gateValue = &value;
    VpiRequest request{&channel, kSingleRead, 0, 0, &gate};
    const double cpu = ThreadCpuUs();
    for (unsigned i = 0; i < count; ++i) {
        value.value = 0;
        const double began = NowUs();
        const std::uint32_t result = vpiMain(&request);
        tally.micros.push_back(NowUs() - began);
        if (result != kResultDone || value.value != kExpectedValue) {
            ++tally.failures;
        }
    }
    tally.cpuUs += ThreadCpuUs() - cpu;
}

// The raw loop: the port opened directly, the request written, the reply read.
// With `drainCheck` each transaction first asks for the queue counts, as a
// master that drains before each request does.
bool RawBlock(const std::string& port, unsigned count, Tally& tally, bool drainCheck) {
    const std::string path = "\\\\.\\" + port;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "bench_host: cannot open %s (error %lu)\n", path.c_str(),
                     GetLastError());
        return false;
    }
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    SetCommState(handle, &dcb);
    COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
    SetCommTimeouts(handle, &timeouts);
    const double cpu = ThreadCpuUs();
    for (unsigned i = 0; i < count; ++i) {
        unsigned char reply[8] = {};
        DWORD written = 0;
        DWORD got = 0;
        const double began = NowUs();
        DWORD errors = 0;
        COMSTAT status;
        const bool checked = !drainCheck || ClearCommError(handle, &errors, &status);
        const bool ok = checked &&
                        WriteFile(handle, kReadRequest, sizeof kReadRequest, &written, nullptr) &&
                        written == sizeof kReadRequest &&
                        ReadFile(handle, reply, sizeof reply, &got, nullptr) &&
                        got == sizeof reply && reply[6] == kExpectedValue;
        tally.micros.push_back(NowUs() - began);
        if (!ok) {
            // A line that does not answer would cost a second per loop.
            tally.failures += count - i;
            break;
        }
    }
    tally.cpuUs += ThreadCpuUs() - cpu;
    CloseHandle(handle);
    return true;
}

void PrintRow(const char* kind, Tally& tally, unsigned count) {
    std::vector<double>& m = tally.micros;
    std::sort(m.begin(), m.end());
    auto at = [&m](unsigned percent) {
        return m.empty() ? 0.0 : m[std::min(m.size() - 1, m.size() * percent / 100)];
    };
    std::printf("row %s %u %.2f %.2f %.2f %.2f %u\n", kind, count, at(50), at(90), at(99),
                count != 0 ? tally.cpuUs / count : 0.0, tally.failures);
}

bool ParseCount(const char* text, unsigned* value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed == 0 || parsed > 10000000 || text[0] == '-') {
        return false;
    }
    *value = static_cast<unsigned>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned reads = 0;
    unsigned rounds = 0;
    if (argc != 4 || std::strlen(argv[1]) >= kPortNameSize || !ParseCount(argv[2], &reads) ||
        !ParseCount(argv[3], &rounds)) {
        std::fprintf(stderr,
                     "usage: bench_host.exe PORT READS ROUNDS\n"
                     "  Times READS SingleRead calls through VEZIVADU.dll per log sink and READS\n"
                     "  raw WriteFile/ReadFile transactions on PORT (at most 11 characters),\n"
                     "  interleaved in ROUNDS rounds. Run by line_bench, which serves the port.\n");
        return 2;
    }
    QueryPerformanceFrequency(&frequency);
    HMODULE dll = LoadLibraryA("VEZIVADU.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "bench_host: cannot load VEZIVADU.dll (error %lu)\n", GetLastError());
        return 1;
    }
    auto vpiMain =
        reinterpret_cast<VpiMainEntry>(reinterpret_cast<void*>(GetProcAddress(dll, "VpiMain")));
    if (vpiMain == nullptr) {
        std::fprintf(stderr, "bench_host: VEZIVADU.dll exports no VpiMain\n");
        return 1;
    }
    const std::string port = argv[1];
    ComChannel channel;
    std::memset(&channel, 0, sizeof channel);
    StartParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
    params.comEnabled = 1;
    params.readTimeout = 100;
    params.lineSettings = LineSettings{9600, 8, 0, 0};
    VpiRequest start{&channel, kColdStart, 0, 0, &params};
    if (vpiMain(&start) != kResultDone || channel.portHandle == nullptr) {
        std::fprintf(stderr, "bench_host: ColdStart on %s failed\n", port.c_str());
        return 1;
    }
    Tally warm;
    Tally discarding;
    Tally formatting;
    Tally raw;
    Tally rawDrain;
    for (Tally* tally : {&discarding, &formatting, &raw, &rawDrain}) {
        tally->micros.reserve(reads);
    }
    BeltorBenchFormat(1);
    DriverBlock(vpiMain, channel, 200, warm);
    BeltorBenchFormat(0);
    DriverBlock(vpiMain, channel, 200, warm);
    VpiRequest close{&channel, kCloseCom, 0, 0, nullptr};
    VpiRequest reopen{&channel, kReOpenCom, 0, 0, nullptr};
    for (unsigned round = 0; round < rounds; ++round) {
        const unsigned count = reads * (round + 1) / rounds - reads * round / rounds;
        BeltorBenchFormat(0);
        DriverBlock(vpiMain, channel, count, discarding);
        BeltorBenchFormat(1);
        DriverBlock(vpiMain, channel, count, formatting);
        // The raw loop needs the port to itself.
        if (vpiMain(&close) != kResultDone) {
            std::fprintf(stderr, "bench_host: CloseCom failed\n");
            return 1;
        }
        if ((round == 0 && !RawBlock(port, 200, warm, false)) ||
            !RawBlock(port, count, raw, false) || !RawBlock(port, count, rawDrain, true)) {
            return 1;
        }
        if (vpiMain(&reopen) != kResultDone) {
            std::fprintf(stderr, "bench_host: ReOpenCom failed\n");
            return 1;
        }
    }
    vpiMain(&close);
    PrintRow("discarding", discarding, reads);
    PrintRow("formatting", formatting, reads);
    PrintRow("raw", raw, reads);
    PrintRow("rawdrain", rawDrain, reads);
    std::printf("cpu %s\n", preciseCpu ? "schedstat" : "ticks");
    return 0;
}
