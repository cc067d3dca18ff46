// CKedMsg: one telegram of the connection's own protocol (connect, disconnect and alive requests
// and their confirmations). It shares the gateway telegram's frame: 2-byte length (data size + 5),
// command code, message id, data, and an XOR check byte over code, id and data. All multi-byte
// fields travel least significant byte first (protocol/KedLinkWire.h codes them).
//
// Thread safety: a plain value type; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/KedLinkWire.h"

class CKedMsg {
public:
    // An empty, invalid message: every numeric field 0 (length 0), no data.
    CKedMsg() = default;
    // Builds a message; the data is copied only when pData is not null and nDataLen is not 0.
    CKedMsg(uint16_t nCmdCode, uint16_t nMsgID, const unsigned char* pData, uint16_t nDataLen);
    // Parses a received telegram; see SetMessage(pBuffer, nBufferLen).
    CKedMsg(const unsigned char* pBuffer, uint16_t nBufferLen);
    virtual ~CKedMsg() = default;
    CKedMsg(const CKedMsg&) = default;
    CKedMsg& operator=(const CKedMsg&) = default;

    // Rebuilds the message from fields (as the constructor); without data the data is emptied.
    void SetMessage(uint16_t nCmdCode, uint16_t nMsgID, const unsigned char* pData, uint16_t nDataLen);
    // Parses pBuffer (nBufferLen bytes). A buffer of 6 bytes or fewer gives an empty message
    // (length 5, CRC 0) and false. Otherwise every field is taken from the buffer, the CRC from its
    // last byte, and the result is IsValid(). The CRC is not checked here.
    bool SetMessage(const unsigned char* pBuffer, uint16_t nBufferLen);

    // True when the length field equals data size + 5.
    virtual bool IsValid() const;
    // True when the stored CRC equals ComputeCRC().
    bool IsCRCValid() const { return m_nCRC == ComputeCRC(); }
    // XOR over the command code's and message id's bytes and every data byte.
    unsigned char ComputeCRC() const;
    bool IsConfirmation() const { return (m_nCmdCode & kKedLinkConfirmationBit) != 0; }

    // Clears sOut and writes the wire layout from the stored fields (stored length and CRC).
    void GetMessageData(std::string& sOut) const;

    uint16_t GetLength() const { return m_nLength; }
    uint16_t GetCmdCode() const { return m_nCmdCode; }
    uint16_t GetMsgID() const { return m_nMsgID; }
    unsigned char GetCRC() const { return m_nCRC; }
    const std::string& GetData() const { return m_sData; }

    // Little-endian byte strings of 2, 4 or 8 bytes.
    static std::string ToChar(int16_t nValue);
    static std::string ToChar(uint16_t nValue);
    static std::string ToChar(int32_t nValue);
    static std::string ToChar(uint32_t nValue);
    static std::string ToChar(int64_t nValue);
    static std::string ToChar(uint64_t nValue);
    // Reads 2, 4 or 8 bytes from p, least significant first. No length check: callers check first.
    static void FromChar(int16_t& nValue, const unsigned char* p);
    static void FromChar(uint16_t& nValue, const unsigned char* p);
    static void FromChar(int32_t& nValue, const unsigned char* p);
    static void FromChar(uint32_t& nValue, const unsigned char* p);
    static void FromChar(int64_t& nValue, const unsigned char* p);
    static void FromChar(uint64_t& nValue, const unsigned char* p);

private:
    uint16_t m_nLength = 0;
    uint16_t m_nCmdCode = 0;
    uint16_t m_nMsgID = 0;
    unsigned char m_nCRC = 0;
    std::string m_sData;
};
