/*
 * Formats each message before taking the lock, then prints and flushes it under the lock; text
 * beyond 1023 characters is cut off to fit the buffer.
 */
#include "tools/gateway-sim/SimLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kedsim {

namespace {
std::mutex g_oLogMutex;  // keeps lines of different threads apart
}  // namespace

void SimLog(const char* sFormat, ...) {
    char acLine[1024];
    va_list pArgs;
    va_start(pArgs, sFormat);
    std::vsnprintf(acLine, sizeof acLine, sFormat, pArgs);
    va_end(pArgs);
    std::lock_guard<std::mutex> oLock(g_oLogMutex);
    std::fprintf(stdout, "kedlink-gateway-sim: %s\n", acLine);
    std::fflush(stdout);
}

}  // namespace kedsim
