// The soak's and many-lines tests' host side: the channel, the host's
// err as a formatting sink that keeps nothing, safe from any thread, and the
// count of this process's open descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/records.h"
#include "testing/host_channel.h"
#include "tests/soak/faulty_unit.h"

namespace soak {

// Formats each line as the host would (into a buffer on the caller's
// stack) and drops it.
void InstallFormattingSink();

// Entries of /proc/self/fd, or -1 when it cannot be read.
int OpenDescriptors();

std::string AddressOf(const Gate& gate);

// The host-side channel of the soak and many-lines tests.
using Channel = HostChannel;

}  // namespace soak
