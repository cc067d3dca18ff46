#include "tools/gateway-sim/SimCommands.h"

#include <sstream>

#include "runtime/KedNumberText.h"

namespace kedsim {

bool ParseSimNumber(const std::string& s, const unsigned long long nMax, unsigned long long& nValue) {
    uint64_t n = 0;
    if (!KedParseNumber(s, nMax, EKedNumberSyntax::eCLiteral, n)) {
        return false;
    }
    nValue = n;
    return true;
}

namespace {

constexpr size_t kMaxCanDataBytes = 8;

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

// The data of an injected frame: up to 8 bytes as hexadecimal digits without separators.
bool ParseFrameData(const std::string& s, ByteVector& ao) {
    return s.size() <= 2 * kMaxCanDataBytes && KedParseHexBytes(s, "", ao);
}

// The ports named by the argument of "port": <n> for CAN port n, <family>:<n> for port n of a
// family. Returns "" or the error answer.
std::string SelectPort(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sName,
                       std::vector<CSimPort*>& apoTargets) {
    uint8_t nDeviceType = kDeviceTypeCan;
    std::string sNumber = sName;
    const size_t nColon = sName.find(':');
    if (nColon != std::string::npos) {
        const SDeviceFamily* const psFamily = KedLinkFindFamily(sName.substr(0, nColon));
        if (psFamily == nullptr) {
            return "error: no device family '" + sName.substr(0, nColon) + "'";
        }
        nDeviceType = psFamily->m_nDeviceType;
        sNumber = sName.substr(nColon + 1);
    }
    unsigned long long nPort = 0;
    if (!ParseSimNumber(sNumber, 99, nPort)) {
        return "error: usage: port <n> <command>";
    }
    for (auto& poPort : aoPorts) {
        if (poPort->Config().m_nPort == nPort && poPort->Config().m_nDeviceType == nDeviceType) {
            apoTargets.push_back(poPort.get());
        }
    }
    if (apoTargets.empty()) {
        return "error: no " + std::string(KedLinkFindFamily(nDeviceType)->m_sTitle) + " port " + sNumber;
    }
    return "";
}

// One command as the table's handlers see it: its words (the command first) and its target ports.
struct SCall {
    const std::vector<std::string>& m_as;
    const std::vector<CSimPort*>& m_apoTargets;
    size_t Args() const { return m_as.size() - 1; }
};

// A handler answers in sAnswer and returns true, or returns false when the command does not take
// these arguments after all; the line then goes on to the family models (and, if none knows it,
// "unknown command or bad arguments").
using CommandFn = bool (*)(const SCall& sCall, std::string& sAnswer);

struct SSimCommand {
    const char* m_sName;
    size_t m_nMinArgs;
    size_t m_nMaxArgs;
    CommandFn m_pfnRun;
};

bool RunPing(const SCall& /*sCall*/, std::string& sAnswer) {
    sAnswer = "ok pong";
    return true;
}

bool RunStatus(const SCall& sCall, std::string& sAnswer) {
    sAnswer = "ok";
    for (CSimPort* po : sCall.m_apoTargets) {
        sAnswer += " " + po->StatusText() + ";";
    }
    return true;
}

bool RunReset(const SCall& sCall, std::string& sAnswer) {
    for (CSimPort* po : sCall.m_apoTargets) {
        po->Model().ResetFaults();
        po->SetLinkFaults(SLinkFaults());
    }
    sAnswer = "ok faults off";
    return true;
}

bool RunRefuse(const SCall& sCall, std::string& sAnswer) {
    unsigned long long n = 0;
    if (!ParseSimNumber(sCall.m_as[1], 0xFF, n) || (n != 0 && n != 1 && n != 0xFF)) {
        return false;
    }
    for (CSimPort* po : sCall.m_apoTargets) {
        po->Model().SetConnectResult(static_cast<uint8_t>(n));
    }
    sAnswer = "ok connect result " + std::to_string(n);
    return true;
}

bool RunAlive(const SCall& sCall, std::string& sAnswer) {
    bool b = false;
    if (!ParseOnOff(sCall.m_as[1], b)) {
        return false;
    }
    for (CSimPort* po : sCall.m_apoTargets) {
        po->Model().SetNoAlive(!b);
    }
    sAnswer = std::string("ok alive answers ") + (b ? "on" : "off");
    return true;
}

bool RunSilent(const SCall& sCall, std::string& sAnswer) {
    bool b = false;
    if (!ParseOnOff(sCall.m_as[1], b)) {
        return false;
    }
    for (CSimPort* po : sCall.m_apoTargets) {
        po->Model().SetSilent(b);
    }
    sAnswer = std::string("ok silent ") + (b ? "on" : "off");
    return true;
}

bool RunDrop(const SCall& sCall, std::string& sAnswer) {
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += po->DropAllLinks();
    }
    sAnswer = "ok dropped " + std::to_string(nReached);
    return true;
}

// The link faults set by one value each: a number, an on/off switch, or (trickle) a number or off.
bool RunLinkFault(const SCall& sCall, std::string& sAnswer) {
    const std::string& sCmd = sCall.m_as[0];
    const std::string& sValue = sCall.m_as[1];
    unsigned long long n = 0;
    bool b = false;
    const bool bSwitch = sCmd == "malformed-on-connect" || sCmd == "wrong-check";
    const bool bOk = bSwitch ? ParseOnOff(sValue, b)
                             : (sCmd == "trickle" && sValue == "off") || ParseSimNumber(sValue, 0xFFFFFFFF, n);
    if (!bOk) {
        sAnswer = "error: bad value '" + sValue + "' for " + sCmd;
        return true;
    }
    if ((sCmd == "delay" || sCmd == "trickle") && n > 60000) {
        sAnswer = "error: " + sCmd + " above 60000 ms";
        return true;
    }
    for (CSimPort* po : sCall.m_apoTargets) {
        SLinkFaults sFaults = po->GetLinkFaults();
        if (sCmd == "drop-after") {
            sFaults.m_nDropAfter = n;
        } else if (sCmd == "delay") {
            sFaults.m_nDelayMs = static_cast<uint32_t>(n);
        } else if (sCmd == "malformed-on-connect") {
            sFaults.m_bMalformedOnConnect = b;
        } else if (sCmd == "wrong-check") {
            sFaults.m_bWrongCheck = b;
        } else {
            sFaults.m_nTrickleMs = static_cast<uint32_t>(n);
        }
        po->SetLinkFaults(sFaults);
    }
    sAnswer = "ok " + sCmd + " " + sValue;
    return true;
}

bool RunResult(const SCall& sCall, std::string& sAnswer) {
    const std::string& sCode = sCall.m_as[1];
    const std::string& sResult = sCall.m_as[2];
    unsigned long long nCmd = 0;
    unsigned long long nResult = 0;
    // Command numbers are given alone (0x07), for every port, or as a whole code (0x0207), for
    // the ports of that code's device type.
    if (!ParseSimNumber(sCode, 0xFFFF, nCmd)) {
        sAnswer = "error: bad command number '" + sCode + "'";
        return true;
    }
    const bool bOff = sResult == "off";
    if (!bOff && !ParseSimNumber(sResult, 0xFF, nResult)) {
        sAnswer = "error: bad result byte '" + sResult + "'";
        return true;
    }
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        if (nCmd > 0xFF && (nCmd >> 8) != po->Model().DeviceType()) {
            continue;
        }
        po->Model().SetResultOverride(static_cast<uint8_t>(nCmd & 0xFF), bOff ? -1 : static_cast<int>(nResult));
        ++nReached;
    }
    sAnswer = nReached == 0 ? "error: bad command number '" + sCode + "'" : "ok result " + sCode + " " + sResult;
    return true;
}

bool RunMalformed(const SCall& sCall, std::string& sAnswer) {
    const bool bKind = sCall.Args() == 1;
    if (bKind && sCall.m_as[1] != "crc" && sCall.m_as[1] != "length" && sCall.m_as[1] != "ffff") {
        sAnswer = "error: malformed crc|length|ffff";
        return true;
    }
    const bool bWrongCheck = !bKind || sCall.m_as[1] == "crc";
    const bool bLengthFFFF = bKind && sCall.m_as[1] == "ffff";
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += bLengthFFFF ? po->SendLengthFFFF() : po->SendMalformed(bWrongCheck);
    }
    sAnswer = "ok malformed sent to " + std::to_string(nReached);
    return true;
}

bool RunCut(const SCall& sCall, std::string& sAnswer) {
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += po->CutLinks();
    }
    sAnswer = "ok cut " + std::to_string(nReached);
    return true;
}

// The one-shot floods and byte streams below are each bounded, so that one command cannot run
// for hours.
bool RunGarbage(const SCall& sCall, std::string& sAnswer) {
    unsigned long long nCount = 0;
    unsigned long long nSeed = 0;
    if (!ParseSimNumber(sCall.m_as[1], 1000000, nCount) || nCount == 0 ||
        (sCall.Args() == 2 && !ParseSimNumber(sCall.m_as[2], 0xFFFFFFFF, nSeed))) {
        sAnswer = "error: usage: garbage <bytes 1-1000000> [<seed>]";
        return true;
    }
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += po->SendGarbage(static_cast<size_t>(nCount), static_cast<uint32_t>(nSeed));
    }
    sAnswer = "ok garbage sent to " + std::to_string(nReached);
    return true;
}

bool RunFloodConfirmations(const SCall& sCall, std::string& sAnswer) {
    unsigned long long nCount = 0;
    unsigned long long nDataBytes = 1;
    if (!ParseSimNumber(sCall.m_as[1], 1000000, nCount) || nCount == 0 ||
        (sCall.Args() == 2 && !ParseSimNumber(sCall.m_as[2], kMaxTelegramDataBytes, nDataBytes))) {
        sAnswer = "error: usage: flood-confirmations <count 1-1000000> [<data bytes 0-65528>]";
        return true;
    }
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += po->FloodConfirmations(static_cast<uint32_t>(nCount), static_cast<size_t>(nDataBytes));
    }
    sAnswer = "ok confirmations sent to " + std::to_string(nReached);
    return true;
}

bool RunAliveRequest(const SCall& sCall, std::string& sAnswer) {
    unsigned long long nIntervalMs = 0;
    if (!ParseSimNumber(sCall.m_as[1], 0xFFFFFFFF, nIntervalMs)) {
        sAnswer = "error: usage: alive-request <interval ms 0-4294967295>";
        return true;
    }
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        nReached += po->SendAliveRequest(static_cast<uint32_t>(nIntervalMs));
    }
    sAnswer = "ok alive request sent to " + std::to_string(nReached);
    return true;
}

bool RunFlood(const SCall& sCall, std::string& sAnswer) {
    unsigned long long nCount = 0;
    unsigned long long nId = 0x321;
    if (!ParseSimNumber(sCall.m_as[1], 10000000, nCount) || nCount == 0 ||
        (sCall.Args() == 2 && !ParseSimNumber("0x" + sCall.m_as[2], 0x1FFFFFFF, nId))) {
        sAnswer = "error: usage: flood <count 1-10000000> [<id-hex>]";
        return true;
    }
    bool bCan = false;
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        bCan = bCan || po->IsCan();
        nReached += po->FloodFrames(static_cast<uint32_t>(nCount), static_cast<uint32_t>(nId));
    }
    sAnswer = bCan ? "ok flood sent to " + std::to_string(nReached) : "error: flood: no CAN port";
    return true;
}

bool RunInject(const SCall& sCall, std::string& sAnswer) {
    SCanFrame sFrame;
    unsigned long long nId = 0;
    unsigned long long nFlags = 0;
    if (!ParseSimNumber("0x" + sCall.m_as[1], 0x1FFFFFFF, nId) || !ParseSimNumber(sCall.m_as[2], 3, nFlags) ||
        (sCall.Args() == 3 && !ParseFrameData(sCall.m_as[3], sFrame.m_aoData)) || ((nFlags & 1) == 0 && nId > 0x7FF)) {
        sAnswer = "error: usage: inject <id-hex> <flags 0-3> [<data-hex, up to 8 bytes>]";
        return true;
    }
    sFrame.m_nId = static_cast<uint32_t>(nId);
    sFrame.m_nFlags = static_cast<uint8_t>(nFlags);
    bool bCan = false;
    int nReached = 0;
    for (CSimPort* po : sCall.m_apoTargets) {
        bCan = bCan || po->IsCan();
        nReached += po->InjectFrame(sFrame);
    }
    sAnswer = bCan ? "ok injected to " + std::to_string(nReached) : "error: inject: no CAN port";
    return true;
}

// The control channel's own commands with the argument counts they take (the usage text of
// kedlink-gateway-sim lists them); the families' commands come from their models.
const SSimCommand kCommands[] = {
    {"ping", 0, 0, RunPing},
    {"status", 0, 0, RunStatus},
    {"reset", 0, 0, RunReset},
    {"refuse", 1, 1, RunRefuse},
    {"alive", 1, 1, RunAlive},
    {"silent", 1, 1, RunSilent},
    {"drop", 0, 0, RunDrop},
    {"drop-after", 1, 1, RunLinkFault},
    {"delay", 1, 1, RunLinkFault},
    {"malformed-on-connect", 1, 1, RunLinkFault},
    {"wrong-check", 1, 1, RunLinkFault},
    {"trickle", 1, 1, RunLinkFault},
    {"result", 2, 2, RunResult},
    {"malformed", 0, 1, RunMalformed},
    {"cut", 0, 0, RunCut},
    {"garbage", 1, 2, RunGarbage},
    {"flood-confirmations", 1, 2, RunFloodConfirmations},
    {"alive-request", 1, 1, RunAliveRequest},
    {"flood", 1, 2, RunFlood},
    {"inject", 2, 3, RunInject},
};

// The words of a command line, and the ports it is for: those named by a leading "port <n>" (whose
// two words are then taken off), or all. Returns "" or the error answer.
std::string SplitCommandLine(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine,
                             std::vector<std::string>& as, std::vector<CSimPort*>& apoTargets) {
    std::istringstream oIn(sLine);
    for (std::string s; oIn >> s;) {
        as.push_back(s);
    }
    if (as.empty()) {
        return "error: empty command";
    }
    if (as[0] != "port") {
        for (auto& poPort : aoPorts) {
            apoTargets.push_back(poPort.get());
        }
        return "";
    }
    if (as.size() < 3) {
        return "error: usage: port <n> <command>";
    }
    std::string sError = SelectPort(aoPorts, as[1], apoTargets);
    if (sError.empty()) {
        as.erase(as.begin(), as.begin() + 2);
    }
    return sError;
}

// Runs one control command against the given ports; returns the answer line.
std::string RunCommandOrThrow(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine) {
    std::vector<std::string> as;
    std::vector<CSimPort*> apoTargets;
    std::string sError = SplitCommandLine(aoPorts, sLine, as, apoTargets);
    if (!sError.empty()) {
        return sError;
    }
    const SCall sCall{as, apoTargets};
    std::string sAnswer;
    for (const SSimCommand& sCommand : kCommands) {
        if (as[0] == sCommand.m_sName && sCall.Args() >= sCommand.m_nMinArgs && sCall.Args() <= sCommand.m_nMaxArgs &&
            sCommand.m_pfnRun(sCall, sAnswer)) {
            return sAnswer;
        }
    }
    // The families' own commands: answered by the first port that knows the command, applied to
    // every one that does.
    for (CSimPort* po : apoTargets) {
        std::string sPortAnswer;
        if (po->Model().RunModelCommand(as, sPortAnswer) && sAnswer.empty()) {
            sAnswer = sPortAnswer;
        }
    }
    if (!sAnswer.empty()) {
        return sAnswer;
    }
    return "error: unknown command or bad arguments: '" + sLine + "'";
}

}  // namespace

std::string RunSimCommand(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine) {
    // Any exception, such as a failed allocation, becomes an error line. Targets handled before it
    // keep their change.
    try {
        return RunCommandOrThrow(aoPorts, sLine);
    } catch (...) {
        return "error: command failed";
    }
}

}  // namespace kedsim
