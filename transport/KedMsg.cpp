/*
 * Builds, parses and serializes telegrams, and converts integers to and from little-endian bytes.
 * Both SetMessage overloads fill the same fields: one derives length and CRC from its arguments,
 * the other takes them as received, so that IsValid and ComputeCRC can be compared against them
 * afterwards. GetMessageData writes the stored fields back in the order the parser reads them.
 */
#include "transport/KedMsg.h"

#include <type_traits>

namespace {

template <typename T>
std::string LittleEndianBytes(T nValue) {
    using U = std::make_unsigned_t<T>;
    // Working on the unsigned type makes the right shift bring in zeros for negative values too:
    // int16_t -2 becomes 0xFFFE and yields the bytes FE FF.
    U nBits = static_cast<U>(nValue);
    std::string s(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i) {
        s[i] = static_cast<char>(nBits & 0xFFu);
        nBits = static_cast<U>(nBits >> 8);
    }
    return s;
}

template <typename T>
void ReadLittleEndian(T& nValue, const unsigned char* p) {
    using U = std::make_unsigned_t<T>;
    U nBits = 0;
    // Counts down from the most significant byte; testing before the decrement ends the loop at 0
    // although size_t cannot go negative. Bytes 34 12 give 0x12, then 0x1234.
    for (size_t i = sizeof(T); i-- > 0;) {
        nBits = static_cast<U>((nBits << 8) | p[i]);
    }
    nValue = static_cast<T>(nBits);
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

CKedMsg::CKedMsg(uint16_t nCmdCode, uint16_t nMsgID, const unsigned char* pData, uint16_t nDataLen) {
    SetMessage(nCmdCode, nMsgID, pData, nDataLen);
}

CKedMsg::CKedMsg(const unsigned char* pBuffer, uint16_t nBufferLen) { (void)SetMessage(pBuffer, nBufferLen); }

void CKedMsg::SetMessage(uint16_t nCmdCode, uint16_t nMsgID, const unsigned char* pData, uint16_t nDataLen) {
    m_nCmdCode = nCmdCode;
    m_nMsgID = nMsgID;
    if (pData != nullptr && nDataLen != 0) {
        m_sData.assign(reinterpret_cast<const char*>(pData), nDataLen);
    } else {
        m_sData.clear();
    }
    // The 5 covers code (2), id (2) and CRC (1); the length field does not count itself.
    m_nLength = static_cast<uint16_t>(m_sData.size() + 5);
    // Must come last, since ComputeCRC reads the code, id and data set above.
    m_nCRC = ComputeCRC();
}

bool CKedMsg::SetMessage(const unsigned char* pBuffer, uint16_t nBufferLen) {
    if (pBuffer == nullptr || nBufferLen <= 6) {
        m_sData.clear();
        m_nCmdCode = 0;
        m_nMsgID = 0;
        m_nLength = 5;
        m_nCRC = 0;
        return false;
    }
    m_nLength = Le16(pBuffer);
    m_nCmdCode = Le16(pBuffer + 2);
    m_nMsgID = Le16(pBuffer + 4);
    // Seven bytes are framing: six of header and the trailing CRC. A 10-byte buffer holds 3 data
    // bytes, so its length field must read 8 to pass IsValid.
    m_sData.assign(reinterpret_cast<const char*>(pBuffer + 6), static_cast<size_t>(nBufferLen - 7));
    m_nCRC = pBuffer[nBufferLen - 1];
    return IsValid();
}

bool CKedMsg::IsValid() const { return m_nLength == static_cast<uint16_t>(m_sData.size() + 5); }

unsigned char CKedMsg::ComputeCRC() const {
    // The length field is left out of the XOR. Code 0x8001 with id 0x0002 and no data gives 0x01 ^
    // 0x80 ^ 0x02 = 0x83.
    unsigned char n =
        static_cast<unsigned char>((m_nCmdCode & 0xFFu) ^ (m_nCmdCode >> 8) ^ (m_nMsgID & 0xFFu) ^ (m_nMsgID >> 8));
    for (const char c : m_sData) {
        n = static_cast<unsigned char>(n ^ static_cast<unsigned char>(c));
    }
    return n;
}

void CKedMsg::GetMessageData(std::string& sOut) const {
    sOut.clear();
    sOut.reserve(m_sData.size() + 7);
    sOut.push_back(static_cast<char>(m_nLength & 0xFFu));
    sOut.push_back(static_cast<char>(m_nLength >> 8));
    sOut.push_back(static_cast<char>(m_nCmdCode & 0xFFu));
    sOut.push_back(static_cast<char>(m_nCmdCode >> 8));
    sOut.push_back(static_cast<char>(m_nMsgID & 0xFFu));
    sOut.push_back(static_cast<char>(m_nMsgID >> 8));
    sOut.append(m_sData);
    sOut.push_back(static_cast<char>(m_nCRC));
}

std::string CKedMsg::ToChar(int16_t nValue) { return LittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint16_t nValue) { return LittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(int32_t nValue) { return LittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint32_t nValue) { return LittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(int64_t nValue) { return LittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint64_t nValue) { return LittleEndianBytes(nValue); }
// The type of the caller's variable decides how many bytes are read.
void CKedMsg::FromChar(int16_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
void CKedMsg::FromChar(uint16_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
void CKedMsg::FromChar(int32_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
void CKedMsg::FromChar(uint32_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
void CKedMsg::FromChar(int64_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
void CKedMsg::FromChar(uint64_t& nValue, const unsigned char* p) { ReadLittleEndian(nValue, p); }
