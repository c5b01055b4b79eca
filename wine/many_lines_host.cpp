// Many lines with the real VEZIVADU.dll: one thread per line, each with its
// own ComChannel on its own COM port, against a unit that faults some of
// its replies. Opens, closes, reopens and parameter changes
// interleave with reads and writes. Every read that answers 0 must carry
// the value the line's unit holds (this program tracks it: the unit takes
// every write it hears, and faults touch replies only), every operation must
// end within the bound of the waits it may make, and every port operation
// must answer 0.
//
//   many_lines_host.exe [LINES [READS [FIRST_COM]]]   (4 lines, 100 reads each, COM21)
//
// Line i is COM<FIRST_COM+i>; its unit holds slave i+1's gates 101_01,
// 101_02 and 102_03 with the values 16*i+1, 16*i+2 and 16*i+3.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/records.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "platform/compiler.h"
#include "points/gate_records.h"
#include "wine/checks.h"

namespace {

using VpiMainEntry = std::uint32_t(VPI_STDCALL*)(const VpiRequest* request);

// Request codes passed to VpiMain as the second field of VpiRequest; each step of Drive sends one
// or more of them.
constexpr std::uint32_t kColdStart = 1;
constexpr std::uint32_t kSingleRead = 5;
constexpr std::uint32_t kSingleWrite = 7;
constexpr std::uint32_t kCloseCom = 12;
constexpr std::uint32_t kReOpenCom = 13;
constexpr std::uint32_t kChangeVpiParams = 15;

// kMaxLines sizes the arrays in main and caps the LINES argument. Once a line has made kMaxWrites
// writes, the write slot of the schedule falls through to the other cases.
constexpr int kMaxLines = 8;
constexpr int kGates = 3;
constexpr int kMaxWrites = 3;
// The waits one operation may make: four attempts of the drain's 50 ms and
// two read time-outs (the reply and the piece that never comes), a write's
// fixed 300 ms and second drain, plus 20%.
constexpr double kAttempts = 4;
constexpr double kSlack = 1.2;

// Set once in main before any thread starts, and only read by the threads after that.
VpiMainEntry vpiMain = nullptr;

// Each thread owns one Line. Main fills in index, reads and com before the thread starts. The
// thread alone writes the result counters, and main reads them only after the thread has been
// joined.
struct Line {
    int index = 0;
    int reads = 0;
    unsigned com = 21;
    // Results.
    int readsMade = 0;
    int readsDone = 0;
    int writes = 0;
    int reopens = 0;
    int changes = 0;
    int wrongValues = 0;
    int portFailures = 0;
    int otherResults = 0;
    int overBound = 0;
    double worstMs = 0;
    // Starts at 1 so the first ratio comparison in Time never divides by zero. The starting ratio
    // of 0 over 1 is beaten by any operation that takes time.
    double worstBoundMs = 1;
    // Keeps only the first problem Note records; later ones are dropped, and snprintf cuts text
    // longer than 159 characters.
    char firstProblem[160] = "";
};

// Milliseconds on the performance counter; only differences between two calls are used.
double NowMs() {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void Note(Line& line, const char* what) {
    if (line.firstProblem[0] == '\0') {
        std::snprintf(line.firstProblem, sizeof line.firstProblem, "%s", what);
    }
}

// Measures one read or write against a bound built from the waits it may make. With readTimeout 5
// a read's attempt is 50 + 2*5*10 = 150 ms, so its bound is 4*150*1.2 = 720 ms. A write adds 350
// ms per attempt, giving 4*500*1.2 = 2400 ms. With readTimeout 7 a read's bound is 4*190*1.2 = 912
// ms.
void Time(Line& line, double began, bool write, std::uint32_t readTimeout) {
    const double ms = NowMs() - began;
    const double perAttempt = 50.0 + 2.0 * readTimeout * 10.0 + (write ? 350.0 : 0.0);
    const double bound = kAttempts * perAttempt * kSlack;
    if (ms > bound) {
        ++line.overBound;
        char text[96];
        std::snprintf(text, sizeof text, "an operation took %.0f ms, over its bound of %.0f ms", ms,
                      bound);
        Note(line, text);
    }
    // The worst operation is the one that used the largest share of its own bound, not the longest
    // one, so a slow write cannot hide a read that came close to its tighter bound.
    if (ms / bound > line.worstMs / line.worstBoundMs) {
        line.worstMs = ms;
        line.worstBoundMs = bound;
    }
}

// Thread body for one line. It cold-starts the channel, then follows a fixed schedule of writes,
// close/reopen cycles, parameter changes and reads until line.reads reads are made, then closes
// the port. It tracks the unit's values in held so that every answered read can be checked.
DWORD WINAPI Drive(LPVOID parameter) {
    Line& line = *static_cast<Line*>(parameter);
    ComChannel channel;
    // The channel must be all zero before ColdStart fills it; the close and reopen checks later
    // test its portHandle.
    std::memset(&channel, 0, sizeof channel);
    char port[kPortNameSize];
    std::snprintf(port, sizeof port, "COM%u", line.com);
    std::uint8_t held[kGates];
    char addresses[kGates][16];
    for (int gate = 0; gate < kGates; ++gate) {
        held[gate] = static_cast<std::uint8_t>(16 * line.index + gate + 1);
        std::snprintf(addresses[gate], sizeof addresses[gate], "%02d_%03d_%02d", line.index + 1,
                      gate < 2 ? 101 : 102, gate + 1);
    }
    // ChangeVpiParams steps toggle this between 5 and 7, and it is passed to Time so the bounds
    // follow the current setting.
    std::uint32_t readTimeout = 5;

    StartParams start{};
    std::memcpy(start.portName, port, sizeof port);
    start.comEnabled = 1;
    start.readTimeout = readTimeout;
    start.lineSettings = LineSettings{9600, 8, 0, 0};
    VpiRequest request{&channel, kColdStart, 0, 0, &start};
    // Without a started channel the thread gives up at once, with no CloseCom and no reads; main's
    // portFailures check reports it.
    if (vpiMain(&request) != 0) {
        ++line.portFailures;
        Note(line, "ColdStart did not answer 0");
        return 0;
    }

    // The seed differs per line so each thread picks its own gate sequence, and the same arguments
    // always give the same schedule.
    unsigned random = 2463534242u + static_cast<unsigned>(line.index);
    // Only reads advance readsMade, so the loop runs until line.reads reads are made, however many
    // other steps come between them. Steps 12, 37 and 62 write while fewer than three writes have
    // been made. Steps 4, 13, 22 and so on close and reopen, and steps 6, 19, 32 and so on change
    // parameters. Where two cases match, the earlier one wins. Every other step reads.
    for (int step = 0; line.readsMade < line.reads; ++step) {
        // One 32-bit xorshift step updates the state.
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const int gate = static_cast<int>(random % kGates);
        if (step % 25 == 12 && line.writes < kMaxWrites) {
            // Writes go only to gates 0 and 1, so gate 2 keeps its starting value for the whole
            // run.
            const int target = static_cast<int>(random % 2);
            const auto value = static_cast<std::uint16_t>(0x80 + 16 * line.index + step % 16);
            GateValue gateValue{0, value};
            GateRecord record{};
            record.address = addresses[target];
            record.gateValue = &gateValue;
            request = VpiRequest{&channel, kSingleWrite, 0, 0, &record};
            const double began = NowMs();
            const std::uint32_t result = vpiMain(&request);
            Time(line, began, true, readTimeout);
            ++line.writes;
            // The unit takes every write request it hears.
            held[target] = static_cast<std::uint8_t>(value);
            // Answers other than 0 and 2 are counted against the line. held is updated whatever
            // the answer, since a faulted reply does not undo the write.
            if (result != 0 && result != 2) {
                ++line.otherResults;
            }
        } else if (step % 9 == 4) {
            ++line.reopens;
            request = VpiRequest{&channel, kCloseCom, 0, 0, nullptr};
            // CloseCom must both answer 0 and leave portHandle null.
            if (vpiMain(&request) != 0 || channel.portHandle != nullptr) {
                ++line.portFailures;
                Note(line, "CloseCom did not answer 0 and forget the handle");
            }
            // A closed channel refuses reads.
            GateValue gateValue{0, 0xBEEF};
            GateRecord record{};
            record.address = addresses[0];
            record.MemType = mem_type::kStoreA;
            record.gateValue = &gateValue;
            request = VpiRequest{&channel, kSingleRead, 0, 0, &record};
            // The refused read must answer 1 and leave the 0xBEEF sentinel in gateValue untouched.
            if (vpiMain(&request) != 1 || gateValue.value != 0xBEEF) {
                ++line.portFailures;
                Note(line, "a read on the closed channel was not refused");
            }
            // Reopening must give the channel a handle again, since the later reads on this line
            // use it.
            request = VpiRequest{&channel, kReOpenCom, 0, 0, nullptr};
            if (vpiMain(&request) != 0 || channel.portHandle == nullptr) {
                ++line.portFailures;
                Note(line, "ReOpenCom did not answer 0");
            }
        } else if (step % 13 == 6) {
            ++line.changes;
            // Alternates 5, 7, 5 and so on. The new value goes to the library in params, and to
            // Time for the bounds of later operations.
            readTimeout = readTimeout == 5 ? 7 : 5;
            VpiParams params{};
            std::memcpy(params.portName, port, sizeof port);
            params.readTimeout = readTimeout;
            params.lineSettings = LineSettings{9600, 8, 0, 0};
            request = VpiRequest{&channel, kChangeVpiParams, 0, 0, &params};
            if (vpiMain(&request) != 0 || channel.portHandle == nullptr) {
                ++line.portFailures;
                Note(line, "ChangeVpiParams did not answer 0");
            }
        } else {
            // 0xBEEF cannot equal any held byte, which is at most 255, so a read that answers 0
            // without filling in the value counts as a wrong value.
            GateValue gateValue{0, 0xBEEF};
            GateRecord record{};
            record.address = addresses[gate];
            record.MemType = mem_type::kStoreA;
            record.gateValue = &gateValue;
            request = VpiRequest{&channel, kSingleRead, 0, 0, &record};
            const double began = NowMs();
            const std::uint32_t result = vpiMain(&request);
            Time(line, began, false, readTimeout);
            ++line.readsMade;
            // Only answers of 0 are checked against held; an answer of 2 counts as a read made but
            // not answered.
            if (result == 0) {
                ++line.readsDone;
                if (gateValue.value != held[gate]) {
                    ++line.wrongValues;
                    char text[96];
                    std::snprintf(text, sizeof text, "read %s gave %u, its unit holds %u",
                                  addresses[gate], static_cast<unsigned>(gateValue.value),
                                  static_cast<unsigned>(held[gate]));
                    Note(line, text);
                }
            } else if (result != 2) {
                ++line.otherResults;
            }
        }
    }
    // Each thread that started its channel leaves its port closed; this close must also answer 0.
    request = VpiRequest{&channel, kCloseCom, 0, 0, nullptr};
    if (vpiMain(&request) != 0) {
        ++line.portFailures;
        Note(line, "the last CloseCom did not answer 0");
    }
    return 0;
}

// Parses argv[index] as a decimal number from low to high, or returns fallback when the argument
// is absent. Trailing characters or an out-of-range value end the program with code 2. An empty
// argument parses as 0, which every caller's low of 1 rejects.
int Argument(int argc, char** argv, int index, int fallback, int low, int high) {
    if (argc <= index) {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(argv[index], &end, 10);
    if (*end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "many_lines_host: argument %d must be a number from %d to %d\n", index,
                     low, high);
        std::exit(2);
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    using checks::Check;
    const int lines = Argument(argc, argv, 1, 4, 1, kMaxLines);
    const int reads = Argument(argc, argv, 2, 100, 1, 100000);
    const int firstCom = Argument(argc, argv, 3, 21, 1, 250);

    // GetProcAddress returns a function pointer of a different type, so the cast passes through
    // void* to reach VpiMainEntry.
    HMODULE module = LoadLibraryA("VEZIVADU.dll");
    vpiMain = module == nullptr ? nullptr
                                : reinterpret_cast<VpiMainEntry>(
                                      reinterpret_cast<void*>(GetProcAddress(module, "VpiMain")));
    Check(vpiMain != nullptr, "VEZIVADU.dll loads and exports VpiMain");
    if (vpiMain == nullptr) {
        return checks::Finish();
    }

    // The threads share nothing but vpiMain. Each writes only its own Line, which main reads only
    // after joining that thread.
    Line line[kMaxLines];
    HANDLE threads[kMaxLines];
    for (int i = 0; i < lines; ++i) {
        line[i].index = i;
        line[i].reads = reads;
        line[i].com = static_cast<unsigned>(firstCom + i);
    }
    const double began = NowMs();
    for (int i = 0; i < lines; ++i) {
        threads[i] = CreateThread(nullptr, 0, Drive, &line[i], 0, nullptr);
        // A thread that fails to start is reported here and skipped when joining; its Line keeps
        // zero counts.
        Check(threads[i] != nullptr, "thread " + std::to_string(i) + " starts");
    }
    for (int i = 0; i < lines; ++i) {
        if (threads[i] != nullptr) {
            // Waits without a limit; Time checks each operation of the thread against its own
            // bound.
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
    }
    const double seconds = (NowMs() - began) / 1000.0;

    int readsMade = 0;
    int readsDone = 0;
    int writes = 0;
    int wrong = 0;
    int over = 0;
    double worstMs = 0;
    // Starts at 1 for the same reason as Line::worstBoundMs.
    double worstBoundMs = 1;
    for (int i = 0; i < lines; ++i) {
        const Line& l = line[i];
        std::printf(
            "COM%u: %d reads (%d answered 0), %d writes, %d close/reopen, %d "
            "ChangeVpiParams, wrong values %d, worst %.0f ms against %.0f ms%s%s\n",
            l.com, l.readsMade, l.readsDone, l.writes, l.reopens, l.changes, l.wrongValues,
            l.worstMs, l.worstBoundMs, l.firstProblem[0] ? "; " : "", l.firstProblem);
        const std::string name = "COM" + std::to_string(l.com);
        Check(l.wrongValues == 0, name + ": every read answering 0 carries its unit's value");
        Check(l.overBound == 0, name + ": every operation ends within its bound");
        Check(l.portFailures == 0, name + ": every port operation answers 0");
        Check(l.otherResults == 0, name + ": reads and writes answer 0 or 2 only");
        // With four attempts each, a read fails only when four replies in a
        // row are faulted.
        Check(l.readsDone * 10 >= l.readsMade * 9, name + ": nine reads in ten or more answer 0");
        readsMade += l.readsMade;
        readsDone += l.readsDone;
        writes += l.writes;
        wrong += l.wrongValues;
        over += l.overBound;
        // The same ratio rule as in Time picks the worst operation across all lines.
        if (l.worstMs / l.worstBoundMs > worstMs / worstBoundMs) {
            worstMs = l.worstMs;
            worstBoundMs = l.worstBoundMs;
        }
    }
    std::printf(
        "many lines under Wine: %d threads, %d reads (%d answered 0), %d writes in %.1f s; "
        "wrong values accepted %d; worst operation %.0f ms against its bound of %.0f ms; "
        "over their bound %d\n",
        lines, readsMade, readsDone, writes, seconds, wrong, worstMs, worstBoundMs, over);
    // The exit status comes from checks::Finish once every line's checks have been made.
    return checks::Finish();
}
