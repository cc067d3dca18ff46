// Progress lines of the gateway simulator on standard output, one whole line per call, flushed at
// once so that they show up in time through a pipe or a log file. Any thread.
#pragma once

namespace kedsim {

void SimLog(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kedsim
