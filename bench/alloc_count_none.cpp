// Builds with sanitizers bring their own allocator: nothing is counted.
#include "bench/alloc_count.h"

bool AllocationsCounted() {
    return false;
}

unsigned long AllocationCount() {
    return 0;
}
