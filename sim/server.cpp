/*
 * Runs the simulator on a pseudo-terminal in one thread. Setup picks one source of answers: a
 * replayed recording, a relay to a real device, or the simulated unit with its fault engine. It
 * then opens the line and the optional link, and Loop polls until a stop signal or a failure.
 * Bytes from the master are recorded, split into frames and counted. When relaying they are
 * forwarded to the device, and the device's bytes are queued back unchanged. Otherwise each
 * frame's answer is queued in toMaster_ as timed pieces, which FlushToMaster writes out when due,
 * paced by byte when a baud rate is set. A hang-up closes the line, drops queued output and opens
 * a new pseudo-terminal later.
 */
#include "sim/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Written only by the handlers and read by the loop; volatile sig_atomic_t is the type a handler
// may safely write.
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t reportRequested = 0;
// Filled by InstallSignalHandlers with the mask that was in force before, minus the four handled
// signals.
sigset_t loopMask;  // the mask in force while polling: our signals let through

void OnStop(int signal) {
    stopSignal = signal;
}

void OnReport(int) {
    reportRequested = 1;
}

// A partial frame is reported once the line has been quiet this long.
constexpr auto kPartialAfter = std::chrono::milliseconds(200);

// Empty for a lone frame; the second of three frames from one read gets "[2/3 in one read]".
std::string Together(std::size_t index, std::size_t count) {
    if (count < 2) {
        return "";
    }
    return "[" + std::to_string(index) + "/" + std::to_string(count) + " in one read]";
}

}  // namespace

void InstallSignalHandlers() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&handled, signal);
    }
    // The signals are blocked before any handler is installed, so they can only arrive while ppoll
    // swaps in loopMask; a signal can then never slip in between the loop's flag check and its
    // wait.
    sigprocmask(SIG_BLOCK, &handled, &loopMask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigdelset(&loopMask, signal);
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStop;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    action.sa_handler = OnReport;
    sigaction(SIGUSR1, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed peer fails with EPIPE and goes through the normal
    // error path instead of ending the process.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// replay_ starts from an empty recording; Setup replaces it when --replay is given.
Server::Server(const Options& options, std::FILE* out, std::FILE* err)
    : options_(options),
      out_(out),
      err_(err),
      start_(Clock::now()),
      monitor_(out, start_),
      replay_({}) {
    monitor_.Enable(options.monitor || options.verbose);
    if (options.baud != 0 && options.relay.empty()) {
        // Ten bit times per byte, so at 9600 baud a byte takes about 1.04 ms. byteTime_ stays zero
        // when relaying, so relayed bytes are never paced.
        byteTime_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(10.0 / options.baud));
    }
}

bool Server::Setup(int* exitCode) {
    std::string error;
    *exitCode = kExitFailure;
    if (!options_.record.empty() && !recorder_.Open(options_.record, &error)) {
        std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
        return false;
    }
    // --replay wins over --relay; the simulated unit and its faults are set up only when neither
    // is given.
    if (!options_.replay.empty()) {
        std::vector<RecordedChunk> recording;
        if (!LoadRecording(options_.replay, &recording, &error)) {
            std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
            return false;
        }
        replay_ = ReplayUnit(recording);
        std::fprintf(err_, "vezivadu-sim: replaying %zu recorded exchanges from %s\n",
                     replay_.Exchanges(), options_.replay.c_str());
    } else if (!options_.relay.empty()) {
        device_ = OpenDevice(options_.relay, options_.baud, &error);
        if (device_ < 0) {
            std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
            return false;
        }
        std::fprintf(err_, "vezivadu-sim: relaying to %s\n", options_.relay.c_str());
    } else {
        std::set<std::uint8_t> slaves;
        // The set drops repeated slave numbers.
        for (unsigned slave : options_.slaves) {
            slaves.insert(static_cast<std::uint8_t>(slave));
        }
        unit_.ServeOnly(slaves, options_.unknownGatesZero);
        const std::vector<GateSetting>& gates =
            options_.defaultGates ? DefaultGates() : options_.gates;
        for (const GateSetting& setting : gates) {
            unit_.Set(setting.gate, setting.value);
        }
        // Without --seed and with a non-zero fault rate, the seed comes from the clock and the
        // process id, reduced below 10^9. It is printed so that --seed can repeat the run.
        std::uint64_t seed = options_.seed;
        if (options_.faultRate > 0.0 && !options_.seedGiven) {
            seed = static_cast<std::uint64_t>(
                       std::chrono::system_clock::now().time_since_epoch().count()) ^
                   static_cast<std::uint64_t>(getpid());
            seed %= 1000000000ULL;
        }
        if (options_.faultRate > 0.0) {
            std::fprintf(err_,
                         "vezivadu-sim: fault mix at rate %g with seed %llu (--seed %llu "
                         "repeats it)\n",
                         options_.faultRate, static_cast<unsigned long long>(seed),
                         static_cast<unsigned long long>(seed));
        }
        for (const FaultRule& rule : options_.faults) {
            std::fprintf(err_, "vezivadu-sim: fault %s\n", DescribeRule(rule).c_str());
        }
        faults_ = FaultEngine(options_.faults, options_.faultRate, options_.faultKinds, seed);
    }
    // The line opens only after the source is ready, so a bad recording or device leaves no
    // pseudo-terminal behind.
    if (!line_.Open(&error)) {
        std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
        return false;
    }
    if (!options_.link.empty()) {
        // The link can only be claimed once the line exists, because it points at line_.Path().
        if (!link_.Claim(options_.link, line_.Path(), &error)) {
            std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
            *exitCode = kExitLinkRefused;
            return false;
        }
        std::fprintf(err_, "vezivadu-sim: %s links to %s\n", options_.link.c_str(),
                     line_.Path().c_str());
    }
    recorder_.Event(Ms(Clock::now()), "serving on " + line_.Path());
    std::fprintf(out_, "vezivadu-sim: serving on %s\n", line_.Path().c_str());
    std::fflush(out_);
    return true;
}

// The cleanup below runs whether or not Setup got through, so a link, line or device opened before
// a later step failed is still released.
int Server::Run() {
    int exitCode = kExitFailure;
    if (Setup(&exitCode)) {
        Loop();
        exitCode = failed_ ? kExitFailure : kExitOk;
        PrintCounters();
    }
    link_.Release();
    line_.Close();
    if (device_ >= 0) {
        close(device_);
        device_ = -1;
    }
    return exitCode;
}

bool Server::OpenLine() {
    std::string error;
    if (!line_.Open(&error)) {
        std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
        return false;
    }
    // A link that cannot be moved to the new path is only reported; serving goes on.
    if (!link_.Repoint(line_.Path(), &error)) {
        std::fprintf(err_, "vezivadu-sim: %s\n", error.c_str());
    }
    recorder_.Event(Ms(Clock::now()), "serving on " + line_.Path());
    monitor_.Line(FormatEvent(Ms(Clock::now()), "line    back on " + line_.Path()));
    std::fprintf(out_, "vezivadu-sim: serving on %s\n", line_.Path().c_str());
    std::fflush(out_);
    return true;
}

// Closing the line also drops queued output and the master splitter's unfinished bytes.
// framesOnLine_ is reset, so --hangup-after counts again from zero on the new line. Loop reopens
// the line once backAt_ has passed.
void Server::Hangup(unsigned backInMs, Clock::time_point now) {
    ++stats_.hangups;
    line_.Close();
    toMaster_.clear();
    fromMaster_.Reset();
    framesOnLine_ = 0;
    hungUp_ = true;
    backAt_ = now + std::chrono::milliseconds(backInMs);
    const std::string text = "hang-up: line closed, back on a new pseudo-terminal in " +
                             std::to_string(backInMs) + " ms";
    recorder_.Event(Ms(now), text);
    monitor_.Line(FormatEvent(Ms(now), "line    " + text));
}

void Server::Loop() {
    std::uint8_t buffer[512];
    // Each pass reopens a line whose hang-up is over, writes what is due, reports stale partial
    // frames, works out the next deadline and polls until then.
    while (stopSignal == 0 && !failed_) {
        Clock::time_point now = Clock::now();
        if (hungUp_ && now >= backAt_) {
            hungUp_ = false;
            if (!OpenLine()) {
                failed_ = true;
                break;
            }
        }
        FlushToMaster(now);
        FlushToDevice();
        FlushIdleSplitters(now);

        // The next moment something is due, or a long nap when nothing is.
        Clock::time_point wake = now + std::chrono::seconds(1);
        bool wantWrite = false;
        if (!toMaster_.empty() && line_.IsOpen()) {
            const Outgoing& next = toMaster_.front();
            // Once a piece has started, its next byte also waits for nextByteAt_. If it is due now
            // and still queued after FlushToMaster, the write must have blocked, so the poll waits
            // for room with POLLOUT.
            const Clock::time_point due = next.started ? std::max(next.due, nextByteAt_) : next.due;
            if (due <= now) {
                wantWrite = true;  // it could not all go out: wait for room
            } else {
                wake = std::min(wake, due);
            }
        }
        if (hungUp_) {
            wake = std::min(wake, backAt_);
        }
        if (fromMaster_.HasPending()) {
            wake = std::min(wake, lastFromMaster_ + kPartialAfter);
        }
        if (fromUnit_.HasPending()) {
            wake = std::min(wake, lastFromUnit_ + kPartialAfter);
        }
        pollfd watch[2] = {};
        nfds_t count = 0;
        int masterIndex = -1;
        int deviceIndex = -1;
        if (line_.IsOpen()) {
            masterIndex = static_cast<int>(count);
            watch[count++] = {line_.Master(),
                              static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        }
        if (device_ >= 0) {
            deviceIndex = static_cast<int>(count);
            watch[count++] = {device_,
                              static_cast<short>(POLLIN | (toDevice_.empty() ? 0 : POLLOUT)), 0};
        }
        // The wait is clamped at zero and split for ppoll: 1.25 s becomes {1, 250000000}.
        const auto wait = std::max(Clock::duration::zero(), wake - now);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
        // Signals are delivered only inside this call. An interrupted ppoll returns -1, and the
        // loop condition then sees stopSignal.
        const int ready = ppoll(watch, count, &timeout, &loopMask);
        // Checked before the ready count, so a SIGUSR1 that interrupted the poll still prints the
        // counters.
        if (reportRequested != 0) {
            reportRequested = 0;
            PrintCounters();
        }
        // A timeout or an interruption leaves nothing to read; the next pass does the due work.
        if (ready <= 0) {
            continue;
        }
        now = Clock::now();
        if (masterIndex >= 0 && (watch[masterIndex].revents & POLLIN) != 0) {
            const ssize_t n = read(line_.Master(), buffer, sizeof buffer);
            if (n > 0) {
                OnMasterBytes(Bytes(buffer, buffer + n), now);
            }
        }
        // POLLHUP and POLLERR also lead to a read, so the device's end of file or error is noticed
        // and sets failed_, which ends the loop.
        if (deviceIndex >= 0 && (watch[deviceIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = read(device_, buffer, sizeof buffer);
            if (n > 0) {
                OnDeviceBytes(Bytes(buffer, buffer + n), now);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::fprintf(err_, "vezivadu-sim: the device %s has gone (%s)\n",
                             options_.relay.c_str(), n == 0 ? "end of file" : std::strerror(errno));
                failed_ = true;
            }
        }
    }
    if (stopSignal != 0) {
        std::fprintf(err_, "vezivadu-sim: stopped by %s\n", strsignal(stopSignal));
    }
}

// Every read is recorded and every frame is shown and counted. Only without a device is a frame
// answered here; in relay mode the device answers.
void Server::OnMasterBytes(const Bytes& bytes, Clock::time_point now) {
    lastFromMaster_ = now;
    recorder_.Bytes(Ms(now), Direction::kMaster, bytes);
    if (options_.verbose) {
        monitor_.Line(FormatEvent(Ms(now), "raw     master -> " + Hex(bytes)));
    }
    if (device_ >= 0) {
        toDevice_.insert(toDevice_.end(), bytes.begin(), bytes.end());
        FlushToDevice();
    }
    const std::vector<SplitEvent> events = fromMaster_.Feed(bytes);
    const std::size_t frames = static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const SplitEvent& e) { return !e.skipped; }));
    std::size_t index = 0;
    for (const SplitEvent& event : events) {
        // The index counts only real frames, so skipped bytes do not shift the "[k/n]" numbering.
        const std::string note = event.skipped ? "" : Together(++index, frames);
        LineFor(Direction::kMaster, event, note, now);
        if (event.skipped || device_ >= 0) {
            continue;
        }
        // With --hangup-after N, the Nth frame on a line hangs up instead of being answered, and
        // later frames from the same read are dropped.
        if (options_.hangupAfter != 0 && ++framesOnLine_ >= options_.hangupAfter) {
            Hangup(options_.hangupForMs, now);  // the frame goes unanswered
            break;
        }
        OnRequest(event.bytes, now);
        // A hang-up fault in OnRequest closes the line; the remaining frames of this read are then
        // not answered.
        if (!line_.IsOpen()) {
            break;  // hung up: the rest never reached the unit
        }
    }
}

// Device bytes are shown as frames when they arrive. They are queued with describe off and due
// now, so FlushToMaster neither records nor shows them again.
void Server::OnDeviceBytes(const Bytes& bytes, Clock::time_point now) {
    lastFromUnit_ = now;
    recorder_.Bytes(Ms(now), Direction::kUnit, bytes);
    if (options_.verbose) {
        monitor_.Line(FormatEvent(Ms(now), "raw     unit   -> " + Hex(bytes)));
    }
    for (const SplitEvent& event : fromUnit_.Feed(bytes)) {
        LineFor(Direction::kUnit, event, "", now);
    }
    if (line_.IsOpen()) {
        Outgoing out;
        out.bytes = bytes;
        out.due = now;
        out.describe = false;
        toMaster_.push_back(out);
        FlushToMaster(now);
    }
}

void Server::OnRequest(const Bytes& frame, Clock::time_point now) {
    const FrameKind kind = Classify(Direction::kMaster, frame);
    std::vector<ReplyPiece> pieces;
    if (!options_.replay.empty()) {
        // A request the recording never saw counts as unanswered; a recorded empty answer counts
        // as unanswered only for read and write frames.
        if (!replay_.Answer(frame, &pieces)) {
            ++stats_.unanswered;
            monitor_.Line(FormatEvent(Ms(now),
                                      "unit    no reply: the recording never saw this "
                                      "request"));
            return;
        }
        if (pieces.empty() && (kind == FrameKind::kRead || kind == FrameKind::kWrite)) {
            ++stats_.unanswered;
            monitor_.Line(FormatEvent(Ms(now), "unit    no reply, as recorded"));
        }
        Queue(pieces, "", now);
        return;
    }
    const Bytes reply = unit_.Answer(frame);
    if (reply.empty()) {
        // Other frame kinds may go unanswered without being counted; for read and write, the
        // checksum decides which reason is shown.
        if (kind == FrameKind::kRead || kind == FrameKind::kWrite) {
            ++stats_.unanswered;
            monitor_.Line(FormatEvent(
                Ms(now), ChecksumOk(frame) ? "unit    no reply: slave, gate or write not served"
                                           : "unit    no reply: bad checksum"));
        }
        return;
    }
    // Faults apply only to the simulated unit's replies; each applied kind is counted even when
    // the reply is then dropped or hung up on.
    const FaultedReply faulted = faults_.Apply(reply);
    for (FaultKind fault : faulted.applied) {
        ++stats_.faults[static_cast<std::size_t>(fault)];
    }
    if (faulted.hangup) {
        Hangup(faulted.hangupMs, now);
        return;
    }
    if (faulted.pieces.empty()) {
        ++stats_.unanswered;
        monitor_.Line(FormatEvent(Ms(now), "unit    no reply: fault " + AppliedNames(faulted)));
        return;
    }
    Queue(faulted.pieces, faulted.applied.empty() ? "" : "fault " + AppliedNames(faulted), now);
}

void Server::Queue(const std::vector<ReplyPiece>& pieces, const std::string& note,
                   Clock::time_point now) {
    // Piece delays add up on top of --delay: with a delay of 50 ms and pieces delayed 0 and 30 ms,
    // they fall due at now+50 and now+80. A reply counts once in repliesSent, however many pieces
    // it has.
    Clock::time_point due = now + std::chrono::milliseconds(options_.delayMs);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        due += std::chrono::milliseconds(pieces[i].delayMs);
        Outgoing out;
        out.bytes = pieces[i].bytes;
        out.due = due;
        out.note = note;
        out.first = i == 0;
        out.last = i + 1 == pieces.size();
        // Only a non-empty note gets the piece suffix, as in "fault X (piece 2/2)".
        if (pieces.size() > 1 && !note.empty()) {
            out.note +=
                " (piece " + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) + ")";
        }
        toMaster_.push_back(out);
    }
    if (!pieces.empty()) {
        ++stats_.repliesSent;
    }
}

// Only the front piece is written, so pieces leave in queue order. The record and monitor lines
// are written when a piece's first byte goes out, at the time it actually starts.
void Server::FlushToMaster(Clock::time_point now) {
    while (!toMaster_.empty() && line_.IsOpen()) {
        Outgoing& next = toMaster_.front();
        if (now < next.due) {
            return;
        }
        if (!next.started) {
            next.started = true;
            // Relayed bytes were recorded and shown as they came from the
            // device.
            if (next.describe) {
                recorder_.Bytes(Ms(now), Direction::kUnit, next.bytes);
                DescribePiece(next, now);
                if (options_.verbose) {
                    monitor_.Line(FormatEvent(Ms(now), "raw     unit   -> " + Hex(next.bytes)));
                }
            }
        }
        while (next.sent < next.bytes.size()) {
            std::size_t count = next.bytes.size() - next.sent;
            if (byteTime_ != Clock::duration::zero()) {
                if (now < nextByteAt_) {
                    return;
                }
                // When paced, one byte is written and nextByteAt_ moves past now, so the next pass
                // of this loop returns; each later byte waits for its own wake.
                count = 1;
            }
            const ssize_t n = write(line_.Master(), next.bytes.data() + next.sent, count);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return;  // the poll waits for room
                }
                std::fprintf(err_, "vezivadu-sim: cannot write to the line: %s\n",
                             std::strerror(errno));
                failed_ = true;
                return;
            }
            next.sent += static_cast<std::size_t>(n);
            if (byteTime_ != Clock::duration::zero()) {
                // Taking the later of now and nextByteAt_ makes pacing restart from now after a
                // quiet spell instead of catching up in a burst.
                nextByteAt_ = std::max(now, nextByteAt_) + byteTime_;
            }
        }
        toMaster_.pop_front();
    }
}

// A partial write removes only what was written; the rest waits for the next call, which Loop
// makes once POLLOUT reports room.
void Server::FlushToDevice() {
    while (device_ >= 0 && !toDevice_.empty()) {
        const ssize_t n = write(device_, toDevice_.data(), toDevice_.size());
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(err_, "vezivadu-sim: cannot write to %s: %s\n", options_.relay.c_str(),
                             std::strerror(errno));
                failed_ = true;
            }
            return;
        }
        toDevice_.erase(toDevice_.begin(), toDevice_.begin() + n);
    }
}

// A partial frame is reported once kPartialAfter has passed since the last bytes from that side;
// TakePending empties the splitter, so it is reported once.
void Server::FlushIdleSplitters(Clock::time_point now) {
    if (fromMaster_.HasPending() && now >= lastFromMaster_ + kPartialAfter) {
        ++stats_.partials;
        monitor_.Line(FormatPartial(Ms(now), Direction::kMaster, fromMaster_.TakePending(), ""));
    }
    if (fromUnit_.HasPending() && now >= lastFromUnit_ + kPartialAfter) {
        ++stats_.partials;
        monitor_.Line(FormatPartial(Ms(now), Direction::kUnit, fromUnit_.TakePending(), ""));
    }
}

// A frame cut across pieces (a split reply) is one frame: its line comes
// when its last byte goes out. What is left unfinished at the reply's last
// piece (a truncated reply) is a partial frame.
void Server::DescribePiece(const Outgoing& piece, Clock::time_point now) {
    // Resetting at the first piece keeps leftovers from an earlier reply out of this one.
    if (piece.first) {
        replyPieces_.Reset();
    }
    const bool spans = replyPieces_.HasPending();
    std::vector<SplitEvent> events = replyPieces_.Feed(piece.bytes);
    const Bytes rest = piece.last ? replyPieces_.TakePending() : Bytes();
    const bool open = replyPieces_.HasPending();
    // The fault goes on the piece's last frame (bytes skipped after it, as
    // a wrong length leaves, come after the frame they belong to); on an
    // unfinished frame it goes on that one's line.
    std::size_t noted = events.size();
    // The note goes on the last real frame, or on the last event when all were skipped; events
    // [frame, skipped] put it on index 0. With a partial or unfinished frame, noted stays at
    // events.size() and no event line gets the note.
    if (rest.empty() && !open && !events.empty()) {
        noted = events.size() - 1;
        for (std::size_t i = events.size(); i-- > 0;) {
            if (!events[i].skipped) {
                noted = i;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::string note = i == noted ? piece.note : "";
        if (spans && i == 0) {
            // A frame that began in an earlier piece is described as a whole, so " (piece k/n)" is
            // cut from its note.
            note = note.substr(0, note.find(" (piece "));  // the whole frame, not one piece
        }
        LineFor(Direction::kUnit, events[i], note, now);
    }
    if (!rest.empty()) {
        ++stats_.partials;
        monitor_.Line(FormatPartial(Ms(now), Direction::kUnit, rest, piece.note));
    }
}

void Server::LineFor(Direction direction, const SplitEvent& event, const std::string& note,
                     Clock::time_point now) {
    const bool master = direction == Direction::kMaster;
    // Skipped bytes are counted by byte, not by event.
    if (event.skipped) {
        (master ? stats_.skippedFromMaster : stats_.skippedFromUnit) +=
            static_cast<unsigned>(event.bytes.size());
        monitor_.Line(FormatSkipped(Ms(now), direction, event.bytes, note));
        return;
    }
    // Master frames are counted by kind and by bad checksum; unit frames only in total.
    if (master) {
        ++stats_.frames[static_cast<std::size_t>(Classify(direction, event.bytes))];
        if (!ChecksumOk(event.bytes)) {
            ++stats_.badChecksums;
        }
    } else {
        ++stats_.unitFrames;
    }
    monitor_.Line(FormatFrame(Ms(now), direction, event.bytes, note));
}

// Called at the end of Run and, on SIGUSR1, from Loop rather than from the handler. Fault kinds
// appear in catalogue order, and only those applied at least once.
void Server::PrintCounters() {
    std::string faults;
    for (const FaultInfo& info : FaultCatalogue()) {
        const unsigned count = stats_.faults[static_cast<std::size_t>(info.kind)];
        if (count != 0) {
            faults +=
                std::string(faults.empty() ? "" : ", ") + info.name + " " + std::to_string(count);
        }
    }
    std::fprintf(err_,
                 "vezivadu-sim: from the master: %u read, %u write, %u init, %u unknown frames; "
                 "%u bad checksums; %u bytes skipped\n",
                 stats_.frames[0], stats_.frames[1], stats_.frames[2], stats_.frames[4],
                 stats_.badChecksums, stats_.skippedFromMaster);
    std::fprintf(err_,
                 "vezivadu-sim: from the unit: %u replies sent, %u requests unanswered, %u "
                 "frames seen, %u bytes skipped; %u partial frames\n",
                 stats_.repliesSent, stats_.unanswered, stats_.unitFrames, stats_.skippedFromUnit,
                 stats_.partials);
    std::fprintf(err_, "vezivadu-sim: faults applied: %s; hang-ups: %u\n",
                 faults.empty() ? "none" : faults.c_str(), stats_.hangups);
    std::fflush(err_);
}

}  // namespace sim
