// kedlink: one command-line tool for the ports of a KedLink gateway (see kedlink(1), --help).
#include "cli/CliCommands.h"
#include "cli/CliStatus.h"

int main(int argc, char** argv) {
    if (!kedcli::OpenStandardStreams()) {
        return kedcli::kExitUsage;
    }
    kedcli::SInvocation sInvocation;
    const int nStatus = kedcli::ParseCommandLine(argc, argv, sInvocation);
    if (nStatus >= 0) {
        return nStatus;
    }
    return kedcli::Run(sInvocation);
}
