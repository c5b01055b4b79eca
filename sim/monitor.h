// The decoded monitor: splits the bytes of each direction into frames
// (skipping what does not start a frame, as a receiver resynchronises) and
// writes one line per frame with its time, direction, kind, fields,
// checksum verdict, bytes and any fault the unit applied.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/unit.h"

namespace sim {

using Clock = std::chrono::steady_clock;

enum class Direction : std::uint8_t { kMaster, kUnit };
enum class FrameKind : std::uint8_t { kRead, kWrite, kInit, kReply, kUnknown };

const char* DirectionName(Direction direction);
const char* KindName(FrameKind kind);
FrameKind Classify(Direction direction, const Bytes& frame);
bool ChecksumOk(const Bytes& frame);
std::string Hex(const Bytes& bytes);

struct SplitEvent {
    bool skipped;  // bytes that start no frame, else one whole frame
    Bytes bytes;
};

// Splits a byte stream into frames: a frame starts with FF followed by a
// last index of 6, 7 or 8 and runs for that many bytes more.
class FrameSplitter {
  public:
    std::vector<SplitEvent> Feed(const std::uint8_t* bytes, std::size_t count);
    std::vector<SplitEvent> Feed(const Bytes& bytes) { return Feed(bytes.data(), bytes.size()); }
    bool HasPending() const { return !pending_.empty(); }
    // The bytes of an unfinished frame, removed from the splitter.
    Bytes TakePending();
    void Reset() { pending_.clear(); }

  private:
    Bytes pending_;
};

// One monitor line; `note` (e.g. "fault bad-checksum") goes at its end.
std::string FormatFrame(double ms, Direction direction, const Bytes& frame,
                        const std::string& note);
std::string FormatSkipped(double ms, Direction direction, const Bytes& bytes,
                          const std::string& note);
std::string FormatPartial(double ms, Direction direction, const Bytes& bytes,
                          const std::string& note);
std::string FormatEvent(double ms, const std::string& text);

class Monitor {
  public:
    Monitor(std::FILE* out, Clock::time_point start) : out_(out), start_(start) {}
    void Enable(bool on) { on_ = on; }
    bool On() const { return on_; }
    double Ms(Clock::time_point when) const;
    void Line(const std::string& line);

  private:
    std::FILE* out_;
    Clock::time_point start_;
    bool on_ = false;
};

}  // namespace sim
