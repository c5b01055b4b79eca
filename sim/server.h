// The simulator's event loop: one thread, every wait a poll on a deadline,
// so that a signal is seen at once whatever is going on (a delayed reply,
// paced bytes, a hang-up). It serves the simulated unit, a replayed unit or
// a relay to a real device on its pseudo-terminal, with the monitor, the
// recorder and the counters.
#pragma once

#include <csignal>
#include <cstdio>
#include <deque>
#include <string>

#include "sim/faults.h"
#include "sim/line.h"
#include "sim/link.h"
#include "sim/monitor.h"
#include "sim/options.h"
#include "sim/record.h"
#include "sim/unit.h"

namespace sim {

// Blocks the signals the simulator handles (they are taken only inside its
// poll) and installs their handlers. Call once, before Server::Run.
void InstallSignalHandlers();

struct Stats {
    unsigned frames[5] = {};  // by FrameKind, from the master
    unsigned unitFrames = 0;  // frames from the unit (replies)
    unsigned badChecksums = 0;
    unsigned skippedFromMaster = 0;
    unsigned skippedFromUnit = 0;
    unsigned partials = 0;
    unsigned repliesSent = 0;
    unsigned unanswered = 0;
    unsigned faults[kFaultKindCount] = {};
    unsigned hangups = 0;
};

class Server {
  public:
    Server(const Options& options, std::FILE* out, std::FILE* err);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until a signal asks it to stop; returns the exit code.
    int Run();
    const Stats& Counters() const { return stats_; }

  private:
    struct Outgoing {
        Bytes bytes;
        Clock::time_point due;
        std::string note;
        bool describe = true;  // a monitor line when it starts going out
        bool first = true;     // the first piece of a reply ...
        bool last = true;      // ... and its last: a frame may span the pieces between
        bool started = false;
        std::size_t sent = 0;
    };

    bool Setup(int* exitCode);
    void Loop();
    bool OpenLine();
    void Hangup(unsigned backInMs, Clock::time_point now);
    void OnMasterBytes(const Bytes& bytes, Clock::time_point now);
    void OnDeviceBytes(const Bytes& bytes, Clock::time_point now);
    void OnRequest(const Bytes& frame, Clock::time_point now);
    void Queue(const std::vector<ReplyPiece>& pieces, const std::string& note,
               Clock::time_point now);
    void FlushToMaster(Clock::time_point now);
    void FlushToDevice();
    void FlushIdleSplitters(Clock::time_point now);
    void DescribePiece(const Outgoing& piece, Clock::time_point now);
    void LineFor(Direction direction, const SplitEvent& event, const std::string& note,
                 Clock::time_point now);
    void PrintCounters();
    double Ms(Clock::time_point when) const { return monitor_.Ms(when); }

    Options options_;
    std::FILE* out_;
    std::FILE* err_;
    Clock::time_point start_;
    Monitor monitor_;
    Recorder recorder_;
    Unit unit_;
    FaultEngine faults_;
    ReplayUnit replay_;
    PseudoTerminal line_;
    LinkGuard link_;
    int device_ = -1;
    bool failed_ = false;

    FrameSplitter fromMaster_;
    FrameSplitter fromUnit_;
    FrameSplitter replyPieces_;  // the simulated unit's reply, piece by piece
    Clock::time_point lastFromMaster_;
    Clock::time_point lastFromUnit_;
    std::deque<Outgoing> toMaster_;
    Bytes toDevice_;
    Clock::time_point nextByteAt_;
    Clock::duration byteTime_{};
    unsigned framesOnLine_ = 0;
    bool hungUp_ = false;
    Clock::time_point backAt_;
    Stats stats_;
};

}  // namespace sim
