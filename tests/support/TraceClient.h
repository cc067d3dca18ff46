// A UDP trace client for tests: a socket bound to an ephemeral port on 127.0.0.1 that talks to
// the trace output (CTraceServer) of the test's own process. It sends requests, receives
// datagrams and uses a get-categories request as a barrier: the trace output serves requests
// one after another, so once that reply is in, every request sent before it has been served.
//
// Failures (socket, short send, no reply by the deadline) are reported as test failures
// (ADD_FAILURE/EXPECT) in the calling test. Thread safety: one thread per client at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kedtest {

using Bytes = std::vector<uint8_t>;

// An activate request: levels, one bitmask per category from 0 up, and the XOR of all bytes
// before it as check byte.
Bytes TraceActivateRequest(uint8_t nLevels, const std::vector<uint32_t>& anBitmasks);

// The message text of a trace message datagram (type 0x4001), or nothing if the datagram is
// not one or is cut short.
std::optional<std::string> TraceMessageText(const Bytes& anDatagram);

// The datagram type (bytes 2-3, little-endian); 0 for fewer than 6 bytes.
uint16_t TraceDatagramType(const Bytes& anDatagram);

class CTraceClient {
public:
    static constexpr int kDeadlineMs = 5000;
    static constexpr uint16_t kTypeMessage = 0x4001;
    static constexpr uint16_t kTypeCategoriesReply = 0x8002;

    CTraceClient();
    ~CTraceClient();
    CTraceClient(const CTraceClient&) = delete;
    CTraceClient& operator=(const CTraceClient&) = delete;

    // The client's own UDP port.
    uint16_t Port() const { return m_nPort; }

    // Sends one datagram to the trace output's current port on 127.0.0.1, or on the numeric IPv4
    // address sAddress (another loopback address, say).
    void Send(const Bytes& anDatagram, const char* sAddress = "127.0.0.1") const;

    // The next datagram, or nothing once nTimeoutMs have passed (0: only what is there).
    std::optional<Bytes> Receive(int nTimeoutMs = kDeadlineMs) const;

    // Sends a get-categories request and returns every datagram that arrived before its reply;
    // the reply itself goes to *panReply. A missing reply is a test failure.
    std::vector<Bytes> Barrier(Bytes* panReply = nullptr) const;

    // Like Barrier, but returns only the trace messages among the datagrams.
    std::vector<Bytes> MessagesUntilServed() const;

    // Sends an activate request and waits until it has been served; false if it was not.
    bool Activate(uint8_t nLevels, const std::vector<uint32_t>& anBitmasks) const;

private:
    int m_nSocket = -1;
    uint16_t m_nPort = 0;
};

}  // namespace kedtest
