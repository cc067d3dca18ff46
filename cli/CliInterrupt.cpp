#include "cli/CliInterrupt.h"

#include <signal.h>

#include <atomic>

namespace kedcli {

namespace {

std::atomic<bool> gbInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnInterrupt(int /*nSignal*/) { gbInterrupted.store(true); }

}  // namespace

bool InstallInterruptHandler() {
    struct sigaction sAction {};
    sAction.sa_handler = &OnInterrupt;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = static_cast<int>(SA_RESETHAND);
    return sigaction(SIGINT, &sAction, nullptr) == 0;
}

bool Interrupted() { return gbInterrupted.load(); }

void RequestInterrupt() { gbInterrupted.store(true); }

void ClearInterrupt() { gbInterrupted.store(false); }

}  // namespace kedcli
