// What the fuzz targets share: the host's log checked against the module's
// own messages, records between guard bytes, and a fake platform driven by
// the input (a unit that answers with arbitrary bytes in arbitrary pieces,
// platform calls that fail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/win32_serial.h"
#include "testing/fake_serial.h"

namespace harness {

// Reports a broken oracle on stderr and stops the run (libFuzzer keeps the
// input as a crash).
[[noreturn]] void Fault(const char* what);
inline void Require(bool holds, const char* what) {
    if (!holds) {
        Fault(what);
    }
}

// One run of a target: a fresh fake platform and a watched log. The fake's
// state is dropped again at the end, so that a run frees all it allocated
// (libFuzzer then has no reason to suspect a leak after each run).
class Session {
  public:
    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
};

// Installs a host log sink that formats every line and stops the run on any
// line that is not one of the module's messages in its category, with
// values of the right shape. Counts the lines. With VEZIVADU_FUZZ_TRACE set
// in the environment, also prints each line to stderr.
void WatchLog();
unsigned LogLines();
// Prints a request's function code and result when lines are printed.
void TraceResult(std::uint32_t code, std::uint32_t result);

// A heap block holding one record between two guard areas. Under the
// address sanitizer the guards are poisoned: any access to them is reported
// where it happens. In every build, GuardsIntact catches writes to them.
class Guarded {
  public:
    explicit Guarded(std::size_t size);
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    ~Guarded();

    void* Record() { return block_ + kGuardSize; }
    template <typename T>
    T* As() {
        return static_cast<T*>(Record());
    }
    // Remembers the record's bytes, to compare after an operation.
    void Snapshot();
    bool GuardsIntact() const;
    // Every byte of the record as at the snapshot, except those in the given
    // (offset, size) ranges.
    struct Range {
        std::size_t offset;
        std::size_t size;
    };
    bool UnchangedExcept(std::initializer_list<Range> owned) const;
    bool Unchanged() const { return UnchangedExcept({}); }

  private:
    void Poison(bool poisoned) const;

    static constexpr std::size_t kGuardSize = 16;
    static constexpr std::uint8_t kGuardByte = 0xA5;
    std::size_t size_;
    std::uint8_t* block_;
    std::vector<std::uint8_t> snapshot_;
};

#define HARNESS_FIELD(Type, field)                 \
    harness::Guarded::Range {                      \
        offsetof(Type, field), sizeof(Type::field) \
    }

// Arms up to three platform failures read from the input: a kind of call
// (or a short write), how many calls fail, and after how many successes.
// Returns how many it armed.
unsigned InjectFailures(FuzzInput& input);

// Plays the unit: reply i is queued when write i has been made. Each reply
// is 0 to 12 arbitrary bytes, or now and then a burst of up to 2,080;
// with `pieces`, it is split into pieces that arrive at their own delays.
// Returns the replies, each whole.
std::vector<fake::Bytes> ScriptReplies(fake::Device& device, FuzzInput& input, unsigned replies,
                                       bool pieces);
// The number of bytes in all the replies.
std::size_t TotalBytes(const std::vector<fake::Bytes>& replies);

// Fills a 12-byte port-name field: one of the names the targets' fake
// knows ("COM1", "COM2", "NUL", "NULLDEV", and "COM3" that no device has),
// or 12 arbitrary bytes, perhaps without a NUL.
void PortName(FuzzInput& input, char* field);

// A gate address text: a decimal address with the given function field (or
// 101 or 104 when null) and digits from the input, or arbitrary bytes.
// Always kAddressCopySize bytes.
std::vector<char> AddressText(FuzzInput& input, const char* function);

// Platform calls since `mark` (an index into fake::Calls()).
std::size_t CallMark();
bool CallFailedSince(std::size_t mark, const std::string& prefix);
// Bytes delivered since the last WriteFile by ReadFile calls that asked for
// at most `most` bytes (the pieces of one reply, not the drain's reads).
std::size_t ReplyBytesSinceLastWrite(std::size_t most);

// The longest read time-out a port is given: larger products are cut to it
// (a whole number of 10 ms units below 2^31), never wrapped.
constexpr std::uint32_t kLongestReadTimeoutMs = 2147483640u;

// A read time-out of `units` × 10 ms as a port must hold it: 0 is replaced
// by 100 units; a longer product is cut to kLongestReadTimeoutMs.
bool ReadTimeoutHonoured(const COMMTIMEOUTS& timeouts, std::uint32_t units);

// The longest an exchange may take in virtual time: per attempt one read
// time-out for each piece of a reply, the write's settling pause, and the
// drains' 50 ms reads for whatever the unit can have queued.
std::uint64_t ExchangeBoundMs(std::uint32_t attempts, std::uint32_t readTimeoutMs,
                              std::size_t unitBytes);

}  // namespace harness
