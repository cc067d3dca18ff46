// The command line of kedlink-gateway-sim: what it may hold, its usage text and its parsing.
//
// Parsing is free of side effects beyond the two standard streams (usage and error texts), so
// that tests can run it on hand-made argument vectors. Not thread-safe: getopt_long keeps global
// state; call it from one thread at a time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/gateway-sim/SimPort.h"

namespace kedsim {

struct SSimOptions {
    std::string m_sProgram = "kedlink-gateway-sim";  // for messages: the base name of argv[0]
    std::string m_sAddress = "127.0.0.1";            // loopback address of every port and the control channel
    int m_nMaxConnections = 2;                       // connected hosts per port
    long m_nControlPort = -1;                        // -1: no control channel; 0: any free port
    bool m_bVerbose = false;                         // print every telegram
    std::vector<std::string> m_asFaultCommands;      // control commands that the fault options stand for
    std::vector<SPortConfig> m_asPorts;              // at least one once parsing succeeded
};

// Writes the usage text (every option, the control channel's commands) to pStream.
void PrintUsage(FILE* pStream, const char* sProgram);

// Parses argv into sOptions. Returns -1 when the simulator is to run, 0 after --help (usage on
// stdout), 1 after a usage error (the reason, and for an unknown option the usage, on stderr).
int ParseCommandLine(int argc, char** argv, SSimOptions& sOptions);

}  // namespace kedsim
