#include "cli/CliCommands.h"

#include <unistd.h>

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

int Run(const SInvocation& sInvocation) {
    if (!InstallInterruptHandler()) {
        std::fprintf(stderr, "kedlink: cannot install the SIGINT handler; Ctrl-C ends at once\n");
    }
    SRunContext sContext{sInvocation, stdout, stderr, isatty(STDOUT_FILENO) == 1};
    int nStatus = kExitGateway;
    try {
        nStatus = sInvocation.m_psCommand->m_pfnRun(sContext);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kedlink: out of memory\n");
    } catch (const std::exception& oError) {
        std::fprintf(stderr, "kedlink: %s\n", oError.what());
    }
    // A status line that a full disk or a closed pipe swallowed must not pass for success.
    if (std::fflush(stdout) != 0 && nStatus == kExitOk) {
        std::fprintf(stderr, "kedlink: cannot write the output\n");
        nStatus = kExitUsage;
    }
    return nStatus;
}

}  // namespace kedcli
