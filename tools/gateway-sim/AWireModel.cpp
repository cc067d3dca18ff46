/*
 * Simulates a gateway port with an aWire target behind it, keeping the target's flash and user
 * page in memory. A request enters through HandleFamilyCommand(), whose table leads to one handler
 * per command; the handler returns a result code and puts its data into the reply. Both write
 * commands share Program(), which behaves like real flash in that bits can only be cleared until
 * an erase sets them again, and which queues status indications about its progress. A single fail
 * address, set at construction or by the "awire-fail" command, makes writes to one flash page fail
 * on purpose. The parameters should pass CheckAWireParams() before a model is built from them.
 */
#include "tools/gateway-sim/AWireModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/KedNumberText.h"

namespace kedsim {

namespace {

// Each value needs a row in the table of HandleFamilyCommand() to reach its handler.
enum ECommand : uint8_t {
    eSetConfig = 0x05,
    eGetConfig = 0x06,
    eWriteBlock = 0xE0,
    eErase = 0xE2,
    eRead = 0xE3,
    eWriteUserPage = 0xE4,
    eEraseUserPage = 0xE5,
};

// Sent by the simulator and not accepted as a command, hence kept out of ECommand.
constexpr uint8_t kWriteStatusIndication = 0xE1;
constexpr uint32_t kMaxFlashBytes = 16 * 1024 * 1024;
// Pages programmed between two in-progress indications of one write.
constexpr uint32_t kPagesPerProgressStep = 8;
// Four bytes of offset and two of length; OnRead() expects the same layout.
constexpr size_t kWriteHeaderBytes = 6;  // offset, length
// Four 32-bit sizes. The byte after them, at index 16, is the length of the target name.
constexpr size_t kConfigValuesBytes = 16;

// The limit of 32 bits keeps the result non-negative in int64_t, which leaves -1 free for "off".
// On failure nAddress is untouched.
bool ParseAddress(const std::string& s, int64_t& nAddress) {
    uint64_t n = 0;
    if (!KedParseNumber(s, 0xFFFFFFFFull, EKedNumberSyntax::eCLiteral, n)) {
        return false;
    }
    nAddress = static_cast<int64_t>(n);
    return true;
}

}  // namespace

// The order of the checks matters: page and block size are each proven non-zero before they serve
// as a divisor.
bool CheckAWireParams(const SAWireParams& sParams, std::string& sError) {
    if (sParams.m_nPageBytes == 0 || sParams.m_nPageBytes > 0xFFFF) {
        sError = "the aWire page size is 1 to 65535 bytes";
        return false;
    }
    if (sParams.m_nBlockBytes == 0 || sParams.m_nBlockBytes % sParams.m_nPageBytes != 0) {
        sError = "the aWire block size must be a whole number of pages";
        return false;
    }
    if (sParams.m_nFlashBytes == 0 || sParams.m_nFlashBytes > kMaxFlashBytes ||
        sParams.m_nFlashBytes % sParams.m_nBlockBytes != 0) {
        sError = "the aWire flash must be a whole number of blocks, at most 16777216 bytes";
        return false;
    }
    // OnGetConfig() sends the name's length in a single byte.
    if (sParams.m_sName.size() > 255) {
        sError = "the aWire target name has at most 255 characters";
        return false;
    }
    return true;
}

// Flash and user page start out erased (0xFF). The sizes are not checked here, yet Program()
// divides by the page size and OnErase() by the block size.
CAWireModel::CAWireModel(const unsigned int nPort, const SAWireParams& sParams)
    : CDeviceModel(kDeviceTypeAWire, nPort, "KedLinkSim-AWR"),
      m_sParams(sParams),
      m_anFlash(sParams.m_nFlashBytes, 0xFF),
      m_anUserPage(sParams.m_nPageBytes, 0xFF),
      m_nFailAddress(sParams.m_nFailAddress) {}

std::string CAWireModel::Describe() const {
    char acText[200];
    std::snprintf(acText, sizeof acText, "target %s: flash of %u bytes, blocks of %u, pages of %u bytes",
                  m_sParams.m_sName.c_str(), m_sParams.m_nFlashBytes, m_sParams.m_nBlockBytes, m_sParams.m_nPageBytes);
    return acText;
}

uint8_t CAWireModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CAWireModel> kCommands[] = {
        {eSetConfig, &CAWireModel::OnSetConfig},
        {eGetConfig, &CAWireModel::OnGetConfig},
        {eWriteBlock, &CAWireModel::OnWriteBlock},
        {eErase, &CAWireModel::OnErase},
        {eRead, &CAWireModel::OnRead},
        {eWriteUserPage, &CAWireModel::OnWriteUserPage},
        {eEraseUserPage, &CAWireModel::OnEraseUserPage},
    };
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

std::string CAWireModel::StatusTextLocked() const {
    return "KedLink aWire simulator port " + std::to_string(Port()) + ": target " + m_sParams.m_sName + ", " +
           std::to_string(m_nBlocksWritten) + " blocks written, " + std::to_string(m_nBlocksFailed) + " failed";
}

std::string CAWireModel::SummaryLocked() const {
    char acFail[24] = "off";
    if (m_nFailAddress >= 0) {
        std::snprintf(acFail, sizeof acFail, "0x%llX", static_cast<unsigned long long>(m_nFailAddress));
    }
    // Large enough for a name of 255 characters together with the labels and numbers at their
    // widest.
    char acText[400];
    std::snprintf(
        acText, sizeof acText, "flash=%u block=%u page=%u name=%s fail=%s blocks_written=%llu blocks_failed=%llu",
        m_sParams.m_nFlashBytes, m_sParams.m_nBlockBytes, m_sParams.m_nPageBytes, m_sParams.m_sName.c_str(), acFail,
        static_cast<unsigned long long>(m_nBlocksWritten), static_cast<unsigned long long>(m_nBlocksFailed));
    return acText;
}

// The return value tells whether the command belongs to this model, not whether it worked: a usage
// error also gives true, with the error in sAnswer.
bool CAWireModel::RunModelCommandLocked(const std::vector<std::string>& asWords, std::string& sAnswer) {
    if (asWords.empty() || asWords[0] != "awire-fail") {
        return false;
    }
    int64_t nAddress = -1;
    // "off" bypasses the parser and so keeps the -1 from above. A word that does not parse leaves
    // the current fail address in force.
    if (asWords.size() != 2 || (asWords[1] != "off" && !ParseAddress(asWords[1], nAddress))) {
        sAnswer = "error: usage: awire-fail <address|off>";
        return true;
    }
    m_nFailAddress = nAddress;
    sAnswer = "ok awire-fail " + asWords[1];
    return true;
}

// Switches the fault off altogether; the address given at construction does not come back.
void CAWireModel::ResetFamilyFaultsLocked() { m_nFailAddress = -1; }

// The telegram's own message id is 0. The id of the write it reports on travels in the data,
// followed by the status and the number of bytes done.
ByteVector CAWireModel::StatusIndication(const uint16_t nMsgId, const uint8_t nStatus,
                                         const uint16_t nDoneBytes) const {
    ByteVector aoData;
    Put16(aoData, nMsgId);
    aoData.push_back(nStatus);
    Put16(aoData, nDoneBytes);
    return BuildTelegram(Code(kWriteStatusIndication), 0, aoData);
}

// Programs page by page and stops at the first page that fails, leaving earlier pages written. A
// request that is malformed or out of range returns kResultFailed; a page failure returns
// kResultOk and shows only in the queued indication. nFailBase is the address of aoMemory's first
// byte on the scale of the fail address, or -1 if the fail address does not apply.
uint8_t CAWireModel::Program(std::vector<uint8_t>& aoMemory, const int64_t nFailBase, const SRequest& sRequest,
                             SReply& sReply) {
    const uint8_t* const p = sRequest.m_pData;
    // The length test comes first because it guards the read at p + 4. With 10 bytes to write, the
    // request has 16 bytes and the length field says 10.
    const bool bWellFormed =
        sRequest.m_nLenBytes >= kWriteHeaderBytes && sRequest.m_nLenBytes - kWriteHeaderBytes == Get16(p + 4);
    // Comparing with the space left, after the offset is known to lie within the memory, avoids a
    // sum that could overflow. A length of 0 passes and is reported as done with 0 bytes.
    if (!bWellFormed || Get32(p) > aoMemory.size() || aoMemory.size() - Get32(p) < Get16(p + 4)) {
        ++m_nBlocksFailed;
        sReply.m_aoAfter.push_back(StatusIndication(sRequest.m_nMsgId, kAWireBlockFailed, 0));
        return kResultFailed;
    }
    const size_t nStart = Get32(p);
    const size_t nEnd = nStart + Get16(p + 4);
    const uint8_t* const pData = p + kWriteHeaderBytes;
    const size_t nPage = m_sParams.m_nPageBytes;
    uint32_t nPages = 0;
    // The first and last part may be less than a page. With pages of 512, offset 500 and length
    // 600, the parts are 500-511, 512-1023 and 1024-1099, and nDone is 0, 12 and 524.
    for (size_t nPos = nStart; nPos < nEnd;) {
        const size_t nPageStart = nPos - nPos % nPage;
        const size_t nPartEnd = std::min(nPageStart + nPage, nEnd);
        const uint16_t nDone = static_cast<uint16_t>(nPos - nStart);
        // The whole page counts, even if the part being written does not include the fail address
        // itself. A fail address of -1 lies below any page.
        const bool bWornOut = nFailBase >= 0 && m_nFailAddress >= nFailBase + static_cast<int64_t>(nPageStart) &&
                              m_nFailAddress < nFailBase + static_cast<int64_t>(nPageStart + nPage);
        bool bNotErased = false;
        for (size_t i = nPos; i < nPartEnd && !bNotErased; ++i) {
            // Programming can only turn 1 into 0. Over 0xFF, 0x0F is possible; over 0xF0 it is
            // not, because the AND gives 0x00. Repeating identical data passes.
            bNotErased = (aoMemory[i] & pData[i - nStart]) != pData[i - nStart];
        }
        // Decided before the first byte is copied, so a failing page keeps its old content.
        if (bWornOut || bNotErased) {
            ++m_nBlocksFailed;
            sReply.m_aoAfter.push_back(StatusIndication(sRequest.m_nMsgId, kAWireBlockFailed, nDone));
            return kResultOk;
        }
        for (size_t i = nPos; i < nPartEnd; ++i) {
            aoMemory[i] = pData[i - nStart];
        }
        nPos = nPartEnd;
        // No progress is reported at the very end, where the done indication follows anyway: 8192
        // bytes in pages of 512 give one report at 4096.
        if (++nPages % kPagesPerProgressStep == 0 && nPos < nEnd) {
            sReply.m_aoAfter.push_back(
                StatusIndication(sRequest.m_nMsgId, kAWireBlockInProgress, static_cast<uint16_t>(nPos - nStart)));
        }
    }
    ++m_nBlocksWritten;
    sReply.m_aoAfter.push_back(
        StatusIndication(sRequest.m_nMsgId, kAWireBlockDone, static_cast<uint16_t>(nEnd - nStart)));
    return kResultOk;
}

// Only compares the request with the simulated target and stores nothing.
uint8_t CAWireModel::OnSetConfig(const SRequest& sRequest, SReply& /*sReply*/) {
    const uint8_t* const p = sRequest.m_pData;
    // p[16] may be read only after the first test. A name of 5 characters needs at least 16 + 1 +
    // 5 = 22 bytes.
    if (sRequest.m_nLenBytes <= kConfigValuesBytes || sRequest.m_nLenBytes - kConfigValuesBytes - 1 < p[16]) {
        return kResultFailed;
    }
    const std::string sName(reinterpret_cast<const char*>(p + kConfigValuesBytes + 1), p[16]);
    // An empty name accepts whatever target is there.
    if (!sName.empty() && sName != m_sParams.m_sName) {
        return kResultAWireInitFailed;
    }
    // The page size appears twice because the user page is one flash page long. A requested size
    // of 0 is not compared.
    const uint32_t anTarget[4] = {m_sParams.m_nFlashBytes, m_sParams.m_nBlockBytes, m_sParams.m_nPageBytes,
                                  m_sParams.m_nPageBytes};
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t nExpected = Get32(p + 4 * i);
        if (nExpected != 0 && nExpected != anTarget[i]) {
            return kResultAWireSizeFailed;
        }
    }
    return kResultOk;
}

// Same field order as OnSetConfig() reads: four sizes, name length, name.
uint8_t CAWireModel::OnGetConfig(const SRequest& /*sRequest*/, SReply& sReply) {
    Put32(sReply.m_aoFields, m_sParams.m_nFlashBytes);
    Put32(sReply.m_aoFields, m_sParams.m_nBlockBytes);
    Put32(sReply.m_aoFields, m_sParams.m_nPageBytes);
    Put32(sReply.m_aoFields, m_sParams.m_nPageBytes);
    sReply.m_aoFields.push_back(static_cast<uint8_t>(m_sParams.m_sName.size()));
    sReply.m_aoFields.insert(sReply.m_aoFields.end(), m_sParams.m_sName.begin(), m_sParams.m_sName.end());
    return kResultOk;
}

uint8_t CAWireModel::OnWriteBlock(const SRequest& sRequest, SReply& sReply) {
    return Program(m_anFlash, 0, sRequest, sReply);
}

uint8_t CAWireModel::OnWriteUserPage(const SRequest& sRequest, SReply& sReply) {
    // The -1 exempts the user page from the fail address, which refers to flash.
    return Program(m_anUserPage, -1, sRequest, sReply);
}

uint8_t CAWireModel::OnErase(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 2) {
        return kResultFailed;
    }
    const size_t nBlock = Get16(sRequest.m_pData);
    // With 65536 bytes of flash in blocks of 4096 there are 16 blocks, so 15 is the last valid
    // number; block 3 covers 12288 to 16383.
    if (nBlock >= m_sParams.m_nFlashBytes / m_sParams.m_nBlockBytes) {
        return kResultAWireEraseFailed;
    }
    const auto itBlock = m_anFlash.begin() + static_cast<std::ptrdiff_t>(nBlock * m_sParams.m_nBlockBytes);
    std::fill(itBlock, itBlock + m_sParams.m_nBlockBytes, 0xFF);
    return kResultOk;
}

uint8_t CAWireModel::OnEraseUserPage(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    std::fill(m_anUserPage.begin(), m_anUserPage.end(), 0xFF);
    return kResultOk;
}

uint8_t CAWireModel::OnRead(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < kWriteHeaderBytes) {
        return kResultFailed;
    }
    const uint32_t nOffset = Get32(sRequest.m_pData);
    const uint16_t nLength = Get16(sRequest.m_pData + 4);
    if (nOffset > m_anFlash.size() || m_anFlash.size() - nOffset < nLength) {
        return kResultAWireReadFailed;
    }
    // A longer request is answered with fewer bytes rather than refused, so the requester must go
    // by the length it receives. A configured maximum of 0 leaves only the field limit.
    const size_t nLimit =
        m_sParams.m_nReadMaxBytes != 0 ? std::min<size_t>(m_sParams.m_nReadMaxBytes, kMaxFieldBytes) : kMaxFieldBytes;
    const auto itFirst = m_anFlash.begin() + static_cast<std::ptrdiff_t>(nOffset);
    sReply.m_aoFields.assign(itFirst, itFirst + static_cast<std::ptrdiff_t>(std::min<size_t>(nLength, nLimit)));
    return kResultOk;
}

}  // namespace kedsim
