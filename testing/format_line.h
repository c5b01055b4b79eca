// Formats one log line as the host's err does: a printf-style format and the
// values the module passed with it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Writes at most size bytes (always terminated) and returns what vsnprintf
// returns. The format is the module's, never data from the line.
inline int FormatHostLine(char* text, std::size_t size, const char* format, va_list values) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    return std::vsnprintf(text, size, format, values);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
