// kedlink: one command-line tool for the ports of a KedLink gateway (see kedlink(1), --help).
#include "cli/CliCommands.h"

int main(int argc, char** argv) {
    kedcli::SInvocation sInvocation;
    const int nStatus = kedcli::ParseCommandLine(argc, argv, sInvocation);
    if (nStatus >= 0) {
        return nStatus;
    }
    return kedcli::Run(sInvocation);
}
