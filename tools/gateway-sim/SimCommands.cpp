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

// Runs one control command against the given ports; returns the answer line.
std::string RunCommandOrThrow(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine) {
    std::istringstream oIn(sLine);
    std::vector<std::string> as;
    for (std::string s; oIn >> s;) {
        as.push_back(s);
    }
    if (as.empty()) {
        return "error: empty command";
    }
    std::vector<CSimPort*> apoTargets;
    if (as[0] == "port") {
        if (as.size() < 3) {
            return "error: usage: port <n> <command>";
        }
        const std::string sError = SelectPort(aoPorts, as[1], apoTargets);
        if (!sError.empty()) {
            return sError;
        }
        as.erase(as.begin(), as.begin() + 2);
    } else {
        for (auto& poPort : aoPorts) {
            apoTargets.push_back(poPort.get());
        }
    }
    const std::string& sCmd = as[0];
    const size_t nArgs = as.size() - 1;
    unsigned long long n = 0;
    bool b = false;
    int nReached = 0;

    if (sCmd == "ping" && nArgs == 0) {
        return "ok pong";
    }
    if (sCmd == "status" && nArgs == 0) {
        std::string s = "ok";
        for (CSimPort* po : apoTargets) {
            s += " " + po->StatusText() + ";";
        }
        return s;
    }
    if (sCmd == "reset" && nArgs == 0) {
        for (CSimPort* po : apoTargets) {
            po->Model().ResetFaults();
            po->SetLinkFaults(SLinkFaults());
        }
        return "ok faults off";
    }
    if (sCmd == "refuse" && nArgs == 1 && ParseSimNumber(as[1], 0xFF, n) && (n == 0 || n == 1 || n == 0xFF)) {
        for (CSimPort* po : apoTargets) {
            po->Model().SetConnectResult(static_cast<uint8_t>(n));
        }
        return "ok connect result " + std::to_string(n);
    }
    if (sCmd == "alive" && nArgs == 1 && ParseOnOff(as[1], b)) {
        for (CSimPort* po : apoTargets) {
            po->Model().SetNoAlive(!b);
        }
        return std::string("ok alive answers ") + (b ? "on" : "off");
    }
    if (sCmd == "silent" && nArgs == 1 && ParseOnOff(as[1], b)) {
        for (CSimPort* po : apoTargets) {
            po->Model().SetSilent(b);
        }
        return std::string("ok silent ") + (b ? "on" : "off");
    }
    if (sCmd == "drop" && nArgs == 0) {
        for (CSimPort* po : apoTargets) {
            nReached += po->DropAllLinks();
        }
        return "ok dropped " + std::to_string(nReached);
    }
    if ((sCmd == "drop-after" || sCmd == "delay" || sCmd == "malformed-on-connect" || sCmd == "wrong-check" ||
         sCmd == "trickle") &&
        nArgs == 1) {
        const bool bSwitch = sCmd == "malformed-on-connect" || sCmd == "wrong-check";
        const bool bOk = bSwitch ? ParseOnOff(as[1], b)
                                 : (sCmd == "trickle" && as[1] == "off") || ParseSimNumber(as[1], 0xFFFFFFFF, n);
        if (!bOk) {
            return "error: bad value '" + as[1] + "' for " + sCmd;
        }
        if ((sCmd == "delay" || sCmd == "trickle") && n > 60000) {
            return "error: " + sCmd + " above 60000 ms";
        }
        for (CSimPort* po : apoTargets) {
            SLinkFaults s = po->GetLinkFaults();
            if (sCmd == "drop-after") {
                s.m_nDropAfter = n;
            }
            if (sCmd == "delay") {
                s.m_nDelayMs = static_cast<uint32_t>(n);
            }
            if (sCmd == "malformed-on-connect") {
                s.m_bMalformedOnConnect = b;
            }
            if (sCmd == "wrong-check") {
                s.m_bWrongCheck = b;
            }
            if (sCmd == "trickle") {
                s.m_nTrickleMs = static_cast<uint32_t>(n);
            }
            po->SetLinkFaults(s);
        }
        return "ok " + sCmd + " " + as[1];
    }
    if (sCmd == "result" && nArgs == 2) {
        unsigned long long nCmd = 0;
        unsigned long long nResult = 0;
        // Command numbers are given alone (0x07), for every port, or as a whole code (0x0207), for
        // the ports of that code's device type.
        if (!ParseSimNumber(as[1], 0xFFFF, nCmd)) {
            return "error: bad command number '" + as[1] + "'";
        }
        const bool bOff = as[2] == "off";
        if (!bOff && !ParseSimNumber(as[2], 0xFF, nResult)) {
            return "error: bad result byte '" + as[2] + "'";
        }
        for (CSimPort* po : apoTargets) {
            if (nCmd > 0xFF && (nCmd >> 8) != po->Model().DeviceType()) {
                continue;
            }
            po->Model().SetResultOverride(static_cast<uint8_t>(nCmd & 0xFF), bOff ? -1 : static_cast<int>(nResult));
            ++nReached;
        }
        if (nReached == 0) {
            return "error: bad command number '" + as[1] + "'";
        }
        return "ok result " + as[1] + " " + as[2];
    }
    if (sCmd == "malformed" && nArgs <= 1) {
        if (nArgs == 1 && as[1] != "crc" && as[1] != "length" && as[1] != "ffff") {
            return "error: malformed crc|length|ffff";
        }
        const bool bWrongCheck = nArgs == 0 || as[1] == "crc";
        for (CSimPort* po : apoTargets) {
            nReached += nArgs == 1 && as[1] == "ffff" ? po->SendLengthFFFF() : po->SendMalformed(bWrongCheck);
        }
        return "ok malformed sent to " + std::to_string(nReached);
    }
    if (sCmd == "cut" && nArgs == 0) {
        for (CSimPort* po : apoTargets) {
            nReached += po->CutLinks();
        }
        return "ok cut " + std::to_string(nReached);
    }
    // The one-shot floods and byte streams, each bounded so that one command cannot run for hours.
    unsigned long long nCount = 0;
    unsigned long long nSecond = 0;
    if (sCmd == "garbage" && (nArgs == 1 || nArgs == 2)) {
        if (!ParseSimNumber(as[1], 1000000, nCount) || nCount == 0 ||
            (nArgs == 2 && !ParseSimNumber(as[2], 0xFFFFFFFF, nSecond))) {
            return "error: usage: garbage <bytes 1-1000000> [<seed>]";
        }
        for (CSimPort* po : apoTargets) {
            nReached += po->SendGarbage(static_cast<size_t>(nCount), static_cast<uint32_t>(nSecond));
        }
        return "ok garbage sent to " + std::to_string(nReached);
    }
    if (sCmd == "flood-confirmations" && (nArgs == 1 || nArgs == 2)) {
        nSecond = 1;
        if (!ParseSimNumber(as[1], 1000000, nCount) || nCount == 0 ||
            (nArgs == 2 && !ParseSimNumber(as[2], kMaxTelegramDataBytes, nSecond))) {
            return "error: usage: flood-confirmations <count 1-1000000> [<data bytes 0-65528>]";
        }
        for (CSimPort* po : apoTargets) {
            nReached += po->FloodConfirmations(static_cast<uint32_t>(nCount), static_cast<size_t>(nSecond));
        }
        return "ok confirmations sent to " + std::to_string(nReached);
    }
    if (sCmd == "alive-request" && nArgs == 1) {
        if (!ParseSimNumber(as[1], 0xFFFFFFFF, nCount)) {
            return "error: usage: alive-request <interval ms 0-4294967295>";
        }
        for (CSimPort* po : apoTargets) {
            nReached += po->SendAliveRequest(static_cast<uint32_t>(nCount));
        }
        return "ok alive request sent to " + std::to_string(nReached);
    }
    if (sCmd == "flood" && (nArgs == 1 || nArgs == 2)) {
        nSecond = 0x321;
        if (!ParseSimNumber(as[1], 10000000, nCount) || nCount == 0 ||
            (nArgs == 2 && !ParseSimNumber("0x" + as[2], 0x1FFFFFFF, nSecond))) {
            return "error: usage: flood <count 1-10000000> [<id-hex>]";
        }
        bool bCan = false;
        for (CSimPort* po : apoTargets) {
            bCan = bCan || po->IsCan();
            nReached += po->FloodFrames(static_cast<uint32_t>(nCount), static_cast<uint32_t>(nSecond));
        }
        if (!bCan) {
            return "error: flood: no CAN port";
        }
        return "ok flood sent to " + std::to_string(nReached);
    }
    if (sCmd == "inject" && (nArgs == 2 || nArgs == 3)) {
        SCanFrame sFrame;
        unsigned long long nId = 0;
        unsigned long long nFlags = 0;
        if (!ParseSimNumber("0x" + as[1], 0x1FFFFFFF, nId) || !ParseSimNumber(as[2], 3, nFlags) ||
            (nArgs == 3 && !ParseFrameData(as[3], sFrame.m_aoData)) || ((nFlags & 1) == 0 && nId > 0x7FF)) {
            return "error: usage: inject <id-hex> <flags 0-3> [<data-hex, up to 8 bytes>]";
        }
        sFrame.m_nId = static_cast<uint32_t>(nId);
        sFrame.m_nFlags = static_cast<uint8_t>(nFlags);
        bool bCan = false;
        for (CSimPort* po : apoTargets) {
            bCan = bCan || po->IsCan();
            nReached += po->InjectFrame(sFrame);
        }
        if (!bCan) {
            return "error: inject: no CAN port";
        }
        return "ok injected to " + std::to_string(nReached);
    }
    // The families' own commands: answered by the first port that knows the command, applied to
    // every one that does.
    std::string sAnswer;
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
    try {
        return RunCommandOrThrow(aoPorts, sLine);
    } catch (...) {
        return "error: command failed";
    }
}

}  // namespace kedsim
