#include "tests/runtime/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long g_nAllocations = 0;
thread_local long long g_nAllocatedBytes = 0;

}  // namespace

long AllocationsOnThisThread() { return g_nAllocations; }

long long AllocatedBytesOnThisThread() { return g_nAllocatedBytes; }

// Kept in a file of its own: where the compiler sees these next to a new-expression it warns that
// free() meets memory from operator new, which is exactly what a replacement does.
void* operator new(const std::size_t nBytes) {
    ++g_nAllocations;
    g_nAllocatedBytes += static_cast<long long>(nBytes);
    if (void* const pMemory = std::malloc(nBytes == 0 ? 1 : nBytes)) {
        return pMemory;
    }
    throw std::bad_alloc();
}

void operator delete(void* const pMemory) noexcept { std::free(pMemory); }

void operator delete(void* const pMemory, std::size_t) noexcept { std::free(pMemory); }
