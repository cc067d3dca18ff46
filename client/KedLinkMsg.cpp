#include "client/KedLinkMsg.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace {

template <typename T>
std::string LittleEndianBytes(T nValue) {
    using U = std::make_unsigned_t<T>;
    U nBits = static_cast<U>(nValue);
    std::string sBytes(sizeof(T), '\0');
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        sBytes[i] = static_cast<char>(nBits & 0xFFu);
        nBits = static_cast<U>(nBits >> 8);
    }
    return sBytes;
}

template <typename T>
void AssembleLittleEndian(T& nValue, const unsigned char* p) {
    using U = std::make_unsigned_t<T>;
    U nBits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        nBits = static_cast<U>((nBits << 8) | p[i]);
    }
    nValue = static_cast<T>(nBits);
}

unsigned short Read16(const unsigned char* p) { return static_cast<unsigned short>(p[0] | (p[1] << 8)); }

}  // namespace

CKedLinkMsg::CKedLinkMsg() { SetEmpty(); }

CKedLinkMsg::CKedLinkMsg(const unsigned short nCmdCode, const short nMsgID, const unsigned char* pData,
                         const unsigned short nDataLen) {
    SetMessage(nCmdCode, nMsgID, pData, nDataLen);
}

CKedLinkMsg::CKedLinkMsg(const unsigned short nCmdCode, const short nMsgID, std::string sData)
    : m_sData(std::move(sData)),
      m_nLength(static_cast<unsigned short>(m_sData.size() + 5)),
      m_nCmdCode(nCmdCode),
      m_nMsgID(nMsgID) {
    m_nCRC = ComputeCRC();
}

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
    m_nLength = Read16(pBuffer);
    m_nCmdCode = Read16(pBuffer + 2);
    m_nMsgID = static_cast<short>(Read16(pBuffer + 4));
    m_sData.assign(reinterpret_cast<const char*>(pBuffer + 6), nBufferLen - kFrameOverheadBytes);
    m_nCRC = pBuffer[nBufferLen - 1];
    // Equivalent to IsValid() here, since the data block is nBufferLen - 7 bytes long.
    return IsWhole(pBuffer, nBufferLen);
}

std::string CKedLinkMsg::GetMessageData() const {
    std::string sBytes(GetMessageSize(), '\0');
    static_cast<void>(GetMessageData(reinterpret_cast<unsigned char*>(&sBytes[0]), sBytes.size()));
    return sBytes;
}

std::size_t CKedLinkMsg::GetMessageData(unsigned char* pBuffer, const std::size_t nBufferSize) const {
    const std::size_t nSize = GetMessageSize();
    if (pBuffer == nullptr || nBufferSize < nSize) {
        return 0;
    }
    const unsigned short nMsgID = static_cast<unsigned short>(m_nMsgID);
    pBuffer[0] = static_cast<unsigned char>(m_nLength & 0xFF);
    pBuffer[1] = static_cast<unsigned char>(m_nLength >> 8);
    pBuffer[2] = static_cast<unsigned char>(m_nCmdCode & 0xFF);
    pBuffer[3] = static_cast<unsigned char>(m_nCmdCode >> 8);
    pBuffer[4] = static_cast<unsigned char>(nMsgID & 0xFF);
    pBuffer[5] = static_cast<unsigned char>(nMsgID >> 8);
    if (!m_sData.empty()) {
        std::memcpy(pBuffer + 6, m_sData.data(), m_sData.size());
    }
    pBuffer[nSize - 1] = m_nCRC;
    return nSize;
}

bool CKedLinkMsg::IsValid() const { return m_nLength == static_cast<unsigned short>(m_sData.size() + 5); }

unsigned char CKedLinkMsg::ComputeCRC() const {
    const unsigned short nMsgID = static_cast<unsigned short>(m_nMsgID);
    unsigned char nCRC = static_cast<unsigned char>(m_nCmdCode & 0xFF);
    nCRC ^= static_cast<unsigned char>(m_nCmdCode >> 8);
    nCRC ^= static_cast<unsigned char>(nMsgID & 0xFF);
    nCRC ^= static_cast<unsigned char>(nMsgID >> 8);
    for (const char c : m_sData) {
        nCRC ^= static_cast<unsigned char>(c);
    }
    return nCRC;
}

std::string CKedLinkMsg::ToChar(const short nValue) { return LittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned short nValue) { return LittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const int nValue) { return LittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned int nValue) { return LittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const long long nValue) { return LittleEndianBytes(nValue); }
std::string CKedLinkMsg::ToChar(const unsigned long long nValue) { return LittleEndianBytes(nValue); }

void CKedLinkMsg::FromChar(short& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
void CKedLinkMsg::FromChar(unsigned short& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
void CKedLinkMsg::FromChar(int& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
void CKedLinkMsg::FromChar(unsigned int& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
void CKedLinkMsg::FromChar(long long& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
void CKedLinkMsg::FromChar(unsigned long long& nValue, const unsigned char* p) { AssembleLittleEndian(nValue, p); }
