// The engine's receive path of a CAN device: every telegram the reading thread would hand on
// (the rest of the input cut by the stream rule) goes to the client's DataInd, with the frame and
// CANopen deliveries going to callbacks, to bounded queues that are polled, or both, as the first
// byte chooses; each indication also takes the road that delivers it from the received bytes. The
// trace output is on, so that the texts built from received bytes (hex dumps) are built too. Callbacks touch every byte
// they are told is there; polling uses buffers of exactly the documented sizes; the confirmation table stays within its
// bounds.
#include "client/KedLinkClientCANDll.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTraceDrain.h"

namespace {

constexpr int kHandle = 7;
volatile unsigned int g_nSink = 0;

void Touch(const char* pData, int nLength) {
    KED_FUZZ_CHECK(nLength >= 0);
    unsigned int nSum = 0;
    for (int i = 0; i < nLength; ++i) {
        nSum += static_cast<unsigned char>(pData[i]);
    }
    g_nSink = g_nSink + nSum;
}

void OnFrame(unsigned int, const char* pData, int nLength, int, int nHandle) {
    KED_FUZZ_CHECK(nHandle == kHandle && nLength <= static_cast<int>(CKedLinkClientCANDll::kMaxFrameBytes));
    Touch(pData, nLength);
}
void OnFrameEx(unsigned int nIdentifier, const char* pData, int nLength, int nFlags, int nHandle, int, int) {
    OnFrame(nIdentifier, pData, nLength, nFlags, nHandle);
}
void OnPDO(unsigned char, unsigned char, unsigned char nLength, const char* pData, int nHandle, int, int) {
    KED_FUZZ_CHECK(nHandle == kHandle);
    Touch(pData, nLength);
}
void OnSYNC(unsigned char nByte, int nHandle, int, int) {
    KED_FUZZ_CHECK(nHandle == kHandle);
    g_nSink = g_nSink + nByte;
}
void OnEMCY(unsigned char, unsigned short, unsigned char, const unsigned char* pManufacturer, int nHandle, int, int) {
    KED_FUZZ_CHECK(nHandle == kHandle);
    Touch(reinterpret_cast<const char*>(pManufacturer), 5);
}
void OnGUARD(unsigned char nNode, unsigned char nState, int nHandle, int, int) {
    KED_FUZZ_CHECK(nHandle == kHandle);
    g_nSink = g_nSink + nNode + nState;
}
void OnUndefined(int, unsigned char, unsigned char, unsigned char nLength, const char* pData, int nHandle, int, int) {
    KED_FUZZ_CHECK(nHandle == kHandle);
    Touch(pData, nLength);
}

void PollAll(CKedLinkClientCANDll& oClient) {
    // Each output buffer is exactly as large as the interface promises to fill.
    int nIdentifier = 0;
    char acFrame[64];
    unsigned char nLength = 0;
    int nFlags = 0;
    int nSeconds = 0;
    int nMicroseconds = 0;
    while (oClient.CANGetMessage(&nIdentifier, acFrame, &nLength, &nFlags, &nSeconds, &nMicroseconds) >= 0) {
        KED_FUZZ_CHECK(nLength <= sizeof(acFrame));
        Touch(acFrame, nLength);
    }
    unsigned char nNode = 0;
    unsigned char nType = 0;
    char acPDO[8];
    while (oClient.CANopenGetPDO(&nNode, &nType, &nLength, acPDO) >= 0) {
        KED_FUZZ_CHECK(nLength <= sizeof(acPDO));
        Touch(acPDO, nLength);
    }
    unsigned char nByte = 0;
    while (oClient.CANopenGetSYNC(&nByte) >= 0) {
    }
    unsigned short nError = 0;
    unsigned char anManufacturer[5];
    while (oClient.CANopenGetEMCY(&nNode, &nError, &nByte, anManufacturer) >= 0) {
        Touch(reinterpret_cast<const char*>(anManufacturer), sizeof(anManufacturer));
    }
    while (oClient.CANopenGetGUARD(&nNode, &nByte) >= 0) {
    }
    unsigned char nByte1 = 0;
    char acUndefined[8];
    while (oClient.CANopenGetUndefined(&nIdentifier, &nByte, &nByte1, &nLength, acUndefined, &nSeconds,
                                       &nMicroseconds) >= 0) {
        KED_FUZZ_CHECK(nLength <= sizeof(acUndefined));
        Touch(acUndefined, nLength);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const kedfuzz::CTraceDrain oTrace;
    if (nSize == 0) {
        return 0;
    }
    const uint8_t nMode = pData[0];
    CKedLinkClientCANDll oClient(kHandle, 1000);
    if ((nMode & 0x01) != 0) {
        if ((nMode & 0x02) != 0) {
            oClient.SetCallbackEx(OnFrameEx);
        } else {
            oClient.SetCallback(OnFrame);
        }
    }
    if ((nMode & 0x04) != 0) {
        oClient.CANopenSetCallback(OnPDO, OnSYNC, OnEMCY, OnGUARD, OnUndefined);
    }
    if ((nMode & 0x08) != 0) {
        oClient.SetMaxSizePerQueue(1u + ((nMode >> 4) & 0x07u));
    }
    const bool bPollEach = (nMode & 0x80) != 0;

    const kedfuzz::SCut sCut = kedfuzz::CutStream(pData + 1, nSize - 1);
    for (size_t i = 0; i < sCut.m_anStarts.size(); ++i) {
        const uint8_t* const pTelegram = pData + 1 + sCut.m_anStarts[i];
        const unsigned short nLength = static_cast<unsigned short>(sCut.m_anSizes[i]);
        oClient.DataInd(pTelegram, nLength);
        // The engine hands indications over in place only while its own trace is off, which this
        // target keeps on: the in-place road gets the same telegrams here.
        if (CKedLinkMsg::IsWhole(pTelegram, nLength)) {
            static_cast<void>(oClient.DataIndInPlace(CKedLinkMsg::ReadCmdCode(pTelegram),
                                                     pTelegram + CKedLinkMsg::kHeaderBytes,
                                                     nLength - CKedLinkMsg::kFrameOverheadBytes));
        }
        KED_FUZZ_CHECK(oClient.GetStoredCount() <= CKedLinkClient::kMaxStoredConfirmations);
        KED_FUZZ_CHECK(oClient.GetStoredBytes() <= CKedLinkClient::kMaxStoredConfirmationBytes);
        if (bPollEach) {
            PollAll(oClient);
        }
    }
    PollAll(oClient);
    oTrace.Drain();
    return 0;
}
