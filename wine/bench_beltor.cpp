// BELTOR.dll for the benchmark host: err discards every line, or formats it
// into memory as the host's err does before it files it, as the benchmark
// host asks through BeltorBenchFormat.
#include <cstdarg>
#include <cstdio>

#include "testing/format_line.h"

namespace {

int formatting = 0;
char line[512];

}  // namespace

extern "C" {

__declspec(dllexport) int __cdecl err(unsigned int category, const char* format, ...) {
    if (formatting == 0 || format == nullptr) {
        return 0;
    }
    va_list values;
    va_start(values, format);
    const int length = FormatHostLine(line, sizeof line, format, values);
    va_end(values);
    return length + static_cast<int>(category & 0u);
}

__declspec(dllexport) void __cdecl BeltorBenchFormat(int on) {
    formatting = on;
}
}
