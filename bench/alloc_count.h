// Heap allocations made by this process, counted by an interposed allocator
// (malloc and its relatives; operator new goes through malloc).
#pragma once

// False in builds where the allocator cannot be interposed (sanitizers).
bool AllocationsCounted();
// Allocations since the process started.
unsigned long AllocationCount();
