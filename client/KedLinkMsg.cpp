#include "client/KedLinkMsg.h"

#include <cstring>
#include <utility>

#include "protocol/KedLinkWire.h"

CKedLinkMsg::CKedLinkMsg() { SetEmpty(); }

CKedLinkMsg::CKedLinkMsg(const unsigned short nCmdCode, const short nMsgID, const unsigned char* pData,
                         const unsigned short nDataLen) {
    SetMessage(nCmdCode, nMsgID, pData, nDataLen);
}

// The length must come from m_sData, since the parameter has been moved from; this relies on
// m_sData being declared before m_nLength.
CKedLinkMsg::CKedLinkMsg(const unsigned short nCmdCode, const short nMsgID, std::string sData)
    : m_sData(std::move(sData)),
      m_nLength(static_cast<unsigned short>(m_sData.size() + 5)),
      m_nCmdCode(nCmdCode),
      m_nMsgID(nMsgID) {
    // Needs code, id and data in place. During construction the virtual call runs this class's
    // ComputeCRC(), even for a derived object.
    m_nCRC = ComputeCRC();
}

// IsValid() reveals a length mismatch afterwards, but a buffer of 6 bytes or fewer leaves the
// empty telegram, which counts as valid.
CKedLinkMsg::CKedLinkMsg(const unsigned char* pBuffer, const unsigned short nBufferLen) {
    static_cast<void>(SetMessage(pBuffer, nBufferLen));
}

CKedLinkMsg::~CKedLinkMsg() = default;

void CKedLinkMsg::SetEmpty() {
    m_sData.clear();
    m_nLength = 5;
    m_nCmdCode = 0;
    m_nMsgID = 0;
    m_nCRC = ComputeCRC();
}

unsigned char CKedLinkMsg::SetMessage(const unsigned short nCmdCode, const short nMsgID, const unsigned char* pData,
                                      const unsigned short nDataLen) {
    if (pData != nullptr && nDataLen != 0) {
        m_sData.assign(reinterpret_cast<const char*>(pData), nDataLen);
    } else {
        m_sData.clear();
    }
    // Uses the stored size, not nDataLen: a null pointer with nDataLen 10 gives length 5.
    m_nLength = static_cast<unsigned short>(m_sData.size() + 5);
    m_nCmdCode = nCmdCode;
    m_nMsgID = nMsgID;
    m_nCRC = ComputeCRC();
    return m_nCRC;
}

bool CKedLinkMsg::SetMessage(const unsigned char* pBuffer, const unsigned short nBufferLen) {
    if (pBuffer == nullptr || nBufferLen <= 6) {
        SetEmpty();
        return false;
    }
    m_nLength = KedLinkGetLittleEndian<unsigned short>(pBuffer);
    m_nCmdCode = KedLinkGetLittleEndian<unsigned short>(pBuffer + 2);
    m_nMsgID = KedLinkGetLittleEndian<short>(pBuffer + 4);
    m_sData.assign(reinterpret_cast<const char*>(pBuffer + kKedLinkHeaderBytes), nBufferLen - kFrameOverheadBytes);
    m_nCRC = pBuffer[nBufferLen - 1];
    // Equivalent to IsValid() here, since the data block is nBufferLen - 7 bytes long.
    return IsWhole(pBuffer, nBufferLen);
}

std::string CKedLinkMsg::GetMessageData() const {
    std::string sBytes(GetMessageSize(), '\0');
    // The string already has the exact size, so the call cannot return 0 here.
    static_cast<void>(GetMessageData(reinterpret_cast<unsigned char*>(&sBytes[0]), sBytes.size()));
    return sBytes;
}

std::size_t CKedLinkMsg::GetMessageData(unsigned char* pBuffer, const std::size_t nBufferSize) const {
    const std::size_t nSize = GetMessageSize();
    if (pBuffer == nullptr || nBufferSize < nSize) {
        return 0;
    }
    KedLinkPutHeader(pBuffer, m_nLength, m_nCmdCode, static_cast<unsigned short>(m_nMsgID));
    if (!m_sData.empty()) {
        std::memcpy(pBuffer + kKedLinkHeaderBytes, m_sData.data(), m_sData.size());
    }
    pBuffer[nSize - 1] = m_nCRC;
    return nSize;
}

bool CKedLinkMsg::IsValid() const { return m_nLength == static_cast<unsigned short>(m_sData.size() + 5); }

unsigned char CKedLinkMsg::ComputeCRC() const {
    return KedLinkCheckByte(m_nCmdCode, static_cast<unsigned short>(m_nMsgID), m_sData.data(), m_sData.size());
}

std::string CKedLinkMsg::ToChar(const short nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned short nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const int nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned int nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const long long nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned long long nValue) { return KedLinkLittleEndianBytes(nValue); }

void CKedLinkMsg::FromChar(short& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<short>(p); }
void CKedLinkMsg::FromChar(unsigned short& nValue, const unsigned char* p) {
    nValue = KedLinkGetLittleEndian<unsigned short>(p);
}
void CKedLinkMsg::FromChar(int& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<int>(p); }
void CKedLinkMsg::FromChar(unsigned int& nValue, const unsigned char* p) {
    nValue = KedLinkGetLittleEndian<unsigned int>(p);
}
void CKedLinkMsg::FromChar(long long& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<long long>(p); }
void CKedLinkMsg::FromChar(unsigned long long& nValue, const unsigned char* p) {
    nValue = KedLinkGetLittleEndian<unsigned long long>(p);
}
