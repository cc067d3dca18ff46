#include "client/KedLinkClientSPI.h"

#include "client/KedLinkClientI2C.h"

namespace {

constexpr unsigned char kTraceLevelConfig = 4;
constexpr unsigned char kTraceLevelCommand = 8;

constexpr unsigned char kCmdDataReq = 0x03;
constexpr unsigned char kCmdSetGlobals = 0x07;
constexpr unsigned char kCmdGetGlobals = 0x08;
constexpr unsigned char kCmdSequenceReq = 0x14;

// Both sequence forms and the fetch share one command: the fetch checks the confirmation
// code against it. The result bytes are copied whatever the gateway's result byte says.
CKedLinkClient::SCommand SequenceCommand(const int nLine) {
    // The line comes in as a parameter because __LINE__ written here would name this helper for
    // every sequence call instead of the method that made the request.
    CKedLinkClient::SCommand sCommand{kCmdSequenceReq, kTraceLevelCommand, "SEQUENCE REQ requested to ", __FILE__,
                                      nLine};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return sCommand;
}

// The bytes after the result byte, at most nCapacity of them.
auto CopyResultBytes(char* pResult, const unsigned short nCapacity) {
    // Pointer and capacity are captured by value because the lambda outlives this function's
    // parameters. The buffer itself stays the caller's and must exist until the Request or
    // FetchConfirmation that runs the lambda returns.
    return [pResult, nCapacity](const CKedLinkClient::CFields& oCnf) {
        static_cast<void>(oCnf.CopyTo(1, pResult, nCapacity));
    };
}

// Null with length 0 is accepted as empty data.
bool MissingData(const char* pData, const unsigned short nLength) { return pData == nullptr && nLength != 0; }

// The byte written as a single character, as the gateway's tools show these settings.
char AsChar(const unsigned char nValue) { return static_cast<char>(nValue); }

}  // namespace

CKedLinkClientSPI::CKedLinkClientSPI(const unsigned int nTimeoutMs) : CKedLinkClient(KEDLINK_DEVICE_SPI, nTimeoutMs) {}

// Delivery is detached here rather than left to the base destructor, so the reading thread is out
// while the object is still a complete CKedLinkClientSPI.
CKedLinkClientSPI::~CKedLinkClientSPI() { DetachDelivery(); }

int CKedLinkClientSPI::Open() { return CKedLinkClient::Open(); }

// ---- port settings ------------------------------------------------------------------

int CKedLinkClientSPI::SetGlobals(const unsigned int nBaudrate, const unsigned char nSignalLevel,
                                  const unsigned char nAuxVoltage, const unsigned char nClockMode) {
    // Seven bytes: the clock at offsets 0 to 3, then signal level, auxiliary voltage and clock
    // mode at 4, 5 and 6. GetGlobals reads the same order one byte further on, after the result
    // byte, so a change to one layout concerns both.
    return Request(
        {kCmdSetGlobals, kTraceLevelConfig, "SET_GLOBALS requested to ", __FILE__, __LINE__},
        CPayload(7).U32(nBaudrate).U8(nSignalLevel).U8(nAuxVoltage).U8(nClockMode).Take(),
        [&](std::ostream& oText) {
            oText << ", SignalLevel=" << AsChar(nSignalLevel) << ", AuXVoltage=" << AsChar(nAuxVoltage)
                  << ", ClockMode=" << AsChar(nClockMode) << ", Baudrate=" << nBaudrate;
        },
        nullptr);
}

int CKedLinkClientSPI::GetGlobals(unsigned int& nBaudrate, unsigned char& nSignalLevel, unsigned char& nAuxVoltage,
                                  unsigned char& nClockMode) {
    return Request({kCmdGetGlobals, kTraceLevelConfig, "GET_GLOBALS requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       // 8 is the result byte, 4 clock bytes and 3 setting bytes. One check covers
                       // all four outputs, so a shorter confirmation changes none of them.
                       if (oCnf.Has(8)) {
                           nBaudrate = oCnf.Get<unsigned int>(1);
                           nSignalLevel = oCnf.U8(5);
                           nAuxVoltage = oCnf.U8(6);
                           nClockMode = oCnf.U8(7);
                       }
                   });
}

// ---- data exchange ------------------------------------------------------------------

int CKedLinkClientSPI::DataReq(const char* pSend, const unsigned short nSendLen, char* pReceive,
                               const unsigned short nReceiveLen) {
    // Has to come before the string is built: a null pSend is replaced by an empty literal there,
    // and a non-zero length would read past its end.
    if (MissingData(pSend, nSendLen)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    // The slave answers one byte per byte clocked out: clock out zeros for the rest.
    std::string sData(pSend == nullptr ? "" : pSend, nSendLen);
    // Only ever lengthens the data. Sending 2 bytes and receiving 5 clocks out 5, the last three
    // zero; sending 5 and receiving 2 still clocks out all 5, and only the first two answer bytes
    // are copied.
    if (sData.size() < nReceiveLen) {
        sData.resize(nReceiveLen, '\0');
    }
    SCommand sCommand{kCmdDataReq, kTraceLevelCommand, "DATA REQ requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(sCommand, std::move(sData), nullptr, CopyResultBytes(pReceive, nReceiveLen));
}

// ---- sequences ----------------------------------------------------------------------

int CKedLinkClientSPI::SequenceReq(const char* pSequence, const unsigned short nSequenceLen, char* pResult,
                                   const unsigned short nCapacity) {
    if (MissingData(pSequence, nSequenceLen)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    return Request(SequenceCommand(__LINE__), CPayload(nSequenceLen).Raw(pSequence, nSequenceLen).Take(), nullptr,
                   CopyResultBytes(pResult, nCapacity));
}

int CKedLinkClientSPI::SequenceReq(const char* pSequence, const unsigned short nSequenceLen, short* pnMsgID) {
    if (MissingData(pSequence, nSequenceLen)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    short nMsgID = pnMsgID != nullptr ? *pnMsgID : short{0};  // a refused request takes no id
    const int nResult = RequestNoWait(SequenceCommand(__LINE__),
                                      CPayload(nSequenceLen).Raw(pSequence, nSequenceLen).Take(), nullptr, nMsgID);
    if (pnMsgID != nullptr) {
        *pnMsgID = nMsgID;
    }
    return nResult;
}

int CKedLinkClientSPI::SequenceGetCnf(const short nMsgID, char* pResult, const unsigned short nCapacity) {
    // The receiving buffer is named only now, not when the sequence was sent, so nothing has to be
    // kept for it in between.
    return FetchConfirmation(SequenceCommand(__LINE__), nMsgID, CopyResultBytes(pResult, nCapacity));
}

// ---- offsets and addresses ----------------------------------------------------------

std::string CKedLinkClientSPI::ToOffset(const unsigned int nOffset, const EOffsetFormat eFormat) {
    std::string sBytes;
    // The enum is based on int and can hold other values through a cast. A format of 5 would start
    // the loop with a shift by 32, which is undefined for a 32-bit offset.
    if (eFormat < OFFSET_1_BYTE || eFormat > OFFSET_4_BYTES) {
        return sBytes;
    }
    // Runs from the highest wanted byte down, and the cast keeps the low 8 bits of each shift:
    // 0x12345 with OFFSET_2_BYTES gives 0x23, then 0x45, and the leading 1 is dropped.
    for (int nByte = eFormat - 1; nByte >= 0; --nByte) {
        sBytes.push_back(static_cast<char>(nOffset >> (8 * nByte)));
    }
    return sBytes;
}

unsigned short CKedLinkClientSPI::GetEEPROMSlaveAddress(const unsigned short nChip, const unsigned int nOffset,
                                                        const unsigned int nType) {
    // The mask keeps n, m and variant bits 8 and 9, so 0x508 is treated as 0x108. With chip 1 and
    // offset 0x100 that gives 0xA0, chip bit 0x04 and offset bit 8 as 0x02, together 0xA6.
    return CKedLinkClientI2C::GetEEPROMSlaveAddress(nChip, nOffset, static_cast<unsigned short>(nType & 0x3FFu));
}
