#include "tools/gateway-sim/SimOptions.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstring>

#include "tools/gateway-sim/SimCommands.h"

namespace kedsim {

namespace {

enum EOption : int { eRefuse = 1000, eNoAlive, eSilent, eDropAfter, eDelay, eResult, eMalformedOnConnect };

constexpr option kOptions[] = {
    {"ipaddress", required_argument, nullptr, 'i'},
    {"max-connections", required_argument, nullptr, 'm'},
    {"control", required_argument, nullptr, 'c'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"refuse", required_argument, nullptr, eRefuse},
    {"no-alive", no_argument, nullptr, eNoAlive},
    {"silent", no_argument, nullptr, eSilent},
    {"drop-after", required_argument, nullptr, eDropAfter},
    {"delay", required_argument, nullptr, eDelay},
    {"result", required_argument, nullptr, eResult},
    {"malformed-on-connect", no_argument, nullptr, eMalformedOnConnect},
    {nullptr, 0, nullptr, 0},
};

bool IsLoopback(const std::string& sAddress) {
    in_addr sAddr{};
    return inet_pton(AF_INET, sAddress.c_str(), &sAddr) == 1 && (ntohl(sAddr.s_addr) >> 24) == 127;
}

const char* BaseName(const char* sPath) {
    const char* const sSlash = std::strrchr(sPath, '/');
    return sSlash != nullptr ? sSlash + 1 : sPath;
}

// One option of getopt_long. Returns -1 to go on, else the exit status.
int ParseOption(const int nOpt, const char* const sArg, const char* const sProgram, SSimOptions& sOptions) {
    unsigned long long n = 0;
    switch (nOpt) {
        case 'i':
            if (!IsLoopback(sArg)) {
                std::fprintf(stderr, "%s: --ipaddress '%s' is not a loopback address (127.x.y.z)\n", sProgram, sArg);
                return 1;
            }
            sOptions.m_sAddress = sArg;
            return -1;
        case 'm':
            if (!ParseSimNumber(sArg, 1000, n) || n == 0) {
                std::fprintf(stderr, "%s: --max-connections '%s' is not a number from 1 to 1000\n", sProgram, sArg);
                return 1;
            }
            sOptions.m_nMaxConnections = static_cast<int>(n);
            return -1;
        case 'c':
            if (!ParseSimNumber(sArg, 65535, n)) {
                std::fprintf(stderr, "%s: --control '%s' is not a TCP port number\n", sProgram, sArg);
                return 1;
            }
            sOptions.m_nControlPort = static_cast<long>(n);
            return -1;
        case 'v': sOptions.m_bVerbose = true; return -1;
        case 'h': PrintUsage(stdout, sProgram); return 0;
        case eRefuse: sOptions.m_asFaultCommands.push_back(std::string("refuse ") + sArg); return -1;
        case eNoAlive: sOptions.m_asFaultCommands.emplace_back("alive off"); return -1;
        case eSilent: sOptions.m_asFaultCommands.emplace_back("silent on"); return -1;
        case eDropAfter: sOptions.m_asFaultCommands.push_back(std::string("drop-after ") + sArg); return -1;
        case eDelay: sOptions.m_asFaultCommands.push_back(std::string("delay ") + sArg); return -1;
        case eResult: {
            const std::string s = sArg;
            const size_t nColon = s.find(':');
            if (nColon == std::string::npos) {
                std::fprintf(stderr, "%s: --result '%s' is not <cmd>:<byte>\n", sProgram, sArg);
                return 1;
            }
            sOptions.m_asFaultCommands.push_back("result " + s.substr(0, nColon) + " " + s.substr(nColon + 1));
            return -1;
        }
        case eMalformedOnConnect: sOptions.m_asFaultCommands.emplace_back("malformed-on-connect on"); return -1;
        default: PrintUsage(stderr, sProgram); return 1;
    }
}

// One [<canport>:]<interface> argument. Returns -1 to go on, else the exit status.
int ParseCanPortArgument(const char* const sArgument, const char* const sProgram, SSimOptions& sOptions) {
    std::string sArg = sArgument;
    SPortConfig sConfig;
    const size_t nColon = sArg.find(':');
    if (nColon != std::string::npos) {
        unsigned long long n = 0;
        if (!ParseSimNumber(sArg.substr(0, nColon), 99, n)) {
            std::fprintf(stderr, "%s: '%s': the CAN port must be a number from 0 to 99\n", sProgram, sArgument);
            return 1;
        }
        sConfig.m_nPort = static_cast<unsigned int>(n);
        sArg = sArg.substr(nColon + 1);
    }
    if (sArg.empty()) {
        std::fprintf(stderr, "%s: '%s': no interface name (use '-' for loop-back)\n", sProgram, sArgument);
        return 1;
    }
    sConfig.m_sInterface = sArg == "-" ? "" : sArg;
    for (const SPortConfig& s : sOptions.m_asPorts) {
        if (s.m_nPort == sConfig.m_nPort) {
            std::fprintf(stderr, "%s: CAN port %u given twice\n", sProgram, sConfig.m_nPort);
            return 1;
        }
    }
    sOptions.m_asPorts.push_back(sConfig);
    return -1;
}

}  // namespace

void PrintUsage(FILE* pStream, const char* sProgram) {
    std::fprintf(pStream,
                 "Usage: %s [<options>] [[<canport>:]<interface> ...]\n"
                 "A KedLink CAN gateway simulator on a loopback address. Each argument joins one CAN port\n"
                 "(default 0) to a SocketCAN interface; the interface '-' (and no argument at all) is the\n"
                 "loop-back mode, which sends every written frame back to the host as a received one.\n"
                 "CAN port p listens on TCP port 5001 + 100 x p.\n"
                 "Options:\n"
                 " -i, --ipaddress=<address>   loopback address to listen on (default=127.0.0.1)\n"
                 " -m, --max-connections=<n>   connected hosts per CAN port; more are refused with\n"
                 "                             result 1 (default=2)\n"
                 " -c, --control=<port>        control channel TCP port on the same address (0=any free\n"
                 "                             port, printed at start; default: no control channel)\n"
                 " -v, --verbose               print every telegram\n"
                 " -h, --help                  display this help and exit\n"
                 "Faults (also control channel commands, given here without the leading dashes):\n"
                 "     --refuse=<1|255>        answer every connect request with this result\n"
                 "     --no-alive              leave alive requests unanswered\n"
                 "     --silent                answer nothing at all (links stay open)\n"
                 "     --drop-after=<n>        close each link after its n-th telegram\n"
                 "     --delay=<ms>            hold every answer back for <ms> milliseconds\n"
                 "     --result=<cmd>:<byte>   answer command number <cmd> (e.g. 0x07) with result\n"
                 "                             <byte> instead of doing it (repeatable)\n"
                 "     --malformed-on-connect  send one telegram with a wrong check byte after each\n"
                 "                             accepted connect\n"
                 "Control channel: one command per line, one answer line (\"ok ...\" or \"error: ...\"):\n"
                 "  status | ping | reset | refuse <0|1|255> | alive <on|off> | silent <on|off>\n"
                 "  drop | drop-after <n> | delay <ms> | result <cmd> <byte|off>\n"
                 "  malformed [crc|length] | malformed-on-connect <on|off>\n"
                 "  inject <id-hex> <flags> [<data-hex>]   (flags: 1 extended, 2 remote)\n"
                 "  A command may start with \"port <n>\" to address one CAN port only.\n"
                 "Stops on SIGINT, SIGTERM or SIGHUP and prints each port's status.\n",
                 sProgram);
}

int ParseCommandLine(int argc, char** argv, SSimOptions& sOptions) {
    sOptions.m_sProgram = BaseName(argv[0]);
    const char* const sProgram = sOptions.m_sProgram.c_str();
    optind = 0;  // a full new scan, also when a test parses a second command line
    int nOpt = 0;
    while ((nOpt = getopt_long(argc, argv, "i:m:c:vh", kOptions, nullptr)) != -1) {
        const int nStatus = ParseOption(nOpt, optarg, sProgram, sOptions);
        if (nStatus >= 0)
            return nStatus;
    }
    for (int i = optind; i < argc; ++i) {
        const int nStatus = ParseCanPortArgument(argv[i], sProgram, sOptions);
        if (nStatus >= 0)
            return nStatus;
    }
    if (sOptions.m_asPorts.empty())
        sOptions.m_asPorts.emplace_back();
    for (SPortConfig& sConfig : sOptions.m_asPorts) {
        sConfig.m_sAddress = sOptions.m_sAddress;
        sConfig.m_nMaxConnections = sOptions.m_nMaxConnections;
        sConfig.m_bVerbose = sOptions.m_bVerbose;
    }
    return -1;
}

}  // namespace kedsim
