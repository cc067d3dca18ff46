#include "cli/CliCan.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/CliContext.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientCAN.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeCan = KEDLINK_DEVICE_CAN;
constexpr std::size_t kFilterWords = sizeof(CKedLinkClientCAN::SConfigFilter::m_anFilter) / sizeof(unsigned int);

const char* OnOff(const bool b) { return b ? "on" : "off"; }

// The bus settings of SetGlobals/GetGlobals.
struct SGlobals {
    unsigned int m_nBitrate = 0;
    unsigned char m_nMode = 0;
    bool m_bTermination = false;
    bool m_bHighSpeed = false;
    bool m_bTimestamps = false;
};

// Each Get here is one that tells what came (FailUnlessReceived).
int GetGlobals(const SRunContext& sContext, CKedLinkClientCAN& oClient, SGlobals& s) {
    bool bReceived = false;
    const int nCode =
        oClient.GetGlobals(s.m_nBitrate, s.m_nMode, s.m_bTermination, s.m_bHighSpeed, s.m_bTimestamps, bReceived);
    return FailUnlessReceived(sContext, nCode, bReceived, "bus settings");
}

void AddGlobals(CJsonWriter& oJson, const SGlobals& s) {
    oJson.Unsigned("bitrate", s.m_nBitrate)
        .Unsigned("mode", s.m_nMode)
        .Bool("termination", s.m_bTermination)
        .Bool("highspeed", s.m_bHighSpeed)
        .Bool("timestamps", s.m_bTimestamps);
}

// "2026-12-18 18:06:17.123456 UTC" for a time since 1970.
std::string TimeText(const timeval& oTime) {
    const time_t nSeconds = oTime.tv_sec;
    struct tm sTm {};
    if (gmtime_r(&nSeconds, &sTm) == nullptr) {
        return "?";
    }
    char ac[64];
    const std::size_t n = std::strftime(ac, sizeof ac, "%Y-%m-%d %H:%M:%S", &sTm);
    std::snprintf(ac + n, sizeof ac - n, ".%06ld UTC", static_cast<long>(oTime.tv_usec));
    return ac;
}

// The 16 words as two lines of eight, after sIndent on the second.
void PrintFilterWords(FILE* const p, const CKedLinkClientCAN::SConfigFilter& sFilter, const char* sIndent) {
    for (std::size_t i = 0; i < kFilterWords; ++i) {
        std::fprintf(p, "%s %08x", i == kFilterWords / 2 ? sIndent : "", sFilter.m_anFilter[i]);
    }
    std::fputc('\n', p);
}

// Each Get of the CAN port whose result can show; the first failure ends it.
struct SCanState {
    SGlobals m_sGlobals;
    bool m_bConfirmData = false;
    bool m_bMonitor = false;
    CKedLinkClientCAN::SConfigFilter m_sFilter{};
    bool m_bClockFlag = false;
    timeval m_oClock{};
};

// -1 with the whole state in s, else the exit status after the message.
int ReadState(const SRunContext& sContext, CKedLinkClientCAN& oClient, SCanState& s) {
    int nStatus = GetGlobals(sContext, oClient, s.m_sGlobals);
    bool bReceived = false;
    if (nStatus < 0) {
        const int nCode = oClient.GetConfig(s.m_bConfirmData, s.m_bMonitor, bReceived);
        nStatus = FailUnlessReceived(sContext, nCode, bReceived, "port configuration");
    }
    if (nStatus < 0) {
        const int nCode = oClient.GetFilter(s.m_sFilter, bReceived);
        nStatus = FailUnlessReceived(sContext, nCode, bReceived, "filter table");
    }
    if (nStatus < 0) {
        const int nCode = oClient.GetTime(s.m_bClockFlag, s.m_oClock, bReceived);
        nStatus = FailUnlessReceived(sContext, nCode, bReceived, "time");
    }
    return nStatus;
}

int PrintState(const SRunContext& sContext, const SCanState& s) {
    if (sContext.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        AddGlobals(oJson, s.m_sGlobals);
        oJson.Bool("confirm_data", s.m_bConfirmData)
            .Bool("monitor", s.m_bMonitor)
            .Unsigneds("filter", s.m_sFilter.m_anFilter, kFilterWords)
            .BeginObject("clock")
            .Bool("flag", s.m_bClockFlag)
            .Signed("seconds", s.m_oClock.tv_sec)
            .Signed("microseconds", s.m_oClock.tv_usec)
            .EndObject();
        return PrintJson(sContext, oJson);
    }
    FILE* const p = sContext.m_pOut;
    std::fprintf(p, "bitrate:      %u bit/s\nmode:         %u\ntermination:  %s\nhigh-speed:   %s\ntimestamps:   %s\n",
                 s.m_sGlobals.m_nBitrate, s.m_sGlobals.m_nMode, OnOff(s.m_sGlobals.m_bTermination),
                 OnOff(s.m_sGlobals.m_bHighSpeed), OnOff(s.m_sGlobals.m_bTimestamps));
    std::fprintf(p, "confirm data: %s\nmonitor:      %s\nfilter:      ", OnOff(s.m_bConfirmData), OnOff(s.m_bMonitor));
    PrintFilterWords(p, s.m_sFilter, "\n             ");
    std::fprintf(p, "clock:        %ld.%06ld (%s), flag %d\n", static_cast<long>(s.m_oClock.tv_sec),
                 static_cast<long>(s.m_oClock.tv_usec), TimeText(s.m_oClock).c_str(), s.m_bClockFlag ? 1 : 0);
    return 0;
}

int RunCanShow(SRunContext& s, CKedLinkClientCAN& oClient) {
    SCanState sState;
    const int nStatus = ReadState(s, oClient, sState);
    return nStatus >= 0 ? nStatus : PrintState(s, sState);
}

const char* const kSettings[] = {"bitrate", "mode", "termination", "highspeed", "timestamps"};

bool CheckCanSet(const SInvocation& sInv, std::string& sError) {
    for (const char* const sName : kSettings) {
        if (sInv.Has(sName)) {
            return true;
        }
    }
    sError = "'can set' needs at least one of --bitrate, --mode, --termination, --highspeed, --timestamps";
    return false;
}

int RunCanSet(SRunContext& s, CKedLinkClientCAN& oClient) {
    // The settings travel together: what the command line leaves out keeps the port's value.
    // Settings the gateway did not report are not made up: a short answer ends it before the set.
    SGlobals sGlobals;
    const int nStatus = GetGlobals(s, oClient, sGlobals);
    if (nStatus >= 0) {
        return nStatus;
    }
    const SInvocation& sInv = s.m_sInvocation;
    sGlobals.m_nBitrate = static_cast<unsigned int>(sInv.Number("bitrate", sGlobals.m_nBitrate));
    sGlobals.m_nMode = static_cast<unsigned char>(sInv.Number("mode", sGlobals.m_nMode));
    sGlobals.m_bTermination = sInv.Number("termination", sGlobals.m_bTermination ? 1 : 0) != 0;
    sGlobals.m_bHighSpeed = sInv.Number("highspeed", sGlobals.m_bHighSpeed ? 1 : 0) != 0;
    sGlobals.m_bTimestamps = sInv.Number("timestamps", sGlobals.m_bTimestamps ? 1 : 0) != 0;
    const int nCode = oClient.SetGlobals(sGlobals.m_nBitrate, sGlobals.m_nMode, sGlobals.m_bTermination,
                                         sGlobals.m_bHighSpeed, sGlobals.m_bTimestamps);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        AddGlobals(oJson, sGlobals);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "set: bitrate %u bit/s, mode %u, termination %s, high-speed %s, timestamps %s\n",
                 sGlobals.m_nBitrate, sGlobals.m_nMode, OnOff(sGlobals.m_bTermination), OnOff(sGlobals.m_bHighSpeed),
                 OnOff(sGlobals.m_bTimestamps));
    return 0;
}

int PrintFilter(const SRunContext& s, const CKedLinkClientCAN::SConfigFilter& sFilter, const char* sWhat) {
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigneds("filter", sFilter.m_anFilter, kFilterWords);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%s", sWhat);
    PrintFilterWords(s.m_pOut, sFilter, ("\n" + std::string(std::strlen(sWhat), ' ')).c_str());
    return kExitOk;
}

// The port's filter table: -1 with the words in sFilter, else the exit status after the message.
int ReadFilter(const SRunContext& s, CKedLinkClientCAN& oClient, CKedLinkClientCAN::SConfigFilter& sFilter) {
    bool bReceived = false;
    const int nCode = oClient.GetFilter(sFilter, bReceived);
    return FailUnlessReceived(s, nCode, bReceived, "filter table");
}

int RunFilterShow(SRunContext& s, CKedLinkClientCAN& oClient) {
    CKedLinkClientCAN::SConfigFilter sFilter{};
    const int nStatus = ReadFilter(s, oClient, sFilter);
    return nStatus >= 0 ? nStatus : PrintFilter(s, sFilter, "filter:");
}

bool CheckFilterSet(const SInvocation& sInv, std::string& sError) {
    std::vector<uint64_t> anWords;
    std::string sBad;
    if (ParseNumbers(sInv.m_asArgs, 0xFFFFFFFFu, anWords, sBad)) {
        return true;
    }
    sError = "'" + sBad + "': a filter word is a number from 0 to 0xffffffff";
    return false;
}

int RunFilterSet(SRunContext& s, CKedLinkClientCAN& oClient) {
    std::vector<uint64_t> anWords;
    std::string sBad;
    static_cast<void>(ParseNumbers(s.m_sInvocation.m_asArgs, 0xFFFFFFFFu, anWords, sBad));
    // The table travels whole: the words the command line leaves out keep the port's values.
    CKedLinkClientCAN::SConfigFilter sFilter{};
    if (anWords.size() < kFilterWords) {
        const int nStatus = ReadFilter(s, oClient, sFilter);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    for (std::size_t i = 0; i < anWords.size(); ++i) {
        sFilter.m_anFilter[i] = static_cast<unsigned int>(anWords[i]);
    }
    const int nCode = oClient.SetFilter(sFilter);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    return PrintFilter(s, sFilter, "filter set:");
}

}  // namespace

void AddCanCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back({"can show",
                          "",
                          "bus settings, configuration, filter and clock of a CAN port",
                          {},
                          0,
                          0,
                          {kDeviceTypeCan},
                          nullptr,
                          &RunOnClient<CKedLinkClientCAN, &RunCanShow>});
    asCommands.push_back(
        {"can set",
         "",
         "changes a CAN port's bus settings; the others stay",
         {
             {"bitrate", 'b', EValue::eNumber, 1, 0xFFFFFFFFu, "<bit/s>", "bit rate in bit/s, e.g. 500000"},
             {"mode", 0, EValue::eNumber, 0, 0xFF, "<n>", "operating mode byte, as the gateway defines it"},
             {"termination", 't', EValue::eSwitch, 0, 1, "<0|1>", "bus termination off or on"},
             {"highspeed", 's', EValue::eSwitch, 0, 1, "<0|1>", "high-speed mode off or on"},
             {"timestamps", 'd', EValue::eSwitch, 0, 1, "<0|1>", "gateway time stamps on received frames"},
         },
         0,
         0,
         {kDeviceTypeCan},
         &CheckCanSet,
         &RunOnClient<CKedLinkClientCAN, &RunCanSet>});
    asCommands.push_back({"can filter show",
                          "",
                          "the 16 words of a CAN port's acceptance filter",
                          {},
                          0,
                          0,
                          {kDeviceTypeCan},
                          nullptr,
                          &RunOnClient<CKedLinkClientCAN, &RunFilterShow>});
    asCommands.push_back({"can filter set",
                          "<word>...",
                          "sets the first 1 to 16 filter words (32-bit each); the others stay",
                          {},
                          1,
                          kFilterWords,
                          {kDeviceTypeCan},
                          &CheckFilterSet,
                          &RunOnClient<CKedLinkClientCAN, &RunFilterSet>});
}

}  // namespace kedcli
