#include "cli/CliCanopen.h"

#include <cinttypes>
#include <string>

#include "cli/CliContext.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientCAN.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeCan = KEDLINK_DEVICE_CAN;
constexpr uint64_t kMaxNodeId = 127;
constexpr uint64_t kDefaultSdoTimeoutMs = 1000;
// Status byte and up to 4 value bytes follow the result byte of an SDO confirmation.
constexpr unsigned char kSdoStatusOnly = 1;

// The NMT command specifiers of CANopen by the names the command line takes.
struct SNmtCommand {
    const char* m_sName;
    uint8_t m_nCommand;
};
const SNmtCommand kNmtCommands[] = {
    {"start", 0x01}, {"stop", 0x02}, {"preop", 0x80}, {"reset", 0x81}, {"reset-comm", 0x82},
};

bool ParseNmtCommand(const std::string& sText, uint8_t& nCommand) {
    for (const SNmtCommand& s : kNmtCommands) {
        if (sText == s.m_sName) {
            nCommand = s.m_nCommand;
            return true;
        }
    }
    uint64_t n = 0;
    if (!ParseNumber(sText, 0xFF, n)) {
        return false;
    }
    nCommand = static_cast<uint8_t>(n);
    return true;
}

const char* NmtName(const uint8_t nCommand) {
    for (const SNmtCommand& s : kNmtCommands) {
        if (s.m_nCommand == nCommand) {
            return s.m_sName;
        }
    }
    return "command";
}

// Where an SDO transfer goes: node, index and subindex from the first three arguments.
struct SSdoAddress {
    uint8_t m_nNode = 0;
    uint16_t m_nIndex = 0;
    uint8_t m_nSubindex = 0;
};

bool ParseSdoAddress(const std::vector<std::string>& asArgs, SSdoAddress& s, std::string& sError) {
    uint64_t nNode = 0;
    uint64_t nIndex = 0;
    uint64_t nSubindex = 0;
    if (!ParseNumber(asArgs[0], kMaxNodeId, nNode) || nNode == 0) {
        sError = "'" + asArgs[0] + "': a node id is a number from 1 to 127";
        return false;
    }
    if (!ParseNumber(asArgs[1], 0xFFFF, nIndex)) {
        sError = "'" + asArgs[1] + "': an object index is a number from 0 to 0xffff";
        return false;
    }
    if (!ParseNumber(asArgs[2], 0xFF, nSubindex)) {
        sError = "'" + asArgs[2] + "': a subindex is a number from 0 to 0xff";
        return false;
    }
    s.m_nNode = static_cast<uint8_t>(nNode);
    s.m_nIndex = static_cast<uint16_t>(nIndex);
    s.m_nSubindex = static_cast<uint8_t>(nSubindex);
    return true;
}

// "node 5 0x1018:01".
std::string SdoText(const SSdoAddress& s) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "node %u 0x%04x:%02x", s.m_nNode, s.m_nIndex, s.m_nSubindex);
    return ac;
}

void AddSdoAddress(CJsonWriter& oJson, const SSdoAddress& s) {
    oJson.Unsigned("node", s.m_nNode).Unsigned("index", s.m_nIndex).Unsigned("subindex", s.m_nSubindex);
}

unsigned short SdoTimeoutMs(const SInvocation& sInv) {
    return static_cast<unsigned short>(sInv.Number("sdo-timeout", kDefaultSdoTimeoutMs));
}

// ---- canopen mode ---------------------------------------------------------------------------

bool CheckMode(const SInvocation& sInv, std::string& sError) {
    uint64_t n = 0;
    if (!sInv.m_asArgs.empty() && !ParseNumber(sInv.m_asArgs[0], 0xFF, n)) {
        sError = "'" + sInv.m_asArgs[0] + "': the mode is a number from 0 to 255 (0: off)";
        return false;
    }
    return true;
}

int RunMode(SRunContext& s, CKedLinkClientCAN& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    const bool bSet = !sInv.m_asArgs.empty();
    uint64_t nSet = 0;
    static_cast<void>(bSet && ParseNumber(sInv.m_asArgs[0], 0xFF, nSet));
    unsigned char nMode = static_cast<unsigned char>(nSet);
    bool bReceived = true;
    const int nCode = bSet ? oClient.CANopenSetConfig(nMode) : oClient.CANopenGetConfig(nMode, bReceived);
    const int nStatus = FailUnlessReceived(s, nCode, bReceived, "CANopen mode");
    if (nStatus >= 0) {
        return nStatus;
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("mode", nMode);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "CANopen mode %s%u%s\n", bSet ? "set to " : "", static_cast<unsigned int>(nMode),
                 nMode == 0 ? " (off)" : "");
    return kExitOk;
}

// ---- canopen nmt ----------------------------------------------------------------------------

bool CheckNmt(const SInvocation& sInv, std::string& sError) {
    uint64_t nNode = 0;
    uint8_t nCommand = 0;
    if (!ParseNumber(sInv.m_asArgs[0], kMaxNodeId, nNode)) {
        sError = "'" + sInv.m_asArgs[0] + "': a node id is a number from 0 (all nodes) to 127";
        return false;
    }
    if (!ParseNmtCommand(sInv.m_asArgs[1], nCommand)) {
        sError = "'" + sInv.m_asArgs[1] + "': the NMT command is start, stop, preop, reset, reset-comm or a number";
        return false;
    }
    return true;
}

int RunNmt(SRunContext& s, CKedLinkClientCAN& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    uint64_t nNode = 0;
    uint8_t nCommand = 0;
    static_cast<void>(ParseNumber(sInv.m_asArgs[0], kMaxNodeId, nNode));
    static_cast<void>(ParseNmtCommand(sInv.m_asArgs[1], nCommand));
    const int nCode = oClient.CANopenSendNMT(static_cast<unsigned char>(nNode), nCommand);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("node", nNode).Unsigned("nmt", nCommand);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "NMT %s (0x%02x) sent to %s\n", NmtName(nCommand), nCommand,
                 nNode == 0 ? "all nodes" : ("node " + std::to_string(nNode)).c_str());
    return kExitOk;
}

// ---- canopen sync ---------------------------------------------------------------------------

int RunSync(SRunContext& s, CKedLinkClientCAN& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    const bool bPeriod = sInv.Has("period");
    const auto nPeriodMs = static_cast<unsigned short>(sInv.Number("period", 0));
    const int nCode = bPeriod ? oClient.CANopenSetSYNCMode(nPeriodMs) : oClient.CANopenSendSYNC();
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        if (bPeriod) {
            oJson.Unsigned("sync_period_ms", nPeriodMs);
        } else {
            oJson.Bool("sync_sent", true);
        }
        return PrintJson(s, oJson);
    }
    if (bPeriod) {
        std::fprintf(s.m_pOut, "SYNC period set to %u ms\n", nPeriodMs);
    } else {
        std::fprintf(s.m_pOut, "SYNC sent\n");
    }
    return kExitOk;
}

// ---- canopen sdo read / write ---------------------------------------------------------------

bool CheckSdoRead(const SInvocation& sInv, std::string& sError) {
    SSdoAddress sAddress;
    return ParseSdoAddress(sInv.m_asArgs, sAddress, sError);
}

// "0x1234 (4660)", as wide as the node's bytes.
std::string ValueText(const unsigned int nValue, const unsigned int nBytes) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "0x%0*x (%u)", static_cast<int>(2 * nBytes), nValue, nValue);
    return ac;
}

int RunSdoRead(SRunContext& s, CKedLinkClientCAN& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    SSdoAddress sAddress;
    std::string sError;
    static_cast<void>(ParseSdoAddress(sInv.m_asArgs, sAddress, sError));
    unsigned char nSdoStatus = 0;
    unsigned int nValue = 0;
    unsigned char nAnswerBytes = 0;
    const int nCode = oClient.CANopenSendSDORead(sAddress.m_nNode, sAddress.m_nIndex, sAddress.m_nSubindex,
                                                 SdoTimeoutMs(sInv), nSdoStatus, nValue, nAnswerBytes);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode, SdoText(sAddress));
    }
    if (nAnswerBytes <= kSdoStatusOnly) {
        return FailLocal(s, SdoText(sAddress) + ": the gateway's answer holds no value", kExitDevice);
    }
    const unsigned int nValueBytes = nAnswerBytes - kSdoStatusOnly;
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        AddSdoAddress(oJson, sAddress);
        oJson.Unsigned("sdo_status", nSdoStatus).Unsigned("value", nValue).Unsigned("value_bytes", nValueBytes);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%s = %s, SDO status %u\n", SdoText(sAddress).c_str(),
                 ValueText(nValue, nValueBytes).c_str(), nSdoStatus);
    return kExitOk;
}

bool CheckSdoWrite(const SInvocation& sInv, std::string& sError) {
    SSdoAddress sAddress;
    uint64_t nValue = 0;
    if (!ParseSdoAddress(sInv.m_asArgs, sAddress, sError)) {
        return false;
    }
    if (!ParseNumber(sInv.m_asArgs[3], 0xFFFFFFFFu, nValue)) {
        sError = "'" + sInv.m_asArgs[3] + "': the value is a number from 0 to 0xffffffff";
        return false;
    }
    return true;
}

int RunSdoWrite(SRunContext& s, CKedLinkClientCAN& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    SSdoAddress sAddress;
    std::string sError;
    uint64_t nValue = 0;
    static_cast<void>(ParseSdoAddress(sInv.m_asArgs, sAddress, sError));
    static_cast<void>(ParseNumber(sInv.m_asArgs[3], 0xFFFFFFFFu, nValue));
    unsigned char nSdoStatus = 0;
    unsigned int nResult = 0;
    unsigned char nAnswerBytes = 0;
    const int nCode = oClient.CANopenSendSDOWrite(
        sAddress.m_nNode, static_cast<unsigned char>(sInv.Number("write-type", 0)), sAddress.m_nIndex,
        sAddress.m_nSubindex, SdoTimeoutMs(sInv), static_cast<unsigned int>(nValue), nSdoStatus, nResult, nAnswerBytes);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode, SdoText(sAddress));
    }
    if (nAnswerBytes < kSdoStatusOnly) {
        return FailLocal(s, SdoText(sAddress) + ": the gateway's answer holds no SDO status", kExitDevice);
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        AddSdoAddress(oJson, sAddress);
        oJson.Unsigned("written", nValue).Unsigned("sdo_status", nSdoStatus);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%s written with 0x%" PRIx64 " (%" PRIu64 "), SDO status %u\n", SdoText(sAddress).c_str(),
                 nValue, nValue, nSdoStatus);
    return kExitOk;
}

const SOptionSpec kSdoTimeoutOption = {"sdo-timeout",
                                       0,
                                       EValue::eNumber,
                                       1,
                                       0xFFFF,
                                       "<ms>",
                                       "the node's time-out, sent to the gateway (default 1000; waits twice that)"};

}  // namespace

void AddCanopenCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back({"canopen mode",
                          "[<mode>]",
                          "the CAN port's CANopen mode, or switches it (0: off)",
                          {},
                          0,
                          1,
                          {kDeviceTypeCan},
                          &CheckMode,
                          &RunOnClient<CKedLinkClientCAN, &RunMode>});
    asCommands.push_back({"canopen nmt",
                          "<node> <command>",
                          "sends an NMT command (start, stop, preop, reset, reset-comm) to a node (0: all)",
                          {},
                          2,
                          2,
                          {kDeviceTypeCan},
                          &CheckNmt,
                          &RunOnClient<CKedLinkClientCAN, &RunNmt>});
    asCommands.push_back(
        {"canopen sync",
         "",
         "sends one SYNC, or with --period sets the gateway's SYNC period",
         {{"period", 0, EValue::eNumber, 0, 0xFFFF, "<ms>", "the SYNC period, as the gateway takes it"}},
         0,
         0,
         {kDeviceTypeCan},
         nullptr,
         &RunOnClient<CKedLinkClientCAN, &RunSync>});
    asCommands.push_back({"canopen sdo read",
                          "<node> <index> <subindex>",
                          "reads an object dictionary entry of a node (expedited SDO upload)",
                          {kSdoTimeoutOption},
                          3,
                          3,
                          {kDeviceTypeCan},
                          &CheckSdoRead,
                          &RunOnClient<CKedLinkClientCAN, &RunSdoRead>});
    asCommands.push_back({"canopen sdo write",
                          "<node> <index> <subindex> <value>",
                          "writes a 32-bit value into an object dictionary entry of a node",
                          {kSdoTimeoutOption,
                           {"write-type", 0, EValue::eNumber, 0, 0xFF, "<n>",
                            "the SDO write type byte, as the gateway defines it (default 0)"}},
                          4,
                          4,
                          {kDeviceTypeCan},
                          &CheckSdoWrite,
                          &RunOnClient<CKedLinkClientCAN, &RunSdoWrite>});
}

}  // namespace kedcli
