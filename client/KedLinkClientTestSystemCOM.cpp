#include "client/KedLinkClientTestSystemCOM.h"

#include <boost/crc.hpp>

#include <ios>
#include <ostream>

namespace {

constexpr unsigned char kTraceLevelCommand = 4;

constexpr unsigned char kCmdSetConfig = 0x05;
constexpr unsigned char kCmdGetConfig = 0x06;
constexpr unsigned char kCmdIsConfigAvailable = 0xD2;
constexpr unsigned char kCmdSendFileFirst = 0xD3;
constexpr unsigned char kCmdSendFileNext = 0xD4;
constexpr unsigned char kCmdInstallConfig = 0xD5;

constexpr int kDevicePart = KEDLINK_DEVICE_TESTSYSTEM_COM << 8;
constexpr int kResultFileNotOpened = kDevicePart | 0x20;
// The unit's answer to a block while the announced size has not arrived yet.
constexpr int kResultMoreData = kDevicePart | 0x21;

constexpr std::size_t kCRCBlockBytes = 4096;
// The size field of a transfer holds 32 bits.
constexpr std::streamoff kMaxFileBytes = 0xFFFFFFFFLL;

bool FitsLengthByte(const std::string& sName) { return sName.size() <= CKedLinkClientTestSystemCOM::kMaxNameBytes; }

// A name as it travels: its length in one byte, then its bytes.
CKedLinkClient::CPayload& AppendName(CKedLinkClient::CPayload& oPayload, const std::string& sName) {
    return oPayload.U8(static_cast<unsigned char>(sName.size())).Raw(sName.data(), sName.size());
}

std::string NamePayload(const std::string& sName) {
    CKedLinkClient::CPayload oPayload(1 + sName.size());
    return AppendName(oPayload, sName).Take();
}

// The file of one transfer, read no further than the size it had when it was measured: a device
// such as /dev/zero measures 0 bytes and would otherwise deliver blocks for ever, and a file that
// grows meanwhile would send more than the size field announced.
class CTransferSource {
public:
    CTransferSource(std::ifstream& oFile, const unsigned int nSizeBytes) : m_oFile(oFile), m_nLeftBytes(nSizeBytes) {}

    // Reads the next block of up to kBlockBytes straight into the end of sPayload and returns the
    // number of bytes read. A block shorter than kBlockBytes ends the file; a file of whole blocks
    // therefore ends with one empty block, which tells the unit that nothing follows.
    std::size_t AppendBlock(std::string& sPayload) {
        const std::size_t nWant = m_nLeftBytes < CKedLinkClientTestSystemCOM::kBlockBytes
                                      ? m_nLeftBytes
                                      : CKedLinkClientTestSystemCOM::kBlockBytes;
        const std::size_t nStart = sPayload.size();
        sPayload.resize(nStart + nWant);
        std::size_t nRead = 0;
        if (nWant != 0) {
            m_oFile.read(&sPayload[nStart], static_cast<std::streamsize>(nWant));
            nRead = static_cast<std::size_t>(m_oFile.gcount());
        }
        sPayload.resize(nStart + nRead);
        m_nLeftBytes -= nRead;
        m_bEnded = nRead < CKedLinkClientTestSystemCOM::kBlockBytes || m_oFile.fail();
        return nRead;
    }
    bool Ended() const { return m_bEnded; }

private:
    std::ifstream& m_oFile;
    std::size_t m_nLeftBytes;
    bool m_bEnded = false;
};

// Opens sPath for a transfer and measures it, leaving the stream at the start. 0xD20 when it
// cannot be opened or read (a directory opens, but every read of it fails); 0x920000 when it is
// 4 GiB or larger: the size field cannot carry it, so the unit would wait for, and check, a
// file of another size than the one sent.
int OpenForTransfer(const std::string& sPath, std::ifstream& oFile, unsigned int& nSizeBytes) {
    oFile.open(sPath, std::ios::in | std::ios::binary);
    if (!oFile.is_open()) {
        return kResultFileNotOpened;
    }
    static_cast<void>(oFile.peek());
    if (oFile.bad()) {
        return kResultFileNotOpened;
    }
    oFile.clear();
    oFile.seekg(0, std::ios::end);
    const std::streamoff nEnd = oFile.tellg();
    oFile.seekg(0, std::ios::beg);
    if (nEnd < 0 || oFile.fail()) {
        return kResultFileNotOpened;
    }
    if (nEnd > kMaxFileBytes) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    nSizeBytes = static_cast<unsigned int>(nEnd);
    return 0;
}

}  // namespace

CKedLinkClientTestSystemCOM::CKedLinkClientTestSystemCOM(const int nTimeoutMs)
    : CKedLinkClient(KEDLINK_DEVICE_TESTSYSTEM_COM, static_cast<unsigned int>(nTimeoutMs)) {}

// The reading thread must be out of this object before its type changes under it.
CKedLinkClientTestSystemCOM::~CKedLinkClientTestSystemCOM() { DetachDelivery(); }

int CKedLinkClientTestSystemCOM::GetConfig(std::string& sName) {
    return Request({kCmdGetConfig, kTraceLevelCommand, "GET CONFIG requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&sName](const CFields& oCnf) {
                       if (oCnf.Has(1)) {
                           sName.assign(reinterpret_cast<const char*>(oCnf.Bytes(1)), oCnf.Size() - 1);
                       }
                   });
}

int CKedLinkClientTestSystemCOM::IsConfigAvailable(const std::string& sName, bool& bAvailable, unsigned int& nCRC32) {
    if (!FitsLengthByte(sName)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    return Request(
        {kCmdIsConfigAvailable, kTraceLevelCommand, "IS CONFIG AVAILABLE requested to ", __FILE__, __LINE__},
        NamePayload(sName), [&sName](std::ostream& oText) { oText << ",name=" << sName; },
        [&](const CFields& oCnf) {
            if (!oCnf.Has(2)) {
                return;
            }
            bAvailable = oCnf.U8(1) != 0;
            if (bAvailable && oCnf.Has(6)) {
                nCRC32 = oCnf.Get<unsigned int>(2);
            }
        });
}

int CKedLinkClientTestSystemCOM::SetConfig(const std::string& sName) {
    if (!FitsLengthByte(sName)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    return Request(
        {kCmdSetConfig, kTraceLevelCommand, "SET CONFIG requested to ", __FILE__, __LINE__}, NamePayload(sName),
        [&sName](std::ostream& oText) { oText << ",name=" << sName; }, nullptr);
}

int CKedLinkClientTestSystemCOM::SendFile(const std::string& sPath, unsigned int nCRC32) {
    m_sLastTransfer = STransferCount{};
    const std::string sBaseName = GetFileName(sPath);
    if (!FitsLengthByte(sBaseName)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    std::ifstream oFile;
    unsigned int nSizeBytes = 0;
    const int nOpened = OpenForTransfer(sPath, oFile, nSizeBytes);
    if (nOpened != 0) {
        return nOpened;
    }
    if (nCRC32 == 0) {
        nCRC32 = GetCRC32(oFile);
        oFile.seekg(0, std::ios::beg);
    }

    CTransferSource oSource(oFile, nSizeBytes);
    CPayload oFirst(9 + sBaseName.size() + kBlockBytes);
    oFirst.U32(nCRC32).U32(nSizeBytes);
    std::string sPayload = AppendName(oFirst, sBaseName).Take();
    unsigned int nSentBytes = static_cast<unsigned int>(oSource.AppendBlock(sPayload));
    int nResult = Request(
        {kCmdSendFileFirst, kTraceLevelCommand, "SEND FILE requested to ", __FILE__, __LINE__}, std::move(sPayload),
        [&sPath](std::ostream& oText) { oText << ",file=" << sPath; }, nullptr);
    if (!ReportTransfer(nResult, nSentBytes, nSizeBytes)) {
        return nResult;
    }

    while (nResult == kResultMoreData && !oSource.Ended()) {
        std::string sBlock;
        nSentBytes += static_cast<unsigned int>(oSource.AppendBlock(sBlock));
        nResult = Request({kCmdSendFileNext, kNoRequestTrace, "", __FILE__, __LINE__}, std::move(sBlock));
        if (!ReportTransfer(nResult, nSentBytes, nSizeBytes)) {
            break;
        }
    }
    return nResult;
}

int CKedLinkClientTestSystemCOM::InstallConfig(const std::string& sName, const std::string& sPath) {
    m_sLastTransfer = STransferCount{};
    const std::string sBaseName = GetFileName(sPath);
    if (!FitsLengthByte(sName) || !FitsLengthByte(sBaseName)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    const SCommand sCommand{kCmdInstallConfig, kTraceLevelCommand, "INSTALL CONFIG requested to ", __FILE__, __LINE__};
    unsigned int nCRC32 = 0;
    {
        std::ifstream oFile;
        unsigned int nSizeBytes = 0;
        const int nOpened = OpenForTransfer(sPath, oFile, nSizeBytes);
        if (nOpened != 0) {
            return nOpened;
        }
        TraceRequest(sCommand, [&](std::ostream& oText) { oText << ",config=" << sName << ",file=" << sPath; });
        nCRC32 = GetCRC32(oFile);
    }

    bool bAvailable = false;
    unsigned int nStoredCRC32 = 0;
    int nResult = IsConfigAvailable(sName, bAvailable, nStoredCRC32);
    if (nResult != 0) {
        return nResult;
    }
    if (bAvailable && nStoredCRC32 == nCRC32) {
        return 0;
    }
    nResult = SendFile(sPath, nCRC32);
    if (nResult != 0) {
        return nResult;
    }
    CPayload oPayload(6 + sName.size() + sBaseName.size());
    oPayload.U32(nCRC32);
    AppendName(oPayload, sName);
    AppendName(oPayload, sBaseName);
    // The operation's trace went out before its first exchange.
    SCommand sInstall = sCommand;
    sInstall.m_nTraceLevel = kNoRequestTrace;
    return Request(sInstall, oPayload.Take());
}

void CKedLinkClientTestSystemCOM::SetTransferObserver(const TransferObserver pfObserver, void* const pContext) {
    m_pfTransferObserver = pfObserver;
    m_pTransferContext = pContext;
}

CKedLinkClientTestSystemCOM::STransferCount CKedLinkClientTestSystemCOM::GetLastTransfer() const {
    return m_sLastTransfer;
}

bool CKedLinkClientTestSystemCOM::ReportTransfer(const int nResult, const unsigned int nSentBytes,
                                                 const unsigned int nTotalBytes) {
    if (nResult != 0 && nResult != kResultMoreData) {
        return true;
    }
    m_sLastTransfer = STransferCount{nSentBytes, nTotalBytes};
    return m_pfTransferObserver == nullptr || m_pfTransferObserver(m_pTransferContext, nSentBytes, nTotalBytes);
}

std::string CKedLinkClientTestSystemCOM::GetFileName(const std::string& sPath) {
    const std::string::size_type nSeparator = sPath.find_last_of("/\\");
    return nSeparator == std::string::npos ? sPath : sPath.substr(nSeparator + 1);
}

unsigned int CKedLinkClientTestSystemCOM::GetCRC32(std::ifstream& oFile) {
    if (!oFile.is_open()) {
        return 0;
    }
    // The CRC covers the bytes the file's length promises and no more: a device such as /dev/zero
    // has the length 0 and would deliver bytes for ever. A stream without a length (a pipe) is
    // read to its end.
    oFile.clear();
    oFile.seekg(0, std::ios::end);
    const std::streamoff nEnd = oFile.tellg();
    oFile.clear();
    oFile.seekg(0, std::ios::beg);
    const bool bBounded = nEnd >= 0;
    std::streamoff nLeftBytes = bBounded ? nEnd : 0;
    boost::crc_32_type oCRC;
    char acBlock[kCRCBlockBytes];
    while (!oFile.fail() && (!bBounded || nLeftBytes > 0)) {
        const std::streamsize nWant = bBounded && nLeftBytes < static_cast<std::streamoff>(sizeof acBlock)
                                          ? static_cast<std::streamsize>(nLeftBytes)
                                          : static_cast<std::streamsize>(sizeof acBlock);
        oFile.read(acBlock, nWant);
        oCRC.process_bytes(acBlock, static_cast<std::size_t>(oFile.gcount()));
        nLeftBytes -= oFile.gcount();
    }
    oFile.clear();
    return static_cast<unsigned int>(oCRC.checksum());
}
