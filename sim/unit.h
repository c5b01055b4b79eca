// A simulated unit: the slave end of the frame protocol, written on its own
// (it does not use the module's frame code) so that it can serve as an
// independent oracle in end-to-end tests and demos.
//
// Frames: FF, last index, slave, function, command ('<' read, '>' write),
// equipment, data..., checksum; the checksum makes bytes 1 to last add up to
// a multiple of 256. The unit answers a read request with
// FF 07 F0 function slave equipment value checksum, acknowledges a write
// request the same way (the master drains that), and ignores the master
// initialisation frame and any frame whose checksum is wrong.
//
// By default it answers every slave and every gate (a gate never set reads
// as 0), which suits tests. ServeOnly() makes it behave like a real unit:
// only the given slaves, only known gates, writes only to function 101.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// Frame bytes of the protocol, as the unit sees them.
namespace frame {
constexpr std::uint8_t kStart = 0xFF;
constexpr std::uint8_t kRead = 0x3C;         // '<'
constexpr std::uint8_t kWrite = 0x3E;        // '>'
constexpr std::uint8_t kMasterSlave = 0xF1;  // slave byte of the master initialisation
constexpr std::uint8_t kReplySlave = 0xF0;   // slave byte of every reply

// Bytes to skip before the first place in pending that may start a frame: a
// start byte followed by a plausible last index (6 to 8), or a start byte
// whose next byte has not come yet.
std::size_t SkipToFrameStart(const Bytes& pending);
}  // namespace frame

struct GateKey {
    std::uint8_t slave;
    std::uint8_t function;
    std::uint8_t equipment;
    bool operator<(const GateKey& other) const {
        return std::tie(slave, function, equipment) <
               std::tie(other.slave, other.function, other.equipment);
    }
};

// Faults the unit can put on the line, every Nth reply (0: never).
struct FaultPlan {
    unsigned corruptValueEvery = 0;  // flip a bit of the value, keep the checksum
    unsigned silentEvery = 0;        // send nothing
    unsigned truncateEvery = 0;      // send the reply without its checksum byte
};

struct Counters {
    unsigned readRequests = 0;
    unsigned writeRequests = 0;
    unsigned masterInits = 0;
    unsigned badChecksums = 0;
    unsigned discardedBytes = 0;
    unsigned repliesCorrupted = 0;
    unsigned repliesSilenced = 0;
    unsigned repliesTruncated = 0;
};

class Unit {
  public:
    explicit Unit(FaultPlan faults = {}) : faults_(faults) {}

    // Gate values; a gate never written reads as 0.
    void Set(GateKey gate, std::uint8_t value) { gates_[gate] = value; }
    std::uint8_t Get(GateKey gate) const;

    // Takes bytes from the line and returns what the unit sends back.
    Bytes Feed(const std::uint8_t* bytes, std::size_t count);

    const Counters& Stats() const { return counters_; }

    // Serve only `slaves` (plus the slaves of gates set later or before);
    // a gate it does not know gets no reply, or with `unknownReadsZero` the
    // value 0. Writes to a function other than 101 get no reply.
    void ServeOnly(const std::set<std::uint8_t>& slaves, bool unknownReadsZero);

    // The reply to one whole frame (empty when the unit stays silent),
    // before any fault of the FaultPlan; counts the frame.
    Bytes Answer(const Bytes& frame);

    static std::uint8_t Checksum(const std::uint8_t* frame, std::size_t lastIndex);
    static constexpr std::uint8_t kWritableFunction = 101;

  private:
    Bytes Handle(const Bytes& frame);
    Bytes Reply(std::uint8_t slave, std::uint8_t function, std::uint8_t equipment,
                std::uint8_t value);
    Bytes ApplyPlan(Bytes reply);
    bool Serves(GateKey gate, bool write) const;

    FaultPlan faults_;
    std::map<GateKey, std::uint8_t> gates_;
    Bytes pending_;
    unsigned replies_ = 0;
    bool restricted_ = false;
    bool unknownReadsZero_ = true;
    std::set<std::uint8_t> slaves_;
    Counters counters_;
};

}  // namespace sim
