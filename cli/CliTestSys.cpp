#include "cli/CliTestSys.h"

#include <cinttypes>
#include <fstream>
#include <string>

#include "cli/CliContext.h"
#include "cli/CliInterrupt.h"
#include "cli/CliProgress.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemValues.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

using CCOM = CKedLinkClientTestSystemCOM;

constexpr uint8_t kDeviceTypeIO = KEDLINK_DEVICE_TESTSYSTEM_IO;
constexpr uint8_t kDeviceTypePWR = KEDLINK_DEVICE_TESTSYSTEM_PWR;
constexpr uint8_t kDeviceTypeCOM = KEDLINK_DEVICE_TESTSYSTEM_COM;
constexpr unsigned int kMaxValues = 255;
constexpr uint64_t kDefaultValueCount = 16;

bool CheckName(const std::string& sName, const char* sWhat, std::string& sError) {
    if (sName.size() <= CCOM::kMaxNameBytes) {
        return true;
    }
    sError = std::string(sWhat) + " has more than 255 bytes";
    return false;
}

std::string Crc32Text(const unsigned int n) {
    char ac[16];
    std::snprintf(ac, sizeof ac, "0x%08x", n);
    return ac;
}

bool CheckConfigShow(const SInvocation& sInv, std::string& sError) {
    return sInv.m_asArgs.empty() || CheckName(sInv.m_asArgs[0], "the configuration name", sError);
}

int ShowActive(const SRunContext& s, CCOM& oClient) {
    std::string sName;
    const int nCode = oClient.GetConfig(sName);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    sName = CutAtNul(sName);
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("active", sName);
        return PrintJson(s, oJson);
    }
    if (sName.empty()) {
        std::fprintf(s.m_pOut, "no configuration is active\n");
    } else {
        std::fprintf(s.m_pOut, "active configuration: %s\n", PrintableText(sName).c_str());
    }
    return 0;
}

int ShowNamed(const SRunContext& s, CCOM& oClient, const std::string& sName) {
    bool bAvailable = false;
    unsigned int nCRC32 = 0;
    const int nCode = oClient.IsConfigAvailable(sName, bAvailable, nCRC32);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("name", sName).Bool("available", bAvailable);
        if (bAvailable) {
            oJson.Unsigned("crc32", nCRC32);
        }
        return PrintJson(s, oJson);
    }
    if (bAvailable) {
        std::fprintf(s.m_pOut, "configuration %s: installed, CRC-32 %s\n", PrintableText(sName).c_str(),
                     Crc32Text(nCRC32).c_str());
    } else {
        std::fprintf(s.m_pOut, "configuration %s: not installed\n", PrintableText(sName).c_str());
    }
    return 0;
}

int RunConfigShow(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    CCOM* const poClient = OpenClient<CCOM>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    if (s.m_sInvocation.m_asArgs.empty()) {
        return ShowActive(s, *poClient);
    }
    return ShowNamed(s, *poClient, s.m_sInvocation.m_asArgs[0]);
}

bool CheckConfigInstall(const SInvocation& sInv, std::string& sError) {
    const std::string& sFile = sInv.m_asArgs[1];
    return CheckName(sInv.m_asArgs[0], "the configuration name", sError) &&
           CheckName(CCOM::GetFileName(sFile), "the file's base name", sError);
}

// The transfer's progress and its stop on SIGINT, told by the client after every block.
struct STransfer {
    CProgress* m_poProgress;
    bool m_bStarted = false;
};

bool OnTransfer(void* const pContext, const unsigned int nSentBytes, const unsigned int nTotalBytes) {
    STransfer& s = *static_cast<STransfer*>(pContext);
    if (!s.m_bStarted) {
        s.m_poProgress->Start("sending", nTotalBytes);
        s.m_bStarted = true;
    }
    s.m_poProgress->Update(nSentBytes);
    return !Interrupted();
}

// The size and CRC-32 of the file, as the unit will know it; sPath is a regular file.
bool MeasureFile(const std::string& sPath, uint64_t& nSizeBytes, unsigned int& nCRC32) {
    std::ifstream oFile(sPath, std::ios::in | std::ios::binary);
    if (!oFile.is_open()) {
        return false;
    }
    oFile.seekg(0, std::ios::end);
    const std::streamoff nEnd = oFile.tellg();
    if (nEnd < 0) {
        return false;
    }
    nSizeBytes = static_cast<uint64_t>(nEnd);
    nCRC32 = CCOM::GetCRC32(oFile);
    return true;
}

int RunConfigInstall(SRunContext& s) {
    const std::string& sName = s.m_sInvocation.m_asArgs[0];
    const std::string& sFile = s.m_sInvocation.m_asArgs[1];
    uint64_t nSizeBytes = 0;
    unsigned int nCRC32 = 0;
    int nStatus = CheckInputFile(s, sFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    if (!MeasureFile(sFile, nSizeBytes, nCRC32)) {
        return FailLocal(s, "cannot read '" + sFile + "'", kExitUsage);
    }
    CCliDevice oDevice;
    CCOM* const poClient = OpenClient<CCOM>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    STransfer sTransfer{&oProgress};
    poClient->SetTransferObserver(&OnTransfer, &sTransfer);
    const int nCode = poClient->InstallConfig(sName, sFile);
    poClient->SetTransferObserver(nullptr, nullptr);
    if (Interrupted()) {
        oProgress.Stop();
        return FailInterrupted(s);
    }
    if (nCode != KEDLINK_OK) {
        oProgress.Stop();
        return Fail(s, nCode);
    }
    // The unit may answer "done" to any block; the file counts as installed only when all of it
    // travelled.
    const CCOM::STransferCount sCount = poClient->GetLastTransfer();
    if (sCount.m_nSentBytes < sCount.m_nFileBytes) {
        oProgress.Stop();
        return FailLocal(s,
                         "configuration " + PrintableText(sName) + ": the unit ended the transfer after " +
                             std::to_string(sCount.m_nSentBytes) + " of " + std::to_string(sCount.m_nFileBytes) +
                             " bytes",
                         kExitDevice);
    }
    oProgress.Finish();
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("name", sName)
            .String("file", sFile)
            .Unsigned("bytes", nSizeBytes)
            .Unsigned("crc32", nCRC32)
            .Bool("sent", sTransfer.m_bStarted);
        return PrintJson(s, oJson);
    }
    if (sTransfer.m_bStarted) {
        std::fprintf(s.m_pOut, "configuration %s installed from %s (%" PRIu64 " bytes, CRC-32 %s)\n",
                     PrintableText(sName).c_str(), sFile.c_str(), nSizeBytes, Crc32Text(nCRC32).c_str());
    } else {
        std::fprintf(s.m_pOut, "configuration %s is installed already with CRC-32 %s: nothing sent\n",
                     PrintableText(sName).c_str(), Crc32Text(nCRC32).c_str());
    }
    return 0;
}

bool CheckConfigActivate(const SInvocation& sInv, std::string& sError) {
    return CheckName(sInv.m_asArgs[0], "the configuration name", sError);
}

int RunConfigActivate(SRunContext& s) {
    const std::string& sName = s.m_sInvocation.m_asArgs[0];
    CCliDevice oDevice;
    int nStatus = -1;
    CCOM* const poClient = OpenClient<CCOM>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    const int nCode = poClient->SetConfig(sName);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("active", sName);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "configuration %s is active\n", PrintableText(sName).c_str());
    return 0;
}

int RunValuesGet(SRunContext& s) {
    CCliDevice oDevice;
    int nStatus = -1;
    auto* const poClient = OpenClient<CKedLinkClientTestSystemValues>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    std::vector<unsigned short> anValues(s.m_sInvocation.Number("count", kDefaultValueCount), 0);
    unsigned char nReceived = 0;
    const int nCode = poClient->GetValue(anValues.data(), static_cast<unsigned char>(anValues.size()), nReceived);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    // The values the unit did not send would show as the zeros they were set to here.
    if (nReceived < anValues.size()) {
        return FailLocal(s,
                         "the unit's answer holds " + std::to_string(nReceived) + " of " +
                             std::to_string(anValues.size()) + " values",
                         kExitDevice);
    }
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigneds("values", anValues.data(), anValues.size());
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "values:%s\n", NumberList(anValues.data(), anValues.size()).c_str());
    return 0;
}

bool CheckValuesSet(const SInvocation& sInv, std::string& sError) {
    std::vector<uint64_t> anValues;
    std::string sBad;
    if (ParseNumbers(sInv.m_asArgs, 0xFFFF, anValues, sBad)) {
        return true;
    }
    sError = "'" + sBad + "': a value is a number from 0 to 65535";
    return false;
}

int RunValuesSet(SRunContext& s) {
    std::vector<uint64_t> anArgs;
    std::string sBad;
    static_cast<void>(ParseNumbers(s.m_sInvocation.m_asArgs, 0xFFFF, anArgs, sBad));
    std::vector<unsigned short> anValues;
    anValues.reserve(anArgs.size());
    for (const uint64_t n : anArgs) {
        anValues.push_back(static_cast<unsigned short>(n));
    }
    CCliDevice oDevice;
    int nStatus = -1;
    auto* const poClient = OpenClient<CKedLinkClientTestSystemValues>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    const int nCode = poClient->SetValue(anValues.data(), static_cast<unsigned char>(anValues.size()));
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    return PrintWritten(s, anValues, "value");
}

const SOptionSpec kCountOption = {
    "count", 'n', EValue::eNumber, 1, kMaxValues, "<n>", "number of values to read, 1-255 (default 16)"};

}  // namespace

void AddTestSysCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back({"testsys config show",
                          "[<name>]",
                          "the active configuration, or whether <name> is installed",
                          {},
                          0,
                          1,
                          {kDeviceTypeCOM},
                          &CheckConfigShow,
                          &RunConfigShow});
    asCommands.push_back({"testsys config install",
                          "<name> <file>",
                          "installs <file> as <name>; nothing sent when held already",
                          {},
                          2,
                          2,
                          {kDeviceTypeCOM},
                          &CheckConfigInstall,
                          &RunConfigInstall});
    asCommands.push_back({"testsys config activate",
                          "<name>",
                          "makes the installed configuration <name> active",
                          {},
                          1,
                          1,
                          {kDeviceTypeCOM},
                          &CheckConfigActivate,
                          &RunConfigActivate});
    asCommands.push_back({"testsys io get",
                          "",
                          "the values of the I/O unit",
                          {kCountOption},
                          0,
                          0,
                          {kDeviceTypeIO},
                          nullptr,
                          &RunValuesGet});
    asCommands.push_back({"testsys io set",
                          "<value>...",
                          "sets the values of the I/O unit, first value first",
                          {},
                          1,
                          kMaxValues,
                          {kDeviceTypeIO},
                          &CheckValuesSet,
                          &RunValuesSet});
    asCommands.push_back({"testsys pwr get",
                          "",
                          "the values of the power unit",
                          {kCountOption},
                          0,
                          0,
                          {kDeviceTypePWR},
                          nullptr,
                          &RunValuesGet});
    asCommands.push_back({"testsys pwr set",
                          "<value>...",
                          "sets the values of the power unit, first value first",
                          {},
                          1,
                          kMaxValues,
                          {kDeviceTypePWR},
                          &CheckValuesSet,
                          &RunValuesSet});
}

}  // namespace kedcli
