/*
 * Models a unit that receives files in blocks, installs configurations that refer to them and
 * activates one by name. A file passes through m_sTransfer: OnSendFileFirst checks the header and
 * opens the transfer, OnSendFileNext adds blocks, and both end in ContinueTransfer, which moves
 * the content to m_aoFiles once size and CRC-32 agree. OnInstallConfig then ties a name to a
 * stored file, and OnSetConfig accepts only installed names, so a host must work in that order. A
 * restart clears the transfer and nothing else.
 */
#include "tools/gateway-sim/TestSystemComModel.h"

#include <boost/crc.hpp>

namespace kedsim {

namespace {

enum ECommand : uint8_t {
    eSetConfig = 0x05,
    eGetConfig = 0x06,
    eIsConfigAvailable = 0xD2,
    eSendFileFirst = 0xD3,
    eSendFileNext = 0xD4,
    eInstallConfig = 0xD5,
};

constexpr size_t kFileHeaderBytes = 9;  // CRC-32, size, base name length

// A name with its length byte in front, at nPos; false when the data end first.
bool ReadName(const uint8_t* p, const size_t nLenBytes, size_t& nPos, std::string& sName) {
    // The first test keeps the subtraction from wrapping. The bytes 03 'a' 'b' fail, because 3 - 0
    // - 1 leaves 2 for a name of 3; nPos then stays where it was. A length of 0 succeeds with an
    // empty name.
    if (nPos >= nLenBytes || nLenBytes - nPos - 1 < p[nPos]) {
        return false;
    }
    const size_t nNameBytes = p[nPos];
    sName.assign(reinterpret_cast<const char*>(p + nPos + 1), nNameBytes);
    nPos += 1 + nNameBytes;
    return true;
}

}  // namespace

uint32_t FileCrc32(const uint8_t* const pData, const size_t nLenBytes) {
    boost::crc_32_type oCrc;
    oCrc.process_bytes(pData, nLenBytes);
    return oCrc.checksum();
}

CTestSystemComModel::CTestSystemComModel(const unsigned int nPort, const STestSystemParams& sParams)
    : CDeviceModel(kDeviceTypeTestSystemCom, nPort, "KedLinkSim-COM"), m_nStoreBytes(sParams.m_nStoreBytes) {}

std::string CTestSystemComModel::Describe() const {
    return "test-system communication unit with a file store of " + std::to_string(m_nStoreBytes) + " bytes";
}

uint8_t CTestSystemComModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CTestSystemComModel> kCommands[] = {
        {eSetConfig, &CTestSystemComModel::OnSetConfig},
        {eGetConfig, &CTestSystemComModel::OnGetConfig},
        {eIsConfigAvailable, &CTestSystemComModel::OnIsConfigAvailable},
        {eSendFileFirst, &CTestSystemComModel::OnSendFileFirst},
        {eSendFileNext, &CTestSystemComModel::OnSendFileNext},
        {eInstallConfig, &CTestSystemComModel::OnInstallConfig},
    };
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

std::string CTestSystemComModel::StatusTextLocked() const {
    return "KedLink test-system communication simulator port " + std::to_string(Port()) + ": " +
           std::to_string(m_aoConfigurations.size()) + " configurations, active '" + m_sActive + "'";
}

std::string CTestSystemComModel::SummaryLocked() const {
    // No stored file has an empty name, because OnSendFileFirst refuses it, so excluding "" sums
    // the whole store. A running transfer shows received and announced bytes, such as 512/2048.
    return "configurations=" + std::to_string(m_aoConfigurations.size()) +
           " files=" + std::to_string(m_aoFiles.size()) + " stored=" + std::to_string(StoredBytesExcept("")) +
           " active='" + m_sActive + "' transfer=" +
           (m_sTransfer.m_bActive
                ? std::to_string(m_sTransfer.m_aoContent.size()) + "/" + std::to_string(m_sTransfer.m_nSizeBytes)
                : std::string("none"));
}

void CTestSystemComModel::RestartLocked() { m_sTransfer = STransfer(); }

size_t CTestSystemComModel::StoredBytesExcept(const std::string& sFile) const {
    size_t nBytes = 0;
    for (const auto& oFile : m_aoFiles) {
        if (oFile.first != sFile) {
            nBytes += oFile.second.m_aoContent.size();
        }
    }
    return nBytes;
}

uint8_t CTestSystemComModel::OnSetConfig(const SRequest& sRequest, SReply& /*sReply*/) {
    size_t nPos = 0;
    std::string sName;
    if (!ReadName(sRequest.m_pData, sRequest.m_nLenBytes, nPos, sName)) {
        return kResultFailed;
    }
    // An unknown name leaves the active configuration as it is.
    if (m_aoConfigurations.count(sName) == 0) {
        return kResultComCannotStart;
    }
    if (sName == m_sActive) {
        return kResultComAlreadyActive;
    }
    m_sActive = sName;
    return kResultOk;
}

uint8_t CTestSystemComModel::OnGetConfig(const SRequest& /*sRequest*/, SReply& sReply) {
    // The name goes out as bare bytes, without the length byte that names carry in requests.
    sReply.m_aoFields.assign(m_sActive.begin(), m_sActive.end());
    return kResultOk;
}

uint8_t CTestSystemComModel::OnIsConfigAvailable(const SRequest& sRequest, SReply& sReply) {
    size_t nPos = 0;
    std::string sName;
    if (!ReadName(sRequest.m_pData, sRequest.m_nLenBytes, nPos, sName)) {
        return kResultFailed;
    }
    const auto itConfig = m_aoConfigurations.find(sName);
    const bool bAvailable = itConfig != m_aoConfigurations.end();
    // The reply has 5 bytes either way; an unknown name is no failure but a flag of 0 and a CRC of
    // 0.
    sReply.m_aoFields.push_back(bAvailable ? 1 : 0);
    Put32(sReply.m_aoFields, bAvailable ? itConfig->second.m_nCrc : 0);
    return kResultOk;
}

uint8_t CTestSystemComModel::OnSendFileFirst(const SRequest& sRequest, SReply& /*sReply*/) {
    // Dropped before any check, so even a refused first block ends the transfer that was running.
    m_sTransfer = STransfer();
    // Index 8 is the length byte after the two 4-byte values; ReadName moves nPos on to the first
    // content byte.
    size_t nPos = kFileHeaderBytes - 1;
    std::string sFile;
    if (sRequest.m_nLenBytes < kFileHeaderBytes || !ReadName(sRequest.m_pData, sRequest.m_nLenBytes, nPos, sFile)) {
        return kResultFailed;
    }
    const uint32_t nSizeBytes = Get32(sRequest.m_pData + 4);
    // A file of the same name is left out of the sum because the new one will replace it. With a
    // capacity of 100, a at 60 and b at 30, a new a of 70 fits (30 + 70) and one of 71 is refused.
    if (sFile.empty() || nSizeBytes > m_nStoreBytes || StoredBytesExcept(sFile) + nSizeBytes > m_nStoreBytes) {
        return kResultComFileNotOpened;
    }
    m_sTransfer.m_bActive = true;
    m_sTransfer.m_sFile = sFile;
    m_sTransfer.m_nCrc = Get32(sRequest.m_pData);
    m_sTransfer.m_nSizeBytes = nSizeBytes;
    // What follows the name is the first block. An empty file is complete here: size 0 with CRC 0,
    // the CRC-32 of no bytes, is stored at once.
    return ContinueTransfer(sRequest.m_pData + nPos, sRequest.m_nLenBytes - nPos);
}

uint8_t CTestSystemComModel::OnSendFileNext(const SRequest& sRequest, SReply& /*sReply*/) {
    if (!m_sTransfer.m_bActive) {
        return kResultFailed;
    }
    return ContinueTransfer(sRequest.m_pData, sRequest.m_nLenBytes);
}

uint8_t CTestSystemComModel::ContinueTransfer(const uint8_t* const pData, const size_t nLenBytes) {
    ByteVector& aoContent = m_sTransfer.m_aoContent;
    // The content never exceeds the announced size, so the subtraction cannot wrap. With 8 of 10
    // bytes held, a block of 3 is more than the 2 left and drops the transfer.
    if (nLenBytes > m_sTransfer.m_nSizeBytes - aoContent.size()) {
        m_sTransfer = STransfer();
        return kResultFailed;
    }
    aoContent.insert(aoContent.end(), pData, pData + nLenBytes);
    if (aoContent.size() < m_sTransfer.m_nSizeBytes) {
        return kResultComTransferIncomplete;
    }
    const uint32_t nCrc = FileCrc32(aoContent.data(), aoContent.size());
    // The transfer is closed before the CRC is judged, so either outcome leaves none running.
    // aoContent refers to m_sTransfer and must not be used for the file's bytes after this move.
    STransfer sDone = std::move(m_sTransfer);
    m_sTransfer = STransfer();
    if (nCrc != sDone.m_nCrc) {
        return kResultComCrcMismatch;
    }
    // An older file of this name is replaced only now, so a failed transfer leaves it in place.
    // Configurations installed from it keep their own CRC.
    SStoredFile& sFile = m_aoFiles[sDone.m_sFile];
    sFile.m_aoContent = std::move(sDone.m_aoContent);
    sFile.m_nCrc = nCrc;
    return kResultOk;
}

uint8_t CTestSystemComModel::OnInstallConfig(const SRequest& sRequest, SReply& /*sReply*/) {
    size_t nPos = 4;
    std::string sName;
    std::string sFile;
    // The tests run left to right: the first ReadName leaves nPos on the length byte of the file
    // name, which the second one needs.
    if (sRequest.m_nLenBytes < 4 || !ReadName(sRequest.m_pData, sRequest.m_nLenBytes, nPos, sName) ||
        !ReadName(sRequest.m_pData, sRequest.m_nLenBytes, nPos, sFile)) {
        return kResultFailed;
    }
    const uint32_t nCrc = Get32(sRequest.m_pData);
    const auto itFile = m_aoFiles.find(sFile);
    if (itFile == m_aoFiles.end()) {
        return kResultComFileNotOpened;
    }
    // Compared with the CRC kept since the transfer; the content is not summed again.
    if (itFile->second.m_nCrc != nCrc) {
        return kResultComCrcMismatch;
    }
    m_aoConfigurations[sName] = SConfiguration{sFile, nCrc};
    return kResultOk;
}

}  // namespace kedsim
