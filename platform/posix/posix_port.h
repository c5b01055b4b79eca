// Per-handle state of the POSIX serial calls, shared by the files of this
// library only.
//
// Open ports live in one table for the whole process, guarded by one mutex:
// claiming a slot, looking a handle up and releasing a slot happen under it,
// the reads, writes and terminal calls on a descriptor do not. A call takes a
// use of its port (PortUse) for its duration; a handle closed meanwhile is
// refused to every later call at once, but its descriptor stays open until
// the last use ends, so a call in progress never finds its descriptor number
// given to another port. That is also what Windows does with a handle closed
// while another thread is still in a call on it.
#pragma once

#include <cstdint>

#include "platform/win32_serial.h"

namespace posix_serial {

// One use of an open port, taken when a call starts and given back when it
// ends.
class PortUse {
  public:
    // Looks the handle up; Ok() is false for 0, a closed or a made-up handle.
    explicit PortUse(HANDLE handle);
    // Gives the use back; the last use of a closed port releases it.
    ~PortUse();
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

    bool Ok() const { return slot_ >= 0; }
    // The descriptor: open for as long as this use lives.
    int Fd() const { return fd_; }
    bool IsTty() const { return isTty_; }

    COMMTIMEOUTS Timeouts() const;
    void SetTimeouts(const COMMTIMEOUTS& timeouts);
    // DTR and RTS control last asked for; reported back where the device
    // cannot tell the line states (pseudo-terminals).
    void LineControl(DWORD* dtr, DWORD* rts) const;
    void SetLineControl(DWORD dtr, DWORD rts);

  private:
    int slot_ = -1;
    int fd_ = -1;
    bool isTty_ = false;
};

}  // namespace posix_serial
