#include "cli/CliCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cli/CliCan.h"
#include "cli/CliCommon.h"
#include "cli/CliContext.h"
#include "cli/CliEeprom.h"
#include "cli/CliFlash.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "cli/CliTestSys.h"

namespace kedcli {

const std::vector<SCommandSpec>& CommandTable() {
    static const std::vector<SCommandSpec> asCommands = [] {
        std::vector<SCommandSpec> as;
        AddCommonCommands(as);
        AddCanCommands(as);
        AddEepromCommands(as);
        AddFlashCommands(as);
        AddTestSysCommands(as);
        return as;
    }();
    return asCommands;
}

int ParseCommandLine(const int argc, char** const argv, SInvocation& sInvocation) {
    try {
        const std::vector<std::string> asArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
        return ParseArguments(asArgs, CommandTable(), sInvocation, stdout, stderr);
    } catch (const std::exception& oError) {
        std::fprintf(stderr, "kedlink: %s\n", oError.what());
        return kExitUsage;
    }
}

bool OpenStandardStreams() {
    for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; ++nFd) {
        if (::fcntl(nFd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open gives the lowest free number, which is nFd.
        const int nNull = ::open("/dev/null", O_RDWR);
        if (nNull != nFd) {
            if (nNull >= 0) {
                static_cast<void>(::close(nNull));
            }
            return false;
        }
    }
    return true;
}

int Run(const SInvocation& sInvocation) {
    // Before any thread: the library's threads inherit the blocked SIGINT.
    const CInterruptWatch oWatch;
    if (!oWatch.IsWatching()) {
        std::fprintf(stderr, "kedlink: cannot watch for SIGINT; Ctrl-C stops between steps only\n");
    }
    SRunContext sContext{sInvocation, stdout, stderr, isatty(STDOUT_FILENO) == 1};
    // A failure that no step reported (memory, a thread) is the host's, never the gateway's.
    int nStatus = kExitUsage;
    try {
        nStatus = sInvocation.m_psCommand->m_pfnRun(sContext);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kedlink: out of memory\n");
    } catch (const std::exception& oError) {
        std::fprintf(stderr, "kedlink: %s\n", oError.what());
    }
    // A status line that a full disk or a closed pipe swallowed must not pass for success. The
    // watch still runs here: a flush blocked on a full pipe ends on SIGINT too.
    if (std::fflush(stdout) != 0 && nStatus == kExitOk) {
        std::fprintf(stderr, "kedlink: cannot write the output\n");
        nStatus = kExitUsage;
    }
    return nStatus;
}

}  // namespace kedcli
