// One KedLink gateway telegram held in memory: a request of the host, the gateway's
// confirmation of it, or an indication the gateway sends on its own.
//
// Wire layout (protocol/KedLinkWire.h, which also codes the fields), every multi-byte field
// least significant byte first:
//   length (2) = N + 5 | command code (2) | message id (2) | data (N) | check byte (1)
// The check byte is the plain XOR over command code, message id and data; the length
// field is not covered. A telegram is N + 7 bytes long.
//
// The static ToChar/FromChar pairs fix the byte order of every payload field of every
// device family.
//
// Thread safety: a value type without locking; a telegram shared between threads is
// guarded by its owner.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/KedLinkWire.h"

class CKedLinkMsg {
public:
    // Bit 15 of the command code marks a confirmation.
    static constexpr unsigned short kConfirmationBit = kKedLinkConfirmationBit;
    // Bytes of a telegram besides its data block: length, code, id and check byte.
    static constexpr unsigned int kFrameOverheadBytes = static_cast<unsigned int>(kKedLinkFrameOverheadBytes);
    // Bytes before the data block: length, code and id.
    static constexpr unsigned int kHeaderBytes = static_cast<unsigned int>(kKedLinkHeaderBytes);
    // Largest data block of a telegram that is to be sent: N + 7 must fit 16 bits.
    static constexpr unsigned int kMaxDataBytes = 65528;

    // Empty telegram: code 0, id 0, no data, length 5, check byte 0.
    CKedLinkMsg();
    // Builds a telegram; the data is copied when pointer and length are both non-zero.
    CKedLinkMsg(unsigned short nCmdCode, short nMsgID, const unsigned char* pData, unsigned short nDataLen);
    // Builds a telegram that takes over an already encoded data block (no copy).
    CKedLinkMsg(unsigned short nCmdCode, short nMsgID, std::string sData);
    // Parses a received telegram, as SetMessage(pBuffer, nBufferLen), ignoring its result.
    CKedLinkMsg(const unsigned char* pBuffer, unsigned short nBufferLen);

    CKedLinkMsg(const CKedLinkMsg&) = default;
    CKedLinkMsg(CKedLinkMsg&&) noexcept = default;
    CKedLinkMsg& operator=(const CKedLinkMsg&) = default;
    CKedLinkMsg& operator=(CKedLinkMsg&&) noexcept = default;
    virtual ~CKedLinkMsg();

    // Rebuilds the telegram from fields (see the build constructor); returns the new check byte.
    unsigned char SetMessage(unsigned short nCmdCode, short nMsgID, const unsigned char* pData,
                             unsigned short nDataLen);
    // Parses a received telegram of nBufferLen bytes. 6 bytes or fewer give the empty
    // telegram and false; otherwise the fields are taken from the buffer and the result is
    // true exactly when the length field equals nBufferLen - 2. The check byte is not verified.
    bool SetMessage(const unsigned char* pBuffer, unsigned short nBufferLen);
    // True exactly when SetMessage(pBuffer, nBufferLen) would return true, reading only the
    // length field: the received bytes can be used in place.
    static bool IsWhole(const unsigned char* pBuffer, unsigned short nBufferLen) {
        return pBuffer != nullptr && nBufferLen >= kFrameOverheadBytes &&
               KedLinkGetLittleEndian<uint16_t>(pBuffer) == nBufferLen - 2;
    }
    // The command code of a telegram's bytes (at least 4 of them).
    static unsigned short ReadCmdCode(const unsigned char* pBuffer) {
        return KedLinkGetLittleEndian<uint16_t>(pBuffer + 2);
    }

    unsigned short GetCmdCode() const { return m_nCmdCode; }
    short GetMsgID() const { return m_nMsgID; }
    unsigned char GetCRC() const { return m_nCRC; }
    unsigned short GetLength() const { return m_nLength; }
    const std::string& GetData() const { return m_sData; }
    // Pointer to the data block as unsigned bytes (valid while the telegram is unchanged).
    const unsigned char* GetDataBytes() const { return reinterpret_cast<const unsigned char*>(m_sData.data()); }
    bool IsConfirmation() const { return (m_nCmdCode & kConfirmationBit) != 0; }

    // Size of the serialised telegram in bytes: data size + 7.
    std::size_t GetMessageSize() const { return m_sData.size() + kFrameOverheadBytes; }
    // The serialised telegram, with the stored length and check byte (not recomputed ones).
    std::string GetMessageData() const;
    // Serialises into a caller's buffer without allocating; returns the number of bytes
    // written, or 0 when nBufferSize is smaller than GetMessageSize().
    std::size_t GetMessageData(unsigned char* pBuffer, std::size_t nBufferSize) const;

    // True when the stored length equals data size + 5, compared in 16 bits.
    virtual bool IsValid() const;
    // XOR over the two code bytes, the two id bytes and every data byte.
    virtual unsigned char ComputeCRC() const;
    bool IsCRCValid() const { return m_nCRC == ComputeCRC(); }

    // Little-endian bytes of a value: 2, 4 or 8 bytes.
    static std::string ToChar(short nValue);
    static std::string ToChar(unsigned short nValue);
    static std::string ToChar(int nValue);
    static std::string ToChar(unsigned int nValue);
    static std::string ToChar(long long nValue);
    static std::string ToChar(unsigned long long nValue);

    // Assembles 2, 4 or 8 bytes from p, p[0] least significant, each byte taken as
    // unsigned. No length check: the caller checks the data size first.
    static void FromChar(short& nValue, const unsigned char* p);
    static void FromChar(unsigned short& nValue, const unsigned char* p);
    static void FromChar(int& nValue, const unsigned char* p);
    static void FromChar(unsigned int& nValue, const unsigned char* p);
    static void FromChar(long long& nValue, const unsigned char* p);
    static void FromChar(unsigned long long& nValue, const unsigned char* p);

private:
    void SetEmpty();

    std::string m_sData;
    unsigned short m_nLength = 5;
    unsigned short m_nCmdCode = 0;
    short m_nMsgID = 0;
    unsigned char m_nCRC = 0;
};
