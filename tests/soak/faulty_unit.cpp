/*
 * Plays a unit on a pseudo-terminal that the module opens through a short symlink under /tmp. The
 * constructor reserves that link name, and OpenLine creates the terminal, keeps its slave side
 * open in raw mode, repoints the link and starts the Serve thread. Serve reads the master side,
 * cuts out frames with valid checksums and hands each one to Handle. Handle updates the gates,
 * takes a fault from Choose (queued faults first, then the random mix), and schedules the reply
 * bytes with send times that Serve writes once due. The test thread's setters and Handle share
 * state under mutex_, while pending_ and outgoing_ belong to the serving thread alone.
 */
#include "tests/soak/faulty_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/unit.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The frame bytes and the checksum rule are the simulated unit's.
using sim::frame::kMasterSlave;
using sim::frame::kRead;
using sim::frame::kReplySlave;
using sim::frame::kStart;
using sim::frame::kWrite;
// Index of the checksum byte in the eight-byte reply.
constexpr std::size_t kReplyLast = 7;

std::uint8_t Checksum(const std::uint8_t* frame, std::size_t last) {
    return sim::Unit::Checksum(frame, last);
}

// Writes every byte, or gives up when the line is gone.
void WriteAll(int fd, const Bytes& bytes) {
    // EINTR and EAGAIN are retried straight away; any other error drops the rest of the bytes
    // without a report.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
        // n is -1 on a retried error, so only a positive count moves the position.
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace

// kCount, and any value outside the enum, gives "?".
const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return "none";
        case Fault::kSilent:
            return "silent";
        case Fault::kTruncated:
            return "truncated";
        case Fault::kSplit:
            return "split";
        case Fault::kBitFlip:
            return "bit-flip";
        case Fault::kWrongEcho:
            return "wrong-echo";
        case Fault::kNoise:
            return "noise";
        case Fault::kLate:
            return "late";
        case Fault::kForged:
            return "forged";
        case Fault::kTwoBitFlip:
            return "two-bit-flip";
        case Fault::kCount:
            break;
    }
    return "?";
}

// kNone, kForged and kTwoBitFlip are left out of this list.
std::vector<Fault> DetectableFaults() {
    return {Fault::kSilent,    Fault::kTruncated, Fault::kSplit, Fault::kBitFlip,
            Fault::kWrongEcho, Fault::kNoise,     Fault::kLate};
}

FaultyUnit::FaultyUnit(std::uint32_t seed) : random_(seed) {
    // A short link name of our own: /tmp/vq and four characters.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The name generator is separate from random_ and is seeded with the process id and the clock,
    // so parallel runs pick different names while the fault draws still depend only on seed.
    std::mt19937 names(static_cast<std::uint32_t>(getpid()) * 7919u + seed +
                       static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
    // After 200 taken names name_ stays empty and the unit stays not Ok.
    for (int attempt = 0; attempt < 200 && name_.empty(); ++attempt) {
        std::string candidate = "/tmp/vq";
        for (int i = 0; i < 4; ++i) {
            // sizeof counts the terminating null, so one is taken off to leave 36 characters; the
            // result, such as /tmp/vq plus four, is 11 characters long.
            candidate += kAlphabet[names() % (sizeof kAlphabet - 1)];
        }
        // Taken by symlink itself, which fails when the name exists.
        if (symlink("/nonexistent", candidate.c_str()) == 0) {
            name_ = candidate;
        }
    }
    if (name_.empty()) {
        return;
    }
    ok_ = OpenLine();
}

// CloseLine joins the serving thread before the link is removed.
FaultyUnit::~FaultyUnit() {
    CloseLine();
    if (!name_.empty()) {
        unlink(name_.c_str());
    }
}

bool FaultyUnit::OpenLine() {
    // O_CLOEXEC keeps these descriptors from passing to programs the test starts with exec.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        return false;
    }
    const char* slave = ptsname(master_);
    if (slave == nullptr) {
        return false;
    }
    const std::string slavePath = slave;
    // A slave descriptor held open keeps the line up between the module's
    // opens; raw mode keeps the line discipline from echoing early bytes.
    holder_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder_ < 0) {
        return false;
    }
    termios raw{};
    // When the attributes cannot be read, the line stays in its default mode and opening still
    // succeeds.
    if (tcgetattr(holder_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(holder_, TCSANOW, &raw);
    }
    // Point the name at the new line in one step.
    const std::string fresh = name_ + ".new";
    // Removes a leftover link from an earlier failed attempt, which would make symlink fail.
    unlink(fresh.c_str());
    // rename swaps the new link over the old one, so the name never goes missing while it is
    // repointed.
    if (symlink(slavePath.c_str(), fresh.c_str()) != 0 ||
        rename(fresh.c_str(), name_.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    // CloseLine left stop_ true; it must be cleared before the thread starts, or Serve would
    // return at once.
    stop_ = false;
    server_ = std::thread([this] { Serve(); });
    return true;
}

// The thread is stopped and joined before master_ is closed, because Serve reads master_. Clearing
// the buffers drops half frames and unsent replies so that a restored line starts empty. Calling
// it twice does no harm.
void FaultyUnit::CloseLine() {
    stop_ = true;
    if (server_.joinable()) {
        server_.join();
    }
    if (holder_ >= 0) {
        close(holder_);
        holder_ = -1;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    pending_.clear();
    outgoing_.clear();
}

// ok_ is left as it was; only Restore changes it.
void FaultyUnit::HangUp() {
    CloseLine();
    // While the line is away its name leads nowhere, so that no open can
    // reach a pseudo-terminal that the system hands to someone else.
    const std::string fresh = name_ + ".new";
    unlink(fresh.c_str());
    if (symlink("/nonexistent", fresh.c_str()) == 0) {
        rename(fresh.c_str(), name_.c_str());
    }
}

bool FaultyUnit::Restore() {
    CloseLine();
    ok_ = OpenLine();
    return ok_;
}

void FaultyUnit::Set(Gate gate, std::uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    gates_[gate] = value;
}

// A gate never set reads as 0, the same value Handle replies with.
std::uint8_t FaultyUnit::Get(Gate gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = gates_.find(gate);
    return found == gates_.end() ? 0 : found->second;
}

void FaultyUnit::SetMix(const FaultMix& mix) {
    std::lock_guard<std::mutex> lock(mutex_);
    mix_ = mix;
}

void FaultyUnit::Queue(Fault fault, unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds count copies in FIFO order; a count of 0 adds none.
    queued_.insert(queued_.end(), count, fault);
}

void FaultyUnit::FlipNext(unsigned firstBit, unsigned secondBit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bits are reduced modulo 64, so 70 becomes 6. The pairs are used only by kTwoBitFlip faults,
    // one pair per fault.
    flips_.emplace_back(firstBit % 64, secondBit % 64);
}

// Handle adds minMs plus a draw below maxMs - minMs + 1, so 10 and 20 give a delay of 10 to 20 ms.
void FaultyUnit::DelaySlave(std::uint8_t slave, unsigned minMs, unsigned maxMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[slave] = {minMs, maxMs};
}

// Drops any exchanges left from before, so EndOp returns only what came after this call.
void FaultyUnit::BeginOp() {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = true;
    exchanges_.clear();
}

std::vector<Exchange> FaultyUnit::EndOp() {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = false;
    std::vector<Exchange> taken;
    // The swap hands over the record and leaves exchanges_ empty for the next operation.
    taken.swap(exchanges_);
    return taken;
}

std::array<unsigned, kFaultKinds> FaultyUnit::Injected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_;
}

unsigned FaultyUnit::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

unsigned FaultyUnit::ForeignRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
}

void FaultyUnit::OnlySlave(std::uint8_t slave) {
    std::lock_guard<std::mutex> lock(mutex_);
    onlySlave_ = slave;
}

void FaultyUnit::Serve() {
    std::uint8_t buffer[256];
    while (!stop_) {
        // poll waits at most 10 ms, and less when a reply falls due sooner, never below 0: with a
        // reply due in 3 ms it waits 3 ms, so due replies are not held back.
        int timeout = 10;
        const auto now = Clock::now();
        for (const Outgoing& out : outgoing_) {
            const auto left = std::chrono::duration_cast<Ms>(out.at - now).count();
            timeout = std::max(0, std::min(timeout, static_cast<int>(left)));
        }
        pollfd watch{master_, POLLIN, 0};
        // A hang-up without data sets no POLLIN, so the loop simply goes round again until
        // stopped.
        if (poll(&watch, 1, timeout) > 0 && (watch.revents & POLLIN) != 0) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.insert(pending_.end(), buffer, buffer + n);
            }
        }
        // Take every whole frame; resynchronise on a start byte followed by
        // a plausible last index, and drop frames whose checksum is wrong.
        for (;;) {
            const std::size_t skip = sim::frame::SkipToFrameStart(pending_);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
            if (pending_.size() < 2) {
                break;
            }
            // Byte 1 holds the index of the last byte, so 0x06 means a seven-byte frame.
            const std::size_t length = std::size_t{pending_[1]} + 1;
            if (pending_.size() < length) {
                break;
            }
            const Bytes frame(pending_.begin(),
                              pending_.begin() + static_cast<std::ptrdiff_t>(length));
            if (Checksum(frame.data(), length - 1) != frame[length - 1]) {
                // Only the start byte is dropped, so a real frame that begins inside the rejected
                // bytes can still be found.
                pending_.erase(pending_.begin());
                continue;
            }
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(length));
            // Handle may add replies to outgoing_, and they are sent below in the same pass if
            // already due.
            Handle(frame, Clock::now());
        }
        // Send what is due, in the order it falls due.
        std::stable_sort(outgoing_.begin(), outgoing_.end(),
                         [](const Outgoing& a, const Outgoing& b) { return a.at < b.at; });
        const auto due = Clock::now();
        std::size_t sent = 0;
        while (sent < outgoing_.size() && outgoing_[sent].at <= due) {
            WriteAll(master_, outgoing_[sent].bytes);
            ++sent;
        }
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(sent));
    }
}

// below must be greater than 0.
unsigned FaultyUnit::Draw(unsigned below) {
    return static_cast<unsigned>(random_() % below);
}

// Runs under mutex_, taken by Handle. Queued faults win in FIFO order; otherwise a fault comes
// with a chance of perMille in 1000, so 50 means 5%, and its kind is drawn evenly from kinds.
Fault FaultyUnit::Choose() {
    if (!queued_.empty()) {
        const Fault fault = queued_.front();
        queued_.erase(queued_.begin());
        return fault;
    }
    if (mix_.perMille == 0 || mix_.kinds.empty() || Draw(1000) >= mix_.perMille) {
        return Fault::kNone;
    }
    return mix_.kinds[Draw(static_cast<unsigned>(mix_.kinds.size()))];
}

void FaultyUnit::Schedule(Bytes bytes, Clock::time_point at) {
    outgoing_.push_back(Outgoing{at, std::move(bytes)});
}

void FaultyUnit::Handle(const Bytes& frame, Clock::time_point now) {
    // A read of seven bytes has last index 6, and a write of eight has last index 7.
    const std::size_t last = frame.size() - 1;
    const Gate gate{frame[2], frame[3], frame[5]};
    const std::uint8_t command = frame[4];
    // Frames from the master's slave number are neither answered, counted nor recorded.
    if (gate.slave == kMasterSlave) {
        return;  // the master's initialisation frame gets no reply
    }
    // The command and the frame length must agree; anything else is dropped without counting.
    const bool isRead = command == kRead && last == 6;
    const bool isWrite = command == kWrite && last == 7;
    if (!isRead && !isWrite) {
        return;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    // onlySlave_ is an int so that -1 can mean no filter while every byte value stays a valid
    // slave.
    if (onlySlave_ >= 0 && gate.slave != onlySlave_) {
        ++foreign_;
    }
    if (isWrite) {
        // The write is stored before the reply is built, so the reply carries the new value and
        // the write takes effect whatever fault follows.
        gates_[gate] = frame[6];
    }
    const auto found = gates_.find(gate);
    const std::uint8_t value = found == gates_.end() ? 0 : found->second;

    Bytes reply{kStart, 0x07, kReplySlave, gate.function, gate.slave, gate.equipment, value, 0};
    reply[kReplyLast] = Checksum(reply.data(), kReplyLast);
    // value is recorded before any fault changes the reply.
    Exchange exchange{gate, isWrite, value, Choose(), 1};
    auto at = now;
    const auto delay = delays_.find(gate.slave);
    if (delay != delays_.end()) {
        const unsigned span = delay->second.second - delay->second.first + 1;
        at += Ms(delay->second.first + Draw(span));
    }
    // A floor of 4 keeps timeout / 4 at 1 or more, so Draw is never asked for a number below 0.
    // With the default of 50 ms, each split gap is 1 to 12 ms.
    const unsigned timeout = std::max(4u, mix_.readTimeoutMs);
    switch (exchange.fault) {
        case Fault::kNone:
        case Fault::kCount:
            break;
        case Fault::kSilent:
            // Nothing is scheduled, but the exchange is still counted and recorded.
            reply.clear();
            exchange.pieces = 0;
            break;
        case Fault::kTruncated:
            reply.pop_back();
            break;
        case Fault::kSplit: {
            // Two or three pieces, each within a quarter of the time-out of
            // the one before.
            exchange.pieces = 2 + Draw(2);
            // The first piece is 1 to 3 bytes, and a middle piece ends 1 to 3 bytes later, so at
            // most 6 are cut and the last piece keeps 2 or more. With cuts at 2 and 4, the pieces
            // are bytes 0–1, 2–3 and 4–7.
            std::size_t cut = 1 + Draw(3);
            Schedule(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut)), at);
            if (exchange.pieces == 3) {
                const std::size_t second = cut + 1 + Draw(3);
                at += Ms(1 + Draw(timeout / 4));
                Schedule(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(cut),
                               reply.begin() + static_cast<std::ptrdiff_t>(second)),
                         at);
                cut = second;
            }
            at += Ms(1 + Draw(timeout / 4));
            // What is left goes to the final Schedule below, at the latest time.
            reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut));
            break;
        }
        case Fault::kBitFlip: {
            // The bit lands in byte bit / 8 at position bit % 8, so 19 flips bit 3 of byte 2; the
            // start byte and the checksum can be hit too.
            const unsigned bit = Draw(64);
            reply[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            break;
        }
        case Fault::kWrongEcho:
            // The checksum is recomputed so that only the echoed equipment is wrong; an equipment
            // of 255 wraps to 0.
            reply[5] = static_cast<std::uint8_t>(reply[5] + 1);
            reply[kReplyLast] = Checksum(reply.data(), kReplyLast);
            break;
        case Fault::kNoise: {
            // One to five random bytes go before the reply.
            Bytes noisy(1 + Draw(5));
            for (std::uint8_t& byte : noisy) {
                byte = static_cast<std::uint8_t>(random_());
            }
            reply.insert(reply.begin(), noisy.begin(), noisy.end());
            break;
        }
        case Fault::kLate: {
            const unsigned span = mix_.lateExtraMaxMs - mix_.lateExtraMinMs + 1;
            // The lateness is added on top of any slave delay: with the defaults, 55 to 130 ms
            // after that time.
            at += Ms(mix_.readTimeoutMs + mix_.lateExtraMinMs + Draw(span));
            break;
        }
        case Fault::kForged:
            // XOR with 1 to 255 always changes the value, and the recomputed checksum makes the
            // reply look valid.
            reply[6] = static_cast<std::uint8_t>(reply[6] ^ (1 + Draw(255)));
            reply[kReplyLast] = Checksum(reply.data(), kReplyLast);
            break;
        case Fault::kTwoBitFlip: {
            unsigned first = Draw(64);
            // The second bit is drawn from 63 and moved past the first, so the two differ: first
            // 10 and a draw of 10 give 11. A pair from FlipNext overrides both, but the draws are
            // still made, so the random sequence does not change.
            unsigned second = Draw(63);
            second += second >= first ? 1 : 0;
            if (!flips_.empty()) {
                first = flips_.front().first;
                second = flips_.front().second;
                flips_.erase(flips_.begin());
            }
            reply[first / 8] ^= static_cast<std::uint8_t>(1u << (first % 8));
            reply[second / 8] ^= static_cast<std::uint8_t>(1u << (second % 8));
            break;
        }
    }
    if (!reply.empty()) {
        Schedule(std::move(reply), at);
    }
    // kNone is counted too, at index 0.
    ++injected_[static_cast<std::size_t>(exchange.fault)];
    // Exchanges are kept only between BeginOp and EndOp.
    if (recording_) {
        exchanges_.push_back(exchange);
    }
}

}  // namespace soak
