// Counts the allocations made through the global operator new, per thread, so a test can show
// that a hot path allocates nothing. Linking AllocationCounter.cpp replaces operator new.
#pragma once

// Allocations made so far by the calling thread.
long AllocationsOnThisThread();
