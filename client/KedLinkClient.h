// The client engine: the base of every KedLink device client (CAN, I2C, SPI, ...).
//
// A client owns one connection to one gateway port. It sends request telegrams, matches
// every confirmation to its request by message id, hands indications to the device
// subclass and turns transport results and gateway result bytes into library error codes.
//
// The request pattern (trace, next message id, build, send and wait, result from
// GetCnfRetCode, decode the fields that are present, delete the confirmation) lives in
// Request() and nowhere else: a device command is its SCommand (number, trace level and
// text), its CPayload and a decoder over CFields. See KedLinkClientCAN.cpp for examples.
// A command whose confirmation a later call takes uses the two halves of the same pattern,
// RequestNoWait() and FetchConfirmation() (see KedLinkClientSPI.cpp); one whose outcome comes by
// indication is sent with SendNoWait() (see KedLinkClientAWire.cpp).
//
// Threads: the caller's thread sends and waits; the connection's reading thread runs
// DataInd, DataIndRespond and the storing of confirmations. Commands on one client are
// issued from one thread at a time. m_oMutexMsgMap guards the confirmation table and is
// never held while waiting or sending; m_oDeliveryMutex (see DetachDelivery) is held by
// the reading thread around each delivery (once around all the telegrams of one receive). Lock order: m_oDeliveryMutex
// before m_oMutexMsgMap (a delivered confirmation is stored inside a delivery).
//
// Adding a device client (I2C, SPI, ...): derive from CKedLinkClient with the device type;
// write each command as one Request() call: an SCommand {number, trace level, trace text,
// __FILE__, __LINE__}, the payload built with CPayload, a lambda that writes the trace
// parameters and a lambda that decodes the confirmation through CFields (check Has() before
// each field). Use nullptr for a part a command does not have, pass a time-out pointer for a
// wait other than the client's. Override DataIndRespond to take indications; every subclass
// calls DetachDelivery() first in its destructor, so that the reading thread never makes a
// virtual call on a half-destroyed object. An operation made of several exchanges (a file
// sent in blocks) is a chain of Request() calls: the first carries the operation's trace, the
// later ones kNoRequestTrace.
#pragma once

#include "client/KedLinkMsg.h"
#include "protocol/KedLinkErrors.h"
#include "protocol/KedLinkStates.h"
#include "runtime/KedLocalTime.h"
#include "runtime/libKedMutex.h"
#include "trace/TraceServer.h"
#include "transport/KedIPConnection.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

// 20 bytes of device information as the gateway sends them (their meaning is the gateway's).
struct SKedLinkDeviceInfo {
    unsigned char m_anInfo[20];
};

class CKedLinkClient {
public:
    // Trace category, bitmask and the engine's own level bit of every client trace.
    static constexpr unsigned int kTraceCategory = 3;
    static constexpr unsigned int kTraceBitmask = 0xFFFFFFFFu;
    static constexpr unsigned int kTraceLevelEngine = 0x10;
    // Trace level of a request that its operation has traced already: the later blocks of a
    // chained transfer, or the closing request of an operation that traced itself before its
    // first exchange. It holds no level bit, so no trace client ever receives a request text.
    static constexpr unsigned char kNoRequestTrace = 0;

    // The connection of a client: forwards link changes and received telegrams to it.
    class CConnection : public CKedIPConnection {
    public:
        CConnection() = default;
        ~CConnection() override;
        void SetParentClass(CKedLinkClient* poParent) { m_poParent.store(poParent); }
        void ConnectInd(bool bConnected) override;
        void DataInd(const unsigned char* pData, unsigned short nLength) override;
        void DataIndBegin() override;
        void DataIndEnd() override;

    private:
        std::atomic<CKedLinkClient*> m_poParent{nullptr};
    };

    // One stored confirmation, the local time at which it arrived and its place in the arrival
    // order (a serial number that no other item of the client shares).
    class CMessageItem {
    public:
        CMessageItem() = default;
        explicit CMessageItem(CKedLinkMsg* poMsg, unsigned long long nSerial = 0);
        // Hands the telegram over; the item no longer owns it.
        CKedLinkMsg* PopMsg() { return m_poMsg.release(); }
        const CKedLocalTime& GetTime() const { return m_oTime; }
        unsigned long long GetSerial() const { return m_nSerial; }
        // Bytes of the held telegram on the wire; 0 once it was handed over.
        std::size_t GetSize() const { return m_poMsg ? m_poMsg->GetMessageSize() : 0; }

    private:
        std::unique_ptr<CKedLinkMsg> m_poMsg;
        CKedLocalTime m_oTime;
        unsigned long long m_nSerial = 0;
    };

    // What one client keeps of confirmations that nobody has taken yet. Beyond either bound the
    // oldest are deleted first, one trace line each; a waiter's own confirmation is kept, and so is
    // the confirmation of every outstanding split request (RequestNoWait), which does not count
    // against the bounds. So a peer that confirms what nobody asked for costs at most these
    // bounds, and the split requests at most kMaxPendingFetches telegrams beside them.
    static constexpr std::size_t kMaxStoredConfirmations = 256;
    static constexpr std::size_t kMaxStoredConfirmationBytes = 1024 * 1024;
    // Split requests that may wait for their fetch at once; RequestNoWait refuses one more.
    static constexpr std::size_t kMaxPendingFetches = 64;

    // Little-endian payload of a request, encoded field by field with CKedLinkMsg::ToChar.
    class CPayload {
    public:
        CPayload() = default;
        explicit CPayload(std::size_t nReserveBytes) { m_sData.reserve(nReserveBytes); }
        CPayload& U8(unsigned char nValue) {
            m_sData.push_back(static_cast<char>(nValue));
            return *this;
        }
        CPayload& Flag(bool bValue) { return U8(bValue ? 1 : 0); }
        CPayload& U16(unsigned short nValue) {
            m_sData += CKedLinkMsg::ToChar(nValue);
            return *this;
        }
        CPayload& U32(unsigned int nValue) {
            m_sData += CKedLinkMsg::ToChar(nValue);
            return *this;
        }
        CPayload& S32(int nValue) {
            m_sData += CKedLinkMsg::ToChar(nValue);
            return *this;
        }
        // nLenBytes raw bytes; nothing when the pointer is null.
        CPayload& Raw(const void* pData, std::size_t nLenBytes) {
            if (pData != nullptr && nLenBytes != 0) {
                m_sData.append(static_cast<const char*>(pData), nLenBytes);
            }
            return *this;
        }
        std::string Take() { return std::move(m_sData); }

    private:
        std::string m_sData;
    };

    // Bounds-checked reading of a confirmation's data block (byte 0 is the result byte,
    // the fields start at byte 1). A field is read only after Has() said it is present;
    // reading outside the block gives 0 and never touches memory beyond it.
    class CFields {
    public:
        explicit CFields(const std::string& sData)
            : m_pData(reinterpret_cast<const unsigned char*>(sData.data())), m_nSize(sData.size()) {}
        std::size_t Size() const { return m_nSize; }
        bool Has(std::size_t nBytes) const { return m_nSize >= nBytes; }
        unsigned char U8(std::size_t nOffset) const { return nOffset < m_nSize ? m_pData[nOffset] : 0; }
        bool Flag(std::size_t nOffset) const { return U8(nOffset) == 1; }
        template <typename T>
        T Get(std::size_t nOffset) const {
            T nValue = 0;
            if (nOffset <= m_nSize && m_nSize - nOffset >= sizeof(T)) {
                CKedLinkMsg::FromChar(nValue, m_pData + nOffset);
            }
            return nValue;
        }
        const unsigned char* Bytes(std::size_t nOffset) const {
            return m_pData + (nOffset < m_nSize ? nOffset : m_nSize);
        }
        // Copies the bytes from nOffset to the end of the block, at most nCapacity of them, into
        // pBuffer; returns the number copied: 0 when pBuffer is null or the block ends at or
        // before nOffset (a count worked out as "size - nOffset" never goes negative here).
        std::size_t CopyTo(std::size_t nOffset, void* pBuffer, std::size_t nCapacity) const {
            if (pBuffer == nullptr || nOffset >= m_nSize) {
                return 0;
            }
            const std::size_t nCopy = m_nSize - nOffset < nCapacity ? m_nSize - nOffset : nCapacity;
            if (nCopy != 0) {
                std::memcpy(pBuffer, m_pData + nOffset, nCopy);
            }
            return nCopy;
        }

    private:
        const unsigned char* m_pData;
        std::size_t m_nSize;
    };

    // What a command is besides its payload and decoder.
    struct SCommand {
        unsigned char m_nCommand;     // command number, the low byte of the code
        unsigned char m_nTraceLevel;  // level bit of the request trace; kNoRequestTrace: none
        const char* m_sTraceText;     // e.g. "CLOSE requested to "; the address follows
        const char* m_sFile;          // source position for the request trace
        int m_nLine;
        // False: decode only when the gateway reports success. True: decode every
        // confirmation that passed the engine's checks, whatever its result byte.
        bool m_bDecodeOnGatewayFailure = false;
    };

    // Protocol argument of Connect.
    static constexpr unsigned char kProtocolTcp = 1;
    static constexpr unsigned char kProtocolUdp = 2;

    // A client of the given device family; nTimeoutMs is used for connect, disconnect and
    // sends, as the default confirmation wait and to derive the stale-confirmation age.
    CKedLinkClient(EKedLinkDevice eDeviceType, unsigned int nTimeoutMs);
    virtual ~CKedLinkClient();
    CKedLinkClient(const CKedLinkClient&) = delete;
    CKedLinkClient& operator=(const CKedLinkClient&) = delete;

    // Connects to sAddress:nPort (0: the family's port 0, 4999 + device type; 5099 for a client
    // without a device type) with TCP (1) or UDP (2), with or
    // without the connection protocol. Blocks up to the time-out. Returns 0, 1 (the
    // gateway's connection limit is reached) or a transport code 0x20000..0x60000.
    [[nodiscard]] int Connect(const std::string& sAddress, unsigned short nPort, unsigned char nProtocol,
                              bool bConnectionProtocol);
    // Orderly disconnect within the time-out; converted transport result.
    int Disconnect();
    // Restarts the message ids at 2 (0 and 1 belong to the connection protocol); returns 0.
    virtual int Open();
    // As Disconnect.
    virtual int Close();

    // Sends without waiting; converted transport result. Traces (when traced) the result and
    // the hex dump of the sent bytes.
    virtual int SendMsg(const CKedLinkMsg& oRequest);
    // Sends and waits up to *pnTimeoutMs (null: the client's time-out) for the confirmation.
    // Returns 0, a transport code, 0x40000 (no confirmation), 0xA0000 (bad check byte) or
    // 0xB0000 (code is not the request's with bit 15). Whenever a confirmation was found it is
    // handed over in poConfirmation and the caller deletes it; otherwise poConfirmation is null.
    // Only a confirmation that arrives after the request has left counts: one stored under the
    // request's id before is deleted first. A request AdmitRequest refuses gives its code (traced),
    // unsent.
    int SendMsg(const CKedLinkMsg& oRequest, CKedLinkMsg*& poConfirmation, const unsigned int* pnTimeoutMs);
    // As above, copying a found confirmation into oConfirmation.
    int SendMsg(const CKedLinkMsg& oRequest, CKedLinkMsg& oConfirmation, const unsigned int* pnTimeoutMs);

    // The confirmation with this id (caller owns it), waiting up to *pnTimeoutMs (null: the
    // client's time-out; 2^31 ms or more: no wait), or null. Deletes stale ones afterwards.
    CKedLinkMsg* WaitForMsg(short nMsgID, const unsigned int* pnTimeoutMs);
    // Takes the stored confirmation with this id out of the table (caller owns it), or null.
    CKedLinkMsg* GetMsg(short nMsgID);
    // Deletes confirmations older than time-out / 100 seconds, one trace line each.
    void RemoveOldMsgs();
    // Number and wire bytes of the confirmations stored now (any thread).
    std::size_t GetStoredCount();
    std::size_t GetStoredBytes();

    // Receive path, called by the connection's reading thread with one whole telegram (one
    // thread at a time).
    virtual void DataInd(const unsigned char* pData, unsigned short nLength);
    // End of the telegrams of one receive of the reading thread: each of them went through
    // DataInd before, and DataInd runs next for a later receive. A subclass that collects what
    // it delivers hands it on here. Does nothing here.
    virtual void DataIndEnd();
    // A new telegram parsed from the bytes (caller owns it), or null when it is invalid.
    CKedLinkMsg* ToMsg(const unsigned char* pData, unsigned short nLength);
    // Notice of a link change (reading thread or caller's thread); does nothing here.
    virtual void ConInd(bool bConnected);
    // Indication hand-over (reading thread): true when the subclass keeps the telegram.
    virtual bool DataIndRespond(CKedLinkMsg* poMsg);
    // Indication hand-over straight from the received bytes, tried first (reading thread):
    // nCmdCode, and the nDataBytes of the data block at pData of a whole telegram (its length
    // field matched; the check byte, as on every received telegram, is not tested). True when
    // the subclass delivered it from these bytes, which are valid during the call only: no
    // telegram object is made then. False to take DataIndRespond's road. Here always false.
    virtual bool DataIndInPlace(unsigned short nCmdCode, const unsigned char* pData, std::size_t nDataBytes);
    // The error code that a confirmation reports: 0, result byte | device part, or
    // 0xC0000 | device part for an empty data block.
    virtual int GetCnfRetCode(const CKedLinkMsg& oConfirmation);

    // Transport result to error code: KEDLINK_TRANSPORT_OK -> 0, KEDLINK_TRANSPORT_LIMIT_REACHED -> 1
    // (the gateway's own limit result), any other v -> v << 16.
    static int ConvertTCPRetCode(int nTransportResult);
    static std::string GetErrorMsg(int nErrorCode);

    int GetConnectState();
    CConnection* GetConnection() { return &m_oConnection; }
    EKedLinkDevice GetDeviceType() const { return m_eDeviceType; }

    // Commands every gateway answers. Each waits up to the client's time-out and returns 0
    // or an error code; outputs keep their values on failure (ReadAnalog: count 0).
    int Restart();
    int Info(SKedLinkDeviceInfo* psInfo);
    int Status(std::string& sStatus);
    int BaseReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue);
    // The same, and bReceived tells whether the confirmation carried both values: a confirmation
    // of fewer than 9 bytes returns 0 with both outputs as they were, which a caller cannot tell
    // from the gateway's values otherwise.
    int BaseReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue, bool& bReceived);
    int BaseWriteDigital(unsigned int nOutputBits);
    // nCount: on entry the capacity of panValues, on return the number the gateway sent.
    int ReadAnalog(unsigned int& nValue, unsigned int* panValues, unsigned short& nCount);
    // The same, and bValueReceived tells whether the confirmation carried the single value: one of
    // 4 data bytes or fewer returns 0 with count 0 and nValue as it was.
    int ReadAnalog(unsigned int& nValue, unsigned int* panValues, unsigned short& nCount, bool& bValueReceived);
    int WriteAnalog(const unsigned int* panValues, unsigned short nCount);

protected:
    // True when a client trace of this level would reach a trace client (lock-free).
    static bool WouldTrace(unsigned int nLevel) {
        return CTraceServer::WouldSend(nLevel, kTraceCategory, kTraceBitmask);
    }
    // Sends one client trace line (category 3, bitmask 0xFFFFFFFF, extra byte 0).
    static void Trace(unsigned int nLevel, const char* sFile, int nLine, const std::string& sText);

    // The request pattern. oTraceParams(std::ostream&) writes the parameters after the
    // address and runs only when the trace would be sent; oDecode(const CFields&) runs on
    // a confirmation that passed (see SCommand). Returns the pattern's result.
    template <typename TTraceParams, typename TDecode>
    int Request(const SCommand& sCommand, std::string sPayload, TTraceParams&& oTraceParams, TDecode&& oDecode,
                const unsigned int* pnTimeoutMs = nullptr) {
        return RequestImpl(sCommand, std::move(sPayload), CallablePtr(oTraceParams), TraceParamsCall(oTraceParams),
                           CallablePtr(oDecode), DecodeCall(oDecode), pnTimeoutMs);
    }
    // Request without parameters in the trace and without fields to decode.
    int Request(const SCommand& sCommand, std::string sPayload = std::string(),
                const unsigned int* pnTimeoutMs = nullptr) {
        return RequestImpl(sCommand, std::move(sPayload), nullptr, nullptr, nullptr, nullptr, pnTimeoutMs);
    }
    // Writes the request trace (text, address, parameters) when it would be sent.
    template <typename TTraceParams>
    void TraceRequest(const SCommand& sCommand, TTraceParams&& oTraceParams) {
        TraceRequestImpl(sCommand, &oTraceParams, &CallTraceParams<TTraceParams>);
    }

    // ---- split request: send now, fetch the confirmation later -------------------------
    // The two halves of Request() for a command whose confirmation a later call takes (the
    // SPI sequence): the same request trace, checks, result and decoding, with the
    // confirmation waiting in the table in between. Called from the thread that issues the
    // client's commands.

    // First half: a request AdmitRequest refuses, or one while kMaxPendingFetches split requests
    // wait for their fetch already, is not sent: the refusal (the latter 0x930000,
    // KEDLINK_ERR_TOO_MANY_PENDING, traced at the engine level) comes back at once, with no id
    // taken and nMsgID left as it was. Otherwise traces the request (as Request), stores the next
    // message id in nMsgID whatever happens next, builds the telegram and sends it without
    // waiting. Returns 0, a transport code or 0x920000 (telegram too long to send). The
    // confirmation, when it comes, stays in the table (beyond its bounds) until FetchConfirmation
    // takes it or the stale clean-up deletes it. A request waits for its fetch from its send until
    // FetchConfirmation for its id returns, until it is older than the stale age with no
    // confirmation stored for it, or until the next Open.
    template <typename TTraceParams>
    int RequestNoWait(const SCommand& sCommand, std::string sPayload, TTraceParams&& oTraceParams, short& nMsgID) {
        const int nRefused = AdmitRequest();
        if (nRefused != 0) {
            return nRefused;
        }
        if (!ClaimNextFetch(nMsgID)) {
            return KEDLINK_ERR_TOO_MANY_PENDING;
        }
        TraceRequestImpl(sCommand, CallablePtr(oTraceParams), TraceParamsCall(oTraceParams));
        DropEarlierConfirmation(nMsgID);
        const int nResult = SendMsg(CKedLinkMsg(CommandCode(sCommand.m_nCommand), nMsgID, std::move(sPayload)));
        if (nResult != 0) {
            ReleaseFetch(nMsgID);
        }
        return nResult;
    }
    // A request that is sent without waiting and whose confirmation nobody fetches (its outcome
    // comes by indication): as RequestNoWait without the claim and its limit, so a confirmation
    // the gateway sends all the same is an unclaimed one. oBeforeSend(nMsgID) runs once the id is
    // taken and before the telegram leaves, for a client that must file the id before anything
    // about it can arrive (an indication may come back before the send returns).
    template <typename TTraceParams, typename TBeforeSend>
    int SendNoWait(const SCommand& sCommand, std::string sPayload, TTraceParams&& oTraceParams, short& nMsgID,
                   TBeforeSend&& oBeforeSend) {
        const int nRefused = AdmitRequest();
        if (nRefused != 0) {
            return nRefused;
        }
        TraceRequestImpl(sCommand, CallablePtr(oTraceParams), TraceParamsCall(oTraceParams));
        nMsgID = NextMsgID();
        DropEarlierConfirmation(nMsgID);
        oBeforeSend(nMsgID);
        return SendMsg(CKedLinkMsg(CommandCode(sCommand.m_nCommand), nMsgID, std::move(sPayload)));
    }
    // Second half: waits up to *pnTimeoutMs (null: the client's time-out) for the
    // confirmation with nMsgID of a request sent as sCommand, checks it as a waiting send does
    // (0x40000 none, 0xA0000 bad check byte, 0xB0000 not sCommand's confirmation code; each
    // failure traced with its text and code), then gives GetCnfRetCode and runs oDecode exactly
    // as Request does (see SCommand). The confirmation is deleted in every case. Blocks up to
    // the time-out.
    template <typename TDecode>
    int FetchConfirmation(const SCommand& sCommand, short nMsgID, TDecode&& oDecode,
                          const unsigned int* pnTimeoutMs = nullptr) {
        return FetchConfirmationImpl(sCommand, nMsgID, CallablePtr(oDecode), DecodeCall(oDecode), pnTimeoutMs);
    }

    // The next message id; wraps from 32767 to -32768.
    short NextMsgID();
    // Asked before every request leaves (Request, SendNoWait, a waiting SendMsg), on the thread
    // that issues it: 0 lets it go; any other value is returned to the caller instead, with
    // nothing sent and the client's waiting state (event, awaited id) untouched. A client
    // overrides it to refuse requests while it runs an operation of its own. Here: 0.
    virtual int AdmitRequest() { return 0; }
    // The request code of a command number: ((device type & 0x7F) << 8) | number.
    unsigned short CommandCode(unsigned char nCommand) const;
    // The gateway address text held by the connection.
    std::string GetAddress();

    // Stops deliveries to this object: returns once the reading thread is outside
    // DataInd/ConInd and makes later calls do nothing. Idempotent. Every subclass calls it
    // first in its destructor, whether it overrides a delivery function or not: until then the
    // reading thread may make a virtual call on the object, and entering the base destructor
    // changes the object's dynamic type under that call (a data race).
    void DetachDelivery();

private:
    // Type-erased, non-owning calls of the caller's lambdas (no allocation, no std::function).
    using TraceParamsFn = void (*)(const void*, std::ostream&);
    using DecodeFn = void (*)(const void*, const CFields&);

    template <typename T>
    static void CallTraceParams(const void* pCallable, std::ostream& oStream) {
        (*static_cast<const std::remove_reference_t<T>*>(pCallable))(oStream);
    }
    template <typename T>
    static void CallDecode(const void* pCallable, const CFields& oFields) {
        (*static_cast<const std::remove_reference_t<T>*>(pCallable))(oFields);
    }

    // A caller's lambda as pointer and call function; both null for nullptr.
    template <typename T>
    static const void* CallablePtr(T& oCallable) {
        if constexpr (std::is_null_pointer_v<std::decay_t<T>>) {
            return nullptr;
        } else {
            return &oCallable;
        }
    }
    template <typename T>
    static TraceParamsFn TraceParamsCall(T&) {
        if constexpr (std::is_null_pointer_v<std::decay_t<T>>) {
            return nullptr;
        } else {
            return &CallTraceParams<T>;
        }
    }
    template <typename T>
    static DecodeFn DecodeCall(T&) {
        if constexpr (std::is_null_pointer_v<std::decay_t<T>>) {
            return nullptr;
        } else {
            return &CallDecode<T>;
        }
    }

    int RequestImpl(const SCommand& sCommand, std::string&& sPayload, const void* pTraceParams,
                    TraceParamsFn pfTraceParams, const void* pDecode, DecodeFn pfDecode,
                    const unsigned int* pnTimeoutMs);
    void TraceRequestImpl(const SCommand& sCommand, const void* pTraceParams, TraceParamsFn pfTraceParams);
    int FetchConfirmationImpl(const SCommand& sCommand, short nMsgID, const void* pDecode, DecodeFn pfDecode,
                              const unsigned int* pnTimeoutMs);
    // The checks of a waiting send on what the wait found for a request with nRequestCode:
    // 0, 0x40000, 0xA0000 or 0xB0000, the failures traced.
    int CheckConfirmation(const CKedLinkMsg* poConfirmation, unsigned short nRequestCode);
    // GetCnfRetCode of a confirmation that passed the checks, and the decoder where it runs.
    int DecodeConfirmation(const SCommand& sCommand, const CKedLinkMsg& oConfirmation, const void* pDecode,
                           DecodeFn pfDecode);
    void TraceSentTelegram(int nResult, const unsigned char* pBytes, std::size_t nSize) const;
    bool ParseIncoming(CKedLinkMsg& oMsg, const unsigned char* pData, unsigned short nLength);
    void StoreConfirmation(CKedLinkMsg* poMsg);
    // Deletes (traced) a confirmation stored under nMsgID, called just before a request with that id
    // leaves: it came before the request existed (a peer's stray, or a late one from an exchange
    // before the ids wrapped), so it cannot be the request's answer and must not be taken for it.
    void DropEarlierConfirmation(short nMsgID);
    // Under m_oMutexMsgMap: the clean-up and the bounds that run with every stored confirmation.
    void DropStaleOnStore(const CKedLocalTime& oNewest);
    void DropBeyondBounds();
    // Split requests waiting for their fetch: ClaimNextFetch takes the next id for one (false,
    // with nothing taken, when kMaxPendingFetches wait already, counted after letting go of those
    // older than the stale age whose confirmation never came); ReleaseFetch lets go of one.
    bool ClaimNextFetch(short& nMsgID);
    void ReleaseFetch(short nMsgID);
    bool IsClaimed(short nMsgID) const { return m_aoPendingFetches.count(nMsgID) != 0; }
    bool IsLiveArrival(std::size_t nIndex) const;
    void EraseStored(std::map<short, CMessageItem>::iterator it);
    void CompactArrivals();
    void SetAwaitedMsgID(int nMsgID);
    void DeliverFromConnection(const unsigned char* pData, unsigned short nLength);
    void ConnectIndFromConnection(bool bConnected);
    // The reading thread's receive: the delivery gate is taken once for all its telegrams.
    void BeginReceiveFromConnection();
    void EndReceiveFromConnection();

    CConnection m_oConnection;
    unsigned int m_nTimeout;
    std::map<short, CMessageItem> m_aoMsgMap;  // guarded by m_oMutexMsgMap
    CKedMutex m_oMutexMsgMap;
    // Arrival order of the stored confirmations, oldest first, so that the clean-up on store and
    // the bounds look only at the front. An entry whose item has been taken or replaced since is
    // dead (the serials differ) and is skipped. Guarded by m_oMutexMsgMap, as are the byte count
    // and the awaited id.
    struct SArrival {
        short m_nMsgID;
        unsigned long long m_nSerial;
    };
    std::deque<SArrival> m_asArrivals;
    std::atomic<unsigned long long> m_nNextSerial{1};
    std::size_t m_nStoredBytes = 0;
    // Split requests waiting for their fetch, by message id, with the local time of their send.
    // Guarded by m_oMutexMsgMap; never more than kMaxPendingFetches entries.
    std::map<short, CKedLocalTime> m_aoPendingFetches;
    // The id a WaitForMsg is waiting for (kNoAwaitedMsgID when none).
    static constexpr int kNoAwaitedMsgID = 0x10000;
    int m_nAwaitedMsgID = kNoAwaitedMsgID;
    // Commands are issued from one thread at a time; atomic all the same, so that ids stay
    // unique (and the counter race-free) if an application breaks that rule.
    std::atomic<short> m_nMsgCounter{0};
    EKedLinkDevice m_eDeviceType;
    CKedEvent m_oMsgEvent;
    // Telegram object kept for the next indication; used only inside DataInd.
    std::unique_ptr<CKedLinkMsg> m_poSpareMsg;

    // Held around each delivery to DataInd/ConInd; by the reading thread once around all the
    // telegrams of one receive. Recursive because a callback running inside a delivery may send,
    // and a failing send reports ConInd(false) on that thread: the one lock of the library that is
    // not a CKedMutex, which cannot be taken twice.
    std::recursive_mutex m_oDeliveryMutex;
    bool m_bDeliveryDetached = false;  // guarded by m_oDeliveryMutex
    // The thread that holds m_oDeliveryMutex for a whole receive, default (no thread) otherwise.
    // Set and cleared by that thread under the mutex; any other thread reads something that is
    // not its own id and takes the mutex itself.
    std::atomic<std::thread::id> m_oReceivingThread{};
};

// Client trace with lazily built text: the stream expression runs only when the trace
// would be sent. Usable inside CKedLinkClient and its subclasses.
#define KEDLINK_CLIENT_TRACE(nLevel, streamExpr)                                                  \
    do {                                                                                          \
        if (WouldTrace(nLevel)) {                                                                 \
            std::ostringstream oKedTraceText_;                                                    \
            oKedTraceText_ << streamExpr; /* NOLINT(bugprone-macro-parentheses): a chain of << */ \
            Trace((nLevel), __FILE__, __LINE__, oKedTraceText_.str());                            \
        }                                                                                         \
    } while (0)
