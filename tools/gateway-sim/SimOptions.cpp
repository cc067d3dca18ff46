#include "tools/gateway-sim/SimOptions.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "runtime/KedNumberText.h"
#include "tools/gateway-sim/SimCommands.h"

namespace kedsim {

namespace {

enum EOption : int {
    eRefuse = 1000,
    eNoAlive,
    eSilent,
    eDropAfter,
    eDelay,
    eResult,
    eMalformedOnConnect,
    eAWireFail,
    eRenesasId,
    eRenesasVersion,
    eAWireName,
    eWrongCheck,
    eTrickle,
    eFamilyPort = 2000,   // + device type: a port of that family
    eNumberParam = 3000,  // + row of kNumberParams
};

// A model parameter that is a number.
struct SNumberParam {
    // The long option without its dashes; it serves the option table and the error text alike.
    const char* m_sName;
    // Both bounds are inclusive. A minimum of 1 also keeps a typed 0 from passing where 0 has a
    // meaning of its own, as for the EEPROM page size.
    unsigned long long m_nMin;
    unsigned long long m_nMax;
    // Stores the checked value. The lambdas in the table capture nothing, so they convert to a
    // plain function pointer, and the bounds of their row keep the casts free of loss.
    void (*m_pfnSet)(SFamilyParams& sParams, unsigned long long nValue);
};

// The checks that depend on several values (powers of two, whole blocks) follow in
// CompleteFamilyParams; these bounds only keep each value in its type.
const SNumberParam kNumberParams[] = {
    {"eeprom-size", 1, 0x80000,
     [](SFamilyParams& s, unsigned long long n) { s.m_sEeprom.m_nSizeBytes = static_cast<uint32_t>(n); }},
    {"eeprom-type", 0, 0xFFFF,
     [](SFamilyParams& s, unsigned long long n) { s.m_sEeprom.m_nType = static_cast<uint16_t>(n); }},
    {"eeprom-chip", 0, 7,
     [](SFamilyParams& s, unsigned long long n) { s.m_sEeprom.m_nChip = static_cast<uint8_t>(n); }},
    {"eeprom-page", 1, 256,
     [](SFamilyParams& s, unsigned long long n) { s.m_sEeprom.m_nPageBytes = static_cast<uint16_t>(n); }},
    {"eeprom-busy", 0, 1000000,
     [](SFamilyParams& s, unsigned long long n) { s.m_sEeprom.m_nBusyPolls = static_cast<uint32_t>(n); }},
    {"spi-flash", 1, 1u << 24,
     [](SFamilyParams& s, unsigned long long n) { s.m_sSpiFlash.m_nSizeBytes = static_cast<uint32_t>(n); }},
    {"renesas-pages", 1, 65536,
     [](SFamilyParams& s, unsigned long long n) { s.m_sRenesas.m_nPages = static_cast<uint32_t>(n); }},
    {"renesas-block", 1, 65536,
     [](SFamilyParams& s, unsigned long long n) { s.m_sRenesas.m_nBlockPages = static_cast<uint32_t>(n); }},
    {"testsys-values", 1, 255,
     [](SFamilyParams& s, unsigned long long n) { s.m_sTestSystem.m_nValues = static_cast<unsigned int>(n); }},
    {"testsys-store", 0, 1u << 30,
     [](SFamilyParams& s, unsigned long long n) { s.m_sTestSystem.m_nStoreBytes = static_cast<uint32_t>(n); }},
    {"awire-flash", 1, 1u << 24,
     [](SFamilyParams& s, unsigned long long n) { s.m_sAWire.m_nFlashBytes = static_cast<uint32_t>(n); }},
    {"awire-block", 1, 1u << 24,
     [](SFamilyParams& s, unsigned long long n) { s.m_sAWire.m_nBlockBytes = static_cast<uint32_t>(n); }},
    {"awire-page", 1, 0xFFFF,
     [](SFamilyParams& s, unsigned long long n) { s.m_sAWire.m_nPageBytes = static_cast<uint32_t>(n); }},
    {"awire-read-max", 1, 0xFFFF,
     [](SFamilyParams& s, unsigned long long n) { s.m_sAWire.m_nReadMaxBytes = static_cast<uint32_t>(n); }},
};

const std::vector<option>& Options() {
    static const std::vector<option> aoOptions = [] {
        std::vector<option> ao = {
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
            {"awire-fail", required_argument, nullptr, eAWireFail},
            {"renesas-id", required_argument, nullptr, eRenesasId},
            {"renesas-version", required_argument, nullptr, eRenesasVersion},
            {"awire-name", required_argument, nullptr, eAWireName},
            {"wrong-check", no_argument, nullptr, eWrongCheck},
            {"trickle", required_argument, nullptr, eTrickle},
        };
        for (const SDeviceFamily& sFamily : kKedLinkDeviceTypes) {
            if (sFamily.m_sName != nullptr && sFamily.m_nDeviceType != kDeviceTypeCan) {
                ao.push_back({sFamily.m_sName, required_argument, nullptr, eFamilyPort + sFamily.m_nDeviceType});
            }
        }
        for (size_t i = 0; i < std::size(kNumberParams); ++i) {
            ao.push_back({kNumberParams[i].m_sName, required_argument, nullptr, eNumberParam + static_cast<int>(i)});
        }
        ao.push_back({nullptr, 0, nullptr, 0});
        return ao;
    }();
    return aoOptions;
}

bool IsLoopback(const std::string& sAddress) {
    in_addr sAddr{};
    return inet_pton(AF_INET, sAddress.c_str(), &sAddr) == 1 && (ntohl(sAddr.s_addr) >> 24) == 127;
}

const char* BaseName(const char* sPath) {
    // "/usr/bin/sim" gives "sim", and a path without a slash is returned whole. The result points
    // into sPath and copies nothing.
    const char* const sSlash = std::strrchr(sPath, '/');
    return sSlash != nullptr ? sSlash + 1 : sPath;
}

// 14 hexadecimal digits without separators.
bool ParseId(const std::string& sHex, std::array<uint8_t, kRenesasIdBytes>& anId) {
    std::vector<uint8_t> an;
    if (sHex.size() != 2 * kRenesasIdBytes || !KedParseHexBytes(sHex, "", an)) {
        return false;
    }
    std::copy(an.begin(), an.end(), anId.begin());
    return true;
}

// A port of one of the families beside CAN. Returns -1 to go on, else the exit status.
int AddFamilyPort(const uint8_t nDeviceType, const char* const sArg, const char* const sProgram,
                  SSimOptions& sOptions) {
    const SDeviceFamily* const psFamily = KedLinkFindFamily(nDeviceType);
    unsigned long long n = 0;
    if (!ParseSimNumber(sArg, 99, n)) {
        std::fprintf(stderr, "%s: --%s '%s': the port must be a number from 0 to 99\n", sProgram, psFamily->m_sName,
                     sArg);
        return 1;
    }
    for (const SPortConfig& s : sOptions.m_asPorts) {
        if (s.m_nDeviceType == nDeviceType && s.m_nPort == n) {
            std::fprintf(stderr, "%s: %s port %llu given twice\n", sProgram, psFamily->m_sTitle, n);
            return 1;
        }
    }
    SPortConfig sConfig;
    sConfig.m_nDeviceType = nDeviceType;
    sConfig.m_nPort = static_cast<unsigned int>(n);
    sOptions.m_asPorts.push_back(sConfig);
    return -1;
}

// A model parameter. Returns -1 to go on, else the exit status.
int SetModelParam(const int nOpt, const char* const sArg, const char* const sProgram, SFamilyParams& sParams) {
    // The three options handled by name take text; whatever else arrives here is a row of the
    // number table.
    if (nOpt == eRenesasId) {
        if (!ParseId(sArg, sParams.m_sRenesas.m_anId)) {
            std::fprintf(stderr, "%s: --renesas-id '%s' is not 14 hexadecimal digits\n", sProgram, sArg);
            return 1;
        }
        return -1;
    }
    if (nOpt == eRenesasVersion) {
        sParams.m_sRenesas.m_sVersion = sArg;
        return -1;
    }
    if (nOpt == eAWireName) {
        sParams.m_sAWire.m_sName = sArg;
        return -1;
    }
    // ParseOption sends nothing else below eNumberParam to this point, so the difference is a
    // valid row.
    const SNumberParam& sParam = kNumberParams[nOpt - eNumberParam];
    unsigned long long n = 0;
    // ParseSimNumber knows an upper bound only, so the lower one is tested here. For "eeprom-page"
    // both 0 and 257 are refused, while "0x40" is accepted as 64.
    if (!ParseSimNumber(sArg, sParam.m_nMax, n) || n < sParam.m_nMin) {
        std::fprintf(stderr, "%s: --%s '%s' is not a number from %llu to %llu\n", sProgram, sParam.m_sName, sArg,
                     sParam.m_nMin, sParam.m_nMax);
        return 1;
    }
    sParam.m_pfnSet(sParams, n);
    return -1;
}

// One option of getopt_long. Returns -1 to go on, else the exit status.
int ParseOption(const int nOpt, const char* const sArg, const char* const sProgram, SSimOptions& sOptions,
                SFamilyParams& sParams) {
    unsigned long long n = 0;
    if (nOpt >= eFamilyPort && nOpt < eNumberParam) {
        return AddFamilyPort(static_cast<uint8_t>(nOpt - eFamilyPort), sArg, sProgram, sOptions);
    }
    if (nOpt >= eNumberParam || nOpt == eRenesasId || nOpt == eRenesasVersion || nOpt == eAWireName) {
        return SetModelParam(nOpt, sArg, sProgram, sParams);
    }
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
        case eAWireFail: sOptions.m_asFaultCommands.push_back(std::string("awire-fail ") + sArg); return -1;
        case eWrongCheck: sOptions.m_asFaultCommands.emplace_back("wrong-check on"); return -1;
        case eTrickle: sOptions.m_asFaultCommands.push_back(std::string("trickle ") + sArg); return -1;
        default: PrintUsage(stderr, sProgram); return 1;
    }
}

// One [<canport>:]<interface> argument. Returns -1 to go on, else the exit status.
int ParseCanPortArgument(const char* const sArgument, const char* const sProgram, SSimOptions& sOptions) {
    std::string sArg = sArgument;
    SPortConfig sConfig;
    // "1:can0" is port 1 on can0, and "can0" alone keeps the default port number. Only the first
    // colon splits. ":can0" is refused, because an empty port number does not parse.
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
    // An empty name stands for loop-back in the configuration, so a forgotten name as in "1:" has
    // to be caught here or it would silently select that mode.
    if (sArg.empty()) {
        std::fprintf(stderr, "%s: '%s': no interface name (use '-' for loop-back)\n", sProgram, sArgument);
        return 1;
    }
    sConfig.m_sInterface = sArg == "-" ? "" : sArg;
    // Compares with CAN ports alone, as other families count their ports separately. Two plain
    // names such as "can0 can1" collide, since both take the default number.
    for (const SPortConfig& s : sOptions.m_asPorts) {
        if (s.m_nDeviceType == kDeviceTypeCan && s.m_nPort == sConfig.m_nPort) {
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
                 "It serves the gateways of the other device families too, each port of a family on TCP\n"
                 "port 4999 + device type + 100 x p; with such a port and no argument, no CAN port.\n"
                 "Each is a model of a typical target that keeps its state while the simulator runs\n"
                 "(the model headers in tools/gateway-sim tell what each does where a gateway may choose).\n"
                 "Options:\n"
                 " -i, --ipaddress=<address>   loopback address to listen on (default=127.0.0.1)\n"
                 " -m, --max-connections=<n>   connected hosts per port; more are refused with\n"
                 "                             result 1 (default=2)\n"
                 " -c, --control=<port>        control channel TCP port on the same address (0=any free\n"
                 "                             port, printed at start; default: no control channel)\n"
                 " -v, --verbose               print every telegram\n"
                 " -h, --help                  display this help and exit\n"
                 "Ports of the other families (repeatable, <port> 0-99; each port's start-up line says\n"
                 "where it listens: \"... port <port> listening on <address>:<tcp port>, ...\"):\n"
                 "     --i2c=<port>            I2C gateway with a 24-series EEPROM, TCP 5000 + 100 x port\n"
                 "     --spi=<port>            SPI gateway with a 25-series flash, TCP 5002 + 100 x port\n"
                 "     --renesas=<port>        Renesas flash programming target, TCP 5008 + 100 x port\n"
                 "     --testsys-io=<port>     test-system I/O unit, TCP 5010 + 100 x port\n"
                 "     --testsys-pwr=<port>    test-system power unit, TCP 5011 + 100 x port\n"
                 "     --testsys-com=<port>    test-system communication unit, TCP 5012 + 100 x port\n"
                 "     --awire=<port>          aWire programming target, TCP 5013 + 100 x port\n"
                 "Model parameters (for every port of the family):\n"
                 "     --eeprom-size=<bytes>   EEPROM size, a power of two from 128 (default=256)\n"
                 "     --eeprom-type=<type>    addressing variant as the I2C client's type word: 8 for\n"
                 "                             24C01/02, 0x108 24C04, 0x208 24C08, 0x308 24C16, 16 for\n"
                 "                             24C32 to 24C512, 0x110 or 0x510 for 128 KiB (default=8)\n"
                 "     --eeprom-chip=<0-7>     chip pins A2..A0 (default=0: slave address 0xA0)\n"
                 "     --eeprom-page=<bytes>   write page (default: the usual one of the size)\n"
                 "     --eeprom-busy=<n>       address polls refused after each write (default=0)\n"
                 "     --spi-flash=<bytes>     serial flash size, a power of two from 4096\n"
                 "                             (default=65536)\n"
                 "     --renesas-pages=<n>     flash pages of 256 bytes (default=256)\n"
                 "     --renesas-block=<n>     pages per erase block (default=16)\n"
                 "     --renesas-id=<hex>      the ID code, 14 hex digits (default=FFFFFFFFFFFFFF)\n"
                 "     --renesas-version=<text> the boot firmware's version text (default=VER.2.01)\n"
                 "     --testsys-values=<n>    values of an I/O or power unit, 1-255 (default=16)\n"
                 "     --testsys-store=<bytes> file store of a communication unit (default=16777216)\n"
                 "     --awire-flash=<bytes>   flash size (default=262144)\n"
                 "     --awire-block=<bytes>   erase block size (default=4096)\n"
                 "     --awire-page=<bytes>    page size (default=512)\n"
                 "     --awire-name=<text>     target name (default=AT32UC3B0256)\n"
                 "     --awire-read-max=<bytes> most bytes per read answer (default: all asked for)\n"
                 "Faults (also control channel commands, given here without the leading dashes):\n"
                 "     --refuse=<1|255>        answer every connect request with this result\n"
                 "     --no-alive              leave alive requests unanswered\n"
                 "     --silent                answer nothing at all (links stay open)\n"
                 "     --drop-after=<n>        close each link after its n-th telegram\n"
                 "     --delay=<ms>            hold every answer back for <ms> milliseconds\n"
                 "     --result=<cmd>:<byte>   answer command number <cmd> (e.g. 0x07) with result\n"
                 "                             <byte> instead of doing it (repeatable); a whole code\n"
                 "                             (e.g. 0x0925) for the ports of its device type only\n"
                 "     --malformed-on-connect  send one telegram with a wrong check byte after each\n"
                 "                             accepted connect\n"
                 "     --awire-fail=<address>  every aWire block write that reaches the page of this\n"
                 "                             flash address fails there\n"
                 "     --wrong-check           send every telegram with a wrong check byte\n"
                 "     --trickle=<ms>          answer nothing; send one byte (of an endless telegram)\n"
                 "                             every <ms> milliseconds, up to 60000\n"
                 "Control channel: one command per line, one answer line (\"ok ...\" or \"error: ...\"):\n"
                 "  status | ping | reset | refuse <0|1|255> | alive <on|off> | silent <on|off>\n"
                 "  drop | drop-after <n> | delay <ms> | result <cmd> <byte|off>\n"
                 "  malformed [crc|length|ffff] | malformed-on-connect <on|off>\n"
                 "  inject <id-hex> <flags> [<data-hex>]   (flags: 1 extended, 2 remote)\n"
                 "  awire-fail <address|off> | wrong-check <on|off> | trickle <ms|off>\n"
                 "  cut | garbage <bytes> [<seed>] | alive-request <interval ms>\n"
                 "  flood <count> [<id-hex>] | flood-confirmations <count> [<data bytes>]\n"
                 "  A command may start with \"port <n>\" to address one CAN port only, or with\n"
                 "  \"port <family>:<n>\" (e.g. \"port i2c:0\") to address one port of a family.\n"
                 "Stops on SIGINT, SIGTERM or SIGHUP and prints each port's status.\n",
                 sProgram);
}

int ParseCommandLine(int argc, char** argv, SSimOptions& sOptions) {
    sOptions.m_sProgram = BaseName(argv[0]);
    const char* const sProgram = sOptions.m_sProgram.c_str();
    SFamilyParams sParams;
    optind = 0;  // a full new scan, also when a test parses a second command line
    int nOpt = 0;
    while ((nOpt = getopt_long(argc, argv, "i:m:c:vh", Options().data(), nullptr)) != -1) {
        const int nStatus = ParseOption(nOpt, optarg, sProgram, sOptions, sParams);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    for (int i = optind; i < argc; ++i) {
        const int nStatus = ParseCanPortArgument(argv[i], sProgram, sOptions);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    std::string sError;
    if (!CompleteFamilyParams(sParams, sError)) {
        std::fprintf(stderr, "%s: %s\n", sProgram, sError.c_str());
        return 1;
    }
    if (sOptions.m_asPorts.empty()) {
        sOptions.m_asPorts.emplace_back();
    }
    for (SPortConfig& sConfig : sOptions.m_asPorts) {
        sConfig.m_sAddress = sOptions.m_sAddress;
        sConfig.m_nMaxConnections = sOptions.m_nMaxConnections;
        sConfig.m_bVerbose = sOptions.m_bVerbose;
        sConfig.m_sParams = sParams;
    }
    return -1;
}

}  // namespace kedsim
