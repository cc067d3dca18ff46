#include "cli/CliParse.h"

#include <iterator>

#include "cli/CliOutput.h"
#include "runtime/KedNumberText.h"

namespace kedcli {

namespace {

constexpr const char* kProgram = "kedlink";

constexpr uint8_t kDefaultDeviceType = KEDLINK_DEVICE_CAN;

constexpr uint64_t kMaxTimeoutMs = 3600000;

// The options every command takes. Their values go into the invocation's own fields.
const SOptionSpec kGlobalOptions[] = {
    {"ipaddress", 'i', EValue::eText, 0, 0, "<address>", "gateway address (required; no default is ever contacted)"},
    {"port", 'p', EValue::eNumber, 0, kMaxPortNumber, "<n>", "port number within the family, 0-99 (default 0)"},
    {"family", 'f', EValue::eText, 0, 0, "<family>",
     "device family of the port (default can; flash: renesas or awire)"},
    {"timeout", 0, EValue::eNumber, 1, kMaxTimeoutMs, "<ms>",
     "time-out of the connect and of every answer (default 5000)"},
    {"json", 0, EValue::eFlag, 0, 0, "", "print one JSON object instead of text"},
    {"quiet", 'q', EValue::eFlag, 0, 0, "", "no progress display"},
    {"help", 'h', EValue::eFlag, 0, 0, "", "this help; <command> --help: the command's"},
    {"version", 0, EValue::eFlag, 0, 0, "", "print the version and exit"},
};

bool AsksForJson(const std::vector<std::string>& asArgs) {
    for (const std::string& sArg : asArgs) {
        if (sArg == "--") {
            return false;
        }
        if (sArg == "--json") {
            return true;
        }
    }
    return false;
}

// Between the bytes of --data and --id: blanks, tabs, ':', ',' and '-'.
constexpr const char* kHexSeparators = " \t:,-";

// One option as it stands on the command line, split into name and attached value.
struct SOptionWord {
    bool m_bLong = false;
    std::string m_sName;  // without dashes; the letter of a short option
    bool m_bHasValue = false;
    std::string m_sValue;  // "--name=value" or "-xvalue"
};

SOptionWord SplitOption(const std::string& sArg) {
    SOptionWord s;
    if (sArg.compare(0, 2, "--") == 0) {
        s.m_bLong = true;
        const std::string::size_type nEquals = sArg.find('=');
        s.m_sName = sArg.substr(2, nEquals == std::string::npos ? std::string::npos : nEquals - 2);
        if (nEquals != std::string::npos) {
            s.m_bHasValue = true;
            s.m_sValue = sArg.substr(nEquals + 1);
        }
    } else {
        s.m_sName = sArg.substr(1, 1);
        if (sArg.size() > 2) {
            s.m_bHasValue = true;
            s.m_sValue = sArg.substr(2);
        }
    }
    return s;
}

const SOptionSpec* FindOption(const SOptionWord& sWord, const SOptionSpec* pBegin, const SOptionSpec* pEnd) {
    for (const SOptionSpec* p = pBegin; p != pEnd; ++p) {
        if (sWord.m_bLong ? sWord.m_sName == p->m_sName : (p->m_cShort != 0 && sWord.m_sName[0] == p->m_cShort)) {
            return p;
        }
    }
    return nullptr;
}

std::string Spelling(const SOptionSpec& sSpec, bool bLong) {
    return bLong ? std::string("--") + sSpec.m_sName : std::string("-") + sSpec.m_cShort;
}

// The parser's state over one command line.
class CParser {
public:
    CParser(const std::vector<std::string>& asArgs, const std::vector<SCommandSpec>& asCommands,
            SInvocation& sInvocation, FILE* pOut, FILE* pErr)
        : m_asArgs(asArgs),
          m_asCommands(asCommands),
          m_sInv(sInvocation),
          m_pOut(pOut),
          m_pErr(pErr),
          m_bJsonAsked(AsksForJson(asArgs)) {}

    int Parse();

private:
    int UsageError(const std::string& sMessage) const;
    int TakeOption(std::size_t& i);
    int TakeWord(const std::string& sWord);
    int StoreValue(const SOptionSpec& sSpec, const std::string& sSpelling, const std::string& sValue, bool bGlobal);
    int StoreGlobal(const SOptionSpec& sSpec, const std::string& sSpelling, const std::string& sValue,
                    uint64_t nNumber);
    int PrintHelp() const;
    int Complete();
    int SelectFamily();
    bool IsGroupPrefix(const std::string& sWords) const;

    const std::vector<std::string>& m_asArgs;
    const std::vector<SCommandSpec>& m_asCommands;
    SInvocation& m_sInv;
    FILE* m_pOut;
    FILE* m_pErr;
    std::string m_sWords;  // command words seen so far, joined by blanks
    std::string m_sFamily;
    bool m_bFamilyGiven = false;
    bool m_bAddressGiven = false;
    // --json stands among the options: a usage error is a JSON object too, wherever it is found.
    const bool m_bJsonAsked;
};

int CParser::UsageError(const std::string& sMessage) const {
    std::fprintf(m_pErr, "%s: %s\n", kProgram, sMessage.c_str());
    if (m_bJsonAsked) {
        std::fprintf(m_pOut, "{\"error\":%s,\"status\":1}\n", JsonString(sMessage).c_str());
    }
    if (m_sInv.m_psCommand != nullptr) {
        std::fprintf(m_pErr, "Try '%s %s --help' for more information.\n", kProgram, m_sInv.m_psCommand->m_sName);
    } else {
        std::fprintf(m_pErr, "Try '%s --help' for more information.\n", kProgram);
    }
    return 1;
}

bool CParser::IsGroupPrefix(const std::string& sWords) const {
    const std::string sPrefix = sWords + " ";
    for (const SCommandSpec& s : m_asCommands) {
        if (std::string(s.m_sName).compare(0, sPrefix.size(), sPrefix) == 0) {
            return true;
        }
    }
    return false;
}

int CParser::TakeWord(const std::string& sWord) {
    if (m_sInv.m_psCommand != nullptr) {
        // "flash read": the word right after a command that begins longer ones may name one.
        if (m_sInv.m_asArgs.empty() && m_sInv.m_asTexts.empty()) {
            const std::string sLonger = m_sWords + " " + sWord;
            for (const SCommandSpec& s : m_asCommands) {
                if (sLonger == s.m_sName) {
                    m_sInv.m_psCommand = &s;
                    m_sWords = sLonger;
                    return -1;
                }
            }
        }
        m_sInv.m_asArgs.push_back(sWord);
        return -1;
    }
    const std::string sWords = m_sWords.empty() ? sWord : m_sWords + " " + sWord;
    for (const SCommandSpec& s : m_asCommands) {
        if (sWords == s.m_sName) {
            m_sInv.m_psCommand = &s;
            m_sWords = sWords;
            return -1;
        }
    }
    if (!IsGroupPrefix(sWords)) {
        return UsageError("unknown command '" + sWords + "'");
    }
    m_sWords = sWords;
    return -1;
}

int CParser::StoreGlobal(const SOptionSpec& sSpec, const std::string& sSpelling, const std::string& sValue,
                         const uint64_t nNumber) {
    const std::string sName = sSpec.m_sName;
    if (sName == "ipaddress" || sName == "port" || sName == "family" || sName == "timeout" || sName == "quiet") {
        m_sInv.m_asGlobalArgs.push_back("--" + sName + (sSpec.m_eValue == EValue::eFlag ? "" : "=" + sValue));
    }
    if (sName == "ipaddress") {
        m_sInv.m_sAddress = sValue;
        m_bAddressGiven = true;
    } else if (sName == "port") {
        m_sInv.m_nPort = static_cast<unsigned int>(nNumber);
    } else if (sName == "family") {
        if (FindFamily(sValue) == nullptr) {
            return UsageError(sSpelling + " '" + sValue + "': not a family (" + FamilyNames() + ")");
        }
        m_sFamily = sValue;
        m_bFamilyGiven = true;
    } else if (sName == "timeout") {
        m_sInv.m_nTimeoutMs = static_cast<unsigned int>(nNumber);
    } else if (sName == "json") {
        m_sInv.m_bJson = true;
    } else if (sName == "quiet") {
        m_sInv.m_bQuiet = true;
    } else if (sName == "help") {
        return PrintHelp();
    } else if (sName == "version") {
        std::fprintf(m_pOut, "%s %s\n", kProgram, KED_CLI_VERSION);
        return 0;
    }
    return -1;
}

int CParser::StoreValue(const SOptionSpec& sSpec, const std::string& sSpelling, const std::string& sValue,
                        const bool bGlobal) {
    uint64_t nNumber = 0;
    switch (sSpec.m_eValue) {
        case EValue::eFlag: break;
        case EValue::eText:
            if (sValue.empty()) {
                return UsageError(sSpelling + ": the value is empty");
            }
            break;
        case EValue::eNumber:
            if (!ParseNumber(sValue, sSpec.m_nMax, nNumber) || nNumber < sSpec.m_nMin) {
                return UsageError(sSpelling + " '" + sValue + "': not a number from " + std::to_string(sSpec.m_nMin) +
                                  " to " + std::to_string(sSpec.m_nMax));
            }
            break;
        case EValue::eSwitch:
            if (sValue == "1" || sValue == "on") {
                nNumber = 1;
            } else if (sValue != "0" && sValue != "off") {
                return UsageError(sSpelling + " '" + sValue + "': not 0, 1, on or off");
            }
            break;
    }
    if (bGlobal) {
        return StoreGlobal(sSpec, sSpelling, sValue, nNumber);
    }
    m_sInv.m_asTexts[sSpec.m_sName] = sValue;
    m_sInv.m_aasTexts[sSpec.m_sName].push_back(sValue);
    if (sSpec.m_eValue == EValue::eNumber || sSpec.m_eValue == EValue::eSwitch) {
        m_sInv.m_anNumbers[sSpec.m_sName] = nNumber;
    }
    return -1;
}

int CParser::TakeOption(std::size_t& i) {
    const std::string& sArg = m_asArgs[i];
    const SOptionWord sWord = SplitOption(sArg);
    bool bGlobal = true;
    const SOptionSpec* psSpec = FindOption(sWord, std::begin(kGlobalOptions), std::end(kGlobalOptions));
    if (psSpec == nullptr && m_sInv.m_psCommand != nullptr) {
        const std::vector<SOptionSpec>& as = m_sInv.m_psCommand->m_asOptions;
        psSpec = FindOption(sWord, as.data(), as.data() + as.size());
        bGlobal = false;
    }
    const std::string sShown = sWord.m_bLong ? "--" + sWord.m_sName : "-" + sWord.m_sName;
    if (psSpec == nullptr) {
        if (m_sInv.m_psCommand == nullptr && !m_sWords.empty()) {
            return UsageError("'" + m_sWords + "' needs a subcommand before its options");
        }
        if (m_sInv.m_psCommand == nullptr) {
            return UsageError("unknown option '" + sShown + "' (a command's options follow the command)");
        }
        return UsageError("unknown option '" + sShown + "'");
    }
    const std::string sSpelling = Spelling(*psSpec, sWord.m_bLong);
    std::string sValue;
    if (psSpec->m_eValue == EValue::eFlag) {
        if (sWord.m_bHasValue) {
            return UsageError(sSpelling + " takes no value");
        }
    } else if (sWord.m_bHasValue) {
        sValue = sWord.m_sValue;
    } else {
        if (i + 1 >= m_asArgs.size()) {
            return UsageError(sSpelling + " needs a value " + psSpec->m_sValueName);
        }
        sValue = m_asArgs[++i];
    }
    return StoreValue(*psSpec, sSpelling, sValue, bGlobal);
}

int CParser::PrintHelp() const {
    if (m_sInv.m_psCommand != nullptr) {
        PrintCommandHelp(m_pOut, *m_sInv.m_psCommand);
        return 0;
    }
    if (m_sWords.empty()) {
        PrintProgramHelp(m_pOut, m_asCommands);
        return 0;
    }
    // A group: the usage of each of its commands.
    const std::string sPrefix = m_sWords + " ";
    bool bFirst = true;
    for (const SCommandSpec& s : m_asCommands) {
        if (std::string(s.m_sName).compare(0, sPrefix.size(), sPrefix) != 0) {
            continue;
        }
        if (!bFirst) {
            std::fputc('\n', m_pOut);
        }
        PrintCommandHelp(m_pOut, s);
        bFirst = false;
    }
    return 0;
}

int CParser::SelectFamily() {
    const std::vector<uint8_t>& anTypes = m_sInv.m_psCommand->m_anDeviceTypes;
    if (!m_bFamilyGiven) {
        m_sInv.m_nDeviceType = anTypes.empty() ? kDefaultDeviceType : anTypes.front();
        if (anTypes.size() > 1) {
            std::string sNames;
            for (const uint8_t n : anTypes) {
                sNames += std::string(sNames.empty() ? "" : " or ") + "-f " + FamilyOfType(n)->m_sName;
            }
            return UsageError(std::string("'") + m_sInv.m_psCommand->m_sName + "' needs " + sNames);
        }
        return -1;
    }
    m_sInv.m_nDeviceType = FindFamily(m_sFamily)->m_nDeviceType;
    if (anTypes.empty()) {
        return -1;
    }
    for (const uint8_t n : anTypes) {
        if (n == m_sInv.m_nDeviceType) {
            return -1;
        }
    }
    std::string sNames;
    for (const uint8_t n : anTypes) {
        sNames += std::string(sNames.empty() ? "" : ", ") + FamilyOfType(n)->m_sName;
    }
    return UsageError(std::string("'") + m_sInv.m_psCommand->m_sName + "' does not work on the " + m_sFamily +
                      " family (only " + sNames + ")");
}

int CParser::Complete() {
    if (m_sInv.m_psCommand == nullptr) {
        if (m_sWords.empty()) {
            return UsageError("no command given");
        }
        std::string sSubcommands;
        const std::string sPrefix = m_sWords + " ";
        for (const SCommandSpec& s : m_asCommands) {
            const std::string sName = s.m_sName;
            if (sName.compare(0, sPrefix.size(), sPrefix) == 0) {
                const std::string sNext =
                    sName.substr(sPrefix.size(), sName.find(' ', sPrefix.size()) - sPrefix.size());
                if (sSubcommands.find(sNext) == std::string::npos) {
                    sSubcommands += (sSubcommands.empty() ? "" : ", ") + sNext;
                }
            }
        }
        return UsageError("'" + m_sWords + "' needs a subcommand: " + sSubcommands);
    }
    const SCommandSpec& sCommand = *m_sInv.m_psCommand;
    const std::size_t nArgs = m_sInv.m_asArgs.size();
    if (nArgs < sCommand.m_nMinArgs) {
        return UsageError(std::string("'") + sCommand.m_sName + "' needs " + sCommand.m_sArgs);
    }
    if (nArgs > sCommand.m_nMaxArgs) {
        return UsageError(std::string("'") + sCommand.m_sName + "': unexpected argument '" +
                          m_sInv.m_asArgs[sCommand.m_nMaxArgs] + "'");
    }
    if (!m_bAddressGiven && sCommand.m_bNeedsAddress) {
        return UsageError("no gateway address: give -i <address>");
    }
    const int nFamily = SelectFamily();
    if (nFamily >= 0) {
        return nFamily;
    }
    std::string sError;
    if (sCommand.m_pfnCheck != nullptr && !sCommand.m_pfnCheck(m_sInv, sError)) {
        return UsageError(sError);
    }
    return -1;
}

int CParser::Parse() {
    bool bOptionsEnded = false;
    for (std::size_t i = 0; i < m_asArgs.size(); ++i) {
        const std::string& sArg = m_asArgs[i];
        int nStatus = -1;
        if (!bOptionsEnded && sArg == "--") {
            bOptionsEnded = true;
        } else if (!bOptionsEnded && sArg.size() > 1 && sArg[0] == '-') {
            nStatus = TakeOption(i);
        } else {
            nStatus = TakeWord(sArg);
        }
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    return Complete();
}

void PrintOptions(FILE* pOut, const SOptionSpec* pBegin, const SOptionSpec* pEnd) {
    for (const SOptionSpec* p = pBegin; p != pEnd; ++p) {
        std::string sLeft = p->m_cShort != 0 ? std::string("-") + p->m_cShort + ", " : std::string("    ");
        sLeft += std::string("--") + p->m_sName;
        if (p->m_eValue != EValue::eFlag) {
            sLeft += std::string("=") + p->m_sValueName;
        }
        std::fprintf(pOut, "  %-28s %s\n", sLeft.c_str(), p->m_sHelp);
    }
}

}  // namespace

const SFamily* FindFamily(const std::string& sName) { return KedLinkFindFamily(sName); }

const SFamily* FamilyOfType(const uint8_t nDeviceType) { return KedLinkFindFamily(nDeviceType); }

std::string FamilyNames() { return KedLinkFamilyNames(", "); }

uint64_t SInvocation::Number(const std::string& sName, const uint64_t nDefault) const {
    const auto it = m_anNumbers.find(sName);
    return it == m_anNumbers.end() ? nDefault : it->second;
}

std::string SInvocation::Text(const std::string& sName) const {
    const auto it = m_asTexts.find(sName);
    return it == m_asTexts.end() ? std::string() : it->second;
}

std::vector<std::string> SInvocation::Texts(const std::string& sName) const {
    const auto it = m_aasTexts.find(sName);
    return it == m_aasTexts.end() ? std::vector<std::string>() : it->second;
}

int ParseArguments(const std::vector<std::string>& asArgs, const std::vector<SCommandSpec>& asCommands,
                   SInvocation& sInvocation, FILE* pOut, FILE* pErr) {
    CParser oParser(asArgs, asCommands, sInvocation, pOut, pErr);
    return oParser.Parse();
}

bool ParseNumber(const std::string& sText, const uint64_t nMax, uint64_t& nValue) {
    return KedParseNumber(sText, nMax, EKedNumberSyntax::eDecimalOrHex, nValue);
}

bool ParseNumbers(const std::vector<std::string>& asTexts, const uint64_t nMax, std::vector<uint64_t>& anValues,
                  std::string& sBad) {
    std::vector<uint64_t> an;
    for (const std::string& sText : asTexts) {
        uint64_t n = 0;
        if (!ParseNumber(sText, nMax, n)) {
            sBad = sText;
            return false;
        }
        an.push_back(n);
    }
    anValues.swap(an);
    return true;
}

bool ParseHexBytes(const std::string& sText, std::vector<uint8_t>& anBytes) {
    return KedParseHexBytes(sText, kHexSeparators, anBytes);
}

void PrintCommandHelp(FILE* pOut, const SCommandSpec& sCommand) {
    std::string sUsage =
        std::string(kProgram) + (sCommand.m_bNeedsAddress ? " -i <address>" : " [-i <address>]") + " [-p <port>]";
    if (sCommand.m_anDeviceTypes.empty()) {
        sUsage += " [-f <family>]";
    } else if (sCommand.m_anDeviceTypes.size() > 1) {
        sUsage += " -f <family>";
    }
    sUsage += std::string(" ") + sCommand.m_sName;
    if (!sCommand.m_asOptions.empty()) {
        sUsage += " [<options>]";
    }
    if (sCommand.m_sArgs[0] != '\0') {
        sUsage += std::string(" ") + sCommand.m_sArgs;
    }
    std::fprintf(pOut, "Usage: %s\n%s\n", sUsage.c_str(), sCommand.m_sSummary);
    if (!sCommand.m_bNeedsAddress) {
        std::fprintf(pOut, "-i, -p, -f, --timeout and -q given here stand before each job's own arguments.\n");
    } else if (sCommand.m_anDeviceTypes.empty()) {
        std::fprintf(pOut, "Family (-f): any (%s); default can.\n", FamilyNames().c_str());
    } else {
        std::string sNames;
        for (const uint8_t n : sCommand.m_anDeviceTypes) {
            sNames += std::string(sNames.empty() ? "" : ", ") + FamilyOfType(n)->m_sName;
        }
        std::fprintf(pOut, "Family (-f): %s.\n", sNames.c_str());
    }
    if (!sCommand.m_asOptions.empty()) {
        std::fprintf(pOut, "Options:\n");
        PrintOptions(pOut, sCommand.m_asOptions.data(), sCommand.m_asOptions.data() + sCommand.m_asOptions.size());
    }
    std::fprintf(pOut, "Global options: see '%s --help'.\n", kProgram);
}

void PrintProgramHelp(FILE* pOut, const std::vector<SCommandSpec>& asCommands) {
    std::fprintf(pOut,
                 "Usage: %s -i <address> [-p <port>] [-f <family>] <command> [<options>] [<arguments>]\n"
                 "       %s <command> --help | --help | --version\n"
                 "Asks a KedLink gateway what it is and works with its ports: device information and status,\n"
                 "CAN port settings and filter, the CANopen master, digital and analog I/O, I2C EEPROMs, SPI\n"
                 "transfers, flash programming of Renesas and aWire targets, the units of a test system, and\n"
                 "batches of such jobs (kedlink batch).\n"
                 "Global options (before or after the command):\n",
                 kProgram, kProgram);
    PrintOptions(pOut, std::begin(kGlobalOptions), std::end(kGlobalOptions));
    std::fprintf(pOut,
                 "Families: %s.\n"
                 "Port n of a family of device type t is TCP port 4999 + t + 100 x n.\n"
                 "Commands:\n",
                 FamilyNames().c_str());
    for (const SCommandSpec& s : asCommands) {
        std::string sLeft = s.m_sName;
        if (s.m_sArgs[0] != '\0') {
            sLeft += std::string(" ") + s.m_sArgs;
        }
        std::fprintf(pOut, "  %-36s %s\n", sLeft.c_str(), s.m_sSummary);
    }
    std::fprintf(pOut,
                 "Exit status: 0 success, 1 bad usage or a failure of this host (a file, memory),\n"
                 "2 the gateway cannot be reached or refuses, 3 the device reports an error or\n"
                 "answers short, 130 interrupted (SIGINT).\n");
}

}  // namespace kedcli
