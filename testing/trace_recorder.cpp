/*
 * Collects host log lines into the recorder constructed last: the constructor installs Sink and
 * keeps the sink it replaced, and the destructor restores that sink and clears the active pointer.
 */
#include "testing/trace_recorder.h"

#include <cstdarg>
#include <cstdio>

#include "host/log_sink.h"
#include "testing/format_line.h"

namespace {
TraceRecorder* active = nullptr;
}  // namespace

TraceRecorder::TraceRecorder() : previous_(SetHostLogSink(&TraceRecorder::Sink)) {
    active = this;
}

TraceRecorder::~TraceRecorder() {
    SetHostLogSink(previous_);
    active = nullptr;
}

std::vector<std::string> TraceRecorder::Texts() const {
    std::vector<std::string> texts;
    texts.reserve(lines_.size());
    for (const TraceLine& line : lines_) {
        texts.push_back(line.text);
    }
    return texts;
}

int VPI_CDECL TraceRecorder::Sink(unsigned int category, const char* format, ...) {
    // Longer lines are cut to 1023 characters; when no recorder is active the line is formatted
    // and dropped.
    char text[1024];
    va_list values;
    va_start(values, format);
    FormatHostLine(text, sizeof text, format, values);
    va_end(values);
    if (active != nullptr) {
        active->lines_.push_back(TraceLine{category, text});
    }
    return 0;
}
