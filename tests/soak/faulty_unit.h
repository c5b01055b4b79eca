// A unit on a real pseudo-terminal, served from a thread, that puts faults on
// its replies and keeps a record of every request it answered: the oracle of
// the soak and many-lines tests.
//
// The unit holds its gates itself (it does not use the module's frame code).
// A read request gets FF 07 F0 function slave equipment value checksum; a
// write request sets the gate and gets the same reply with the new value.
// Faults touch replies only, so every request that reaches the unit takes
// effect. The line is always reached through a short link under /tmp whose
// name stays the same when the line is hung up and brought back.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;

struct Gate {
    std::uint8_t slave;
    std::uint8_t function;
    std::uint8_t equipment;
    bool operator<(const Gate& other) const {
        return (slave << 16 | function << 8 | equipment) <
               (other.slave << 16 | other.function << 8 | other.equipment);
    }
    bool operator==(const Gate& other) const {
        return slave == other.slave && function == other.function && equipment == other.equipment;
    }
};

// What the unit did to one reply.
enum class Fault : unsigned {
    kNone,
    kSilent,      // no reply at all
    kTruncated,   // the reply without its last byte
    kSplit,       // the reply in two or three pieces, gaps well inside the read time-out
    kBitFlip,     // one bit of the reply flipped
    kWrongEcho,   // the reply of another equipment (checksum valid)
    kNoise,       // a burst of noise bytes before the reply
    kLate,        // the whole reply after the read time-out has passed
    kForged,      // another value with a valid checksum: the protocol cannot tell
    kTwoBitFlip,  // two bits flipped anywhere in the reply
    kCount
};
constexpr std::size_t kFaultKinds = static_cast<std::size_t>(Fault::kCount);
const char* FaultName(Fault fault);

// The faults the soak mixes in: the ones the protocol is meant to catch.
std::vector<Fault> DetectableFaults();

struct FaultMix {
    unsigned perMille = 0;         // share of replies that get a fault
    std::vector<Fault> kinds;      // chosen from evenly
    unsigned readTimeoutMs = 50;   // the master's, to size late replies and split gaps
    unsigned lateExtraMinMs = 5;   // a late reply comes this much after the time-out...
    unsigned lateExtraMaxMs = 80;  // ...and at most this much
};

// One request the unit answered (or would have).
struct Exchange {
    Gate gate;
    bool write = false;
    std::uint8_t value = 0;  // the value the reply carried before any fault
    Fault fault = Fault::kNone;
    unsigned pieces = 1;  // pieces the reply was sent in (0: none)
};

class FaultyUnit {
  public:
    explicit FaultyUnit(std::uint32_t seed = 1);
    ~FaultyUnit();
    FaultyUnit(const FaultyUnit&) = delete;
    FaultyUnit& operator=(const FaultyUnit&) = delete;

    // False when the pseudo-terminal or its link could not be set up.
    bool Ok() const { return ok_; }
    // The short name for the module to open (fits a port name field).
    const std::string& Name() const { return name_; }

    void Set(Gate gate, std::uint8_t value);
    std::uint8_t Get(Gate gate);
    void SetMix(const FaultMix& mix);
    // The next replies get exactly these faults, before the mix applies.
    void Queue(Fault fault, unsigned count = 1);
    // The next two-bit flips flip exactly these bits (0 to 63, byte * 8 + bit).
    void FlipNext(unsigned firstBit, unsigned secondBit);
    // Replies to this slave come late by a delay drawn from [minMs, maxMs].
    void DelaySlave(std::uint8_t slave, unsigned minMs, unsigned maxMs);

    // Brackets one operation of the master: EndOp gives every exchange the
    // unit had with it in between.
    void BeginOp();
    std::vector<Exchange> EndOp();

    // Closes the line as a unit that goes away would: the master's open
    // descriptor sees a hang-up. Restore brings up a new line under the
    // same name; false when that failed.
    void HangUp();
    bool Restore();

    // Replies given a fault, by kind; requests seen; requests from slaves
    // other than the one named with OnlySlave.
    std::array<unsigned, kFaultKinds> Injected();
    unsigned Requests();
    unsigned ForeignRequests();
    // Requests with a slave number other than this, counted as foreign.
    void OnlySlave(std::uint8_t slave);

  private:
    struct Outgoing {
        std::chrono::steady_clock::time_point at;
        Bytes bytes;
    };

    bool OpenLine();
    void CloseLine();
    void Serve();
    void Handle(const Bytes& frame, std::chrono::steady_clock::time_point now);
    Fault Choose();
    unsigned Draw(unsigned below);  // 0 to below-1
    void Schedule(Bytes bytes, std::chrono::steady_clock::time_point at);

    std::mutex mutex_;
    std::map<Gate, std::uint8_t> gates_;
    FaultMix mix_;
    std::vector<Fault> queued_;
    std::vector<std::pair<unsigned, unsigned>> flips_;
    std::map<std::uint8_t, std::pair<unsigned, unsigned>> delays_;
    std::mt19937 random_;
    bool recording_ = false;
    std::vector<Exchange> exchanges_;
    std::array<unsigned, kFaultKinds> injected_{};
    unsigned requests_ = 0;
    unsigned foreign_ = 0;
    int onlySlave_ = -1;

    // Touched by the serving thread only while it runs.
    Bytes pending_;
    std::vector<Outgoing> outgoing_;

    bool ok_ = false;
    int master_ = -1;
    int holder_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

}  // namespace soak
