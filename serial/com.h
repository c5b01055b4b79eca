// The serial line library: eight stateless operations over the platform's
// serial calls, with small integer results. It keeps nothing between calls
// and writes no log; its callers log.
#pragma once

#include <cstdint>

#include "platform/win32_serial.h"
#include "serial/line_settings.h"

// Status codes of ComOpen, ComClose, ComWrite and ComRead.
namespace com_status {
constexpr std::uint32_t kDone = 0;
constexpr std::uint32_t kCannotOpen = 1;       // no device, held, or time-outs refused
constexpr std::uint32_t kShortWrite = 2;       // fewer bytes taken than asked
constexpr std::uint32_t kStateUnreadable = 4;  // GetCommState failed
constexpr std::uint32_t kSettingsRefused = 5;  // SetCommState failed
constexpr std::uint32_t kIoFailed = 7;         // close, write or read failed, or no byte read
}  // namespace com_status

// Results of ComPurge.
namespace purge_status {
constexpr std::uint32_t kDrained = 0;
constexpr std::uint32_t kReadFailed = 1;  // the drain's last read failed
}  // namespace purge_status

// Out-parameters below are written only as each function says; callers rely
// on nothing more.

// Opens and configures a port. *handle is always written, right after the
// platform's open: kDone leaves the open port there; any other status leaves
// a handle that must not be used (the port was not opened, or has been
// closed again).
std::uint32_t ComOpen(const char* deviceName, const LineSettings& settings,
                      std::uint16_t lineControl, HANDLE* handle);

// Closes the port: 0, or 7 when the platform refuses (the port stays open).
std::uint32_t ComClose(HANDLE handle);

// Sets the total read time-out in units of 10 ms, at most 214,748,364 units
// (about 25 days): larger values give that longest time-out. Returns the
// time-out in force before the call, in the same units; 0 when a platform
// call failed.
std::uint32_t ComSetReadTimeout(HANDLE handle, std::uint32_t units);

// Drains pending input in reads of 512 bytes, five at the most, so that a
// line that never falls silent cannot hold the caller. kDrained, or
// kReadFailed when the last read of the drain failed.
std::uint32_t ComPurge(HANDLE handle);

// Holds a break on the line for the duration. Always 0.
std::uint32_t ComBreak(std::uint32_t durationMs, HANDLE handle);

// Writes count bytes. When the platform's write succeeds (kDone or
// kShortWrite), *written (when not null) gets the count taken; on kIoFailed
// *written is not written.
std::uint32_t ComWrite(HANDLE handle, const std::uint8_t* bytes, std::uint32_t count,
                       std::uint32_t* written);

// Reads count bytes (at most 65,535). *received (when not null) is always
// written: the number of bytes that arrived, whatever the status (0 when
// none did).
std::uint32_t ComRead(HANDLE handle, std::uint8_t* buffer, std::uint32_t count,
                      std::uint32_t* received);

// Waits the duration. Always 0.
std::uint32_t ComPause(std::uint32_t durationMs);
