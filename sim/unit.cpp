/*
 * Simulates the slave end of the frame protocol. Feed collects line bytes, resynchronises on a
 * start byte, cuts whole frames by their last-index byte and passes each one through Handle and
 * then ApplyPlan. Handle checks the checksum, counts the frame, filters through Serves and reads
 * or writes the gate map, building the reply with Reply. Answer runs one whole frame through
 * Handle only, so it skips the fault plan and does not advance the reply count. Gate values,
 * pending bytes, the reply count and the counters persist across calls.
 */
#include "sim/unit.h"

namespace sim {

using frame::kMasterSlave;
using frame::kRead;
using frame::kReplySlave;
using frame::kStart;
using frame::kWrite;

// Stops at the first start byte whose next byte is 6, 7 or 8, or at a start byte that is the last
// pending byte; returns pending.size() when none qualifies. Example: 01 FF 03 FF 07 gives 3.
std::size_t frame::SkipToFrameStart(const Bytes& pending) {
    std::size_t skip = 0;
    while (skip < pending.size() &&
           (pending[skip] != kStart ||
            (skip + 1 < pending.size() && (pending[skip + 1] < 6 || pending[skip + 1] > 8)))) {
        ++skip;
    }
    return skip;
}

// Sums bytes 1 to lastIndex-1 and returns the two's complement of the low byte. Example: FF 07 F0
// 65 01 02 05 sums to 0x164, giving 0x9C, and 0x164 + 0x9C = 0x200.
std::uint8_t Unit::Checksum(const std::uint8_t* frame, std::size_t lastIndex) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < lastIndex; ++i) {
        sum += frame[i];
    }
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::uint8_t Unit::Get(GateKey gate) const {
    auto found = gates_.find(gate);
    return found == gates_.end() ? 0 : found->second;
}

Bytes Unit::Feed(const std::uint8_t* bytes, std::size_t count) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    Bytes out;
    for (;;) {
        // Resynchronise on a start byte followed by a plausible last index.
        const std::size_t skip = frame::SkipToFrameStart(pending_);
        counters_.discardedBytes += static_cast<unsigned>(skip);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
        // A lone start byte stays pending until its last-index byte arrives.
        if (pending_.size() < 2) {
            return out;
        }
        // A last index of 6 to 8 means a 7- to 9-byte frame; an incomplete frame waits for a later
        // Feed.
        const std::size_t length = static_cast<std::size_t>(pending_[1]) + 1;
        if (pending_.size() < length) {
            return out;
        }
        Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
        // The loop goes on after each frame, so one Feed can answer several frames, and their
        // replies are concatenated.
        Bytes reply = ApplyPlan(Handle(frame));
        out.insert(out.end(), reply.begin(), reply.end());
    }
}

void Unit::ServeOnly(const std::set<std::uint8_t>& slaves, bool unknownReadsZero) {
    restricted_ = true;
    unknownReadsZero_ = unknownReadsZero;
    slaves_ = slaves;
}

bool Unit::Serves(GateKey gate, bool write) const {
    if (!restricted_) {
        return true;
    }
    // A slave counts as served if it was listed or if any known gate belongs to it, so a Set made
    // after ServeOnly widens the set of served slaves.
    bool slaveServed = slaves_.count(gate.slave) != 0;
    for (const auto& known : gates_) {
        slaveServed = slaveServed || known.first.slave == gate.slave;
    }
    if (!slaveServed) {
        return false;
    }
    if (write && gate.function != kWritableFunction) {
        return false;
    }
    // With unknownReadsZero, a write to function 101 may create a gate that did not exist.
    return unknownReadsZero_ || gates_.count(gate) != 0;
}

Bytes Unit::Answer(const Bytes& frame) {
    // Requires at least 7 bytes and a length that matches the last-index byte, because Handle
    // reads bytes up to index 5 and takes the last byte as the checksum.
    if (frame.size() < 7 || frame.size() != static_cast<std::size_t>(frame[1]) + 1) {
        return {};
    }
    return Handle(frame);
}

Bytes Unit::Handle(const Bytes& frame) {
    const std::size_t last = frame.size() - 1;
    // The checksum is checked first, so a master initialisation frame with a wrong checksum counts
    // as a bad checksum, not as an init.
    if (Checksum(frame.data(), last) != frame[last]) {
        ++counters_.badChecksums;
        return {};
    }
    const std::uint8_t slave = frame[2];
    const std::uint8_t function = frame[3];
    const std::uint8_t command = frame[4];
    const std::uint8_t equipment = frame[5];
    if (slave == kMasterSlave) {
        ++counters_.masterInits;
        return {};
    }
    // Only a 7-byte read or an 8-byte write gets a reply; any other command or length is dropped
    // without being counted.
    if (command == kRead && last == 6) {
        ++counters_.readRequests;
        if (!Serves({slave, function, equipment}, false)) {
            return {};
        }
        return Reply(slave, function, equipment, Get({slave, function, equipment}));
    }
    if (command == kWrite && last == 7) {
        ++counters_.writeRequests;
        if (!Serves({slave, function, equipment}, true)) {
            return {};
        }
        Set({slave, function, equipment}, frame[6]);
        return Reply(slave, function, equipment, frame[6]);
    }
    return {};
}

Bytes Unit::Reply(std::uint8_t slave, std::uint8_t function, std::uint8_t equipment,
                  std::uint8_t value) {
    // Slave and function swap places in the reply. The checksum slot is filled afterwards, from
    // bytes 1 to 6.
    Bytes reply{kStart, 0x07, kReplySlave, function, slave, equipment, value, 0};
    reply[7] = Checksum(reply.data(), 7);
    return reply;
}

Bytes Unit::ApplyPlan(Bytes reply) {
    if (reply.empty()) {
        return reply;
    }
    // Only non-empty replies advance the count, so "every Nth" refers to replies the unit would
    // actually have sent.
    ++replies_;
    // Silence takes priority over the other faults. Corruption and truncation can hit the same
    // reply: with corruptValueEvery 3 and truncateEvery 2, reply 6 gets both.
    if (faults_.silentEvery != 0 && replies_ % faults_.silentEvery == 0) {
        ++counters_.repliesSilenced;
        return {};
    }
    if (faults_.corruptValueEvery != 0 && replies_ % faults_.corruptValueEvery == 0) {
        ++counters_.repliesCorrupted;
        // Flips bit 4 of the value byte without recomputing the checksum, so the reply's checksum
        // no longer matches.
        reply[6] ^= 0x10;
    }
    if (faults_.truncateEvery != 0 && replies_ % faults_.truncateEvery == 0) {
        ++counters_.repliesTruncated;
        reply.pop_back();
    }
    return reply;
}

}  // namespace sim
