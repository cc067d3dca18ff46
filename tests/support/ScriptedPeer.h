// A scripted gateway stand-in for tests: a TCP listener on a loopback address (ephemeral port by
// default) that accepts any number of clients, cuts each client's byte stream into telegrams by the
// 2-byte little-endian length field (+2), records every telegram and answers it through a handler.
//
// Thread safety: all public functions may be called from any thread. The handler runs on the peer's
// own thread, one telegram at a time, in arrival order; the replies it returns are written to the
// sending client before the next telegram is handled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TelegramBytes.h"

namespace kedtest {

class CScriptedPeer {
public:
    struct SReceived {
        int m_nClient;    // 0 for the first accepted client, 1 for the second, ...
        Bytes m_aoBytes;  // one whole telegram, length field included
    };
    // Returns the telegrams (or any raw byte blocks) to write back to the sender, each in one send.
    using Handler = std::function<std::vector<Bytes>(const Bytes& aoTelegram)>;

    // Connection protocol only: connect request -> result 0, disconnect request -> 0,
    // alive request -> 0. Everything else gets no answer.
    static std::vector<Bytes> AnswerConnectionProtocol(const Bytes& aoTelegram);
    // Connection protocol as above, and every other request except a CAN write (0x0203) is
    // confirmed with the single result byte 0.
    static std::vector<Bytes> AnswerEverything(const Bytes& aoTelegram);

    // Listens on sAddress:nPort (0 = ephemeral). The default handler is AnswerConnectionProtocol.
    explicit CScriptedPeer(const std::string& sAddress = "127.0.0.1", uint16_t nPort = 0, int nBacklog = 16);
    ~CScriptedPeer();
    CScriptedPeer(const CScriptedPeer&) = delete;
    CScriptedPeer& operator=(const CScriptedPeer&) = delete;

    bool IsListening() const { return m_nListenFd >= 0; }
    uint16_t Port() const { return m_nPort; }
    const std::string& Address() const { return m_sAddress; }

    void SetHandler(Handler oHandler);

    // Every telegram received so far, from all clients, in arrival order.
    std::vector<SReceived> ReceivedAll() const;
    std::vector<Bytes> Received() const;
    std::vector<Bytes> ReceivedWithCode(uint16_t nCode) const;
    void ClearReceived();

    // Waits (up to nTimeoutMs) until the predicate over Received() holds; true when it did.
    bool WaitFor(const std::function<bool(const std::vector<Bytes>&)>& oPredicate, int nTimeoutMs) const;
    bool WaitForTelegrams(size_t nCount, int nTimeoutMs) const;
    bool WaitForCode(uint16_t nCode, int nTimeoutMs) const;
    bool WaitForAccepted(size_t nCount, int nTimeoutMs) const;
    // Waits until the newest client has closed its side (EOF or error seen).
    bool WaitForClientClosed(int nTimeoutMs) const;

    size_t AcceptedCount() const;
    size_t OpenClientCount() const;

    // Raw bytes to the newest open client (may be a partial telegram). False when there is none.
    bool Send(const Bytes& aoRaw);
    // Closes the newest open client's socket from this side.
    void CloseClient();
    // Stops the peer thread and closes every socket; also done by the destructor.
    void Stop();

private:
    struct SClient {
        int m_nFd;
        int m_nIndex;
        Bytes m_aoPending;
    };
    void Run();
    void HandleReadable(SClient& sClient);
    void CloseClientLocked(size_t nPos);

    std::string m_sAddress;
    uint16_t m_nPort = 0;
    int m_nListenFd = -1;
    int m_anWakePipe[2] = {-1, -1};
    std::atomic<bool> m_bStop{false};
    std::thread m_oThread;

    mutable std::mutex m_oMutex;  // guards everything below
    mutable std::condition_variable m_oChanged;
    Handler m_oHandler;
    std::vector<SClient> m_aoClients;  // open clients, oldest first
    std::vector<SReceived> m_aoReceived;
    size_t m_nAccepted = 0;
    bool m_bNewestClosed = false;
};

}  // namespace kedtest
