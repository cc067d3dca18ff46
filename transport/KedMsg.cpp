/*
 * Builds and parses one message of the link: length, command code, message ID, data and a closing
 * check byte. One SetMessage() composes from parts and derives length and check byte; the other
 * takes both from a received buffer. IsValid() then compares the length with the data held, and
 * GetMessageData() turns the fields back into bytes.
 */
#include "transport/KedMsg.h"

#include "protocol/KedLinkWire.h"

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
    // The length leaves out its own two bytes: code 2, ID 2 and check byte 1 make the 5, so one
    // data byte gives 6 in a frame of 8.
    m_nLength = static_cast<uint16_t>(m_sData.size() + 5);
    // Comes last because it reads the code, ID and data set above.
    m_nCRC = ComputeCRC();
}

bool CKedMsg::SetMessage(const unsigned char* pBuffer, uint16_t nBufferLen) {
    if (pBuffer == nullptr || nBufferLen <= 6) {
        m_sData.clear();
        m_nCmdCode = 0;
        m_nMsgID = 0;
        // Matches empty data, so IsValid() holds after a rejection and only the return value
        // reports it.
        m_nLength = 5;
        m_nCRC = 0;
        return false;
    }
    m_nLength = KedLinkGetLittleEndian<uint16_t>(pBuffer);
    m_nCmdCode = KedLinkGetLittleEndian<uint16_t>(pBuffer + 2);
    m_nMsgID = KedLinkGetLittleEndian<uint16_t>(pBuffer + 4);
    // Sized by the buffer, not by the length field, so a false length cannot cause a read past the
    // end; it makes IsValid() fail instead.
    m_sData.assign(reinterpret_cast<const char*>(pBuffer + kKedLinkHeaderBytes),
                   static_cast<size_t>(nBufferLen - kKedLinkFrameOverheadBytes));
    // Kept as received; the result does not cover it, so receivers also ask IsCRCValid().
    m_nCRC = pBuffer[nBufferLen - 1];
    return IsValid();
}

bool CKedMsg::IsValid() const { return m_nLength == static_cast<uint16_t>(m_sData.size() + 5); }

unsigned char CKedMsg::ComputeCRC() const {
    return KedLinkCheckByte(m_nCmdCode, m_nMsgID, m_sData.data(), m_sData.size());
}

void CKedMsg::GetMessageData(std::string& sOut) const {
    unsigned char acHeader[kKedLinkHeaderBytes];
    // Length and check byte go out as stored, so a parsed message keeps the ones it came with.
    KedLinkPutHeader(acHeader, m_nLength, m_nCmdCode, m_nMsgID);
    sOut.clear();
    sOut.reserve(m_sData.size() + kKedLinkFrameOverheadBytes);
    sOut.append(reinterpret_cast<const char*>(acHeader), sizeof(acHeader));
    sOut.append(m_sData);
    sOut.push_back(static_cast<char>(m_nCRC));
}

std::string CKedMsg::ToChar(int16_t nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint16_t nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(int32_t nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint32_t nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(int64_t nValue) { return KedLinkLittleEndianBytes(nValue); }
std::string CKedMsg::ToChar(uint64_t nValue) { return KedLinkLittleEndianBytes(nValue); }
// No size is passed: p must hold as many bytes as the target type.
void CKedMsg::FromChar(int16_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<int16_t>(p); }
void CKedMsg::FromChar(uint16_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<uint16_t>(p); }
void CKedMsg::FromChar(int32_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<int32_t>(p); }
void CKedMsg::FromChar(uint32_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<uint32_t>(p); }
void CKedMsg::FromChar(int64_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<int64_t>(p); }
void CKedMsg::FromChar(uint64_t& nValue, const unsigned char* p) { nValue = KedLinkGetLittleEndian<uint64_t>(p); }
