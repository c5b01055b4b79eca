// Hooks for the tests of the POSIX serial calls, to reach states that a test
// cannot otherwise bring about in reasonable time. Nothing else calls them.
#pragma once

#include <cstdint>

namespace posix_serial {
namespace test_hooks {

// Makes the next open hand out the handle value after `value` (1 after
// 0x7FFFFFFF), as if that many opens had gone before.
void SetLastHandle(std::uint32_t value);

// Replaces close() where a port's descriptor is released, so that a test can
// have the kernel's close report an error; nullptr restores close().
using CloseFunction = int (*)(int fd);
void SetClose(CloseFunction close);

}  // namespace test_hooks
}  // namespace posix_serial
