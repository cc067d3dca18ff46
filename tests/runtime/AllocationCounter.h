// Counts the allocations made through the global operator new, and the bytes they asked for, per
// thread, so a test can show that a hot path allocates nothing or that a task's memory stays
// within a bound. Linking AllocationCounter.cpp replaces operator new.
#pragma once

// Allocations made so far by the calling thread.
long AllocationsOnThisThread();

// Bytes the calling thread's allocations have asked for so far (what was freed is not taken off,
// so a difference bounds the peak from above).
long long AllocatedBytesOnThisThread();
