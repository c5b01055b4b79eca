/*
 * Host-side helpers for the soak tests: a log sink that formats every host line the way the host
 * would and then drops it, a count of this process's open descriptors read from /proc/self/fd, and
 * a fixed-width text form of a gate address.
 */
#include "tests/soak/channel.h"

#include <dirent.h>

#include <cstdarg>

#include "host/log_sink.h"
#include "testing/format_line.h"

namespace soak {

namespace {

int VPI_CDECL FormattingSink(unsigned int /*category*/, const char* format, ...) {
    char text[512];
    va_list values;
    va_start(values, format);
    // The line is formatted into a stack buffer so the sink keeps nothing and holds no shared
    // state between threads.
    const int length = FormatHostLine(text, sizeof text, format, values);
    va_end(values);
    return length;
}

}  // namespace

void InstallFormattingSink() {
    SetHostLogSink(&FormattingSink);
}

int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    // opendir holds a descriptor of its own, and it shows up in the listing, so it is subtracted.
    return count - 1;  // the folder's own descriptor
}

std::string AddressOf(const Gate& gate) {
    // Each field is zero-padded, so slave 1, function 101, equipment 3 becomes "01_101_03"; the
    // largest, "255_255_255", still fits.
    char text[16];
    std::snprintf(text, sizeof text, "%02u_%03u_%02u", unsigned{gate.slave},
                  unsigned{gate.function}, unsigned{gate.equipment});
    return text;
}

}  // namespace soak
