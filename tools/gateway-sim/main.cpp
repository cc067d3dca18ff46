// kedlink-gateway-sim: a KedLink CAN gateway on loopback, for developers without hardware and for
// the end-to-end tests. See Usage() for the command line and the control channel's commands.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/gateway-sim/ControlChannel.h"
#include "tools/gateway-sim/SimCommands.h"
#include "tools/gateway-sim/SimLog.h"
#include "tools/gateway-sim/SimPort.h"

namespace {

using kedsim::CSimPort;

void Usage(FILE* pStream, const char* sProgram) {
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

bool IsLoopback(const std::string& sAddress) {
    in_addr sAddr{};
    return inet_pton(AF_INET, sAddress.c_str(), &sAddr) == 1 && (ntohl(sAddr.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const sSlash = std::strrchr(argv[0], '/');
    const char* const sProgram = sSlash != nullptr ? sSlash + 1 : argv[0];

    enum { eRefuse = 1000, eNoAlive, eSilent, eDropAfter, eDelay, eResult, eMalformedOnConnect };
    static const option kOptions[] = {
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
    std::string sAddress = "127.0.0.1";
    int nMaxConnections = 2;
    long nControlPort = -1;
    bool bVerbose = false;
    std::vector<std::string> asFaultCommands;
    unsigned long long n = 0;
    int nOpt;
    while ((nOpt = getopt_long(argc, argv, "i:m:c:vh", kOptions, nullptr)) != -1) {
        switch (nOpt) {
            case 'i':
                sAddress = optarg;
                if (!IsLoopback(sAddress)) {
                    std::fprintf(stderr, "%s: --ipaddress '%s' is not a loopback address (127.x.y.z)\n", sProgram,
                                 optarg);
                    return 1;
                }
                break;
            case 'm':
                if (!kedsim::ParseSimNumber(optarg, 1000, n) || n == 0) {
                    std::fprintf(stderr, "%s: --max-connections '%s' is not a number from 1 to 1000\n", sProgram,
                                 optarg);
                    return 1;
                }
                nMaxConnections = static_cast<int>(n);
                break;
            case 'c':
                if (!kedsim::ParseSimNumber(optarg, 65535, n)) {
                    std::fprintf(stderr, "%s: --control '%s' is not a TCP port number\n", sProgram, optarg);
                    return 1;
                }
                nControlPort = static_cast<long>(n);
                break;
            case 'v': bVerbose = true; break;
            case 'h': Usage(stdout, sProgram); return 0;
            case eRefuse: asFaultCommands.push_back(std::string("refuse ") + optarg); break;
            case eNoAlive: asFaultCommands.emplace_back("alive off"); break;
            case eSilent: asFaultCommands.emplace_back("silent on"); break;
            case eDropAfter: asFaultCommands.push_back(std::string("drop-after ") + optarg); break;
            case eDelay: asFaultCommands.push_back(std::string("delay ") + optarg); break;
            case eResult: {
                std::string s = optarg;
                const size_t nColon = s.find(':');
                if (nColon == std::string::npos) {
                    std::fprintf(stderr, "%s: --result '%s' is not <cmd>:<byte>\n", sProgram, optarg);
                    return 1;
                }
                asFaultCommands.push_back("result " + s.substr(0, nColon) + " " + s.substr(nColon + 1));
                break;
            }
            case eMalformedOnConnect: asFaultCommands.emplace_back("malformed-on-connect on"); break;
            default: Usage(stderr, sProgram); return 1;
        }
    }

    std::vector<kedsim::SPortConfig> asConfigs;
    for (int i = optind; i < argc; ++i) {
        std::string sArg = argv[i];
        kedsim::SPortConfig sConfig;
        const size_t nColon = sArg.find(':');
        if (nColon != std::string::npos) {
            if (!kedsim::ParseSimNumber(sArg.substr(0, nColon), 99, n)) {
                std::fprintf(stderr, "%s: '%s': the CAN port must be a number from 0 to 99\n", sProgram, argv[i]);
                return 1;
            }
            sConfig.m_nPort = static_cast<unsigned int>(n);
            sArg = sArg.substr(nColon + 1);
        }
        if (sArg.empty()) {
            std::fprintf(stderr, "%s: '%s': no interface name (use '-' for loop-back)\n", sProgram, argv[i]);
            return 1;
        }
        sConfig.m_sInterface = sArg == "-" ? "" : sArg;
        for (const kedsim::SPortConfig& s : asConfigs) {
            if (s.m_nPort == sConfig.m_nPort) {
                std::fprintf(stderr, "%s: CAN port %u given twice\n", sProgram, sConfig.m_nPort);
                return 1;
            }
        }
        asConfigs.push_back(sConfig);
    }
    if (asConfigs.empty())
        asConfigs.emplace_back();

    // Signals are taken by sigtimedwait in the main loop only; every thread inherits the mask.
    sigset_t sSignals;
    sigemptyset(&sSignals);
    sigaddset(&sSignals, SIGINT);
    sigaddset(&sSignals, SIGTERM);
    sigaddset(&sSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<CSimPort>> aoPorts;
    for (kedsim::SPortConfig& sConfig : asConfigs) {
        sConfig.m_sAddress = sAddress;
        sConfig.m_nMaxConnections = nMaxConnections;
        sConfig.m_bVerbose = bVerbose;
        aoPorts.push_back(std::make_unique<CSimPort>(sConfig));
    }
    for (const std::string& sCommand : asFaultCommands) {
        const std::string sAnswer = kedsim::RunSimCommand(aoPorts, sCommand);
        if (sAnswer.compare(0, 2, "ok") != 0) {
            std::fprintf(stderr, "%s: %s\n", sProgram, sAnswer.c_str());
            return 1;
        }
        kedsim::SimLog("fault: %s", sAnswer.c_str() + 3);
    }
    for (auto& poPort : aoPorts) {
        std::string sError;
        if (!poPort->Start(sError)) {
            std::fprintf(stderr, "%s: CAN port %u: %s\n", sProgram, poPort->Config().m_nPort, sError.c_str());
            return 2;
        }
        kedsim::SimLog("CAN port %u listening on %s:%u, %s", poPort->Config().m_nPort, sAddress.c_str(),
                       poPort->TcpPort(),
                       poPort->Config().m_sInterface.empty() ? "loop-back mode"
                                                             : ("interface " + poPort->Config().m_sInterface).c_str());
    }
    kedsim::CControlChannel oControl;
    if (nControlPort >= 0) {
        std::string sError;
        if (!oControl.Start(
                sAddress, static_cast<uint16_t>(nControlPort),
                [&aoPorts](const std::string& sLine) { return kedsim::RunSimCommand(aoPorts, sLine); }, sError)) {
            std::fprintf(stderr, "%s: control channel: %s\n", sProgram, sError.c_str());
            return 2;
        }
        kedsim::SimLog("control channel on %s:%u", sAddress.c_str(), oControl.Port());
    }
    kedsim::SimLog("ready");

    int nSignal = -1;
    while (nSignal < 0) {
        const timespec sTick{0, 200 * 1000 * 1000};
        nSignal = sigtimedwait(&sSignals, nullptr, &sTick);
        for (auto& poPort : aoPorts)
            poPort->Housekeeping();
    }
    kedsim::SimLog("stopping on signal %d", nSignal);
    oControl.Stop();
    for (auto& poPort : aoPorts)
        poPort->Stop();
    for (auto& poPort : aoPorts)
        kedsim::SimLog("status %s", poPort->StatusText().c_str());
    return 0;
}
