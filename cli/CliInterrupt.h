// Ctrl-C for kedlink: a SIGINT handler that only sets a flag, which the long operations test
// between their steps (every step is bounded by the time-out), so that they stop cleanly, close
// the device and leave with status 130.
//
// Thread safety: the flag is a lock-free atomic, safe in the handler and on any thread.
#pragma once

namespace kedcli {

// Installs the handler. A second SIGINT ends the process the usual way, for a user who does not
// want to wait for the device to close. False when the handler cannot be installed.
bool InstallInterruptHandler();
// True once SIGINT arrived (or RequestInterrupt was called).
bool Interrupted();
// Sets the flag as the handler does.
void RequestInterrupt();
// Clears the flag (for tests that run several commands in one process).
void ClearInterrupt();

}  // namespace kedcli
