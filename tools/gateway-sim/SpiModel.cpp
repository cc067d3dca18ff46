/*
 * Models an SPI gateway port whose slave is a simulated serial flash. HandleFamilyCommand passes a
 * request and a command table to the dispatcher; the handlers read the request bytes, fill the
 * reply's fields and return a result byte. Data requests and sequences both end in
 * m_oFlash.Transfer, one call per chip-select frame, and each call is counted in m_nFrames. A
 * sequence is first cut into steps by ParseSequence, and the flash is touched only when the whole
 * list is well formed. The global settings are stored, answered and reported, but they do not
 * influence the transfers.
 */
#include "tools/gateway-sim/SpiModel.h"

#include <cstdio>

namespace kedsim {

namespace {

enum ECommand : uint8_t {
    eDataReq = 0x03,
    eSetGlobals = 0x07,
    eGetGlobals = 0x08,
    eSequence = 0x14,
};

enum EOpCode : uint8_t {
    eOpTransfer = 0x01,
    eOpWriteRead = 0x02,
    eOpPoll = 0x03,
};

constexpr uint32_t kMaxClockHz = 50000000;
constexpr uint8_t kMaxClockMode = 3;

// One parsed step. m_pBytes points into the request's data instead of owning a copy, so a step
// must not outlive its request; OnSequence keeps the steps local to one call.
struct SStep {
    uint8_t m_nOpCode = 0;
    const uint8_t* m_pBytes = nullptr;  // transfer and write-read: the bytes to send
    uint16_t m_nWrite = 0;              // bytes to send
    uint16_t m_nRead = 0;               // write-read: zero bytes clocked after them
    uint8_t m_nPollCommand = 0;
    uint8_t m_nPollMask = 0;
    uint8_t m_nPollValue = 0;
    uint16_t m_nPollTries = 0;
};

// Cuts a sequence into steps; the result byte when it is not well formed, else kResultOk and the
// number of result bytes it will give in nResultBytes.
uint8_t ParseSequence(const uint8_t* p, const size_t nLenBytes, std::vector<SStep>& asSteps, size_t& nResultBytes) {
    // Each pass consumes one op code with its operands, so nPos stands on the next op code at the
    // top of the loop. An error returns at once and leaves asSteps partly filled, so the caller
    // must not run it.
    size_t nPos = 0;
    nResultBytes = 0;
    while (nPos < nLenBytes) {
        SStep sStep;
        sStep.m_nOpCode = p[nPos++];
        const size_t nLeft = nLenBytes - nPos;
        switch (sStep.m_nOpCode) {
            case eOpTransfer:
                // The first test keeps nLeft - 2 from wrapping, as size_t is unsigned. For 01 02
                // 00 AA BB nLeft is 4 and the length 2, so the bytes are there and nPos ends at 5;
                // without BB, 3 - 2 is less than 2 and the step is refused.
                if (nLeft < 2 || nLeft - 2 < Get16(p + nPos)) {
                    return kResultSpiInconsistent;
                }
                sStep.m_nWrite = Get16(p + nPos);
                sStep.m_pBytes = p + nPos + 2;
                nPos += 2 + sStep.m_nWrite;
                nResultBytes += sStep.m_nWrite;
                break;
            case eOpWriteRead:
                if (nLeft < 4 || nLeft - 4 < Get16(p + nPos)) {
                    return kResultSpiInconsistent;
                }
                sStep.m_nWrite = Get16(p + nPos);
                sStep.m_nRead = Get16(p + nPos + 2);
                sStep.m_pBytes = p + nPos + 4;
                nPos += 4 + sStep.m_nWrite;
                // Only the bytes read count, since OnSequence drops what the flash answers during
                // the write part.
                nResultBytes += sStep.m_nRead;
                break;
            case eOpPoll:
                if (nLeft < 5) {
                    return kResultSpiInconsistent;
                }
                sStep.m_nPollCommand = p[nPos];
                sStep.m_nPollMask = p[nPos + 1];
                sStep.m_nPollValue = p[nPos + 2];
                sStep.m_nPollTries = Get16(p + nPos + 3);
                nPos += 5;
                break;
            default: return kResultSpiUnknownOpCode;
        }
        asSteps.push_back(sStep);
    }
    // The result limit is tested after the last step, so a step cut short or an unknown op code
    // anywhere takes precedence over results that are too long.
    return nResultBytes > kMaxFieldBytes ? kResultSpiInconsistent : kResultOk;
}

}  // namespace

CSpiModel::CSpiModel(const unsigned int nPort, const SSpiFlashParams& sFlash)
    : CDeviceModel(kDeviceTypeSpi, nPort, "KedLinkSim-SPI"), m_oFlash(sFlash) {}

std::string CSpiModel::Describe() const {
    return "25-series serial flash of " + std::to_string(m_oFlash.SizeBytes()) + " bytes";
}

uint8_t CSpiModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CSpiModel> kCommands[] = {
        {eDataReq, &CSpiModel::OnDataReq},
        {eSetGlobals, &CSpiModel::OnSetGlobals},
        {eGetGlobals, &CSpiModel::OnGetGlobals},
        {eSequence, &CSpiModel::OnSequence},
    };
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

std::string CSpiModel::StatusTextLocked() const {
    char acText[160];
    std::snprintf(acText, sizeof acText, "KedLink SPI simulator port %u: %u Hz, mode %u, serial flash of %u bytes",
                  Port(), m_sGlobals.m_nClockHz, m_sGlobals.m_nClockMode, m_oFlash.SizeBytes());
    return acText;
}

std::string CSpiModel::SummaryLocked() const {
    char acText[200];
    // The casts match %llu where uint64_t is unsigned long, and snprintf cuts a text longer than
    // the buffer instead of overrunning it.
    std::snprintf(acText, sizeof acText,
                  "clock=%u level=%u aux=%u mode=%u flash=%u status=0x%02X frames=%llu "
                  "programmed=%llu",
                  m_sGlobals.m_nClockHz, m_sGlobals.m_nSignalLevel, m_sGlobals.m_nAuxVoltage, m_sGlobals.m_nClockMode,
                  m_oFlash.SizeBytes(), m_oFlash.StatusRegister(), static_cast<unsigned long long>(m_nFrames),
                  static_cast<unsigned long long>(m_oFlash.ProgrammedBytes()));
    return acText;
}

// Only the settings return to their defaults; the flash and the frame count carry on.
void CSpiModel::RestartLocked() { m_sGlobals = SGlobals(); }

uint8_t CSpiModel::OnDataReq(const SRequest& sRequest, SReply& sReply) {
    // The reply holds one byte for each byte sent, so the request may be no longer than the fields
    // of a confirmation.
    if (sRequest.m_nLenBytes > kMaxFieldBytes) {
        return kResultSpiInconsistent;
    }
    m_oFlash.Transfer(sRequest.m_pData, sRequest.m_nLenBytes, sReply.m_aoFields);
    ++m_nFrames;
    return kResultOk;
}

uint8_t CSpiModel::OnSetGlobals(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 7) {
        return kResultSpiInconsistent;
    }
    // Filled aside and copied to m_sGlobals only after the checks, so a refused request leaves the
    // former settings whole. Bytes after the seventh are ignored.
    SGlobals sGlobals;
    sGlobals.m_nClockHz = Get32(sRequest.m_pData);
    sGlobals.m_nSignalLevel = sRequest.m_pData[4];
    sGlobals.m_nAuxVoltage = sRequest.m_pData[5];
    sGlobals.m_nClockMode = sRequest.m_pData[6];
    if (sGlobals.m_nClockHz == 0 || sGlobals.m_nClockHz > kMaxClockHz || sGlobals.m_nClockMode > kMaxClockMode) {
        return kResultFailed;
    }
    m_sGlobals = sGlobals;
    return kResultOk;
}

uint8_t CSpiModel::OnGetGlobals(const SRequest& /*sRequest*/, SReply& sReply) {
    Put32(sReply.m_aoFields, m_sGlobals.m_nClockHz);
    sReply.m_aoFields.push_back(m_sGlobals.m_nSignalLevel);
    sReply.m_aoFields.push_back(m_sGlobals.m_nAuxVoltage);
    sReply.m_aoFields.push_back(m_sGlobals.m_nClockMode);
    return kResultOk;
}

uint8_t CSpiModel::OnSequence(const SRequest& sRequest, SReply& sReply) {
    std::vector<SStep> asSteps;
    size_t nResultBytes = 0;
    const uint8_t nParsed = ParseSequence(sRequest.m_pData, sRequest.m_nLenBytes, asSteps, nResultBytes);
    if (nParsed != kResultOk) {
        return nParsed;
    }
    ByteVector& aoResult = sReply.m_aoFields;
    aoResult.reserve(nResultBytes);
    ByteVector aoFrame;
    ByteVector aoAnswer;
    for (const SStep& sStep : asSteps) {
        if (sStep.m_nOpCode == eOpPoll) {
            bool bReady = false;
            const uint8_t anPoll[2] = {sStep.m_nPollCommand, 0x00};
            // With 0 tries no frame is sent and the step times out at once.
            for (uint16_t i = 0; i < sStep.m_nPollTries && !bReady; ++i) {
                aoAnswer.clear();
                m_oFlash.Transfer(anPoll, sizeof anPoll, aoAnswer);
                ++m_nFrames;
                // Byte 0 was answered while the command went out, so byte 1 is the one tested.
                // With mask 0x01 and value 0x00, an answer of 0x03 gives 1 and polls again, while
                // 0x02 gives 0 and ends the step. A value with bits outside the mask can never
                // match.
                bReady = (aoAnswer[1] & sStep.m_nPollMask) == sStep.m_nPollValue;
            }
            if (!bReady) {
                // Results of earlier steps are discarded, so a timeout is answered without fields.
                aoResult.clear();
                return kResultSpiSequenceTimeout;
            }
            continue;
        }
        aoFrame.assign(sStep.m_pBytes, sStep.m_pBytes + sStep.m_nWrite);
        aoFrame.resize(aoFrame.size() + sStep.m_nRead, 0x00);
        aoAnswer.clear();
        m_oFlash.Transfer(aoFrame.data(), aoFrame.size(), aoAnswer);
        ++m_nFrames;
        // A write of 1 byte and a read of 2 make a frame of 3 and an answer of 3; nFirst is 1, so
        // bytes 1 and 2 are kept, as many as ParseSequence counted.
        const size_t nFirst = sStep.m_nOpCode == eOpTransfer ? 0 : sStep.m_nWrite;
        aoResult.insert(aoResult.end(), aoAnswer.begin() + static_cast<std::ptrdiff_t>(nFirst), aoAnswer.end());
    }
    return kResultOk;
}

}  // namespace kedsim
