/*
 * Supplies what the fuzz targets share: a host log sink that checks each formatted line against a
 * fixed table of the module's messages, guarded heap records, input-driven platform failures and
 * unit replies for the fake platform, and readers of the fake's call log. Session resets the fake
 * and calls WatchLog, which installs CheckedSink and resets the line count and trace flag that
 * LogLines and TraceResult read. ScriptReplies has to be called before the operation writes,
 * because each reply is queued from the device's onWrite hook in write order. Every broken oracle
 * ends in Fault, which traps.
 */
#include "fuzz/harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

#include "host/log_sink.h"
#include "points/gate_address.h"

namespace harness {
namespace {

// Formats are matched by their text with strcmp, not by pointer, so the module may pass its own
// copy of a format string.
struct Message {
    std::uint32_t category;
    const char* format;
};

// Every message the module logs, with its category.
const Message kMessages[] = {
    {kLogOpenFailure, "RUVAZI> OpenCom() exited with error"},
    {kLogOpenFailure, "RUVAZI> ReOpenCom() exited 2"},
    {kLogTrace, "RUVAZI> %s() called without its record"},
    {kLogTrace, "RUVAZI> Adresse non convertible '%s'"},
    {kLogTrace, "RUVAZI> ChangeVpiParams() NULLDEV => no communications"},
    {kLogTrace, "RUVAZI> ChangeVpiParams() exited 2"},
    {kLogTrace, "RUVAZI> ChangeVpiParams() port name too long"},
    {kLogTrace, "RUVAZI> CloseCom() exited 0"},
    {kLogTrace, "RUVAZI> CloseCom() exited 2"},
    {kLogTrace, "RUVAZI> ColdStart() NULLDEV => no communication"},
    {kLogTrace, "RUVAZI> ColdStart() exited, 0"},
    {kLogTrace, "RUVAZI> ColdStart() port %s opened, file handle %u"},
    {kLogTrace, "RUVAZI> ColdStart() port name too long"},
    {kLogTrace, "RUVAZI> ColdStart() unable to open %s port"},
    {kLogTrace, "RUVAZI> Confirme %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> Data a forcer %d"},
    {kLogTrace, "RUVAZI> DoRead() error receiving data, retry %d '%s'"},
    {kLogTrace, "RUVAZI> DoRead() error sending data, retry %d '%s'"},
    {kLogTrace, "RUVAZI> DoWrite() error sending write request, retry %d '%s'"},
    {kLogTrace, "RUVAZI> Ecriture : %02x %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> Emision : %02x %02x %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> Emission %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> EndVpi() exited, %d"},
    {kLogTrace, "RUVAZI> Erreur emition de la trame d'initialisation, %u"},
    {kLogTrace, "RUVAZI> GetVpiInfo() exited"},
    {kLogTrace, "RUVAZI> Mauvais caractere de debut de trame, a: %x, r: %x"},
    {kLogTrace, "RUVAZI> Mauvais checksum, a: %x, r: %x"},
    {kLogTrace, "RUVAZI> Mauvais code de retour, a: %x, r: %x"},
    {kLogTrace, "RUVAZI> Mauvais code de retour, a: OxF0, r: %x"},
    {kLogTrace, "RUVAZI> Mauvais code de retour, a: OxO7, r: %x"},
    {kLogTrace, "RUVAZI> Mauvais code fonction, a: %x, r: %x"},
    {kLogTrace, "RUVAZI> Nombre de caracteres recus %d"},
    {kLogTrace, "RUVAZI> Nombre de caracteres recus insuffisant"},
    {kLogTrace, "RUVAZI> Numero d'equipement : %d"},
    {kLogTrace, "RUVAZI> Numero d'esclave    : %d"},
    {kLogTrace, "RUVAZI> Numero de fonction  : %d"},
    {kLogTrace, "RUVAZI> OpenCom() exited OK, file handle %u"},
    {kLogTrace, "RUVAZI> Parse() Illegal character %d in '%s'"},
    {kLogTrace, "RUVAZI> Parse() wrong length address string '%s'"},
    {kLogTrace, "RUVAZI> ReOpenCom() NULLDEV => no communications"},
    {kLogTrace, "RUVAZI> ReOpenCom() port name too long"},
    {kLogTrace, "RUVAZI> Read timeout 0 replaced by 100"},
    {kLogTrace, "RUVAZI> Recep. : %02x %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> Reponse %02x %02x %02x %02x %02x %02x %02x %02x"},
    {kLogTrace, "RUVAZI> Send() error: unable to send to com port, %d pour %d"},
    {kLogTrace, "RUVAZI> SingleParse() Gate type should be DIGITAL"},
    {kLogTrace, "RUVAZI> SingleWrite() , ret val is %d"},
    {kLogTrace, "RUVAZI> Trame d'initialisation du mode MAITRE"},
    {kLogTrace, "RUVAZI> Valeur lue : %x, MemType : %x"},
    {kLogTrace, "RUVAZI> WarmStart() exited, 0"},
    {kLogTrace, "ReOpenCom() exited 0"},
};

// The operations that may say they were called without their record.
const char* const kOperationNames[] = {
    "ChangeVpiParams", "CloseCom",    "ColdStart", "EndVpi",
    "GetVpiInfo",      "Parse",       "ReOpenCom", "SingleAddressParser",
    "SingleRead",      "SingleWrite", "WarmStart",
};

// A text shown with %s: an address copy (at most 31 characters) or a port
// name (at most 11).
constexpr std::size_t kLongestText = kAddressCopySize - 1;

// Only lower-case letters are accepted, which is what vsnprintf produces for %x and %02x.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the formatted line has the shape of the format: literal text as
// it is, %d a signed decimal, %u a decimal, %x lower-case hexadecimal,
// %02x exactly two hexadecimal digits (a byte), %s a short text.
bool Matches(const char* format, const char* line) {
    // Literal characters must match one for one; the walk ends when the format does, and the line
    // must then be used up too.
    while (*format != '\0') {
        if (*format != '%') {
            if (*format != *line) {
                return false;
            }
            ++format;
            ++line;
            continue;
        }
        ++format;
        // Exactly two hexadecimal characters are taken, so a value of three digits fails: "%02x
        // %02x" against "1ff 02" takes "1f", then compares the literal space with 'f'.
        if (std::strncmp(format, "02x", 3) == 0) {
            if (!IsHex(line[0]) || !IsHex(line[1])) {
                return false;
            }
            format += 3;
            line += 2;
            continue;
        }
        const char conversion = *format++;
        // Each text length from 0 to kLongestText is tried, recursing on the rest of the format,
        // and the first length that lets the rest match is accepted.
        if (conversion == 's') {
            for (std::size_t length = 0; length <= kLongestText && line[length] != '\0'; ++length) {
                if (Matches(format, line + length)) {
                    return true;
                }
            }
            // When the rest of the line is shorter than that limit, this tries the text running to
            // the line's end, a length the loop stops just before.
            return Matches(format, line + std::min(std::strlen(line), kLongestText + 1));
        }
        // Only %d may start with one minus sign. At least one digit must follow, and every
        // following digit is taken.
        if (conversion == 'd' && *line == '-') {
            ++line;
        }
        const auto fits = conversion == 'x' ? IsHex : IsDigit;
        if (!fits(*line)) {
            return false;
        }
        while (fits(*line)) {
            ++line;
        }
    }
    return *line == '\0';
}

// Counts every call of the sink, including calls that go on to fault; WatchLog sets it back to
// zero.
unsigned logLines = 0;
// With VEZIVADU_FUZZ_TRACE set, every line is also printed, to follow what
// an input does.
bool traceLines = false;

// Declared as printf-like so that its format may go on to vsnprintf.
__attribute__((format(printf, 2, 3))) int CheckedSink(unsigned int category, const char* format,
                                                      ...);

// The table scan does not stop at a hit, so a later entry with the same text would be the one
// used. A null format is never compared, so it leaves message null and faults as an unknown
// format.
int CheckedSink(unsigned int category, const char* format, ...) {
    ++logLines;
    const Message* message = nullptr;
    for (const Message& known : kMessages) {
        if (format != nullptr && std::strcmp(known.format, format) == 0) {
            message = &known;
        }
    }
    if (message == nullptr) {
        std::fprintf(stderr, "unknown log format: \"%s\"\n", format ? format : "(null)");
        Fault("a log line that is none of the module's messages");
    }
    if (message->category != category) {
        std::fprintf(stderr, "category %u for \"%s\"\n", category, format);
        Fault("a log line in the wrong category");
    }
    char line[512];
    va_list values;
    va_start(values, format);
    // vsnprintf returns the length the full line would have, so a length of 512 or more means the
    // line was cut and is treated as a fault.
    const int length = std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        Fault("a log line that does not format");
    }
    if (!Matches(format, line)) {
        std::fprintf(stderr, "line \"%s\" for \"%s\"\n", line, format);
        Fault("a log line whose values do not fit its format");
    }
    if (traceLines) {
        std::fprintf(stderr, "log %u: %s\n", category, line);
    }
    // For this message the %s must be one of kOperationNames. Adding 8 skips "RUVAZI> ", and the
    // name must be followed by exactly the rest of the format, so "SingleRead" passes and
    // "SingleReadX" does not.
    if (std::strcmp(format, "RUVAZI> %s() called without its record") == 0) {
        bool named = false;
        for (const char* name : kOperationNames) {
            const std::size_t size = std::strlen(name);
            named = named || (std::strncmp(line + 8, name, size) == 0 &&
                              std::strcmp(line + 8 + size, "() called without its record") == 0);
        }
        Require(named, "a missing record reported for no operation");
    }
    // Returns the formatted length, the same value printf would return.
    return length;
}

}  // namespace

// stderr is flushed first because __builtin_trap ends the process abruptly, and text still in the
// stdio buffer would be lost.
void Fault(const char* what) {
    std::fprintf(stderr, "fuzz oracle broken: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

// Resetting before WatchLog means each run starts with an empty fake and a line count of zero.
Session::Session() {
    fake::Reset();
    WatchLog();
}

Session::~Session() {
    fake::Reset();
}

// The environment is read again on every call, so tracing follows the variable at the start of
// each session.
void WatchLog() {
    SetHostLogSink(CheckedSink);
    logLines = 0;
    traceLines = std::getenv("VEZIVADU_FUZZ_TRACE") != nullptr;
}

void TraceResult(std::uint32_t code, std::uint32_t result) {
    if (traceLines) {
        std::fprintf(stderr, "function %u -> %u\n", code, result);
    }
}

unsigned LogLines() {
    return logLines;
}

// Under the address sanitizer the guards are also poisoned, so that a read
// of them is reported too, where it happens; the guard bytes themselves
// catch writes in any build.
Guarded::Guarded(std::size_t size)
    : size_(size), block_(new std::uint8_t[kGuardSize + size + kGuardSize]) {
    // The whole block is filled, record included, so the record holds kGuardByte values until a
    // caller fills it. Poisoning comes after the fill so that the memset is not reported.
    std::memset(block_, kGuardByte, kGuardSize + size + kGuardSize);
    Poison(true);
}

Guarded::~Guarded() {
    Poison(false);
    delete[] block_;
}

void Guarded::Poison(bool poisoned) const {
    // Layout is [16 guard bytes][record of size_][16 guard bytes]; after points at the trailing
    // guard.
    std::uint8_t* after = block_ + kGuardSize + size_;
    // Without the address sanitizer both branches are empty.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (poisoned) {
        ASAN_POISON_MEMORY_REGION(block_, kGuardSize);
        ASAN_POISON_MEMORY_REGION(after, kGuardSize);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(block_, kGuardSize);
        ASAN_UNPOISON_MEMORY_REGION(after, kGuardSize);
    }
}

// Only the record's bytes are copied. UnchangedExcept indexes this copy up to size_, so a Snapshot
// must come before it.
void Guarded::Snapshot() {
    snapshot_.assign(block_ + kGuardSize, block_ + kGuardSize + size_);
}

bool Guarded::GuardsIntact() const {
    // The guards are unpoisoned just long enough to read them and poisoned again afterwards, so a
    // const call still changes the sanitizer's view for a moment.
    Poison(false);
    bool intact = true;
    for (std::size_t i = 0; i < kGuardSize; ++i) {
        intact = intact && block_[i] == kGuardByte && block_[kGuardSize + size_ + i] == kGuardByte;
    }
    Poison(true);
    return intact;
}

// Ranges are half-open: {4, 2} lets bytes 4 and 5 differ. Each byte is checked against every
// range.
bool Guarded::UnchangedExcept(std::initializer_list<Range> owned) const {
    const std::uint8_t* record = block_ + kGuardSize;
    for (std::size_t i = 0; i < size_; ++i) {
        const bool mayChange = std::any_of(owned.begin(), owned.end(), [i](const Range& range) {
            return i >= range.offset && i < range.offset + range.size;
        });
        if (!mayChange && record[i] != snapshot_[i]) {
            return false;
        }
    }
    return true;
}

// Each failure takes three bytes: kind, count and after. The after byte is read even for a short
// write, so the input layout stays the same for every kind. With count 15, 15 % 8 is 7, giving
// kForever; with count 10 the result is 3 failing calls. The number of successes before the
// failure is 0 to 15.
unsigned InjectFailures(FuzzInput& input) {
    const unsigned failures = input.Byte() % 4;
    for (unsigned i = 0; i < failures; ++i) {
        const unsigned kind = input.Byte() % 13;
        const std::uint8_t count = input.Byte();
        const unsigned after = input.Byte() % 16;
        if (kind == 12) {
            fake::ShortWrite(count % 9);
            continue;
        }
        fake::Fail(static_cast<fake::Call>(kind), count % 8 == 7 ? fake::kForever : count % 8 + 1,
                   after);
    }
    return failures;
}

std::vector<fake::Bytes> ScriptReplies(fake::Device& device, FuzzInput& input, unsigned replies,
                                       bool pieces) {
    struct Piece {
        fake::Bytes bytes;
        std::uint64_t delayMs;
    };
    // The script and the counter are shared pointers because the onWrite lambda keeps using them
    // after this function returns.
    auto script = std::make_shared<std::vector<std::vector<Piece>>>();
    std::vector<fake::Bytes> whole;
    for (unsigned i = 0; i < replies && !input.Empty(); ++i) {
        const std::uint8_t shape = input.Byte();
        fake::Bytes reply;
        // Shapes 0xFC to 0xFF give a run of one repeated byte, 520 to 2,080 bytes long: 0xFE gives
        // 3 × 520 = 1,560. Any other shape gives shape % 13 bytes, or fewer if the input runs out.
        if (shape >= 0xFC) {
            // A unit that keeps sending: up to four drain reads' worth at once.
            reply.assign(static_cast<std::size_t>(shape - 0xFB) * 520, input.Byte());
        } else {
            reply = input.Bytes(shape % 13);
        }
        std::vector<Piece> split;
        std::uint64_t delayMs = 0;
        // An empty reply produces no pieces, so the write it answers gets nothing back.
        for (std::size_t at = 0; at < reply.size();) {
            std::size_t size = reply.size() - at;
            if (pieces) {
                // Pieces are 1 to 8 bytes long, and delays add up, so each piece's delay is the
                // running sum and the times never decrease.
                size = std::min<std::size_t>(size, 1 + input.Byte() % 8);
                delayMs += input.Byte();
            }
            split.push_back(
                Piece{fake::Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                  reply.begin() + static_cast<std::ptrdiff_t>(at + size)),
                      delayMs});
            at += size;
        }
        script->push_back(std::move(split));
        whole.push_back(std::move(reply));
    }
    auto next = std::make_shared<std::size_t>(0);
    // Replaces any earlier onWrite on the device. Writes past the end of the script queue nothing,
    // and the written bytes are ignored.
    device.onWrite = [script, next](fake::Device& unit, const fake::Bytes&) {
        const std::size_t index = (*next)++;
        if (index < script->size()) {
            for (const Piece& piece : (*script)[index]) {
                unit.QueueIn(piece.bytes, piece.delayMs);
            }
        }
    };
    return whole;
}

std::size_t TotalBytes(const std::vector<fake::Bytes>& replies) {
    std::size_t total = 0;
    for (const fake::Bytes& reply : replies) {
        total += reply.size();
    }
    return total;
}

// Choices 0 to 4 pick a fixed name and 5 to 7 fill 12 arbitrary bytes. The memset pads short names
// with NULs, and the field must hold 12 bytes.
void PortName(FuzzInput& input, char* field) {
    static const char* const kNames[] = {"COM1", "COM2", "NUL", "NULLDEV", "COM3"};
    const unsigned choice = input.Byte() % 8;
    std::memset(field, 0, 12);
    if (choice < 5) {
        std::strcpy(field, kNames[choice]);
    } else {
        input.Fill(field, 12);
    }
}

// Bit 2 of the choice byte selects the function whenever function is null, even when choice % 4 is
// 0 and the text is then all arbitrary bytes.
std::vector<char> AddressText(FuzzInput& input, const char* function) {
    std::vector<char> text(kAddressCopySize, '\0');
    const std::uint8_t choice = input.Byte();
    if (function == nullptr) {
        function = (choice & 4) != 0 ? "104" : "101";
    }
    if (choice % 4 != 0) {
        // Decimal digits from the input: "SS_fff_EE".
        const unsigned slave = input.Byte() % 100u;
        const unsigned equipment = input.Byte() % 100u;
        // Slave 7, function "101" and equipment 42 give "07_101_42".
        std::snprintf(text.data(), text.size(), "%02u_%s_%02u", slave, function, equipment);
        if (choice % 4 == 3) {
            // Something after the nine characters, perhaps no NUL at all.
            for (std::size_t i = kGateAddressLength; i < text.size(); ++i) {
                text[i] = static_cast<char>(input.Byte());
            }
        }
    } else {
        for (char& c : text) {
            c = static_cast<char>(input.Byte());
        }
    }
    return text;
}

std::size_t CallMark() {
    return fake::Calls().size();
}

// A call counts as failed when the record for it, among those fake::CallsSince returns for mark
// and prefix, ends in " -> failed". The size check keeps compare within the string.
bool CallFailedSince(std::size_t mark, const std::string& prefix) {
    const std::string tail = " -> failed";
    for (const std::string& call : fake::CallsSince(mark, prefix)) {
        if (call.size() >= tail.size() &&
            call.compare(call.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// Walks the log from the newest record back to the latest "WriteFile " record, or through the
// whole log if there is none. Records that do not parse as ReadFile are skipped. With most 12,
// "ReadFile 3 8 -> 5" then "ReadFile 3 512 -> 0" add up to 5.
std::size_t ReplyBytesSinceLastWrite(std::size_t most) {
    const auto& calls = fake::Calls();
    std::size_t total = 0;
    for (std::size_t i = calls.size(); i > 0; --i) {
        const std::string& call = calls[i - 1];
        if (call.compare(0, 10, "WriteFile ") == 0) {
            break;
        }
        unsigned handle = 0;
        unsigned long asked = 0;
        unsigned long got = 0;
        if (std::sscanf(call.c_str(), "ReadFile %u %lu -> %lu", &handle, &asked, &got) == 3 &&
            asked <= most) {
            total += got;
        }
    }
    return total;
}

// Units are widened to 64 bits before multiplying by 10, so the product cannot wrap. Zero becomes
// 100 units, which is 1,000 ms. The accepted range is from min(wanted, cap) to wanted: 5 units
// must be exactly 50 ms, while 300,000,000 units accept anything from 2,147,483,640 to
// 3,000,000,000.
bool ReadTimeoutHonoured(const COMMTIMEOUTS& timeouts, std::uint32_t units) {
    const std::uint64_t wantedMs = static_cast<std::uint64_t>(units == 0 ? 100 : units) * 10u;
    const std::uint64_t atLeast = std::min<std::uint64_t>(wantedMs, kLongestReadTimeoutMs);
    const bool honoured = timeouts.ReadTotalTimeoutConstant >= atLeast &&
                          timeouts.ReadTotalTimeoutConstant <= wantedMs;
    if (!honoured) {
        std::fprintf(stderr, "read time-out of %u units held as %lu ms\n", units,
                     static_cast<unsigned long>(timeouts.ReadTotalTimeoutConstant));
    }
    return honoured;
}

std::uint64_t ExchangeBoundMs(std::uint32_t attempts, std::uint32_t readTimeoutMs,
                              std::size_t unitBytes) {
    // A drain read waits 50 ms, or the port's own time-out when the drain
    // could not set its own.
    const std::uint64_t drainReads = 2ull * attempts + unitBytes / 512 + 1;
    // The 8ull and 2ull make the arithmetic 64-bit. With 3 attempts, 100 ms and 1,040 unit bytes:
    // drainReads is 6 + 2 + 1 = 9, and the bound is 3 × (800 + 300) + 9 × 100 = 4,200 ms.
    return attempts * (8ull * readTimeoutMs + 300) +
           drainReads * std::max<std::uint64_t>(50, readTimeoutMs);
}

}  // namespace harness
