#include "tests/support/TraceClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "trace/TraceServer.h"

namespace kedtest {
namespace {

// One byte of data, because a datagram of fewer than 7 bytes counts as empty.
const Bytes kGetCategoriesRequest = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};

// Larger than any UDP payload, so no datagram is cut.
constexpr size_t kReceiveBytes = 70000;

// Header (6), then time (8), level, category, bitmask (4), extra, line (2): the file name's
// length field follows.
constexpr size_t kFileLengthAt = 6 + 17;

unsigned U16At(const Bytes& anBytes, const size_t nOffset) {
    return static_cast<unsigned>(anBytes[nOffset] | (anBytes[nOffset + 1] << 8));
}

}  // namespace

Bytes TraceActivateRequest(const uint8_t nLevels, const std::vector<uint32_t>& anBitmasks) {
    const size_t nData = 2 + 4 * anBitmasks.size() + 1;
    Bytes anBytes = {static_cast<uint8_t>((nData + 4) & 0xFF),
                     static_cast<uint8_t>((nData + 4) >> 8),
                     0x01,
                     0x00,
                     0x00,
                     0x00,
                     nLevels,
                     static_cast<uint8_t>(anBitmasks.size())};
    for (const uint32_t nMask : anBitmasks) {
        for (unsigned nShift = 0; nShift < 32; nShift += 8) {
            anBytes.push_back(static_cast<uint8_t>(nMask >> nShift));
        }
    }
    uint8_t nCrc = 0;
    for (const uint8_t nByte : anBytes) {
        nCrc ^= nByte;
    }
    anBytes.push_back(nCrc);
    return anBytes;
}

uint16_t TraceDatagramType(const Bytes& anDatagram) {
    return anDatagram.size() >= 6 ? static_cast<uint16_t>(U16At(anDatagram, 2)) : 0;
}

std::optional<std::string> TraceMessageText(const Bytes& anDatagram) {
    if (TraceDatagramType(anDatagram) != CTraceClient::kTypeMessage || anDatagram.size() < kFileLengthAt + 2) {
        return std::nullopt;
    }
    const size_t nTextLengthAt = kFileLengthAt + 2 + U16At(anDatagram, kFileLengthAt);
    if (anDatagram.size() < nTextLengthAt + 2) {
        return std::nullopt;
    }
    const size_t nTextAt = nTextLengthAt + 2;
    const size_t nTextLen = U16At(anDatagram, nTextLengthAt);
    if (anDatagram.size() < nTextAt + nTextLen) {
        return std::nullopt;
    }
    return std::string(anDatagram.begin() + static_cast<std::ptrdiff_t>(nTextAt),
                       anDatagram.begin() + static_cast<std::ptrdiff_t>(nTextAt + nTextLen));
}

CTraceClient::CTraceClient() {
    m_nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof sAddr;
    if (m_nSocket < 0 || bind(m_nSocket, reinterpret_cast<sockaddr*>(&sAddr), nLen) != 0 ||
        getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&sAddr), &nLen) != 0) {
        ADD_FAILURE() << "trace client socket: " << strerror(errno);
        return;
    }
    m_nPort = ntohs(sAddr.sin_port);
}

CTraceClient::~CTraceClient() {
    if (m_nSocket >= 0) {
        close(m_nSocket);
    }
}

void CTraceClient::Send(const Bytes& anDatagram, const char* sAddress) const {
    sockaddr_in sServer{};
    sServer.sin_family = AF_INET;
    EXPECT_EQ(1, inet_pton(AF_INET, sAddress, &sServer.sin_addr)) << "trace client: bad address " << sAddress;
    sServer.sin_port = htons(CTraceServer::GetServerUdpPort());
    const ssize_t nSent = sendto(m_nSocket, anDatagram.data(), anDatagram.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&sServer), sizeof sServer);
    EXPECT_EQ(static_cast<ssize_t>(anDatagram.size()), nSent) << "trace client send: " << strerror(errno);
}

std::optional<Bytes> CTraceClient::Receive(const int nTimeoutMs) const {
    pollfd sPoll{m_nSocket, POLLIN, 0};
    if (poll(&sPoll, 1, nTimeoutMs) != 1) {
        return std::nullopt;
    }
    Bytes anBuffer(kReceiveBytes);
    const ssize_t nReceived = recv(m_nSocket, anBuffer.data(), anBuffer.size(), 0);
    if (nReceived < 0) {
        return std::nullopt;
    }
    anBuffer.resize(static_cast<size_t>(nReceived));
    return anBuffer;
}

std::vector<Bytes> CTraceClient::Barrier(Bytes* panReply) const {
    Send(kGetCategoriesRequest);
    std::vector<Bytes> aanBefore;
    for (;;) {
        std::optional<Bytes> anDatagram = Receive();
        if (!anDatagram) {
            ADD_FAILURE() << "no get-categories reply from the trace output";
            return aanBefore;
        }
        if (TraceDatagramType(*anDatagram) == kTypeCategoriesReply) {
            if (panReply != nullptr) {
                *panReply = *anDatagram;
            }
            return aanBefore;
        }
        aanBefore.push_back(*anDatagram);
    }
}

std::vector<Bytes> CTraceClient::MessagesUntilServed() const {
    std::vector<Bytes> aanMessages;
    for (Bytes& anDatagram : Barrier()) {
        if (TraceDatagramType(anDatagram) == kTypeMessage) {
            aanMessages.push_back(std::move(anDatagram));
        }
    }
    return aanMessages;
}

bool CTraceClient::Activate(const uint8_t nLevels, const std::vector<uint32_t>& anBitmasks) const {
    Send(TraceActivateRequest(nLevels, anBitmasks));
    Bytes anReply;
    static_cast<void>(Barrier(&anReply));
    return !anReply.empty();
}

}  // namespace kedtest
