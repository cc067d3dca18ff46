#include "cli/CliFlash.h"

#include "cli/CliImage.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeRenesas = KEDLINK_DEVICE_RENESAS;
constexpr uint8_t kDeviceTypeAWire = KEDLINK_DEVICE_AWIRE;
constexpr std::size_t kRenesasIdBytes = 7;

bool CheckFlash(const SInvocation& sInv, std::string& sError) {
    const bool bRenesas = sInv.m_nDeviceType == kDeviceTypeRenesas;
    for (const char* const sOption : {"id", "baudrate-index"}) {
        if (!bRenesas && sInv.Has(sOption)) {
            sError = std::string("--") + sOption + " is an option of -f renesas";
            return false;
        }
    }
    if (bRenesas && sInv.Has("block-size")) {
        sError = "--block-size is an option of -f awire";
        return false;
    }
    std::vector<uint8_t> anId;
    if (sInv.Has("id") && (!ParseHexBytes(sInv.Text("id"), anId) || anId.empty() || anId.size() > kRenesasIdBytes)) {
        sError = "--id '" + sInv.Text("id") + "': 1 to 7 bytes as hex digits, e.g. 00112233445566";
        return false;
    }
    return true;
}

int RunFlash(SRunContext& s) {
    const std::string& sPath = s.m_sInvocation.m_asArgs[0];
    CFlashImage oImage;
    const int nStatus = oImage.Open(s, sPath);
    if (nStatus >= 0) {
        return nStatus;
    }
    if (s.m_sInvocation.m_nDeviceType == kDeviceTypeRenesas) {
        return FlashRenesas(s, sPath, oImage);
    }
    return FlashAWire(s, sPath, oImage);
}

}  // namespace

void AddFlashCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back(
        {"flash",
         "<image>",
         "programs and verifies a Renesas or aWire target's flash",
         {
             {"verify-only", 0, EValue::eFlag, 0, 0, "", "only compare the target's flash with the image"},
             {"id", 0, EValue::eText, 0, 0, "<hex>",
              "Renesas: the target's ID code, up to 7 bytes (default FFFFFFFFFFFFFF, erased)"},
             {"baudrate-index", 0, EValue::eNumber, 0, 0xFF, "<n>",
              "Renesas: bit rate index of the programming link (default: as the gateway has it)"},
             {"block-size", 0, EValue::eNumber, 1, 0xFFFFFFFFu, "<bytes>",
              "aWire: erase block size (default: as the target reports it)"},
             {"force", 0, EValue::eFlag, 0, 0, "",
              "take an image the reader warns about (no end record, a wrong S-record check byte, ...)"},
         },
         1,
         1,
         {kDeviceTypeRenesas, kDeviceTypeAWire},
         &CheckFlash,
         &RunFlash});
}

}  // namespace kedcli
