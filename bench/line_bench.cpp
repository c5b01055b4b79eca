// line_bench: the driver's figures beside the raw floor, in one table.
//
// Every figure comes from real pseudo-terminals served by responder
// processes that answer at once; the floor is the least any program can do
// on the same line (write the request, wait, read the reply). Targets are
// printed beside the figures with "met" or "MISSED": the program reports,
// it never fails on a figure. It exits non-zero only when a part could not
// run (a line could not be set up, reads failed, a helper was missing).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/responder.h"
#include "host/log_sink.h"
#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "points/gate_records.h"
#include "testing/format_line.h"
#include "vezivadu_version.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- options ---------------------------------------------------------------

struct Options {
    unsigned reads = 20000;  // SingleRead calls per sink, and floor loops
    unsigned rounds = 10;    // blocks the reads are interleaved in
    // Reads per probe run whose system calls are counted; the perf counter also runs twice as
    // many.
    unsigned syscallReads = 1000;
    unsigned waits = 5;          // silent reads and writes timed
    unsigned lineReads = 3000;   // reads per line in the many-lines part
    unsigned linePasses = 3;     // passes over 1, 2, 4, 8 lines; the best counts
    unsigned wineReads = 20000;  // reads per sink and raw loops under Wine
    // Pins the driver thread and the responder to separate cpus when at least two are allowed.
    bool pin = true;
    std::string only;  // empty: every part
    std::string wineHost;
    std::string winePrefix;
    // Internal: one side of the system-call count, run under strace.
    std::string probeMode;
    // The pseudo-terminal a probe run opens, handed over by the parent in --probe-device.
    std::string probeDevice;
};

// Printed to stdout for --help, and after the error message to stderr for an unknown option.
const char kUsage[] =
    "usage: line_bench [--quick] [--reads N] [--rounds N] [--syscall-reads N] [--waits N]\n"
    "                  [--line-reads N] [--line-passes N] [--wine-reads N] [--no-pin]\n"
    "                  [--only PARTS]\n"
    "                  [--wine-host PATH/bench_host.exe [--wine-prefix DIR]]\n"
    "\n"
    "Measures the driver (VpiMain, linked in) against the raw floor on real\n"
    "pseudo-terminals, each served by a responder process that answers at once,\n"
    "and prints one table with every figure beside its target.\n"
    "\n"
    "  --quick            short counts for CI (a few seconds plus the waits)\n"
    "  --reads N          SingleRead calls per log sink, and floor loops (20000)\n"
    "  --rounds N         blocks the kinds of reads are interleaved in (10)\n"
    "  --syscall-reads N  reads whose system calls are counted, per side (1000)\n"
    "  --waits N          silent reads and writes timed (5)\n"
    "  --line-reads N     reads per line with 1, 2, 4 and 8 lines (3000)\n"
    "  --line-passes N    passes over 1, 2, 4 and 8 lines; the best of each counts (3)\n"
    "  --wine-reads N     reads per sink and raw loops under Wine (20000)\n"
    "  --no-pin           leave the driver and the responder unpinned\n"
    "  --only PARTS       comma-separated subset of read,syscalls,alloc,wait,lines,wine\n"
    "  --wine-host PATH   the Windows benchmark host (build/windows/wine/bench/\n"
    "                     bench_host.exe): adds the real DLL under Wine beside a raw\n"
    "                     Win32 loop; needs Wine and a prefix\n"
    "  --wine-prefix DIR  the Wine prefix to use (default: $WINEPREFIX)\n"
    "  --version, --help\n"
    "\n"
    "Exit status: 0 when every part ran (targets met or not), 1 when a part could\n"
    "not run, 2 on a usage error.\n";

// Accepts only a whole decimal from 1 to 10000000 with nothing after it: "0", "12x", "" and "-5"
// all fail, and *value is left untouched on failure. errno is cleared first because strtoul
// reports overflow only through it.
bool ParseCount(const char* text, unsigned* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed == 0 || parsed > 10000000 ||
        text[0] == '-') {
        return false;
    }
    *value = static_cast<unsigned>(parsed);
    return true;
}

// Returns 0 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
    // Options apply in order, so later ones win: "--reads 500 --quick" ends with 2000 reads,
    // "--quick --reads 500" with 500.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Whether a value follows; a counted option at the end of the line is reported as missing
        // its number.
        const bool hasValue = i + 1 < argc;
        // Set only by the counted options; every other branch exits, continues or returns before
        // the shared check after the chain reads the number into it.
        unsigned* count = nullptr;
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("line_bench %s\n", VEZIVADU_VERSION);
            std::exit(0);
        } else if (arg == "--quick") {
            options->reads = 2000;
            options->rounds = 4;
            options->syscallReads = 200;
            options->waits = 1;
            options->lineReads = 300;
            options->linePasses = 1;
            options->wineReads = 1000;
            continue;
        } else if (arg == "--no-pin") {
            options->pin = false;
            continue;
        } else if (arg == "--reads") {
            count = &options->reads;
        } else if (arg == "--rounds") {
            count = &options->rounds;
        } else if (arg == "--syscall-reads") {
            count = &options->syscallReads;
        } else if (arg == "--waits") {
            count = &options->waits;
        } else if (arg == "--line-reads") {
            count = &options->lineReads;
        } else if (arg == "--line-passes") {
            count = &options->linePasses;
        } else if (arg == "--wine-reads") {
            count = &options->wineReads;
        } else if ((arg == "--only" || arg == "--wine-host" || arg == "--wine-prefix" ||
                    arg == "--probe" || arg == "--probe-device") &&
                   hasValue) {
            const std::string value = argv[++i];
            if (arg == "--only") {
                options->only = value;
            } else if (arg == "--wine-host") {
                options->wineHost = value;
            } else if (arg == "--wine-prefix") {
                options->winePrefix = value;
            } else if (arg == "--probe") {
                options->probeMode = value;
            } else {
                options->probeDevice = value;
            }
            continue;
        } else {
            std::fprintf(stderr, "line_bench: unknown option or missing value: %s\n%s", arg.c_str(),
                         kUsage);
            return 2;
        }
        // argv[++i] consumes the number only when one exists, since hasValue is tested first.
        if (!hasValue || !ParseCount(argv[++i], count)) {
            std::fprintf(stderr, "line_bench: %s needs a whole number from 1 to 10000000\n",
                         arg.c_str());
            return 2;
        }
    }
    // With rounds no larger than the read counts, every round's slice holds at least one read.
    if (options->rounds > std::min(options->reads, options->wineReads)) {
        std::fprintf(stderr, "line_bench: --rounds (%u) must not exceed --reads or --wine-reads\n",
                     options->rounds);
        return 2;
    }
    // Each comma-separated part must be a known name; a doubled comma yields an empty part, which
    // is rejected.
    if (!options->only.empty()) {
        std::stringstream parts(options->only);
        std::string part;
        while (std::getline(parts, part, ',')) {
            if (part != "read" && part != "syscalls" && part != "alloc" && part != "wait" &&
                part != "lines" && part != "wine") {
                std::fprintf(stderr,
                             "line_bench: --only takes read,syscalls,alloc,wait,lines,wine; "
                             "not '%s'\n",
                             part.c_str());
                return 2;
            }
        }
    }
    // A substring test suffices: after the check above, only the part named wine contains that
    // word.
    if (options->wineHost.empty() && options->only.find("wine") != std::string::npos) {
        std::fprintf(stderr, "line_bench: --only wine needs --wine-host PATH/bench_host.exe\n");
        return 2;
    }
    return 0;
}

// With no --only, every part runs except wine, which runs only when --wine-host is given; with
// --only, exactly the listed parts run.
bool Wanted(const Options& options, const char* part) {
    if (options.only.empty()) {
        return std::strcmp(part, "wine") != 0 || !options.wineHost.empty();
    }
    std::stringstream parts(options.only);
    std::string item;
    while (std::getline(parts, item, ',')) {
        if (item == part) {
            return true;
        }
    }
    return false;
}

// ---- the table -------------------------------------------------------------

struct Row {
    // First column; a row whose ours and floor are both empty is printed as a bare heading or note
    // line spanning the table.
    std::string figure;
    std::string ours;
    std::string floor;
    std::string ratio;
    std::string target;
    std::string verdict;
};

// Rows in the order the parts add them; printed once at the end by PrintTable.
std::vector<Row> table;
// Set by Failed; makes main return 1 after the table is printed.
bool partFailed = false;

// Lets the compiler check each call's arguments against its format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Output is cut to 255 characters, since vsnprintf never writes past the buffer.
    char text[256];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// A heading row: only the first cell is set, so PrintTable prints it bare.
void Section(const std::string& title) {
    table.push_back(Row{title, "", "", "", "", ""});
}

void Note(const std::string& text) {
    std::fprintf(stderr, "line_bench: %s\n", text.c_str());
}

// Reports on stderr and marks the run failed; the calling part usually returns, and later parts
// still run.
void Failed(const std::string& text) {
    Note(text);
    partFailed = true;
}

void PrintTable() {
    const Row header{"Figure", "Ours", "Floor / nominal", "Ratio", "Target", "Verdict"};
    // Widths of the first five columns; the verdict column comes last and is left unpadded.
    std::size_t width[5] = {0, 0, 0, 0, 0};
    auto widen = [&width](const Row& row) {
        const std::string* cells[5] = {&row.figure, &row.ours, &row.floor, &row.ratio, &row.target};
        for (int i = 0; i < 5; ++i) {
            width[i] = std::max(width[i], cells[i]->size());
        }
    };
    widen(header);
    // Headings and notes span the line, so only rows with figures set the widths.
    for (const Row& row : table) {
        if (!row.ours.empty() || !row.floor.empty()) {
            widen(row);
        }
    }
    auto print = [&width](const Row& row) {
        char line[1024];
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-*s  %-*s  %-*s  %s",
                      static_cast<int>(width[0]), row.figure.c_str(), static_cast<int>(width[1]),
                      row.ours.c_str(), static_cast<int>(width[2]), row.floor.c_str(),
                      static_cast<int>(width[3]), row.ratio.c_str(), static_cast<int>(width[4]),
                      row.target.c_str(), row.verdict.c_str());
        std::string text = line;
        // Drops the padding left behind when the last cells are empty.
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    };
    print(header);
    // Ten for the five two-space gaps, plus six below for the verdict, as wide as MISSED.
    std::size_t total = 10;
    for (std::size_t w : width) {
        total += w;
    }
    std::printf("%s\n", std::string(total + 6, '-').c_str());
    for (const Row& row : table) {
        if (row.ours.empty() && row.floor.empty()) {
            std::printf("%s\n", row.figure.c_str());
        } else {
            print(row);
        }
    }
}

// ---- machine, placement, clocks --------------------------------------------

std::string FirstLineWith(const char* path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Matches lines beginning with key; an empty key matches the first line, which is how
        // /proc/loadavg is read whole, having no colon. The value starts two characters past the
        // colon, skipping ": ".
        if (line.rfind(key, 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    // Also returned when the file cannot be read.
    return "unknown";
}

// The cpus this process may run on; empty if the mask cannot be read, which leaves the run
// unpinned.
std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    return cpus;
}

// Sets the calling thread's mask; threads started later inherit it, which is why main widens it
// again before the many-lines part.
void PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(static_cast<unsigned>(cpu), &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// CPU time of the calling thread only, in microseconds; the responder's work in its own process is
// not included.
double ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double MicrosSince(Clock::time_point began) {
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
}

// Busy and total jiffies of the whole machine, from /proc/stat.
struct CpuTimes {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

// Reads the aggregate cpu line: its first eight fields are user, nice, system, idle, iowait, irq,
// softirq and steal jiffies, all summed into total.
CpuTimes MachineTimes() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long field[8] = {};
    in >> cpu;
    for (unsigned long long& value : field) {
        in >> value;
    }
    CpuTimes times;
    for (unsigned long long value : field) {
        times.total += value;
    }
    times.busy = times.total - field[3] - field[4];  // less idle and iowait
    return times;
}

// Zero when no jiffies passed between the samples, avoiding a division by zero.
double BusyPercent(const CpuTimes& before, const CpuTimes& after) {
    const double total = static_cast<double>(after.total - before.total);
    return total > 0 ? 100.0 * static_cast<double>(after.busy - before.busy) / total : 0;
}

struct Percentiles {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. Nearest rank without
// interpolation: with 10 samples, p50 is index 5, p90 index 9, and p99 also index 9 after clamping
// to the last; an empty input gives zeros.
Percentiles Summarise(std::vector<double> micros) {
    Percentiles p;
    if (micros.empty()) {
        return p;
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&micros](unsigned percent) {
        return micros[std::min(micros.size() - 1, micros.size() * percent / 100)];
    };
    p.p50 = at(50);
    p.p90 = at(90);
    p.p99 = at(99);
    return p;
}

// ---- the host side: sinks, records, calls ----------------------------------

int VPI_CDECL DiscardingSink(unsigned int, const char*, ...) {
    // Ignores category and format, so the driver's log calls cost only the call itself.
    return 0;
}

// Formats each line into memory, as the host's err does before it files it.
int VPI_CDECL FormattingSink(unsigned int category, const char* format, ...) {
    // thread_local because the many-lines part runs the sink on several threads at once; static
    // storage also keeps formatting off the heap during counted reads.
    thread_local char line[512];
    va_list values;
    va_start(values, format);
    const int length = FormatHostLine(line, sizeof line, format, values);
    va_end(values);
    // category & 0u is always zero; the sum just returns the formatted length.
    return length + static_cast<int>(category & 0u);
}

constexpr LineSettings kLine{9600, 8, 0, 0};
constexpr std::uint32_t kRoundTripTimeout = 100;  // 1 s: never reached when answered
constexpr std::uint32_t kSilentTimeout = 10;      // 100 ms per attempt
// The one gate address every read and write in this program uses.
constexpr char kGate[] = "01_101_03";

std::uint32_t Call(ComChannel& channel, std::uint32_t code, void* record) {
    // Wraps one record in a request and runs it synchronously; the result is VpiMain's.
    VpiRequest request{&channel, code, 0, 0, record};
    return VpiMain(&request);
}

std::uint32_t ColdStartOn(ComChannel& channel, const std::string& device,
                          std::uint32_t readTimeout) {
    // The channel is zeroed so every start begins fresh; ColdStart sends the start-up's init
    // frames, timed against 900 ms in the Waiting part.
    std::memset(&channel, 0, sizeof channel);
    StartParams params{};
    // snprintf truncates a long device path to the field and always terminates it.
    std::snprintf(params.portName, sizeof params.portName, "%s", device.c_str());
    params.comEnabled = 1;
    params.readTimeout = readTimeout;
    params.lineSettings = kLine;
    return Call(channel, function_code::kColdStart, &params);
}

// Opens a fresh channel without the start-up's 900 ms of init frames.
std::uint32_t OpenWithParams(ComChannel& channel, const std::string& device,
                             std::uint32_t readTimeout) {
    std::memset(&channel, 0, sizeof channel);
    VpiParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", device.c_str());
    params.readTimeout = readTimeout;
    params.lineSettings = kLine;
    return Call(channel, function_code::kChangeVpiParams, &params);
}

struct Gate {
    GateValue value{0, 0};
    GateRecord record{};
    // record.gateValue points into this same object, so a copied Gate would still point at the
    // original's value; each Gate is used where it is built.
    Gate() {
        record.address = kGate;
        record.MemType = mem_type::kStoreA;
        record.gateValue = &value;
    }
};

struct Tally {
    // Per-call wall times; callers reserve room beforehand so push_back does not allocate inside
    // the counted window.
    std::vector<double> micros;
    double cpuUs = 0;
    unsigned calls = 0;
    unsigned failures = 0;
    // Filled only by DriverBlock, which brackets its loop with AllocationCount.
    unsigned long allocations = 0;
};

// `count` SingleRead calls through VpiMain, each timed.
void DriverBlock(ComChannel& channel, unsigned count, Tally& tally) {
    Gate gate;
    // One request reused for every call, so no per-call setup sits inside the timing.
    VpiRequest request{&channel, function_code::kSingleRead, 0, 0, &gate.record};
    const unsigned long allocationsBefore = AllocationCount();
    const double cpuBefore = ThreadCpuUs();
    for (unsigned i = 0; i < count; ++i) {
        // Cleared first, so a value left over from the last read cannot pass as this one's answer.
        gate.value.value = 0;
        const Clock::time_point began = Clock::now();
        const std::uint32_t result = VpiMain(&request);
        tally.micros.push_back(MicrosSince(began));
        // A read counts as failed unless VpiMain reports done and the responder's value arrived in
        // the gate.
        if (result != kResultDone || gate.value.value != kResponderValue) {
            ++tally.failures;
        }
    }
    tally.cpuUs += ThreadCpuUs() - cpuBefore;
    // Covers the driver, the sink, the clock and push_back across the whole loop; with samples
    // reserved, push_back adds nothing.
    tally.allocations += AllocationCount() - allocationsBefore;
    tally.calls += count;
}

// The floor: the least a program can do for one transaction on the line.
const std::uint8_t kReadRequest[7] = {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55};

int OpenRaw(const std::string& device) {
    // Non-blocking, so read returns EAGAIN instead of waiting, and FloorTransaction does its
    // waiting in poll. O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal.
    return open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// With `drainCheck` the two queue counts a drain check makes come first:
// the least a master that drains before each request can do.
bool FloorTransaction(int fd, bool drainCheck) {
    std::uint8_t reply[8];
    if (drainCheck) {
        int waiting = 0;
        int queued = 0;
        // The counts are fetched and discarded: only the cost of the two ioctls is wanted.
        if (ioctl(fd, FIONREAD, &waiting) != 0 || ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return false;
        }
    }
    if (write(fd, kReadRequest, sizeof kReadRequest) != static_cast<ssize_t>(sizeof kReadRequest)) {
        return false;
    }
    std::size_t got = 0;
    while (got < sizeof reply) {
        pollfd watch{fd, POLLIN, 0};
        // Each chunk of the reply may wait up to one second; a timeout or poll error fails the
        // transaction.
        if (poll(&watch, 1, 1000) <= 0) {
            return false;
        }
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        // EAGAIN and EINTR loop back to poll; any other error fails.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // Reads until all eight reply bytes have arrived, in however many pieces they come.
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Only the seventh byte is checked, against the value the responder sends.
    return reply[6] == kResponderValue;
}

// Returns false only when the line cannot be opened; failed transactions go into the tally
// instead. The line is opened and closed outside the timed loop.
bool FloorBlock(const std::string& device, unsigned count, Tally& tally, bool drainCheck) {
    const int fd = OpenRaw(device);
    if (fd < 0) {
        Failed("the floor cannot open " + device + ": " + std::strerror(errno));
        return false;
    }
    const double cpuBefore = ThreadCpuUs();
    for (unsigned i = 0; i < count; ++i) {
        const Clock::time_point began = Clock::now();
        const bool ok = FloorTransaction(fd, drainCheck);
        tally.micros.push_back(MicrosSince(began));
        if (!ok) {
            // A line that does not answer would cost a second per loop.
            tally.failures += count - i;
            break;
        }
    }
    tally.cpuUs += ThreadCpuUs() - cpuBefore;
    tally.calls += count;
    close(fd);
    return true;
}

// ---- part: read round trip -------------------------------------------------

struct Placement {
    // Cpu for the driver thread, or -1 when the run is unpinned.
    int driverCpu = -1;
    // Handed to each ResponderLine; -1 when the run is unpinned.
    int responderCpu = -1;
};

// Totals across the read, waiting and allocation parts; the allocation part reports
// allocationsCounted over operationsCounted, so main runs it after the others.
unsigned long operationsCounted = 0;
unsigned long allocationsCounted = 0;

void CountAllocations(unsigned long operations, unsigned long allocations) {
    operationsCounted += operations;
    allocationsCounted += allocations;
}

// Four rows per sink, each against the same plain floor. Example: ours p50 52.0 us over a floor
// p50 of 50.0 us gives ratio 1.040, met under 1.05. Only a targeted sink gets a verdict on CPU per
// read.
void AddReadRows(const char* sink, const Tally& ours, const Tally& floor, bool targeted) {
    const Percentiles o = Summarise(ours.micros);
    const Percentiles f = Summarise(floor.micros);
    const double oCpu = ours.cpuUs / ours.calls;
    const double fCpu = floor.cpuUs / floor.calls;
    table.push_back(Row{Format("  read p50, %s sink", sink), Format("%.1f us", o.p50),
                        Format("%.1f us", f.p50), Format("%.3f", o.p50 / f.p50), "<= 1.05 x floor",
                        Verdict(o.p50 <= 1.05 * f.p50)});
    table.push_back(Row{Format("  read p90, %s sink", sink), Format("%.1f us", o.p90),
                        Format("%.1f us", f.p90), Format("%.3f", o.p90 / f.p90), "-", ""});
    table.push_back(Row{Format("  read p99, %s sink", sink), Format("%.1f us", o.p99),
                        Format("%.1f us", f.p99), Format("%.3f", o.p99 / f.p99), "-", ""});
    table.push_back(Row{Format("  CPU per read, %s sink", sink), Format("%.1f us", oCpu),
                        Format("%.1f us", fCpu), Format("%.3f", oCpu / fCpu),
                        targeted ? "<= 1.2 x floor" : "-",
                        targeted ? Verdict(oCpu <= 1.2 * fCpu) : ""});
}

void ReadRoundTrip(const Options& options, const Placement& place) {
    Section(
        Format("Read round trip: %u SingleRead per sink through VpiMain, %u loops of each "
               "floor, in %u interleaved rounds",
               options.reads, options.reads, options.rounds));
    // true asks for a responder that answers; Waiting builds a silent one with false.
    ResponderLine line(true, place.responderCpu);
    if (!line.Ok()) {
        Failed(line.Error());
        return;
    }
    ComChannel channel;
    // One ColdStart, init frames included, before anything is timed.
    if (ColdStartOn(channel, line.Name(), kRoundTripTimeout) != kResultDone) {
        Failed("the driver could not start on " + line.Name());
        return;
    }
    Tally discarding;
    Tally formatting;
    Tally floor;
    Tally floorDrain;
    // Room for every read plus slack, so storing samples never allocates while allocations are
    // counted.
    for (Tally* tally : {&discarding, &formatting, &floor, &floorDrain}) {
        tally->micros.reserve(options.reads + 1000);
    }
    // Warm caches and the line on every path first; not counted.
    Tally warm;
    // Two warm driver blocks and one warm floor block of 200 reads each fill exactly 600.
    warm.micros.reserve(600);
    SetHostLogSink(&FormattingSink);
    DriverBlock(channel, 200, warm);
    SetHostLogSink(&DiscardingSink);
    DriverBlock(channel, 200, warm);
    unsigned long reopenAllocations = 0;
    unsigned long reopens = 0;
    // Rounds alternate the four kinds, so drift in machine load falls on all of them instead of on
    // one.
    for (unsigned round = 0; round < options.rounds; ++round) {
        // The slices sum to exactly reads: 20000 reads in 3 rounds give 6666, 6667 and 6667.
        const unsigned begin = options.reads * round / options.rounds;
        const unsigned count = options.reads * (round + 1) / options.rounds - begin;
        SetHostLogSink(&DiscardingSink);
        DriverBlock(channel, count, discarding);
        SetHostLogSink(&FormattingSink);
        DriverBlock(channel, count, formatting);
        // The floor needs the line to itself: the driver holds it exclusively.
        unsigned long before = AllocationCount();
        // Close and reopen count as operations too, with their allocations.
        const std::uint32_t closed = Call(channel, function_code::kCloseCom, nullptr);
        reopenAllocations += AllocationCount() - before;
        if (closed != kResultDone) {
            Failed("CloseCom failed between rounds");
            return;
        }
        // The floor is warmed only once, in the first round, while the driver has the line closed.
        if (round == 0) {
            FloorBlock(line.Name(), 200, warm, false);
        }
        // FloorBlock has already reported why; the part stops without reopening the channel or
        // adding rows.
        if (!FloorBlock(line.Name(), count, floor, false) ||
            !FloorBlock(line.Name(), count, floorDrain, true)) {
            return;
        }
        before = AllocationCount();
        const std::uint32_t reopened = Call(channel, function_code::kReOpenCom, nullptr);
        reopenAllocations += AllocationCount() - before;
        // Two operations per round: the close and the reopen.
        reopens += 2;
        if (reopened != kResultDone) {
            Failed("ReOpenCom failed between rounds");
            return;
        }
    }
    // This final close falls outside the allocation count.
    Call(channel, function_code::kCloseCom, nullptr);
    SetHostLogSink(nullptr);
    CountAllocations(
        discarding.calls + formatting.calls + warm.calls + reopens,
        discarding.allocations + formatting.allocations + warm.allocations + reopenAllocations);
    AddReadRows("discarding", discarding, floor, false);
    // Only the formatting sink is held to the CPU target; the discarding one is shown for
    // comparison.
    AddReadRows("formatting", formatting, floor, true);
    const Percentiles d = Summarise(floorDrain.micros);
    const Percentiles f = Summarise(floor.micros);
    table.push_back(Row{"  floor + drain check (5 calls): p50, CPU",
                        Format("%.1f us, %.1f us", d.p50, floorDrain.cpuUs / floorDrain.calls),
                        Format("%.1f us, %.1f us", f.p50, floor.cpuUs / floor.calls),
                        Format("%.3f", d.p50 / f.p50), "-", ""});
    const unsigned failures = discarding.failures + formatting.failures;
    // The denominators take every requested read as run: reads on each of two sinks, and reads on
    // each of two floor kinds.
    table.push_back(Row{"  reads that failed", Format("%u of %u", failures, 2 * options.reads),
                        Format("%u of %u", floor.failures + floorDrain.failures, 2 * options.reads),
                        "", "0",
                        Verdict(failures == 0 && floor.failures + floorDrain.failures == 0)});
    if (failures != 0 || floor.failures + floorDrain.failures != 0) {
        Failed("some reads failed on an answering line");
    }
}

// ---- part: system calls per read, counted by strace ------------------------

std::string SelfPath() {
    // readlink does not terminate the path, so one byte is kept for the terminator; an empty
    // result means the path is unknown.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "";
    }
    path[n] = '\0';
    return path;
}

// Runs a program and waits for it; its exit status, or -1.
int Run(const std::vector<std::string>& args, const char* outputPath) {
    // argv points into args, which must outlive the spawn; the list ends with the null argv
    // requires.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPath != nullptr) {
        // The output goes to the file; the program's diagnostics nowhere.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = -1;
    // posix_spawnp searches PATH for argv[0]; the child gets this process's environment, including
    // variables the Wine part sets.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    // Registered for the span of the wait so the interrupt cleanup can reach the child.
    RegisterCleanupChild(child);
    int status = 0;
    waitpid(child, &status, 0);
    ForgetCleanupChild(child);
    // Also -1 when the child was ended by a signal instead of exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const char* name) {
    // command -v in a shell tells whether the name is on PATH without running it.
    return Run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}, nullptr) == 0;
}

struct SyscallCount {
    // Set only when the count completed; perRead and byName mean nothing otherwise.
    bool ok = false;
    double perRead = 0;
    std::map<std::string, double> byName;  // per read
};

std::string TemporaryFile(const char* stem) {
    std::string path = std::string("/tmp/") + stem + "_XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file; the descriptor is closed at once, and the
    // name goes to the tool that writes there.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        return "";
    }
    close(fd);
    // Registered so an interrupt removes the file; RemoveTemporaryFile unregisters it.
    RegisterCleanupPath(path);
    return path;
}

void RemoveTemporaryFile(const std::string& path) {
    unlink(path.c_str());
    ForgetCleanupPath(path);
}

std::vector<std::string> ProbeCommand(const std::string& mode, const std::string& device,
                                      unsigned reads) {
    // Runs this same program again in probe mode on the given device.
    return {SelfPath(),           "--probe", mode, "--probe-device", device, "--syscall-reads",
            std::to_string(reads)};
}

// perf counts in the kernel and leaves the timing alone. Two probe runs,
// with N and 2N reads, differ by exactly N reads: the difference per read.
constexpr char kPerfEvents[] =
    "raw_syscalls:sys_enter,syscalls:sys_enter_read,syscalls:sys_enter_write,"
    "syscalls:sys_enter_poll,syscalls:sys_enter_ppoll,syscalls:sys_enter_ioctl,"
    "syscalls:sys_enter_clock_gettime,syscalls:sys_enter_clock_nanosleep,"
    "syscalls:sys_enter_futex,syscalls:sys_enter_fcntl";

// Parses perf's comma-separated output as value, unit, event; lines whose value does not start
// with a digit, such as comments or uncounted events, are skipped.
bool PerfRun(const char* events, const std::string& mode, const std::string& device, unsigned reads,
             std::map<std::string, double>* counts) {
    const std::string output = TemporaryFile("line_bench_perf");
    if (output.empty()) {
        return false;
    }
    std::vector<std::string> args = {"perf", "stat", "-x", ",", "-o", output, "-e", events, "--"};
    for (const std::string& arg : ProbeCommand(mode, device, reads)) {
        args.push_back(arg);
    }
    const int status = Run(args, "/dev/null");
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string value;
        std::string unit;
        std::string event;
        if (std::getline(fields, value, ',') && std::getline(fields, unit, ',') &&
            std::getline(fields, event, ',') && !value.empty() && std::isdigit(value[0]) != 0) {
            const std::size_t colon = event.find(':');
            // syscalls:sys_enter_read becomes read; raw_syscalls:sys_enter lacks the trailing
            // underscore and becomes total. Ten is the length of sys_enter_.
            std::string name = event.substr(colon + 1);
            if (name.rfind("sys_enter_", 0) == 0) {
                name = name.substr(10);
            } else {
                name = "total";
            }
            (*counts)[name] = std::strtod(value.c_str(), nullptr);
        }
    }
    in.close();
    RemoveTemporaryFile(output);
    // Succeeds only when perf exited 0 and a total was read.
    return status == 0 && counts->count("total") != 0;
}

SyscallCount CountWithPerf(const Options& options, const std::string& mode,
                           const std::string& device) {
    SyscallCount result;
    std::map<std::string, double> once;
    std::map<std::string, double> twice;
    const unsigned n = options.syscallReads;
    // Kernels without a tracepoint for each call (poll is missing on some
    // architectures) still give the total.
    bool counted = false;
    for (const char* events : {kPerfEvents, "raw_syscalls:sys_enter"}) {
        once.clear();
        twice.clear();
        counted =
            PerfRun(events, mode, device, n, &once) && PerfRun(events, mode, device, 2 * n, &twice);
        if (counted) {
            break;
        }
    }
    if (!counted) {
        return result;
    }
    for (const auto& [name, count] : twice) {
        // Start-up and warm-up cost the same in both runs and cancel. Example: totals of 8500 at
        // N=1000 and 12500 at 2N give 4.0 per read. A call missing from the first run counts as
        // zero there.
        const double perRead = (count - once[name]) / n;
        if (name == "total") {
            result.perRead = perRead;
        } else if (perRead > 0.004) {
            result.byName[name] = perRead;
        }
    }
    // Calls without a tracepoint of their own in the list.
    double named = 0;
    for (const auto& entry : result.byName) {
        named += entry.second;
    }
    // What the named calls leave of the total goes to other, with the same cut.
    if (result.perRead - named > 0.004) {
        result.byName["other"] = result.perRead - named;
    }
    result.ok = true;
    return result;
}

// strace: the probe marks the measured stretch with two closes of
// descriptors that cannot exist. Tracing slows the caller, so a reply is
// more often waiting by the time it reads: the count can come out lower.
constexpr int kStartMarker = -7001;
constexpr int kEndMarker = -7002;

SyscallCount CountWithStrace(const Options& options, const std::string& mode,
                             const std::string& device) {
    SyscallCount result;
    const std::string trace = TemporaryFile("line_bench_strace");
    if (trace.empty()) {
        return result;
    }
    std::vector<std::string> args = {"strace", "-qq", "-o", trace};
    for (const std::string& arg : ProbeCommand(mode, device, options.syscallReads)) {
        args.push_back(arg);
    }
    const int status = Run(args, "/dev/null");
    std::ifstream in(trace);
    std::string line;
    bool inside = false;
    unsigned total = 0;
    std::map<std::string, unsigned> byName;
    while (std::getline(in, line)) {
        // Trace lines start with the call name, so the marker closes are found by prefix and are
        // not counted themselves.
        if (line.rfind("close(" + std::to_string(kStartMarker) + ")", 0) == 0) {
            inside = true;
        } else if (line.rfind("close(" + std::to_string(kEndMarker) + ")", 0) == 0) {
            inside = false;
            // Valid only once the end marker was seen and strace exited 0; a run cut short keeps
            // ok false.
            result.ok = status == 0;
        } else if (inside && !line.empty() && line[0] != '-' && line[0] != '+') {
            ++total;
            // The call name is the text before the first parenthesis.
            ++byName[line.substr(0, line.find('('))];
        }
    }
    in.close();
    RemoveTemporaryFile(trace);
    result.perRead = static_cast<double>(total) / options.syscallReads;
    for (const auto& [name, calls] : byName) {
        result.byName[name] = static_cast<double>(calls) / options.syscallReads;
    }
    return result;
}

std::string Breakdown(const SyscallCount& count) {
    std::string text;
    for (const auto& [name, perRead] : count.byName) {
        // Calls come in map order, alphabetically, each with two decimals, joined by commas.
        text += (text.empty() ? "" : ", ") + name + " " + Format("%.2f", perRead);
    }
    return text;
}

// Runs in the child started under perf or strace; exits 0 when every read answered, 1 on any
// failure, 2 for an unknown mode.
int Probe(const Options& options) {
    const unsigned count = options.syscallReads;
    if (options.probeMode == "driver") {
        // The formatting sink, the one the targeted read rows use.
        SetHostLogSink(&FormattingSink);
        ComChannel channel;
        // OpenWithParams skips ColdStart's init frames, which would add calls outside the reads.
        if (OpenWithParams(channel, options.probeDevice, kRoundTripTimeout) != kResultDone) {
            return 1;
        }
        Tally warm;
        warm.micros.reserve(20);
        // Twenty warm reads fall outside the markers; under perf they cancel between the N and 2N
        // runs.
        DriverBlock(channel, 20, warm);
        Tally tally;
        tally.micros.reserve(count);
        // Closing a negative descriptor fails, but the call still appears in the trace and serves
        // as a marker.
        close(kStartMarker);
        DriverBlock(channel, count, tally);
        close(kEndMarker);
        Call(channel, function_code::kCloseCom, nullptr);
        return tally.failures == 0 && warm.failures == 0 ? 0 : 1;
    }
    if (options.probeMode == "floor") {
        const int fd = OpenRaw(options.probeDevice);
        if (fd < 0) {
            return 1;
        }
        unsigned failures = 0;
        for (int i = 0; i < 20; ++i) {
            failures += FloorTransaction(fd, false) ? 0u : 1u;
        }
        close(kStartMarker);
        for (unsigned i = 0; i < count; ++i) {
            failures += FloorTransaction(fd, false) ? 0u : 1u;
        }
        close(kEndMarker);
        close(fd);
        return failures == 0 ? 0 : 1;
    }
    return 2;
}

void SystemCalls(const Options& options, const Placement& place) {
    // perf must also be able to count: running it on true tests access to the tracepoint, not just
    // that it is installed.
    const bool perf =
        HaveProgram("perf") &&
        Run({"perf", "stat", "-e", "raw_syscalls:sys_enter", "--", "true"}, "/dev/null") == 0;
    const bool strace = HaveProgram("strace");
    Section(Format("System calls per read (%s, %u reads per side, reply arriving whole)",
                   perf     ? "perf stat, counted in the kernel"
                   : strace ? "strace; tracing slows the caller"
                            : "no counter",
                   options.syscallReads));
    if (!perf && !strace) {
        Failed(
            "neither perf nor strace can count system calls here "
            "(scripts/install-deps installs strace)");
        return;
    }
    ResponderLine line(true, place.responderCpu);
    if (!line.Ok()) {
        Failed(line.Error());
        return;
    }
    // perf when usable, strace otherwise.
    auto count = [&](const char* mode) {
        return perf ? CountWithPerf(options, mode, line.Name())
                    : CountWithStrace(options, mode, line.Name());
    };
    const SyscallCount ours = count("driver");
    const SyscallCount floor = count("floor");
    if (!ours.ok || !floor.ok) {
        Failed("a system call probe did not complete");
        return;
    }
    // The target is an absolute five calls per read; the floor is shown for comparison only.
    table.push_back(Row{"  system calls per read", Format("%.2f", ours.perRead),
                        Format("%.2f", floor.perRead), Format("%.2f", ours.perRead / floor.perRead),
                        "<= 5", Verdict(ours.perRead <= 5.0)});
    // Breakdown lines have empty figure cells, so they print bare beneath the row.
    table.push_back(Row{"    ours by call: " + Breakdown(ours), "", "", "", "", ""});
    table.push_back(Row{"    floor by call: " + Breakdown(floor), "", "", "", "", ""});
}

// ---- part: waiting ---------------------------------------------------------

void Waiting(const Options& options, const Placement& place) {
    Section(Format("Waiting (%u timed call%s each; read time-out 10 units)", options.waits,
                   options.waits == 1 ? "" : "s"));
    // The formatting sink for every timed call in this part; cleared at the end.
    SetHostLogSink(&FormattingSink);
    {
        // Each block scopes its own ResponderLine, released when the block ends.
        ResponderLine silent(false, place.responderCpu);
        if (!silent.Ok()) {
            Failed(silent.Error());
            return;
        }
        ComChannel channel;
        unsigned long before = AllocationCount();
        double cpu = ThreadCpuUs();
        const Clock::time_point began = Clock::now();
        // ColdStart on a line that never answers, timed for wall, CPU and allocations.
        const std::uint32_t started = ColdStartOn(channel, silent.Name(), kSilentTimeout);
        const double coldMs = MicrosSince(began) / 1000;
        cpu = ThreadCpuUs() - cpu;
        // ColdStart counts as one operation.
        CountAllocations(1, AllocationCount() - before);
        if (started != kResultDone) {
            Failed("ColdStart failed on " + silent.Name());
            return;
        }
        // Passes only between 900 and 902 ms: at most 2 ms late, never early.
        table.push_back(Row{"  ColdStart wall", Format("%.1f ms", coldMs), "900 ms",
                            Format("%.4f", coldMs / 900), "within 2 ms of 900 ms",
                            Verdict(coldMs >= 900 && coldMs <= 902)});
        table.push_back(Row{"  ColdStart CPU",
                            Format("%.3f ms (%.3f %% of wall)", cpu / 1000, cpu / 10 / coldMs), "",
                            "", "-", ""});
        std::vector<double> walls;
        walls.reserve(options.waits);
        double worstCpuPercent = 0;
        unsigned wrong = 0;
        before = AllocationCount();
        for (unsigned i = 0; i < options.waits; ++i) {
            Gate gate;
            cpu = ThreadCpuUs();
            const Clock::time_point readBegan = Clock::now();
            const std::uint32_t result = Call(channel, function_code::kSingleRead, &gate.record);
            const double wallMs = MicrosSince(readBegan) / 1000;
            cpu = ThreadCpuUs() - cpu;
            walls.push_back(wallMs);
            worstCpuPercent = std::max(worstCpuPercent, cpu / 10 / wallMs);
            // On a silent unit the expected result is kResultFailed; anything else counts as
            // wrong.
            wrong += result == kResultFailed ? 0 : 1;
        }
        CountAllocations(options.waits, AllocationCount() - before);
        Call(channel, function_code::kCloseCom, nullptr);
        if (wrong != 0) {
            Failed("a read on a silent unit did not answer 2");
        }
        // walls is never empty here, since --waits is at least 1.
        const double worst = *std::max_element(walls.begin(), walls.end());
        const double best = *std::min_element(walls.begin(), walls.end());
        const double median = Summarise(walls).p50;
        table.push_back(Row{"  silent SingleRead wall",
                            Format("%.2f ms (%.2f to %.2f)", median, best, worst),
                            "400 ms (4 x 100)", Format("%.4f", median / 400),
                            "within 2 ms of 400 ms", Verdict(best >= 400 && worst <= 402)});
        table.push_back(Row{"  silent SingleRead CPU",
                            Format("%.3f %% of wall (worst)", worstCpuPercent), "", "",
                            "< 1 % of wall", Verdict(worstCpuPercent < 1.0)});
    }
    {
        ResponderLine line(true, place.responderCpu);
        if (!line.Ok()) {
            Failed(line.Error());
            return;
        }
        ComChannel channel;
        if (OpenWithParams(channel, line.Name(), kSilentTimeout) != kResultDone) {
            Failed("the driver could not open " + line.Name());
            return;
        }
        std::vector<double> walls;
        walls.reserve(options.waits);
        double worstCpuPercent = 0;
        unsigned wrong = 0;
        const unsigned long before = AllocationCount();
        for (unsigned i = 0; i < options.waits; ++i) {
            Gate gate;
            // Each write carries a different value: 100, 101 and so on.
            gate.value.value = static_cast<std::uint16_t>(100 + i);
            double cpu = ThreadCpuUs();
            const Clock::time_point began = Clock::now();
            const std::uint32_t result = Call(channel, function_code::kSingleWrite, &gate.record);
            const double wallMs = MicrosSince(began) / 1000;
            cpu = ThreadCpuUs() - cpu;
            walls.push_back(wallMs);
            worstCpuPercent = std::max(worstCpuPercent, cpu / 10 / wallMs);
            // A write on an answering unit must return kResultDone.
            wrong += result == kResultDone ? 0 : 1;
        }
        CountAllocations(options.waits, AllocationCount() - before);
        Call(channel, function_code::kCloseCom, nullptr);
        if (wrong != 0) {
            Failed("a write on an answering unit did not answer 0");
        }
        const double worst = *std::max_element(walls.begin(), walls.end());
        const double best = *std::min_element(walls.begin(), walls.end());
        const double median = Summarise(walls).p50;
        table.push_back(Row{"  SingleWrite wall",
                            Format("%.2f ms (%.2f to %.2f)", median, best, worst),
                            "350 ms (300 + 50 drain)", Format("%.4f", median / 350),
                            "within 2 ms of 350 ms", Verdict(best >= 350 && worst <= 352)});
        table.push_back(Row{"  SingleWrite CPU", Format("%.3f %% of wall (worst)", worstCpuPercent),
                            "", "", "< 1 % of wall", Verdict(worstCpuPercent < 1.0)});
    }
    SetHostLogSink(nullptr);
}

// ---- part: heap allocations ------------------------------------------------

void Allocations(const Options& options, const Placement& place) {
    Section(
        "Heap allocations in every SingleRead, SingleWrite, ColdStart, CloseCom and "
        "ReOpenCom above (interposed malloc and relatives; new goes through malloc)");
    // The sanitizer build links the stub counter, which reports false, so the row says so and
    // carries no verdict.
    if (!AllocationsCounted()) {
        table.push_back(
            Row{"  allocations per operation", "not counted (sanitizer build)", "", "", "0", ""});
        return;
    }
    // The counter must see what it claims to: one malloc and one new, called
    // through pointers the compiler cannot see through.
    void* (*volatile allocate)(std::size_t) = &std::malloc;
    void* (*volatile allocateNew)(std::size_t) = &::operator new;
    const unsigned long probeBefore = AllocationCount();
    void* probeBlock = allocate(24);
    void* probeObject = allocateNew(24);
    // Exactly two: anything else means the wrappers are not in the path or new does not reach
    // malloc.
    const unsigned long probed = AllocationCount() - probeBefore;
    std::free(probeBlock);
    ::operator delete(probeObject);
    if (probed != 2) {
        Failed(Format("the allocation counter saw %lu of one malloc and one new", probed));
        return;
    }
    if (operationsCounted == 0) {
        // Nothing ran yet that counted: count a short run of its own.
        ResponderLine line(true, place.responderCpu);
        ComChannel channel;
        if (!line.Ok() || OpenWithParams(channel, line.Name(), kRoundTripTimeout) != 0) {
            Failed("could not open a line to count allocations on");
            return;
        }
        SetHostLogSink(&FormattingSink);
        Tally tally;
        // At most 2000 reads, reserved first so samples add no allocations.
        tally.micros.reserve(std::min(options.reads, 2000u));
        DriverBlock(channel, std::min(options.reads, 2000u), tally);
        Call(channel, function_code::kCloseCom, nullptr);
        SetHostLogSink(nullptr);
        CountAllocations(tally.calls, tally.allocations);
    }
    // Met only with zero allocations across every counted operation.
    table.push_back(Row{
        "  allocations per operation",
        Format("%lu in %lu operations (counter checked)", allocationsCounted, operationsCounted),
        "", "", "0", Verdict(allocationsCounted == 0)});
}

// ---- part: many lines ------------------------------------------------------

struct LinesResult {
    double readsPerSecond = 0;
    double p50 = 0;
    double busy = 0;
    bool ok = false;
};

LinesResult ManyLines(unsigned count, unsigned readsPerLine) {
    LinesResult result;
    // Held by pointer so each ResponderLine keeps one address while the vector grows.
    std::vector<std::unique_ptr<ResponderLine>> lines;
    // Sized before any thread starts; threads hold references into channels and tallies, so
    // neither vector may grow afterwards.
    std::vector<ComChannel> channels(count);
    for (unsigned i = 0; i < count; ++i) {
        lines.push_back(std::make_unique<ResponderLine>(true, -1));
        if (!lines.back()->Ok()) {
            Failed(lines.back()->Error());
            return result;
        }
        if (OpenWithParams(channels[i], lines.back()->Name(), kRoundTripTimeout) != kResultDone) {
            Failed("the driver could not open " + lines.back()->Name());
            return result;
        }
    }
    std::vector<Tally> tallies(count);
    for (Tally& tally : tallies) {
        tally.micros.reserve(readsPerLine);
    }
    // Start barrier: each thread checks in, then spins until go, so the clock starts with every
    // thread already running.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            DriverBlock(channels[i], readsPerLine, tallies[i]);
        });
    }
    while (ready.load() != count) {
        std::this_thread::yield();
    }
    // Machine-wide busy share over the run, counting the responders' processes and any other load.
    const CpuTimes before = MachineTimes();
    const Clock::time_point began = Clock::now();
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = MicrosSince(began) / 1e6;
    result.busy = BusyPercent(before, MachineTimes());
    std::vector<double> all;
    unsigned failures = 0;
    for (unsigned i = 0; i < count; ++i) {
        all.insert(all.end(), tallies[i].micros.begin(), tallies[i].micros.end());
        failures += tallies[i].failures;
        Call(channels[i], function_code::kCloseCom, nullptr);
    }
    // Any failed read voids this count's figures; Lines then stops the part.
    if (failures != 0) {
        Failed(Format("%u reads failed with %u lines", failures, count));
        return result;
    }
    // Example: 4 lines of 3000 reads each in 0.5 s give 24000 reads/s.
    result.readsPerSecond = count * readsPerLine / seconds;
    result.p50 = Summarise(all).p50;
    result.ok = true;
    return result;
}

void Lines(const Options& options) {
    Section(
        Format("Many lines: each its own pseudo-terminal, responder process and thread; "
               "%u reads per line; unpinned; best of %u pass%s",
               options.lineReads, options.linePasses, options.linePasses == 1 ? "" : "es"));
    SetHostLogSink(&FormattingSink);
    const unsigned counts[] = {1, 2, 4, 8};
    std::map<unsigned, LinesResult> best;
    // Passes over every count, so that load from elsewhere falls on all.
    for (unsigned pass = 0; pass < options.linePasses; ++pass) {
        for (unsigned count : counts) {
            const LinesResult r = ManyLines(count, options.lineReads);
            if (!r.ok) {
                SetHostLogSink(nullptr);
                return;
            }
            // Per line count, the pass with the most reads per second is kept; best[count] starts
            // at zero, so the first pass always fills it.
            if (r.readsPerSecond > best[count].readsPerSecond) {
                best[count] = r;
            }
        }
    }
    for (unsigned count : counts) {
        const LinesResult& r = best[count];
        std::string ratio;
        std::string verdict;
        if (count > 1) {
            // Compared with half as many lines: 40000 reads/s on 2 lines and 70000 on 4 give 1.75
            // x 2, met. Past 90 % busy, a ratio of 0.9 or more also passes.
            const double growth = r.readsPerSecond / best[count / 2].readsPerSecond;
            ratio = Format("%.2f x %u", growth, count / 2);
            // Grows with the lines, or holds once the machine is saturated.
            verdict = Verdict(growth >= 1.1 || (r.busy >= 90 && growth >= 0.9));
        }
        table.push_back(Row{Format("  %u line%s", count, count == 1 ? "" : "s"),
                            Format("%.0f reads/s, p50 %.1f us", r.readsPerSecond, r.p50),
                            Format("machine busy %.0f %%", r.busy), ratio,
                            count > 1 ? "grows until cores saturate" : "-", verdict});
    }
    SetHostLogSink(nullptr);
}

// ---- part: the real DLL under Wine -----------------------------------------

struct WineRow {
    // Fields in the order of the host's row lines: count, p50, p90, p99, CPU per read, failures.
    unsigned count = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double cpuUs = 0;
    unsigned failures = 0;
};

void Wine(const Options& options, const Placement& place) {
    Section(
        Format("The real DLL under Wine beside a raw Win32 WriteFile/ReadFile loop, "
               "%u reads each",
               options.wineReads));
    std::string prefix = options.winePrefix;
    if (prefix.empty() && std::getenv("WINEPREFIX") != nullptr) {
        prefix = std::getenv("WINEPREFIX");
    }
    const char* home = std::getenv("HOME");
    // Refuses an empty prefix and the default ~/.wine, with or without a trailing slash.
    if (prefix.empty() || (home != nullptr && (prefix == std::string(home) + "/.wine" ||
                                               prefix == std::string(home) + "/.wine/"))) {
        Failed(
            "the Wine part needs a private prefix: --wine-prefix DIR or WINEPREFIX "
            "(for example build/windows/wine-prefix after ctest --preset windows); "
            "~/.wine is never used");
        return;
    }
    // system.reg marks a prefix that has been created.
    if (access((prefix + "/system.reg").c_str(), F_OK) != 0) {
        Failed("no Wine prefix at " + prefix +
               " (ctest --preset windows -R wine.prefix_setup creates it)");
        return;
    }
    ResponderLine line(true, place.responderCpu);
    if (!line.Ok()) {
        Failed(line.Error());
        return;
    }
    std::string port;
    std::string link;
    // The first of COM40 to COM99 without a link gets one to the pseudo-terminal; symlink fails on
    // an existing name, so links already there are left alone.
    for (int number = 40; number < 100 && port.empty(); ++number) {
        const std::string candidate = prefix + "/dosdevices/com" + std::to_string(number);
        if (symlink(line.SlavePath().c_str(), candidate.c_str()) == 0) {
            port = "COM" + std::to_string(number);
            link = candidate;
            // Registered so an interrupt removes the link.
            RegisterCleanupPath(link);
        }
    }
    if (port.empty()) {
        Failed("no free COM40 to COM99 link in " + prefix + "/dosdevices");
        return;
    }
    char outputPath[] = "/tmp/line_bench_wine_XXXXXX";
    const int outputFd = mkstemp(outputPath);
    // If mkstemp failed, the host is not run and the part fails below with status -1.
    if (outputFd >= 0) {
        close(outputFd);
        RegisterCleanupPath(outputPath);
    }
    // Set in this process so the spawned shell inherits them: Wine's debug output off, mscoree and
    // mshtml disabled, and no display to open windows on.
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string host = options.wineHost;
    // The host runs from its own folder: PATH/bench_host.exe splits into PATH/ and bench_host.exe,
    // and a bare name uses the current directory.
    const std::string folder = host.substr(0, host.find_last_of('/') + 1);
    // The host's arguments are the COM port, the reads per kind and the rounds.
    const std::string command = "cd '" + (folder.empty() ? std::string(".") : folder) +
                                "' && exec wine ./" + host.substr(folder.size()) + " " + port +
                                " " + std::to_string(options.wineReads) + " " +
                                std::to_string(options.rounds);
    const int status = outputFd >= 0 ? Run({"sh", "-c", command}, outputPath) : -1;
    // The COM link is removed as soon as the host exits.
    unlink(link.c_str());
    ForgetCleanupPath(link);
    std::map<std::string, WineRow> rows;
    std::string cpuSource;
    std::ifstream in(outputPath);
    std::string text;
    std::string all;
    while (std::getline(in, text)) {
        all += text + "\n";
        std::istringstream fields(text);
        std::string tag;
        std::string key;
        WineRow row;
        // Output from the Windows side may end lines in a carriage return; it is stripped before
        // the cpu line is taken.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        if (text.rfind("cpu ", 0) == 0) {
            cpuSource = text.substr(4);
        }
        // Only lines starting with row and carrying all eight fields are kept, keyed by the second
        // word; everything else only goes into the dump shown on failure.
        if (fields >> tag >> key >> row.count >> row.p50 >> row.p90 >> row.p99 >> row.cpuUs >>
                row.failures &&
            tag == "row") {
            rows[key] = row;
        }
    }
    in.close();
    unlink(outputPath);
    ForgetCleanupPath(outputPath);
    // discarding, formatting and raw are required; rawdrain is optional.
    if (status != 0 || rows.count("discarding") == 0 || rows.count("formatting") == 0 ||
        rows.count("raw") == 0) {
        Failed("the Wine benchmark host did not complete (status " + std::to_string(status) +
               "); its output:\n" + all);
        return;
    }
    const WineRow& raw = rows["raw"];
    for (const char* sink : {"discarding", "formatting"}) {
        const WineRow& r = rows[sink];
        table.push_back(Row{Format("  Wine read p50, %s sink", sink), Format("%.1f us", r.p50),
                            Format("%.1f us", raw.p50), Format("%.3f", r.p50 / raw.p50),
                            "<= 1.05 x raw Win32", Verdict(r.p50 <= 1.05 * raw.p50)});
        table.push_back(Row{Format("  Wine read p90, %s sink", sink), Format("%.1f us", r.p90),
                            Format("%.1f us", raw.p90), Format("%.3f", r.p90 / raw.p90), "-", ""});
        table.push_back(Row{Format("  Wine read p99, %s sink", sink), Format("%.1f us", r.p99),
                            Format("%.1f us", raw.p99), Format("%.3f", r.p99 / raw.p99), "-", ""});
        table.push_back(Row{Format("  Wine CPU per read, %s sink", sink),
                            Format("%.1f us", r.cpuUs), Format("%.1f us", raw.cpuUs),
                            Format("%.3f", r.cpuUs / raw.cpuUs), "-", ""});
    }
    if (rows.count("rawdrain") != 0) {
        const WineRow& d = rows["rawdrain"];
        table.push_back(Row{"  raw + ClearCommError: p50, CPU",
                            Format("%.1f us, %.1f us", d.p50, d.cpuUs),
                            Format("%.1f us, %.1f us", raw.p50, raw.cpuUs),
                            Format("%.3f", d.p50 / raw.p50), "-", ""});
    }
    table.push_back(Row{
        cpuSource == "schedstat"
            ? "    (Wine CPU: the kernel's account of the calling thread, wineserver not included)"
            : "    (Wine CPU: GetThreadTimes, in 10 ms ticks; wineserver not included)",
        "", "", "", "", ""});
    const unsigned failures = rows["discarding"].failures + rows["formatting"].failures;
    // A missing rawdrain row reads as zeros here, adding nothing to the failures or the count.
    const unsigned rawFailures = raw.failures + rows["rawdrain"].failures;
    table.push_back(
        Row{"  Wine reads that failed",
            Format("%u of %u", failures, rows["discarding"].count + rows["formatting"].count),
            Format("%u of %u", rawFailures, raw.count + rows["rawdrain"].count), "", "0",
            Verdict(failures == 0 && rawFailures == 0)});
    if (failures != 0 || rawFailures != 0) {
        Failed("some reads failed under Wine");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int usage = ParseOptions(argc, argv, &options);
    if (usage != 0) {
        return usage;
    }
    // Probe mode returns before any setup or output; the parent reads only its exit status and the
    // counts.
    if (!options.probeMode.empty()) {
        return Probe(options);
    }
    InstallInterruptCleanup();
    // Line-buffered, so each line shows promptly when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::vector<int> cpus = AllowedCpus();
    Placement place;
    // Driver on the first allowed cpu, responder on the second.
    if (options.pin && cpus.size() >= 2) {
        place.driverCpu = cpus[0];
        place.responderCpu = cpus[1];
    }
    utsname machine{};
    uname(&machine);
    std::printf("line_bench %s: machine %s, %zu cpu%s available, kernel %s %s\n", VEZIVADU_VERSION,
                FirstLineWith("/proc/cpuinfo", "model name").c_str(), cpus.size(),
                cpus.size() == 1 ? "" : "s", machine.sysname, machine.release);
    const CpuTimes busyBefore = MachineTimes();
    // Half a second of machine load is sampled before anything runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf(
        "before the run: load average %s; machine busy %.0f %% over 0.5 s (the work of "
        "others: the busier, the noisier the figures)\n",
        FirstLineWith("/proc/loadavg", "").c_str(), BusyPercent(busyBefore, MachineTimes()));
    if (place.driverCpu >= 0) {
        std::printf(
            "placement: driver (and Wine) on cpu %d, responder on cpu %d; "
            "many lines unpinned\n",
            place.driverCpu, place.responderCpu);
    } else {
        std::printf("placement: unpinned (%s)\n", options.pin ? "fewer than two cpus" : "--no-pin");
    }
    std::printf("\n");

    if (place.driverCpu >= 0) {
        // Pins the main thread, which runs the driver in every part before the many-lines one.
        PinTo({place.driverCpu});
    }
    if (Wanted(options, "read")) {
        Note("read round trip...");
        ReadRoundTrip(options, place);
    }
    if (Wanted(options, "syscalls")) {
        Note("system calls...");
        SystemCalls(options, place);
    }
    if (Wanted(options, "wait")) {
        Note("waiting...");
        Waiting(options, place);
    }
    // Runs after read and wait, whose counted operations it reports; run alone, it counts a short
    // run of its own.
    if (Wanted(options, "alloc")) {
        Allocations(options, place);
    }
    if (Wanted(options, "wine")) {
        Note("the real DLL under Wine...");
        Wine(options, place);
    }
    if (Wanted(options, "lines")) {
        Note("many lines...");
        // Widens the mask back to every allowed cpu, so the line threads, which inherit it, run
        // unpinned.
        PinTo(cpus);
        Lines(options);
    }
    PrintTable();
    // Missed targets leave the status at 0; only a part that could not run makes it 1.
    if (partFailed) {
        std::printf("\nSome parts could not run completely (see the messages above).\n");
        return 1;
    }
    return 0;
}
