// One host-side channel: a ComChannel of its own and the requests a host
// makes through VpiMain, for the soak and many-lines tests. Also the host's
// err as a formatting sink that keeps nothing, safe from any thread, and the
// count of this process's open descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/records.h"
#include "link/port_management.h"
#include "tests/soak/faulty_unit.h"

namespace soak {

// Formats each line as the host would (into a buffer on the caller's
// stack) and drops it.
void InstallFormattingSink();

// Entries of /proc/self/fd, or -1 when it cannot be read.
int OpenDescriptors();

std::string AddressOf(const Gate& gate);

class Channel {
  public:
    Channel() { std::memset(&channel_, 0, sizeof channel_); }

    std::uint32_t Start(const std::string& port, std::uint32_t readTimeout);
    // result; *value gets the gate value record after the call (0xBEEF
    // before it, so a value that was never stored shows).
    std::uint32_t Read(const std::string& address, std::uint16_t* value);
    std::uint32_t Write(const std::string& address, std::uint16_t value);
    std::uint32_t Close();
    std::uint32_t Reopen();
    std::uint32_t Change(const std::string& port, std::uint32_t readTimeout);

    ComChannel& Record() { return channel_; }
    HANDLE Handle() const { return channel_.portHandle; }

  private:
    std::uint32_t Call(std::uint32_t code, void* record);
    ComChannel channel_;
};

}  // namespace soak
