#include "cli/CliCommon.h"

#include <cinttypes>
#include <string>

#include "cli/CliContext.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClient.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr std::size_t kInfoBytes = sizeof(SKedLinkDeviceInfo::m_anInfo);
constexpr std::size_t kInfoTypeByte = 18;
// More analog values than one telegram (at most 65535 bytes) can carry, 4 bytes each.
constexpr std::size_t kMaxAnalogValues = 16384;
constexpr unsigned int kMaxAnalogWrite = 16380;

// The families the tool opens, as info names them: "KedLink " and the family's title from the
// device table. The library's own names (KedLinkDeviceName) stop at type 9 and call the others
// "KedLink ???", a text that must stay as it is; types without a family keep the library's name.
std::string DeviceTypeName(const uint8_t nDeviceType) {
    const SKedLinkDeviceType* const psFamily = KedLinkFindFamily(nDeviceType);
    return psFamily != nullptr ? std::string("KedLink ") + psFamily->m_sTitle : KedLinkDeviceName(nDeviceType);
}

std::string Hex32(const uint32_t n) {
    char ac[16];
    std::snprintf(ac, sizeof ac, "0x%08" PRIx32, n);
    return ac;
}

int RunInfo(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    SKedLinkDeviceInfo sInfo{};
    const int nCode = poClient->Info(&sInfo);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    const SInvocation& sInv = s.m_sInvocation;
    const uint8_t nType = sInfo.m_anInfo[kInfoTypeByte];
    const char* const sFamily = FamilyOfType(sInv.m_nDeviceType)->m_sName;
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.String("address", sInv.m_sAddress)
            .String("family", sFamily)
            .Unsigned("port", sInv.m_nPort)
            .Unsigned("tcp_port", TcpPort(sInv))
            .Unsigned("device_type", nType)
            .String("device_name", DeviceTypeName(nType))
            .Hex("info", sInfo.m_anInfo, kInfoBytes);
        return PrintJson(s, oJson);
    }
    std::string sChars;
    for (const unsigned char c : sInfo.m_anInfo) {
        sChars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    std::fprintf(s.m_pOut,
                 "gateway:     %s, %s port %u (TCP port %u)\n"
                 "device type: %u (%s)\n"
                 "info:        %s\n"
                 "             |%s|\n",
                 sInv.m_sAddress.c_str(), sFamily, sInv.m_nPort, TcpPort(sInv), nType, DeviceTypeName(nType).c_str(),
                 HexBytes(sInfo.m_anInfo, kInfoBytes, " ").c_str(), sChars.c_str());
    return 0;
}

int RunStatus(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    std::string sStatus;
    const int nCode = poClient->Status(sStatus);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    sStatus = CutAtNul(sStatus);
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("status", sStatus);
        return PrintJson(s, oJson);
    }
    const std::string sText = PrintableText(sStatus);
    std::fprintf(s.m_pOut, "%s%s", sText.c_str(), !sText.empty() && sText.back() == '\n' ? "" : "\n");
    return 0;
}

int RunRestart(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    const int nCode = poClient->Restart();
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Bool("restarted", true);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "restart requested\n");
    return 0;
}

int RunDioRead(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    // The gateway reports its inputs first, then the state of its outputs (what dio write set).
    unsigned int nInputs = 0;
    unsigned int nOutputs = 0;
    bool bReceived = false;
    const int nCode = poClient->BaseReadDigital(nInputs, nOutputs, bReceived);
    nStatus = FailUnlessReceived(s, nCode, bReceived, "digital values");
    if (nStatus >= 0) {
        return nStatus;
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("inputs", nInputs).Unsigned("outputs", nOutputs);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "inputs:  %s\noutputs: %s\n", Hex32(nInputs).c_str(), Hex32(nOutputs).c_str());
    return 0;
}

bool CheckDioWrite(const SInvocation& sInv, std::string& sError) {
    uint64_t n = 0;
    if (!ParseNumber(sInv.m_asArgs[0], 0xFFFFFFFFu, n)) {
        sError = "'" + sInv.m_asArgs[0] + "': the output bits are a number from 0 to 0xffffffff";
        return false;
    }
    return true;
}

int RunDioWrite(SRunContext& s) {
    uint64_t nBits = 0;
    static_cast<void>(ParseNumber(s.m_sInvocation.m_asArgs[0], 0xFFFFFFFFu, nBits));
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    const int nCode = poClient->BaseWriteDigital(static_cast<unsigned int>(nBits));
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("outputs", nBits);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "outputs set to %s\n", Hex32(static_cast<uint32_t>(nBits)).c_str());
    return 0;
}

int RunAioRead(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    // The single value ahead of the list is the gateway's count of its analog channels.
    unsigned int nChannels = 0;
    std::vector<unsigned int> anValues(kMaxAnalogValues);
    unsigned short nCount = static_cast<unsigned short>(anValues.size());
    bool bReceived = false;
    const int nCode = poClient->ReadAnalog(nChannels, anValues.data(), nCount, bReceived);
    nStatus = FailUnlessReceived(s, nCode, bReceived, "analog values");
    if (nStatus >= 0) {
        return nStatus;
    }
    const std::size_t nShown = nCount < anValues.size() ? nCount : anValues.size();
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("channel_count", nChannels).Unsigneds("values", anValues.data(), nShown);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "channels: %u\nvalues:  %s\n", nChannels,
                 nShown == 0 ? " none" : NumberList(anValues.data(), nShown).c_str());
    return 0;
}

bool CheckAioWrite(const SInvocation& sInv, std::string& sError) {
    std::vector<uint64_t> anValues;
    std::string sBad;
    if (ParseNumbers(sInv.m_asArgs, 0xFFFFFFFFu, anValues, sBad)) {
        return true;
    }
    sError = "'" + sBad + "': an analog value is a number from 0 to 0xffffffff";
    return false;
}

int RunAioWrite(SRunContext& s) {
    std::vector<uint64_t> anArgs;
    std::string sBad;
    static_cast<void>(ParseNumbers(s.m_sInvocation.m_asArgs, 0xFFFFFFFFu, anArgs, sBad));
    const std::vector<unsigned int> anValues(anArgs.begin(), anArgs.end());
    CCliDevice oDevice;
    int nStatus = -1;
    CKedLinkClient* const poClient = OpenClient<CKedLinkClient>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    const int nCode = poClient->WriteAnalog(anValues.data(), static_cast<unsigned short>(anValues.size()));
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    return PrintWritten(s, anValues, "analog value");
}

}  // namespace

void AddCommonCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back(
        {"info", "", "the device information of a port (any family)", {}, 0, 0, {}, nullptr, &RunInfo});
    asCommands.push_back({"status", "", "the status text of a port (any family)", {}, 0, 0, {}, nullptr, &RunStatus});
    asCommands.push_back(
        {"restart", "", "restarts the gateway of a port (any family)", {}, 0, 0, {}, nullptr, &RunRestart});
    asCommands.push_back(
        {"dio read", "", "reads the digital inputs and the state of the outputs", {}, 0, 0, {}, nullptr, &RunDioRead});
    asCommands.push_back({"dio write",
                          "<bits>",
                          "sets the digital outputs to <bits> (32-bit number)",
                          {},
                          1,
                          1,
                          {},
                          &CheckDioWrite,
                          &RunDioWrite});
    asCommands.push_back(
        {"aio read", "", "reads the number of analog channels and their values", {}, 0, 0, {}, nullptr, &RunAioRead});
    asCommands.push_back({"aio write",
                          "<value>...",
                          "writes the analog outputs, first value first (32-bit each)",
                          {},
                          1,
                          kMaxAnalogWrite,
                          {},
                          &CheckAioWrite,
                          &RunAioWrite});
}

}  // namespace kedcli
