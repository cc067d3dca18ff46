// The datagrams of the UDP trace protocol and their payload layouts.
//
// Every datagram, in both directions, is a 6-byte header (length = data bytes + 4, type, counter;
// all little-endian) followed by the data. CTraceTelegram holds header fields and data bytes; the
// subclasses that the server sends keep their content in fields and serialise it in GetData(), the
// ones it receives add read accessors over the received data.
//
// Thread safety: none. A telegram belongs to the one thread that builds or parses it; GetData()
// rebuilds a cached byte array even on a const object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Telegram types on the wire.
constexpr uint16_t KED_TRACE_TYPE_ACTIVATE_REQ = 0x0001;
constexpr uint16_t KED_TRACE_TYPE_GET_CATEGORIES_REQ = 0x0002;
constexpr uint16_t KED_TRACE_TYPE_MESSAGE = 0x4001;
constexpr uint16_t KED_TRACE_TYPE_ACTIVATE_CNF = 0x8001;
constexpr uint16_t KED_TRACE_TYPE_GET_CATEGORIES_CNF = 0x8002;
constexpr uint16_t KED_TRACE_TYPE_STATUS_CNF = 0x8003;

// Bytes in front of the data: length, type, counter.
constexpr size_t KED_TRACE_HEADER_BYTES = 6;
// The largest datagram the trace output sends: the biggest UDP payload over IPv4
// (65 535 - 20 bytes IP header - 8 bytes UDP header). The server socket is IPv4 only.
constexpr size_t KED_TRACE_MAX_DATAGRAM_BYTES = 65507;
// Number of trace categories (0 ... 31).
constexpr unsigned KED_TRACE_CATEGORY_COUNT = 32;

class CTraceTelegram {
public:
    // An empty telegram: type 0, counter 0, no data.
    CTraceTelegram();
    // Parses a received datagram of nLenBytes bytes. Fewer than 7 bytes give an empty telegram;
    // otherwise type and counter come from the header and the data length is
    // min(length field, nLenBytes - 2) - 4 (0 when that is negative). The bytes are copied.
    CTraceTelegram(const uint8_t* pBytes, size_t nLenBytes);
    // Copies the serialised content: the source is asked for GetData() first, so a copy of a
    // subclass carries that subclass's bytes.
    CTraceTelegram(const CTraceTelegram& oOther);
    CTraceTelegram& operator=(const CTraceTelegram& oOther);
    virtual ~CTraceTelegram();

    void Swap(CTraceTelegram& oOther) noexcept;

    // The data bytes (after the header) and their number. Subclasses rebuild them from their fields.
    virtual const uint8_t* GetData() const;
    virtual uint16_t GetDataLen() const;

    uint16_t GetType() const { return m_nType; }
    uint16_t GetCounter() const { return m_nCounter; }
    void SetCounter(uint16_t nCounter) { m_nCounter = nCounter; }

    // Header followed by the data, ready for sendto().
    std::vector<uint8_t> GetDatagram() const;

protected:
    explicit CTraceTelegram(uint16_t nType);

    uint16_t m_nDataLen = 0;
    uint16_t m_nType = 0;
    uint16_t m_nCounter = 0;
    mutable std::vector<uint8_t> m_anData;  // rebuilt by subclasses' GetData()
};

// Type 0x4001: one trace message, server to client. Data (21 + F + T bytes): time stamp seconds (4),
// microseconds (4), level (1), category (1), bitmask (4), extra (1), line (2), F (2), file name,
// T (2), text.
class CTraceMessageTelegram : public CTraceTelegram {
public:
    CTraceMessageTelegram();

    const uint8_t* GetData() const override;
    uint16_t GetDataLen() const override;

    void SetTimeStamp(uint32_t nSeconds, uint32_t nMicroseconds) {
        m_nTimeSeconds = nSeconds;
        m_nTimeMicroseconds = nMicroseconds;
    }
    void SetLevel(uint8_t nLevel) { m_nLevel = nLevel; }
    void SetCategory(uint8_t nCategory) { m_nCategory = nCategory; }
    void SetBitmask(uint32_t nBitmask) { m_nBitmask = nBitmask; }
    void SetExtra(uint8_t nExtra) { m_nExtra = nExtra; }
    void SetLine(uint16_t nLine) { m_nLine = nLine; }
    // Sets the file name / the message text to the nLenBytes characters at pChars (copied; no
    // terminator needed). A null pointer or length 0 clears the field.
    // Should both together exceed what the 16-bit length field can carry, the text is cut first,
    // then the file name, so that 21 + F + T stays within 65 535.
    void SetFileName(uint16_t nLenBytes, const char* pChars);
    void SetMessageText(uint16_t nLenBytes, const char* pChars);

    const std::string& GetFileName() const { return m_sFileName; }
    const std::string& GetMessageText() const { return m_sMessageText; }

private:
    uint32_t m_nTimeSeconds = 0;
    uint32_t m_nTimeMicroseconds = 0;
    uint8_t m_nLevel = 0;
    uint8_t m_nCategory = 0;
    uint32_t m_nBitmask = 0;
    uint8_t m_nExtra = 0;
    uint16_t m_nLine = 0;
    std::string m_sFileName;     // at most 65 535 bytes
    std::string m_sMessageText;  // at most 65 535 bytes
};

// Type 0x0001: activate request, client to server. Data: level set (1), N (1), N bitmasks (4 each),
// CRC (1). Read accessors only; every one of them stays inside the received data.
class CTraceActivateReqTelegram : public CTraceTelegram {
public:
    CTraceActivateReqTelegram();
    explicit CTraceActivateReqTelegram(const CTraceTelegram& oReceived);

    // Data byte 0 when there are at least 6 data bytes, else 0.
    uint8_t GetTraceLevel() const;
    // min(data byte 1, 32, (n - 2) / 4); 0 with fewer than 2 data bytes.
    unsigned GetBitmaskCount() const;
    // Bitmask nIndex (little-endian) for nIndex below GetBitmaskCount(), else 0.
    uint32_t GetFilterBitmask(unsigned nIndex) const;
    // The byte after the declared bitmasks (at most 32 of them); 0 when that is outside the data.
    uint8_t GetCrc() const;
    // XOR of the two length bytes (data length + 4), the two type bytes, the two counter bytes and
    // every data byte but the last. The caller compares its low byte with GetCrc().
    unsigned CalcCrc() const;
};

// Type 0x8002: reply to a get-categories request. Data: C (1), then per category 0 ... C-1 its name
// length L (1) and L name bytes. C is the highest index with a non-empty name plus 1, or 0.
class CTraceGetCategoriesCnfTelegram : public CTraceTelegram {
public:
    // Names are cut to this many bytes.
    static constexpr size_t MAX_NAME_BYTES = 32;

    CTraceGetCategoriesCnfTelegram();

    const uint8_t* GetData() const override;
    uint16_t GetDataLen() const override;

    // Stores nLenBytes characters at pChars as the name of nCategory (cut to 32 bytes); a null
    // pointer or length 0 clears it. Returns -1 for a category above 31, else 0.
    int SetCategoryName(uint8_t nCategory, uint8_t nLenBytes, const char* pChars);
    // C: the highest category with a non-empty name plus 1, or 0.
    unsigned GetCategoriesCount() const;

private:
    std::string m_asNames[KED_TRACE_CATEGORY_COUNT];
};

// Type 0x8001: activate confirmation (defined by the protocol, not sent by this server).
// Data: 1 return code byte, 0xFF until SetReturnCode.
class CTraceActivateCnfTelegram : public CTraceTelegram {
public:
    CTraceActivateCnfTelegram();

    const uint8_t* GetData() const override;
    uint16_t GetDataLen() const override;

    void SetReturnCode(uint8_t nReturnCode) { m_nReturnCode = nReturnCode; }

private:
    uint8_t m_nReturnCode = 0xFF;
};

// Status request (defined by the protocol, not served by this server; it has no type of its own and
// keeps the type it was received with). Data: exactly 5 bytes, category (1) and bitmask (4).
class CStatusReqTelegram : public CTraceTelegram {
public:
    CStatusReqTelegram();
    explicit CStatusReqTelegram(const CTraceTelegram& oReceived);

    // Both are 0 unless the data holds exactly 5 bytes.
    uint8_t GetCategory() const;
    uint32_t GetFilterBitmask() const;
};

// Type 0x8003: status confirmation (defined by the protocol, not sent by this server). Data: two
// 32-bit values, one byte, two 32-bit values, name length (2), name, value length (2), value.
// The numeric fields are not given a meaning by anything in this library and stay 0.
class CStatusCnfTelegram : public CTraceTelegram {
public:
    CStatusCnfTelegram();

    const uint8_t* GetData() const override;
    uint16_t GetDataLen() const override;

    // Sets the name / the value text to the nLenBytes characters at pChars; null or 0 clears it.
    // Should both together not fit the 16-bit length field, the value is cut first, then the name.
    void SetName(uint16_t nLenBytes, const char* pChars);
    void SetValue(uint16_t nLenBytes, const char* pChars);

private:
    uint32_t m_anHeadValues[2] = {0, 0};
    uint8_t m_nByteValue = 0;
    uint32_t m_anTailValues[2] = {0, 0};
    std::string m_sName;
    std::string m_sValue;
};
