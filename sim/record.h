// Record and replay. A recording is plain text, one line per read or write
// on the line: milliseconds since the start, who sent the bytes (master or
// unit) and the bytes in hex; "event" lines note what happened to the line,
// and # starts a comment. A replayed unit answers each request with the
// bytes the recording shows after the same request, at the same delays.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/monitor.h"

namespace sim {

class Recorder {
  public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates FILE; an existing file is never overwritten.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return file_ != nullptr; }
    void Bytes(double ms, Direction direction, const sim::Bytes& bytes);
    void Event(double ms, const std::string& text);

  private:
    std::FILE* file_ = nullptr;
};

struct RecordedChunk {
    double ms;
    Direction direction;
    sim::Bytes bytes;
};

bool LoadRecording(const std::string& path, std::vector<RecordedChunk>* chunks, std::string* error);

class ReplayUnit {
  public:
    explicit ReplayUnit(const std::vector<RecordedChunk>& chunks);

    // The recorded answer to `request` (possibly no bytes at all: the unit
    // was silent); false when the recording never saw that request.
    // Requests are matched in recorded order, so a gate that changed during
    // the recording changes again on replay.
    bool Answer(const sim::Bytes& request, std::vector<ReplyPiece>* pieces);
    std::size_t Exchanges() const { return exchanges_.size(); }

  private:
    struct Exchange {
        sim::Bytes request;
        std::vector<ReplyPiece> answer;
    };
    std::vector<Exchange> exchanges_;
    std::size_t next_ = 0;
};

}  // namespace sim
