/*
 * Writes recordings as plain text, reads them back, and turns a loaded recording into a unit that
 * answers requests from it. Recorder appends one line per chunk of bytes or per event and flushes
 * after each line, so the file keeps up with the session. LoadRecording parses such a file back
 * into chunks in time order and skips event lines. ReplayUnit splits the master's chunks into
 * frames and gives each frame the unit chunks that follow it as its answer; Answer then looks
 * requests up from where the previous match left off.
 */
#include "sim/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

Recorder::~Recorder() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool Recorder::Open(const std::string& path, std::string* error) {
    // O_EXCL makes the open fail with EEXIST when the path already exists, which is what the extra
    // hint in the message relies on; O_CLOEXEC keeps the descriptor out of any child process.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error =
            "--record " + path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (an existing file is never overwritten: choose a new name)" : "");
        return false;
    }
    // Until fdopen succeeds the descriptor is still ours and must be closed here; after that,
    // fclose in the destructor closes it.
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) {
        close(fd);
        *error = "--record " + path + ": " + std::strerror(errno);
        return false;
    }
    // The header starts with '#', so LoadRecording drops it as a comment.
    std::fprintf(file_,
                 "# vezivadu-sim recording: ms since the start, who sent the bytes (master or "
                 "unit), the bytes in hex\n");
    std::fflush(file_);
    return true;
}

void Recorder::Bytes(double ms, Direction direction, const sim::Bytes& bytes) {
    if (file_ != nullptr && !bytes.empty()) {
        // A fixed-width time and a direction padded to six characters keep the hex column aligned;
        // 1.5 ms prints as "       1.500".
        std::fprintf(file_, "%12.3f  %-6s  %s\n", ms, DirectionName(direction), Hex(bytes).c_str());
        std::fflush(file_);
    }
}

void Recorder::Event(double ms, const std::string& text) {
    if (file_ != nullptr) {
        // "event" takes the direction column, and LoadRecording skips these lines without reading
        // their text.
        std::fprintf(file_, "%12.3f  event   %s\n", ms, text.c_str());
        std::fflush(file_);
    }
}

bool LoadRecording(const std::string& path, std::vector<RecordedChunk>* chunks,
                   std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "--replay " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Everything from the first '#' on is dropped, so a comment-only or blank line has no time
        // field and is skipped just below.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string time;
        std::string who;
        if (!(fields >> time)) {
            continue;
        }
        // Prefixes the path and the 1-based line number, as in "rec.txt:7: ...", and returns false
        // so a caller can write return fail(...).
        const auto fail = [&](const std::string& why) {
            error->assign(path).append(":").append(std::to_string(number)).append(": ");
            error->append(why);
            return false;
        };
        char* end = nullptr;
        const double ms = std::strtod(time.c_str(), &end);
        // The whole time token must parse: for "12.5ms" strtod stops at 'm' and the line is
        // rejected, as are NaN, infinities, negative times and a missing second field.
        if (end != time.c_str() + time.size() || !std::isfinite(ms) || ms < 0 || !(fields >> who)) {
            return fail("expected a time in ms and master, unit or event");
        }
        if (who == "event") {
            continue;
        }
        if (who != "master" && who != "unit") {
            return fail("'" + who + "' is neither master, unit nor event");
        }
        RecordedChunk chunk{ms, who == "master" ? Direction::kMaster : Direction::kUnit, {}};
        std::string hex;
        while (fields >> hex) {
            // Each byte must be exactly two hex digits, so "0x1" or "abc" is rejected before
            // stoul, which then cannot fail.
            if (hex.size() != 2 ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return fail("'" + hex + "' is not a byte in two hex digits");
            }
            chunk.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
        // Equal times are allowed, only a decrease is an error; chunks already appended stay in
        // the caller's vector when a later line fails.
        if (!chunks->empty() && ms < chunks->back().ms) {
            return fail("the time goes backwards");
        }
        chunks->push_back(chunk);
    }
    return true;
}

// One splitter sees every master chunk, so a frame spread over two reads still becomes one
// request; skipped bytes make no exchange, and unit chunks seen before the first request are
// dropped. Several frames in one chunk each get an exchange, and the unit's bytes go to the last
// one.
ReplayUnit::ReplayUnit(const std::vector<RecordedChunk>& chunks) {
    FrameSplitter splitter;
    double anchor = 0.0;  // time of the request, then of the last unit chunk
    for (const RecordedChunk& chunk : chunks) {
        if (chunk.direction == Direction::kMaster) {
            for (const SplitEvent& event : splitter.Feed(chunk.bytes)) {
                if (!event.skipped) {
                    exchanges_.push_back({event.bytes, {}});
                    anchor = chunk.ms;
                }
            }
        } else if (!exchanges_.empty()) {
            // Each unit chunk's delay counts from the request or from the previous unit chunk,
            // clamped at zero and rounded: a request at 10.0 ms and replies at 14.6 and 20.0 ms
            // give delays of 5 and 5.
            const double gap = std::max(0.0, chunk.ms - anchor);
            exchanges_.back().answer.push_back(
                {chunk.bytes, static_cast<unsigned>(std::lround(gap))});
            anchor = chunk.ms;
        }
    }
}

// The search starts at next_ and wraps round; with exchanges A, B, A, two A requests in a row get
// the answers at index 0 and then index 2. With no exchanges the loop never runs and false is
// returned.
bool ReplayUnit::Answer(const sim::Bytes& request, std::vector<ReplyPiece>* pieces) {
    const std::size_t count = exchanges_.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (next_ + step) % count;
        if (exchanges_[index].request == request) {
            *pieces = exchanges_[index].answer;
            // next_ may become equal to count; the modulo above brings it back to 0.
            next_ = index + 1;
            return true;
        }
    }
    pieces->clear();
    return false;
}

}  // namespace sim
