/*
 * Turns the bytes seen on the line into monitor lines. FrameSplitter holds one stream's unfinished
 * bytes and yields skipped runs and whole frames. Classify names a frame's kind, and FormatFrame,
 * FormatSkipped and FormatPartial build fixed-column lines from Head and Tail. Monitor::Line
 * prints those lines only while the monitor is enabled.
 */
#include "sim/monitor.h"

namespace sim {

namespace {

using frame::kRead;
using frame::kStart;
using frame::kWrite;
// A 9-byte master frame with this value in byte 2 is taken as the initialisation frame.
constexpr std::uint8_t kMasterMark = frame::kMasterSlave;

// Fixed widths keep the columns aligned: 12.5 ms from the master reading gives "     12.5 ms
// master  read    ".
std::string Head(double ms, Direction direction, const char* kind) {
    char text[64];
    std::snprintf(text, sizeof text, "%9.1f ms  %-6s  %-8s", ms, DirectionName(direction), kind);
    return text;
}

// Fields pad to 48 columns and the verdict to 13, so the hex starts in the same column even when
// the verdict is empty; a note follows after two spaces.
std::string Tail(const std::string& fields, const std::string& verdict, const Bytes& bytes,
                 const std::string& note) {
    char text[160];
    std::snprintf(text, sizeof text, "%-48s %-13s ", fields.c_str(), verdict.c_str());
    std::string line = text + Hex(bytes);
    if (!note.empty()) {
        line += "  " + note;
    }
    return line;
}

}  // namespace

const char* DirectionName(Direction direction) {
    return direction == Direction::kMaster ? "master" : "unit";
}

const char* KindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::kRead:
            return "read";
        case FrameKind::kWrite:
            return "write";
        case FrameKind::kInit:
            return "init";
        case FrameKind::kReply:
            return "reply";
        case FrameKind::kUnknown:
            break;
    }
    return "unknown";
}

// The shared shape is checked first: at least 7 bytes, the start byte, and byte 1 one less than
// the length. Unit frames count as replies only at 8 bytes; master frames are told apart by length
// and by byte 2 or byte 4.
FrameKind Classify(Direction direction, const Bytes& frame) {
    if (frame.size() < 7 || frame[0] != kStart || frame.size() != frame[1] + 1U) {
        return FrameKind::kUnknown;
    }
    if (direction == Direction::kUnit) {
        return frame.size() == 8 ? FrameKind::kReply : FrameKind::kUnknown;
    }
    if (frame.size() == 9 && frame[2] == kMasterMark) {
        return FrameKind::kInit;
    }
    if (frame.size() == 7 && frame[4] == kRead) {
        return FrameKind::kRead;
    }
    if (frame.size() == 8 && frame[4] == kWrite) {
        return FrameKind::kWrite;
    }
    return FrameKind::kUnknown;
}

// Frames under 3 bytes always fail; otherwise the last byte must match Unit::Checksum of all the
// bytes before it.
bool ChecksumOk(const Bytes& frame) {
    return frame.size() >= 3 && Unit::Checksum(frame.data(), frame.size() - 1) == frame.back();
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%s%02x", text.empty() ? "" : " ", b);
        text += byte;
    }
    return text;
}

// Each pass emits one skipped run, when SkipToFrameStart counts leading bytes, then one frame once
// all its bytes are held. A call can yield several events, or none while a frame is still
// arriving; the remainder waits for the next call.
std::vector<SplitEvent> FrameSplitter::Feed(const std::uint8_t* bytes, std::size_t count) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::vector<SplitEvent> events;
    for (;;) {
        const std::size_t skip = frame::SkipToFrameStart(pending_);
        if (skip != 0) {
            events.push_back({true, Bytes(pending_.begin(),
                                          pending_.begin() + static_cast<std::ptrdiff_t>(skip))});
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
        }
        if (pending_.size() < 2) {
            return events;
        }
        // Byte 1 is the frame's last index, so a value of 7 means 8 bytes in all.
        const std::size_t length = static_cast<std::size_t>(pending_[1]) + 1;
        if (pending_.size() < length) {
            return events;
        }
        events.push_back({false, Bytes(pending_.begin(),
                                       pending_.begin() + static_cast<std::ptrdiff_t>(length))});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    }
}

Bytes FrameSplitter::TakePending() {
    Bytes bytes;
    bytes.swap(pending_);
    return bytes;
}

// The checksum verdict is given for every kind, unknown frames included.
std::string FormatFrame(double ms, Direction direction, const Bytes& frame,
                        const std::string& note) {
    const FrameKind kind = Classify(direction, frame);
    char fields[96] = "";
    switch (kind) {
        case FrameKind::kRead:
            std::snprintf(fields, sizeof fields, "slave %-3u function %-3u equipment %-3u",
                          frame[2], frame[3], frame[5]);
            break;
        case FrameKind::kWrite:
            std::snprintf(fields, sizeof fields, "slave %-3u function %-3u equipment %-3u value %u",
                          frame[2], frame[3], frame[5], frame[6]);
            break;
        // Replies carry the slave in byte 4 rather than byte 2, and the line flags byte 2 when it
        // is not F0.
        case FrameKind::kReply:
            std::snprintf(fields, sizeof fields,
                          "slave %-3u function %-3u equipment %-3u value %u%s", frame[4], frame[3],
                          frame[5], frame[6], frame[2] == 0xF0 ? "" : " (byte 2 not f0)");
            break;
        case FrameKind::kInit:
            std::snprintf(fields, sizeof fields, "master initialisation");
            break;
        case FrameKind::kUnknown:
            std::snprintf(fields, sizeof fields, "%zu bytes", frame.size());
            break;
    }
    return Head(ms, direction, KindName(kind)) +
           Tail(fields, ChecksumOk(frame) ? "checksum ok" : "checksum BAD", frame, note);
}

std::string FormatSkipped(double ms, Direction direction, const Bytes& bytes,
                          const std::string& note) {
    return Head(ms, direction, "skipped") +
           Tail(std::to_string(bytes.size()) + " bytes before a frame start", "", bytes, note);
}

std::string FormatPartial(double ms, Direction direction, const Bytes& bytes,
                          const std::string& note) {
    return Head(ms, direction, "partial") +
           Tail(std::to_string(bytes.size()) + " bytes of an unfinished frame", "", bytes, note);
}

std::string FormatEvent(double ms, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%9.1f ms  ", ms);
    return head + text;
}

double Monitor::Ms(Clock::time_point when) const {
    return std::chrono::duration<double, std::milli>(when - start_).count();
}

// Flushed after each line so a reader of the output sees each frame at once.
void Monitor::Line(const std::string& line) {
    if (on_) {
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
}

}  // namespace sim
