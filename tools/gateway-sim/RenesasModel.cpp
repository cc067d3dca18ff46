#include "tools/gateway-sim/RenesasModel.h"

#include <algorithm>
#include <cstdio>

namespace kedsim {

namespace {

enum ECommand : uint8_t {
    eInit = 0x20,
    eCheckId = 0x21,
    eSetBaudrate = 0x22,
    eReadPage = 0x23,
    eEraseAll = 0x24,
    eWritePage = 0x25,
    eGetVersion = 0x26,
    eComplete = 0x27,
    eVerifyCheck = 0x28,
    eBlockErase = 0x29,
};

constexpr uint8_t kMaxBaudrateIndex = 4;
// Requests carry page numbers in 16 bits, so 0 to 65535 is all they can reach.
constexpr uint32_t kMaxPages = 65536;
constexpr size_t kMaxVersionBytes = 64;

// A new command that reads or changes the flash must be listed here, or it runs without the ID
// check.
bool NeedsId(const uint8_t nCmd) {
    return nCmd == eReadPage || nCmd == eEraseAll || nCmd == eWritePage || nCmd == eVerifyCheck || nCmd == eBlockErase;
}

}  // namespace

// The constructor takes its parameters unchecked, so this has to pass first; OnBlockErase, for
// example, divides by m_nBlockPages. sError is written only on failure.
bool CheckRenesasParams(const SRenesasParams& sParams, std::string& sError) {
    if (sParams.m_nPages == 0 || sParams.m_nPages > kMaxPages) {
        sError = "the Renesas flash has 1 to 65536 pages";
        return false;
    }
    // The test for 0 must come first, since the remainder would divide by it. A block larger than
    // the flash also fails: 256 % 300 is 256.
    if (sParams.m_nBlockPages == 0 || sParams.m_nPages % sParams.m_nBlockPages != 0) {
        sError = "the Renesas flash pages must be a whole number of erase blocks";
        return false;
    }
    if (sParams.m_sVersion.size() > kMaxVersionBytes) {
        sError = "the Renesas version text has at most 64 characters";
        return false;
    }
    return true;
}

CRenesasModel::CRenesasModel(const unsigned int nPort, const SRenesasParams& sParams)
    : CDeviceModel(kDeviceTypeRenesas, nPort, "KedLinkSim-RNS"),
      m_sParams(sParams),
      m_anFlash(static_cast<size_t>(sParams.m_nPages) * kRenesasPageBytes, 0xFF) {}

std::string CRenesasModel::Describe() const {
    char acText[160];
    std::snprintf(
        acText, sizeof acText, "flash of %u pages of 256 bytes in blocks of %u pages, ID %02X%02X%02X%02X%02X%02X%02X",
        m_sParams.m_nPages, m_sParams.m_nBlockPages, m_sParams.m_anId[0], m_sParams.m_anId[1], m_sParams.m_anId[2],
        m_sParams.m_anId[3], m_sParams.m_anId[4], m_sParams.m_anId[5], m_sParams.m_anId[6]);
    return acText;
}

uint8_t CRenesasModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CRenesasModel> kCommands[] = {
        {eInit, &CRenesasModel::OnInit},
        {eCheckId, &CRenesasModel::OnCheckId},
        {eSetBaudrate, &CRenesasModel::OnSetBaudrate},
        {eReadPage, &CRenesasModel::OnReadPage},
        {eEraseAll, &CRenesasModel::OnEraseAll},
        {eWritePage, &CRenesasModel::OnWritePage},
        {eGetVersion, &CRenesasModel::OnGetVersion},
        {eComplete, &CRenesasModel::OnComplete},
        {eVerifyCheck, &CRenesasModel::OnVerifyCheck},
        {eBlockErase, &CRenesasModel::OnBlockErase},
    };
    const SCommandEntry<CRenesasModel>* const psEntry = FindCommand(kCommands, sRequest.m_nCmd);
    if (psEntry == nullptr) {
        return kResultFailed;
    }
    if (sRequest.m_nCmd != eInit && !m_bBootMode) {
        return kResultRenesasTimeout;
    }
    if (NeedsId(sRequest.m_nCmd) && !m_bIdChecked) {
        return kResultRenesasInvalidId;
    }
    return (this->*psEntry->m_pfnHandler)(sRequest, sReply);
}

std::string CRenesasModel::StatusTextLocked() const {
    char acText[160];
    std::snprintf(acText, sizeof acText,
                  "KedLink Renesas simulator port %u: boot mode %d, ID checked %d, %u pages, %llu pages written",
                  Port(), m_bBootMode, m_bIdChecked, m_sParams.m_nPages,
                  static_cast<unsigned long long>(m_nPagesWritten));
    return acText;
}

std::string CRenesasModel::SummaryLocked() const {
    char acText[200];
    std::snprintf(acText, sizeof acText,
                  "pages=%u block_pages=%u bootmode=%d idchecked=%d baudrate_index=%u "
                  "pages_written=%llu",
                  m_sParams.m_nPages, m_sParams.m_nBlockPages, m_bBootMode, m_bIdChecked, m_nBaudrateIndex,
                  static_cast<unsigned long long>(m_nPagesWritten));
    return acText;
}

void CRenesasModel::RestartLocked() {
    // m_anFlash and m_nPagesWritten are left out on purpose of the reset, so they continue across
    // restarts.
    m_bBootMode = false;
    m_bIdChecked = false;
    m_nBaudrateIndex = 0;
}

uint8_t CRenesasModel::OnInit(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    m_bBootMode = true;
    // A repeated Init withdraws an earlier ID check but keeps the baud rate index.
    m_bIdChecked = false;
    return kResultOk;
}

uint8_t CRenesasModel::OnCheckId(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < kRenesasIdBytes) {
        return kResultFailed;
    }
    m_bIdChecked = std::equal(m_sParams.m_anId.begin(), m_sParams.m_anId.end(), sRequest.m_pData);
    return m_bIdChecked ? kResultOk : kResultRenesasInvalidId;
}

uint8_t CRenesasModel::OnSetBaudrate(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 1 || sRequest.m_pData[0] > kMaxBaudrateIndex) {
        return kResultFailed;
    }
    m_nBaudrateIndex = sRequest.m_pData[0];
    return kResultOk;
}

uint8_t CRenesasModel::OnReadPage(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 2 || Get16(sRequest.m_pData) >= m_sParams.m_nPages) {
        return kResultFailed;
    }
    const auto itPage = m_anFlash.begin() + static_cast<std::ptrdiff_t>(Get16(sRequest.m_pData) * kRenesasPageBytes);
    sReply.m_aoFields.assign(itPage, itPage + kRenesasPageBytes);
    return kResultOk;
}

uint8_t CRenesasModel::OnEraseAll(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    std::fill(m_anFlash.begin(), m_anFlash.end(), 0xFF);
    return kResultOk;
}

uint8_t CRenesasModel::OnWritePage(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes != 2 + kRenesasPageBytes || Get16(sRequest.m_pData) >= m_sParams.m_nPages) {
        return kResultFailed;
    }
    const auto itPage = m_anFlash.begin() + static_cast<std::ptrdiff_t>(Get16(sRequest.m_pData) * kRenesasPageBytes);
    if (std::any_of(itPage, itPage + kRenesasPageBytes, [](const uint8_t n) { return n != 0xFF; })) {
        return kResultRenesasProgramFailed;
    }
    std::copy(sRequest.m_pData + 2, sRequest.m_pData + 2 + kRenesasPageBytes, itPage);
    ++m_nPagesWritten;
    return kResultOk;
}

uint8_t CRenesasModel::OnGetVersion(const SRequest& /*sRequest*/, SReply& sReply) {
    // The text goes out without a length or a terminating zero.
    sReply.m_aoFields.assign(m_sParams.m_sVersion.begin(), m_sParams.m_sVersion.end());
    return kResultOk;
}

uint8_t CRenesasModel::OnComplete(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    // Boot mode, the ID check and the baud rate index all go back to their start values, so the
    // next session begins with Init.
    RestartLocked();
    return kResultOk;
}

uint8_t CRenesasModel::OnVerifyCheck(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 4) {
        return kResultFailed;
    }
    const uint32_t nStart = Get16(sRequest.m_pData);
    const uint32_t nEnd = Get16(sRequest.m_pData + 2);
    if (nStart > nEnd || nEnd >= m_sParams.m_nPages) {
        return kResultFailed;
    }
    uint32_t nSum = 0;
    for (size_t i = nStart * kRenesasPageBytes; i < (nEnd + 1) * kRenesasPageBytes; ++i) {
        nSum += m_anFlash[i];
    }
    Put16(sReply.m_aoFields, static_cast<uint16_t>(nSum & 0xFFFF));
    return kResultOk;
}

uint8_t CRenesasModel::OnBlockErase(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 2) {
        return kResultFailed;
    }
    const uint32_t nBlock = Get16(sRequest.m_pData);
    if (nBlock >= m_sParams.m_nPages / m_sParams.m_nBlockPages) {
        return kResultRenesasEraseFailed;
    }
    const size_t nBlockBytes = m_sParams.m_nBlockPages * kRenesasPageBytes;
    const auto itBlock = m_anFlash.begin() + static_cast<std::ptrdiff_t>(nBlock * nBlockBytes);
    std::fill(itBlock, itBlock + static_cast<std::ptrdiff_t>(nBlockBytes), 0xFF);
    return kResultOk;
}

}  // namespace kedsim
