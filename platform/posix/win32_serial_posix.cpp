// The serial calls of the seam on POSIX systems: opening and closing devices,
// the per-handle table, time-outs, queue sizes, break and Sleep.
//
// Every device is opened non-blocking and stays so; all waiting is done with
// poll against a monotonic deadline (read_write_posix.cpp).
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_port.h"
#include "platform/posix/posix_test_hooks.h"
#include "platform/win32_serial.h"

namespace posix_serial {
namespace {

constexpr std::uint32_t kPortSlots = 16;
// Handle values are handed out in turn from one counter for the whole
// process, so a closed handle stays invalid until some 2^31 opens later; they
// stay below 2^31, since they are printed as signed numbers, and never 0.
constexpr std::uint32_t kLargestHandle = 0x7FFFFFFFu;
constexpr DWORD kFileFlagOverlapped = 0x40000000u;

enum class SlotState {
    kFree,
    kClaimed,    // an open is under way in it
    kOpen,       // its handle is valid
    kClosing,    // its handle is closed, calls in progress still use it
    kReleasing,  // its descriptor is being released
};

struct Port {
    SlotState state;
    std::uint32_t handle;  // its handle value while open or closing, else 0
    unsigned uses;         // calls in progress on it
    int fd;
    bool isTty;
    bool exclusiveSet;   // TIOCEXCL taken at open, to be released on close
    bool settingsSaved;  // the terminal's settings at open, put back on close
    termios saved;
    COMMTIMEOUTS timeouts;
    DWORD dtrControl;
    DWORD rtsControl;
};

std::mutex tableLock;
Port ports[kPortSlots];

std::uint32_t lastHandle = 0;  // the value handed out last
std::atomic<test_hooks::CloseFunction> closeFunction{&close};

// The slot an open handle names, or -1. Called with the table locked.
int OpenSlotOf(HANDLE handle) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value > kLargestHandle) {
        return -1;
    }
    for (std::uint32_t slot = 0; slot < kPortSlots; ++slot) {
        if (ports[slot].state == SlotState::kOpen && ports[slot].handle == value) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

// The next handle value, after kLargestHandle 1 again, passing over values
// that a port still holds. Called with the table locked.
std::uint32_t NextHandle() {
    bool taken = true;
    while (taken) {
        lastHandle = lastHandle >= kLargestHandle ? 1u : lastHandle + 1u;
        taken = false;
        for (const Port& port : ports) {
            taken = taken || (port.state != SlotState::kFree && port.handle == lastHandle);
        }
    }
    return lastHandle;
}

// Reserves a free slot for an open, or -1 when every slot is taken.
int ClaimSlot() {
    const std::lock_guard<std::mutex> lock(tableLock);
    for (std::uint32_t slot = 0; slot < kPortSlots; ++slot) {
        if (ports[slot].state == SlotState::kFree) {
            ports[slot].state = SlotState::kClaimed;
            return static_cast<int>(slot);
        }
    }
    return -1;
}

void FreeSlot(int slot) {
    const std::lock_guard<std::mutex> lock(tableLock);
    ports[slot].state = SlotState::kFree;
}

// Gives the device back: its settings as they were found, exclusive mode
// off, descriptor closed. True when the descriptor was released.
bool ReleaseDescriptor(int fd, bool exclusiveSet, const termios* saved) {
    // A terminal opened by mistake (another program's pseudo-terminal) is not
    // left raw. A device that has gone away refuses; nothing is lost then.
    if (saved != nullptr) {
        while (tcsetattr(fd, TCSANOW, saved) != 0 && errno == EINTR) {
        }
    }
    if (exclusiveSet) {
        ioctl(fd, TIOCNXCL);  // nothing to do if the device is gone
    }
    // On Linux close releases the descriptor even when it reports an error
    // (EINTR, or EIO from a device that failed to flush): only EBADF means
    // there was nothing to release. The advisory lock goes with it.
    const int result = closeFunction.load()(fd);
    return result == 0 || errno != EBADF;
}

// Releases the slot of a closed port whose last use has ended. Called with
// the table locked, which it drops while the descriptor is released.
bool ReleaseSlot(int slot, std::unique_lock<std::mutex>& lock) {
    Port& port = ports[slot];
    port.state = SlotState::kReleasing;
    const int fd = port.fd;
    const bool exclusiveSet = port.exclusiveSet;
    const termios saved = port.saved;
    const bool settingsSaved = port.settingsSaved;
    lock.unlock();
    const bool released = ReleaseDescriptor(fd, exclusiveSet, settingsSaved ? &saved : nullptr);
    lock.lock();
    port.fd = -1;
    port.handle = 0;
    port.state = SlotState::kFree;
    return released;
}

// "NUL" in any case, as Windows takes it, names the null device.
bool IsNullDeviceName(const char* name) {
    return (name[0] == 'N' || name[0] == 'n') && (name[1] == 'U' || name[1] == 'u') &&
           (name[2] == 'L' || name[2] == 'l') && name[3] == '\0';
}

void CloseKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

PortUse::PortUse(HANDLE handle) {
    const std::lock_guard<std::mutex> lock(tableLock);
    const int slot = OpenSlotOf(handle);
    if (slot < 0) {
        return;
    }
    Port& port = ports[slot];
    ++port.uses;
    slot_ = slot;
    fd_ = port.fd;
    isTty_ = port.isTty;
}

PortUse::~PortUse() {
    if (slot_ < 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(tableLock);
    Port& port = ports[slot_];
    --port.uses;
    if (port.uses == 0 && port.state == SlotState::kClosing) {
        ReleaseSlot(slot_, lock);
    }
}

COMMTIMEOUTS PortUse::Timeouts() const {
    const std::lock_guard<std::mutex> lock(tableLock);
    return ports[slot_].timeouts;
}

void PortUse::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    const std::lock_guard<std::mutex> lock(tableLock);
    ports[slot_].timeouts = timeouts;
}

void PortUse::LineControl(DWORD* dtr, DWORD* rts) const {
    const std::lock_guard<std::mutex> lock(tableLock);
    *dtr = ports[slot_].dtrControl;
    *rts = ports[slot_].rtsControl;
}

void PortUse::SetLineControl(DWORD dtr, DWORD rts) {
    const std::lock_guard<std::mutex> lock(tableLock);
    ports[slot_].dtrControl = dtr;
    ports[slot_].rtsControl = rts;
}

void test_hooks::SetLastHandle(std::uint32_t value) {
    const std::lock_guard<std::mutex> lock(tableLock);
    lastHandle = value;
}

void test_hooks::SetClose(CloseFunction close) {
    closeFunction = close != nullptr ? close : &::close;
}

}  // namespace posix_serial

using posix_serial::PortUse;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   SECURITY_ATTRIBUTES* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    // Only opening an existing device for synchronous use is supported. Serial
    // devices are exclusive whatever the share mode says, as on Windows.
    if (fileName == nullptr || fileName[0] == '\0' || creationDisposition != OPEN_EXISTING ||
        (flagsAndAttributes & posix_serial::kFileFlagOverlapped) != 0) {
        return INVALID_HANDLE_VALUE;
    }
    // The slot is taken before the device is touched, so a full table
    // refuses an open without side effects.
    const int slot = posix_serial::ClaimSlot();
    if (slot < 0) {
        return INVALID_HANDLE_VALUE;
    }

    const bool wantRead = (desiredAccess & GENERIC_READ) != 0;
    const bool wantWrite = (desiredAccess & GENERIC_WRITE) != 0;
    int access = O_RDWR;
    if (wantRead && !wantWrite) {
        access = O_RDONLY;
    } else if (wantWrite && !wantRead) {
        access = O_WRONLY;
    }

    const bool nullDevice = posix_serial::IsNullDeviceName(fileName);
    const char* path = nullDevice ? "/dev/null" : fileName;
    // Non-blocking, so that a modem line without carrier does not hold the
    // open, and so that every later wait is a poll with a deadline.
    int fd = -1;
    do {
        fd = open(path, access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        posix_serial::FreeSlot(slot);
        return INVALID_HANDLE_VALUE;
    }

    // The null device is shared by everyone, as on Windows; everything else
    // is held exclusively. The advisory lock also stops privileged openers,
    // which TIOCEXCL lets through; it is taken first so that a refused open
    // never touches the holder's TIOCEXCL.
    if (!nullDevice && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        posix_serial::CloseKeepingErrno(fd);
        posix_serial::FreeSlot(slot);
        return INVALID_HANDLE_VALUE;
    }
    const bool isTty = isatty(fd) == 1;
    bool exclusiveSet = false;
    if (isTty) {
        if (ioctl(fd, TIOCEXCL) == 0) {
            exclusiveSet = true;
        } else if (errno != ENOTTY && errno != EINVAL) {
            posix_serial::CloseKeepingErrno(fd);
            posix_serial::FreeSlot(slot);
            return INVALID_HANDLE_VALUE;
        }
    }

    // What SetCommState will change is put back at close.
    termios saved{};
    const bool settingsSaved = isTty && tcgetattr(fd, &saved) == 0;

    const std::lock_guard<std::mutex> lock(posix_serial::tableLock);
    posix_serial::Port& port = posix_serial::ports[slot];
    port.state = posix_serial::SlotState::kOpen;
    port.settingsSaved = settingsSaved;
    port.saved = saved;
    port.uses = 0;
    port.fd = fd;
    port.isTty = isTty;
    port.exclusiveSet = exclusiveSet;
    port.timeouts = COMMTIMEOUTS{0, 0, 0, 0, 0};
    // Opening a serial device raises both lines.
    port.dtrControl = DTR_CONTROL_ENABLE;
    port.rtsControl = RTS_CONTROL_ENABLE;
    port.handle = posix_serial::NextHandle();
    return reinterpret_cast<HANDLE>(std::uintptr_t{port.handle});
}

BOOL CloseHandle(HANDLE handle) {
    std::unique_lock<std::mutex> lock(posix_serial::tableLock);
    const int slot = posix_serial::OpenSlotOf(handle);
    if (slot < 0) {
        return FALSE;
    }
    posix_serial::Port& port = posix_serial::ports[slot];
    port.state = posix_serial::SlotState::kClosing;
    if (port.uses != 0) {
        // A call in progress on this handle (another thread's) still uses
        // the descriptor; the last use to end releases it.
        return TRUE;
    }
    return posix_serial::ReleaseSlot(slot, lock) ? TRUE : FALSE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    const PortUse port(handle);
    if (!port.Ok() || timeouts == nullptr) {
        return FALSE;
    }
    *timeouts = port.Timeouts();
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    PortUse port(handle);
    if (!port.Ok() || timeouts == nullptr) {
        return FALSE;
    }
    port.SetTimeouts(*timeouts);
    return TRUE;
}

BOOL SetupComm(HANDLE handle, DWORD /*inQueue*/, DWORD /*outQueue*/) {
    // The kernel sizes its own queues; there is nothing to ask for.
    return PortUse(handle).Ok() ? TRUE : FALSE;
}

BOOL SetCommBreak(HANDLE handle) {
    const PortUse port(handle);
    if (!port.Ok()) {
        return FALSE;
    }
    return ioctl(port.Fd(), TIOCSBRK) == 0 ? TRUE : FALSE;
}

BOOL ClearCommBreak(HANDLE handle) {
    const PortUse port(handle);
    if (!port.Ok()) {
        return FALSE;
    }
    return ioctl(port.Fd(), TIOCCBRK) == 0 ? TRUE : FALSE;
}

void Sleep(DWORD milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // A signal cuts the wait short; go on with what is left of it.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
