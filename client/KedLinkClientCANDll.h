// The CAN client flavour behind every CAN device handle of the C interface: it decodes
// the gateway's CAN and CANopen indications and delivers each one to the application's
// callback or, without a callback and with queueing on, into one of six bounded FIFO
// queues from which the application polls.
//
// Threads: DataIndRespond, DataIndInPlace and DataIndEnd, and with them every callback, run
// on the connection's reading thread; a callback must only hand the data on (waiting there for a confirmation of the
// same client would wait out its time-out). Callback pointers, the queueing flag and the
// queue limits are atomics that any thread may set; a change takes effect with the next
// indication. Each queue has its own mutex; any thread may poll.
#pragma once

#include "client/KedLinkClientCAN.h"

#include <atomic>
#include <cstddef>
#include <deque>

// A bounded FIFO of telegram copies, one per indication kind.
class CKedLinkMsgQueue {
public:
    static constexpr unsigned int kDefaultMaxSize = 1000;

    CKedLinkMsgQueue() = default;
    virtual ~CKedLinkMsgQueue();
    CKedLinkMsgQueue(const CKedLinkMsgQueue&) = delete;
    CKedLinkMsgQueue& operator=(const CKedLinkMsgQueue&) = delete;

    // Appends the telegram (taken over by move) unless the queue already holds the limit
    // or more; returns false when it was dropped.
    bool Push(CKedLinkMsg&& oMsg);
    // Takes the oldest telegram; returns the number left, or -1 when the queue was empty.
    int Pop(CKedLinkMsg& oMsg);
    int Count();
    void Clear();
    void SetMaxSize(unsigned int nMaxSize) { m_nMaxSize.store(nMaxSize); }
    unsigned int GetMaxSize() const { return m_nMaxSize.load(); }

private:
    std::atomic<unsigned int> m_nMaxSize{kDefaultMaxSize};
    CKedMutex m_oMutex;  // guards m_aoMsgs
    std::deque<CKedLinkMsg> m_aoMsgs;
};

class CKedLinkClientCANDll : public CKedLinkClientCAN {
public:
    // Callback types; the data pointers point into the received telegram and are valid
    // only during the call. PDO, SYNC, EMCY and GUARD always receive 0 for the time.
    using TCallback = void (*)(unsigned int nIdentifier, const char* pData, int nLength, int nFlags, int nHandle);
    using TCallbackEx = void (*)(unsigned int nIdentifier, const char* pData, int nLength, int nFlags, int nHandle,
                                 int nSeconds, int nMicroseconds);
    using TPDOCallback = void (*)(unsigned char nNodeID, unsigned char nPDOType, unsigned char nLength,
                                  const char* pData, int nHandle, int nSeconds, int nMicroseconds);
    using TSYNCCallback = void (*)(unsigned char nByte, int nHandle, int nSeconds, int nMicroseconds);
    using TEMCYCallback = void (*)(unsigned char nNodeID, unsigned short nErrorCode, unsigned char nErrorRegister,
                                   const unsigned char* pManufacturer, int nHandle, int nSeconds, int nMicroseconds);
    using TGUARDCallback = void (*)(unsigned char nNodeID, unsigned char nState, int nHandle, int nSeconds,
                                    int nMicroseconds);
    using TUndefinedCallback = void (*)(int nIdentifier, unsigned char nByte0, unsigned char nByte1,
                                        unsigned char nLength, const char* pData, int nHandle, int nSeconds,
                                        int nMicroseconds);
    // Called after the CAN frames that one receive of the gateway's stream brought have all gone
    // to the CAN callback (see SetBatchEndCallback).
    using TBatchEndCallback = void (*)(int nHandle);

    // Largest data length of a CAN frame indication; longer ones are dropped.
    static constexpr unsigned int kMaxFrameBytes = 64;

    // A CAN client for device handle nHandle; callbacks null, queueing off, limits 1000.
    CKedLinkClientCANDll(int nHandle, int nTimeoutMs);
    ~CKedLinkClientCANDll() override;

    // Stores the five-argument callback and clears the seven-argument one.
    void SetCallback(TCallback pCallback);
    // Stores the seven-argument callback and clears the five-argument one.
    void SetCallbackEx(TCallbackEx pCallback);
    // Stores the callback that marks the end of the frames of one receive (null removes it): it
    // runs on the reading thread after every receive that delivered at least one frame to the
    // five- or seven-argument callback, before the next receive is read, so a receiver that
    // collects frames in its callback hands them on there and none waits for later data.
    void SetBatchEndCallback(TBatchEndCallback pCallback);
    // Stores all five CANopen callbacks (null removes one).
    void CANopenSetCallback(TPDOCallback pPDO, TSYNCCallback pSYNC, TEMCYCallback pEMCY, TGUARDCallback pGUARD,
                            TUndefinedCallback pUndefined);
    // Non-zero: the limit of all six queues, queueing on (entries beyond a lowered limit
    // stay). 0: queueing off and all six queues emptied.
    void SetMaxSizePerQueue(unsigned int nMaxSize);

    // Polling: each takes the oldest entry of its queue and returns the number left, or -1
    // (writing nothing) when the queue is empty. Null outputs are skipped. Any thread.
    // pData receives up to 64 bytes.
    int CANGetMessage(int* pnIdentifier, char* pData, unsigned char* pnLength, int* pnFlags, int* pnSeconds,
                      int* pnMicroseconds);
    // pData receives up to 8 bytes.
    int CANopenGetPDO(unsigned char* pnNodeID, unsigned char* pnPDOType, unsigned char* pnLength, char* pData);
    int CANopenGetSYNC(unsigned char* pnByte);
    // pManufacturer receives 5 bytes.
    int CANopenGetEMCY(unsigned char* pnNodeID, unsigned short* pnErrorCode, unsigned char* pnErrorRegister,
                       unsigned char* pManufacturer);
    int CANopenGetGUARD(unsigned char* pnNodeID, unsigned char* pnState);
    // pData receives up to 8 bytes.
    int CANopenGetUndefined(int* pnIdentifier, unsigned char* pnByte0, unsigned char* pnByte1, unsigned char* pnLength,
                            char* pData, int* pnSeconds, int* pnMicroseconds);

    // Delivers one indication (reading thread); always false: queues keep their own telegrams.
    bool DataIndRespond(CKedLinkMsg* poMsg) override;
    // A CAN frame for a callback is delivered from the received bytes (reading thread); every
    // other indication, and a frame for the queue, takes DataIndRespond's road.
    bool DataIndInPlace(unsigned short nCmdCode, const unsigned char* pData, std::size_t nDataBytes) override;
    // Runs the batch-end callback when frames went to the CAN callback since the last end.
    void DataIndEnd() override;

    using CKedLinkClientCAN::GetTime;
    // Frame length and time stamp of a CAN or UNDEFINED indication: pData points at the
    // bytes after the flags byte, nCount of them. Returns the frame's data length (in full
    // width) and fills oTime (0, 0 without a time stamp).
    unsigned int GetTime(unsigned char nFlags, const unsigned char* pData, unsigned short nCount, timeval& oTime);

    int GetHandle() const { return m_nHandle; }

private:
    // Traces the CANopen kind's text; true when the indication holds its nBytes fixed bytes,
    // else traces the drop.
    bool HasFields(const CKedLinkMsg& oMsg, const char* sKindText, std::size_t nBytes);
    // A CAN frame indication's fields once its checks passed.
    struct SFrame {
        unsigned int m_nIdentifier;
        const char* m_pData;  // into the received bytes
        unsigned int m_nLength;
        unsigned char m_nFlags;
        timeval m_oTime;
    };
    // Decodes the data block of a CAN frame indication; false (traced) when it is dropped.
    bool DecodeFrame(const unsigned char* pData, std::size_t nSize, SFrame& sFrame);
    // Hands a decoded frame to whichever CAN callback is given (one of them is not null).
    void CallFrameCallback(const SFrame& sFrame, TCallback pCallback, TCallbackEx pCallbackEx);
    void DeliverFrame(CKedLinkMsg& oMsg);
    void DeliverUndefined(CKedLinkMsg& oMsg);
    // Calls fCall with the kind's callback when one is set, else queues a copy of the telegram.
    template <class TKindCallback, class FCall>
    void DeliverOrEnqueue(const std::atomic<TKindCallback>& oCallback, CKedLinkMsgQueue& oQueue, CKedLinkMsg& oMsg,
                          FCall&& fCall);
    void Enqueue(CKedLinkMsgQueue& oQueue, CKedLinkMsg& oMsg);

    std::atomic<TCallback> m_pCallback{nullptr};
    std::atomic<TCallbackEx> m_pCallbackEx{nullptr};
    std::atomic<TPDOCallback> m_pPDOCallback{nullptr};
    std::atomic<TSYNCCallback> m_pSYNCCallback{nullptr};
    std::atomic<TEMCYCallback> m_pEMCYCallback{nullptr};
    std::atomic<TGUARDCallback> m_pGUARDCallback{nullptr};
    std::atomic<TUndefinedCallback> m_pUndefinedCallback{nullptr};
    std::atomic<TBatchEndCallback> m_pBatchEndCallback{nullptr};
    int m_nHandle;
    // A frame went to a CAN callback since the last end of a receive; reading thread only.
    bool m_bFramesSinceEnd = false;
    std::atomic<bool> m_bQueueEnabled{false};
    CKedLinkMsgQueue m_oQueuePDO;
    CKedLinkMsgQueue m_oQueueSYNC;
    CKedLinkMsgQueue m_oQueueEMCY;
    CKedLinkMsgQueue m_oQueueGUARD;
    CKedLinkMsgQueue m_oQueueUndefined;
    CKedLinkMsgQueue m_oQueueCAN;
};
