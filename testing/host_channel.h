// One host-side instance for tests and tools that play the host over a real
// line: a ComChannel of its own and the requests a host makes through
// VpiMain, each with the records a host would build.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/records.h"

class HostChannel {
  public:
    HostChannel() { std::memset(&channel_, 0, sizeof channel_); }

    // One request on this channel; the result as VpiMain gives it.
    std::uint32_t Call(std::uint32_t code, void* record);

    // ColdStart with port handling on, 9600 8N1.
    std::uint32_t Start(const std::string& port, std::uint32_t readTimeout);
    // SingleRead with MemType 1; *value gets the gate value record after the
    // call (0xBEEF before it, so a value that was never stored shows).
    std::uint32_t Read(const std::string& address, std::uint16_t* value);
    std::uint32_t Write(const std::string& address, std::uint16_t value);
    std::uint32_t Close();
    std::uint32_t Reopen();
    // ChangeVpiParams to another port name and read time-out, 9600 8N1.
    std::uint32_t Change(const std::string& port, std::uint32_t readTimeout);

    ComChannel& Record() { return channel_; }
    HANDLE Handle() const { return channel_.portHandle; }

  private:
    ComChannel channel_;
};
