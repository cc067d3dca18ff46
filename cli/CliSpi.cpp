#include "cli/CliSpi.h"

#include <string>

#include "cli/CliContext.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientSPI.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeSpi = KEDLINK_DEVICE_SPI;
// The confirmation carries the answered bytes after its result byte, in a telegram of at most
// 65535 bytes (7 of them header and check byte).
constexpr uint64_t kMaxTransferBytes = 65527;

// The bytes to clock out: --data, or the file of --input. -1, or the exit status after the message.
int LoadSendBytes(const SRunContext& s, std::vector<uint8_t>& anSend) {
    const SInvocation& sInv = s.m_sInvocation;
    if (sInv.Has("input")) {
        return LoadInputFile(s, sInv.Text("input"), true, kMaxTransferBytes, "sent", anSend);
    }
    static_cast<void>(ParseHexBytes(sInv.Text("data"), anSend));
    return -1;
}

bool CheckTransfer(const SInvocation& sInv, std::string& sError) {
    if (sInv.Has("data") == sInv.Has("input")) {
        sError = "'spi transfer' needs either --data <hex> or --input <file>";
        return false;
    }
    std::vector<uint8_t> anData;
    if (sInv.Has("data") && (!ParseHexBytes(sInv.Text("data"), anData) || anData.empty())) {
        sError = "--data: not hex bytes (e.g. 9f000000 or '9f 00 00 00')";
        return false;
    }
    if (anData.size() > kMaxTransferBytes) {
        sError = "--data: more than " + std::to_string(kMaxTransferBytes) + " bytes";
        return false;
    }
    return true;
}

int PrintTransfer(const SRunContext& s, const std::vector<uint8_t>& anSend, const std::vector<uint8_t>& anReceived) {
    const SInvocation& sInv = s.m_sInvocation;
    if (sInv.Has("output")) {
        const int nStatus = WriteOutputFile(s, sInv.Text("output"), anReceived);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("sent_bytes", anSend.size()).Unsigned("received_bytes", anReceived.size());
        if (sInv.Has("output")) {
            oJson.String("output", sInv.Text("output"));
        } else {
            oJson.Hex("received", anReceived.data(), anReceived.size());
        }
        return PrintJson(s, oJson);
    }
    if (sInv.Has("output")) {
        std::fprintf(s.m_pOut, "%zu bytes sent, %zu received into %s\n", anSend.size(), anReceived.size(),
                     sInv.Text("output").c_str());
    } else {
        std::fputs(DumpLines(0, anReceived.data(), anReceived.size()).c_str(), s.m_pOut);
    }
    return kExitOk;
}

int RunTransfer(SRunContext& s) {
    const SInvocation& sInv = s.m_sInvocation;
    std::vector<uint8_t> anSend;
    int nStatus = LoadSendBytes(s, anSend);
    if (nStatus < 0 && sInv.Has("output")) {
        nStatus = CheckOutputFile(s, sInv.Text("output"));
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    // Every byte clocked out is answered by one: --length clocks zeros after the data, or keeps
    // only the first answered bytes.
    const auto nLength = static_cast<unsigned short>(sInv.Number("length", anSend.size()));
    CCliDevice oDevice;
    CKedLinkClientSPI* const poClient = OpenClient<CKedLinkClientSPI>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    std::vector<uint8_t> anReceived(nLength);
    unsigned short nReceived = 0;
    const int nCode =
        poClient->DataReq(reinterpret_cast<const char*>(anSend.data()), static_cast<unsigned short>(anSend.size()),
                          reinterpret_cast<char*>(anReceived.data()), nLength, nReceived);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    if (nReceived < nLength) {
        return FailLocal(
            s, "the gateway's answer holds " + std::to_string(nReceived) + " of " + std::to_string(nLength) + " bytes",
            kExitDevice);
    }
    return PrintTransfer(s, anSend, anReceived);
}

}  // namespace

void AddSpiCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back(
        {"spi transfer",
         "",
         "one full-duplex exchange with the SPI slave: bytes out, as many in",
         {
             {"data", 'D', EValue::eText, 0, 0, "<hex>", "the bytes to send as hex digits, e.g. 9f000000"},
             {"input", 'I', EValue::eText, 0, 0, "<file>", "the bytes to send ('-': standard input)"},
             {"length", 'l', EValue::eNumber, 1, kMaxTransferBytes, "<bytes>",
              "bytes to clock (default: as many as sent; more: zeros after the data)"},
             {"output", 'O', EValue::eText, 0, 0, "<file>", "write the bytes received into <file> instead of a dump"},
         },
         0,
         0,
         {kDeviceTypeSpi},
         &CheckTransfer,
         &RunTransfer});
}

}  // namespace kedcli
