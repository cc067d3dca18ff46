// CTraceServer: the process-wide UDP trace output.
//
// Every trace call of the library goes to SendTraceMessage(). The output is closed until a program
// calls Init(); a trace client then activates it with an activate request naming the levels and
// per-category bitmasks it wants, and from then on each message that passes those filters is sent to
// that client as one datagram. A receiving thread serves the activate and get-categories requests.
//
// Thread safety: all members are static. SendTraceMessage() and WouldSend() may be called from any
// thread at any time, also before main() and while Init()/Disable() run; the filtered-out path reads
// a few atomics and takes no lock; a message that is sent takes the counter lock and then the client
// lock, one after the other. Init() and Disable() may be called from any thread (not from the
// receiving thread); they are serialised by the lifecycle lock, which is always taken first. The
// client, counter and category-name locks are never held together.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/libKedMutex.h"

// Only declared: status sources are part of the protocol but not served.
class CStatusSource;

class CTraceServer {
public:
    // Init() results of its own, clear of the getaddrinfo() codes (EAI_*) it also passes on.
    static constexpr int INIT_ALREADY_OPEN = -20;
    static constexpr int INIT_NO_THREAD = -21;

    CTraceServer() {}
    ~CTraceServer() {}

    // True exactly when SendTraceMessage() with these values would get past its filters and send:
    // the output is open, a client has activated it, the level bit is active, the category is 0 to 31
    // and its filter shares a bit with nBitmask. Guard every trace text that costs anything to build
    // (formatting, hex dumps) with it. Lock-free, allocation-free, a handful of loads; any thread.
    // A true result may be stale by the time the message is sent; the send then just reports it.
    static bool WouldSend(const unsigned int nLevel, const unsigned int nCategory, const unsigned int nBitmask) {
        if (m_nSocket.load(std::memory_order_relaxed) == -1) {
            return false;
        }
        if (m_nAddrLen.load(std::memory_order_acquire) == 0) {
            return false;
        }
        if ((m_nActiveLevels.load(std::memory_order_relaxed) & nLevel) == 0) {
            return false;
        }
        if (nCategory >= kCategoryCount) {
            return false;
        }
        return (m_anCategoryFilters[nCategory].load(std::memory_order_relaxed) & nBitmask) != 0;
    }

    // Sends one trace message (file name and text are copied; null counts as empty). Results:
    //  0 sent;  -1 output closed;  -2 no client has activated it;  -3 level not active;
    // -4 category above 31;  -5 the category's filter and nBitmask share no bit;
    // -6 the datagram could not be sent whole (socket buffer full, send error).
    // The checks come in that order before anything is built. A file name and text too long for one
    // UDP datagram are cut (the text first) and the shortened message is sent. Never blocks: the
    // send uses MSG_DONTWAIT. Any thread.
    static int SendTraceMessage(uint8_t nLevel, uint8_t nCategory, uint32_t nBitmask, uint16_t nLine, const char* sFile,
                                const char* sMessage, uint8_t nExtra);

    // Opens the trace output on UDP port nPort of every local IPv4 address (0: a port the system
    // picks; GetServerUdpPort() tells which) and starts the receiving thread. Results: 0 opened;
    // -2 no socket could be bound; INIT_ALREADY_OPEN (nothing changes; call Disable() first);
    // INIT_NO_THREAD the receiving thread could not be started (the output stays closed); a
    // non-zero getaddrinfo() code (EAI_*) when the port cannot be resolved. Failures are also
    // printed on standard error. Blocks until the receiving thread runs.
    static int Init(uint16_t nPort);
    // As Init(nPort), bound to the one local IPv4 address sLocalAddress (a numeric address or a
    // name; null or empty: every address, as Init(nPort)). The output answers any sender that
    // reaches it (see SECURITY.md): "127.0.0.1" keeps it to programs on this host. A name that
    // does not resolve gives its getaddrinfo() code; an address not of this host gives -2.
    static int Init(uint16_t nPort, const char* sLocalAddress);
    // Looks for "-traceport <value>" in argv (see ParseTracePort) and calls Init() with the port
    // found, or with nDefaultPort.
    static int Init(uint16_t nDefaultPort, int argc, const char* const* argv);
    // The port Init(nDefaultPort, argc, argv) would use. Scans argv[1] ... argv[argc - 2] for
    // "-traceport"; its value is read with strtoul in base 0 (decimal, 0x hexadecimal, 0 octal).
    // 1 ... 65535 becomes the port (reported on standard output), anything else is reported on
    // standard error and ignored; the last valid one wins. With fewer than 3 arguments: nDefaultPort.
    static uint16_t ParseTracePort(uint16_t nDefaultPort, int argc, const char* const* argv);

    // Closes the trace output: stops the receiving thread (at once, at most about one second), closes
    // the socket and forgets client, levels, filters and counter; category names stay. Results: -1
    // when it was not open, else the result of close() (0, or -1 with errno set).
    static int Disable();

    // Stores the name of a category (exactly nLenBytes characters at sName; null or 0 clears it),
    // reported to clients that ask. Returns -1 for a category above 31, else 0. Any thread.
    static int SetCategoryName(uint8_t nCategory, uint8_t nLenBytes, const char* sName);

    // Status sources are not served: both do nothing and return -1.
    static int RegisterStatusSource(CStatusSource* poSource, uint8_t nCategory, uint32_t nBitmask);
    static int UnRegisterStatusSource(CStatusSource* poSource);

    // Read-only views of the state, for diagnostics and tests. Any thread.
    static uint16_t GetServerUdpPort() { return m_nServerUdpPort.load(std::memory_order_relaxed); }
    static uint8_t GetActiveLevels() { return m_nActiveLevels.load(std::memory_order_relaxed); }
    // 0 for a category above 31.
    static uint32_t GetCategoryFilter(unsigned int nCategory);
    // Numeric address text and port of the activated client; empty and 0 while there is none.
    static std::string GetClientHost();
    static uint16_t GetClientUdpPort();

private:
    class CReceiveThread;
    friend class CReceiveThread;

    static constexpr unsigned int kCategoryCount = 32;

    // Serves one received datagram (activate or get-categories request).
    static void HandleRequest(const uint8_t* pBytes, size_t nLenBytes, const sockaddr_storage& sFrom,
                              socklen_t nFromLen);
    static uint16_t NextCounter();

    // Written by Init/Disable (socket, port) and the receiving thread (levels, filters, client),
    // read lock-free by every sender: atomics, so no reader ever sees a torn value. They are
    // constant-initialised, hence valid even for trace calls made during static initialisation.
    static inline std::atomic<int> m_nSocket{-1};
    static inline std::atomic<uint16_t> m_nServerUdpPort{0};
    static inline std::atomic<uint32_t> m_nAddrLen{0};  // 0 while no client has activated
    static inline std::atomic<uint8_t> m_nActiveLevels{0};
    static inline std::atomic<uint32_t> m_anCategoryFilters[kCategoryCount] = {};

    // Guards the client address (m_sSockAddr, m_sClientHost, m_nClientUdpPort) and the use of the
    // socket for sending: Disable closes the socket under it, so a sender never writes to a
    // descriptor number that has already been closed and handed out again.
    static CKedMutex m_oClientMutex;
    static sockaddr_storage m_sSockAddr;
    static std::string m_sClientHost;
    static uint16_t m_nClientUdpPort;

    static CKedMutex m_oTelegramCounterMutex;  // guards m_nTelegramCounter
    static uint16_t m_nTelegramCounter;

    static CKedMutex m_oCategoryNamesMutex;  // guards m_asCategoryNames
    static std::string m_asCategoryNames[kCategoryCount];

    static CKedMutex m_oLifecycleMutex;  // serialises Init and Disable; guards m_poReceiveThread
    static std::unique_ptr<CReceiveThread> m_poReceiveThread;
};
