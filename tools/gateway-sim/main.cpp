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
#include <sstream>
#include <string>
#include <vector>

#include "tools/gateway-sim/ControlChannel.h"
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

bool ParseNumber(const std::string& s, unsigned long long nMax, unsigned long long& nValue) {
    if (s.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long long n = std::strtoull(s.c_str(), &pEnd, 0);
    if (errno != 0 || pEnd == s.c_str() || *pEnd != '\0' || s[0] == '-' || n > nMax) return false;
    nValue = n;
    return true;
}

bool ParseOnOff(const std::string& s, bool& b) {
    if (s == "on" || s == "1") {
        b = true;
        return true;
    }
    if (s == "off" || s == "0") {
        b = false;
        return true;
    }
    return false;
}

bool ParseHexBytes(const std::string& s, kedsim::ByteVector& ao) {
    if (s.size() % 2 != 0 || s.size() > 16) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned long long n = 0;
        if (!ParseNumber("0x" + s.substr(i, 2), 0xFF, n)) return false;
        ao.push_back(static_cast<uint8_t>(n));
    }
    return true;
}

// Runs one control command against the given ports; returns the answer line.
std::string RunCommand(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine) {
    std::istringstream oIn(sLine);
    std::vector<std::string> as;
    for (std::string s; oIn >> s;) as.push_back(s);
    if (as.empty()) return "error: empty command";
    std::vector<CSimPort*> apoTargets;
    if (as[0] == "port") {
        unsigned long long nPort = 0;
        if (as.size() < 3 || !ParseNumber(as[1], 99, nPort)) return "error: usage: port <n> <command>";
        for (auto& poPort : aoPorts) {
            if (poPort->Config().m_nPort == nPort) apoTargets.push_back(poPort.get());
        }
        if (apoTargets.empty()) return "error: no CAN port " + as[1];
        as.erase(as.begin(), as.begin() + 2);
    } else {
        for (auto& poPort : aoPorts) apoTargets.push_back(poPort.get());
    }
    const std::string& sCmd = as[0];
    const size_t nArgs = as.size() - 1;
    unsigned long long n = 0;
    bool b = false;
    int nReached = 0;

    if (sCmd == "ping" && nArgs == 0) return "ok pong";
    if (sCmd == "status" && nArgs == 0) {
        std::string s = "ok";
        for (CSimPort* po : apoTargets) s += " " + po->StatusText() + ";";
        return s;
    }
    if (sCmd == "reset" && nArgs == 0) {
        for (CSimPort* po : apoTargets) {
            po->Model().SetFaults(kedsim::SFaults());
            po->SetLinkFaults(kedsim::SLinkFaults());
        }
        return "ok faults off";
    }
    if (sCmd == "refuse" && nArgs == 1 && ParseNumber(as[1], 0xFF, n) && (n == 0 || n == 1 || n == 0xFF)) {
        for (CSimPort* po : apoTargets) po->Model().SetConnectResult(static_cast<uint8_t>(n));
        return "ok connect result " + std::to_string(n);
    }
    if (sCmd == "alive" && nArgs == 1 && ParseOnOff(as[1], b)) {
        for (CSimPort* po : apoTargets) po->Model().SetNoAlive(!b);
        return std::string("ok alive answers ") + (b ? "on" : "off");
    }
    if (sCmd == "silent" && nArgs == 1 && ParseOnOff(as[1], b)) {
        for (CSimPort* po : apoTargets) po->Model().SetSilent(b);
        return std::string("ok silent ") + (b ? "on" : "off");
    }
    if (sCmd == "drop" && nArgs == 0) {
        for (CSimPort* po : apoTargets) nReached += po->DropAllLinks();
        return "ok dropped " + std::to_string(nReached);
    }
    if ((sCmd == "drop-after" || sCmd == "delay" || sCmd == "malformed-on-connect") && nArgs == 1) {
        const bool bOk = sCmd == "malformed-on-connect" ? ParseOnOff(as[1], b) : ParseNumber(as[1], 0xFFFFFFFF, n);
        if (!bOk) return "error: bad value '" + as[1] + "' for " + sCmd;
        if (sCmd == "delay" && n > 60000) return "error: delay above 60000 ms";
        for (CSimPort* po : apoTargets) {
            kedsim::SLinkFaults s = po->GetLinkFaults();
            if (sCmd == "drop-after") s.m_nDropAfter = n;
            if (sCmd == "delay") s.m_nDelayMs = static_cast<uint32_t>(n);
            if (sCmd == "malformed-on-connect") s.m_bMalformedOnConnect = b;
            po->SetLinkFaults(s);
        }
        return "ok " + sCmd + " " + as[1];
    }
    if (sCmd == "result" && nArgs == 2) {
        unsigned long long nCmd = 0;
        unsigned long long nResult = 0;
        // Command numbers are given alone (0x07) or as the whole CAN code (0x0207).
        if (!ParseNumber(as[1], 0xFFFF, nCmd) || (nCmd > 0xFF && (nCmd >> 8) != 2))
            return "error: bad command number '" + as[1] + "'";
        const bool bOff = as[2] == "off";
        if (!bOff && !ParseNumber(as[2], 0xFF, nResult)) return "error: bad result byte '" + as[2] + "'";
        for (CSimPort* po : apoTargets)
            po->Model().SetResultOverride(static_cast<uint8_t>(nCmd & 0xFF), bOff ? -1 : static_cast<int>(nResult));
        return "ok result " + as[1] + " " + as[2];
    }
    if (sCmd == "malformed" && nArgs <= 1) {
        if (nArgs == 1 && as[1] != "crc" && as[1] != "length") return "error: malformed crc|length";
        const bool bWrongCheck = nArgs == 0 || as[1] == "crc";
        for (CSimPort* po : apoTargets) nReached += po->SendMalformed(bWrongCheck);
        return "ok malformed sent to " + std::to_string(nReached);
    }
    if (sCmd == "inject" && (nArgs == 2 || nArgs == 3)) {
        kedsim::SCanFrame sFrame;
        unsigned long long nId = 0;
        unsigned long long nFlags = 0;
        if (!ParseNumber("0x" + as[1], 0x1FFFFFFF, nId) || !ParseNumber(as[2], 3, nFlags) ||
            (nArgs == 3 && !ParseHexBytes(as[3], sFrame.m_aoData)) || ((nFlags & 1) == 0 && nId > 0x7FF))
            return "error: usage: inject <id-hex> <flags 0-3> [<data-hex, up to 8 bytes>]";
        sFrame.m_nId = static_cast<uint32_t>(nId);
        sFrame.m_nFlags = static_cast<uint8_t>(nFlags);
        for (CSimPort* po : apoTargets) nReached += po->InjectFrame(sFrame);
        return "ok injected to " + std::to_string(nReached);
    }
    return "error: unknown command or bad arguments: '" + sLine + "'";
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
                if (!ParseNumber(optarg, 1000, n) || n == 0) {
                    std::fprintf(stderr, "%s: --max-connections '%s' is not a number from 1 to 1000\n", sProgram,
                                 optarg);
                    return 1;
                }
                nMaxConnections = static_cast<int>(n);
                break;
            case 'c':
                if (!ParseNumber(optarg, 65535, n)) {
                    std::fprintf(stderr, "%s: --control '%s' is not a TCP port number\n", sProgram, optarg);
                    return 1;
                }
                nControlPort = static_cast<long>(n);
                break;
            case 'v':
                bVerbose = true;
                break;
            case 'h':
                Usage(stdout, sProgram);
                return 0;
            case eRefuse:
                asFaultCommands.push_back(std::string("refuse ") + optarg);
                break;
            case eNoAlive:
                asFaultCommands.emplace_back("alive off");
                break;
            case eSilent:
                asFaultCommands.emplace_back("silent on");
                break;
            case eDropAfter:
                asFaultCommands.push_back(std::string("drop-after ") + optarg);
                break;
            case eDelay:
                asFaultCommands.push_back(std::string("delay ") + optarg);
                break;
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
            case eMalformedOnConnect:
                asFaultCommands.emplace_back("malformed-on-connect on");
                break;
            default:
                Usage(stderr, sProgram);
                return 1;
        }
    }

    std::vector<kedsim::SPortConfig> asConfigs;
    for (int i = optind; i < argc; ++i) {
        std::string sArg = argv[i];
        kedsim::SPortConfig sConfig;
        const size_t nColon = sArg.find(':');
        if (nColon != std::string::npos) {
            if (!ParseNumber(sArg.substr(0, nColon), 99, n)) {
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
    if (asConfigs.empty()) asConfigs.emplace_back();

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
        const std::string sAnswer = RunCommand(aoPorts, sCommand);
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
        if (!oControl.Start(sAddress, static_cast<uint16_t>(nControlPort),
                            [&aoPorts](const std::string& sLine) { return RunCommand(aoPorts, sLine); }, sError)) {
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
        for (auto& poPort : aoPorts) poPort->Housekeeping();
    }
    kedsim::SimLog("stopping on signal %d", nSignal);
    oControl.Stop();
    for (auto& poPort : aoPorts) poPort->Stop();
    for (auto& poPort : aoPorts) kedsim::SimLog("status %s", poPort->StatusText().c_str());
    return 0;
}
