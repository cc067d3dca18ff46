// The scripted peer is the oracle of many transport and client tests, so its framing and its
// canned answers are checked against hand-written telegrams here.
#include "tests/support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kedtest {
namespace {

class CClientSocket {
public:
    explicit CClientSocket(uint16_t nPort) {
        m_nFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(nPort);
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bOk = ::connect(m_nFd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
    }
    ~CClientSocket() { ::close(m_nFd); }
    bool Ok() const { return m_bOk; }
    void Send(const Bytes& a) { ASSERT_EQ(static_cast<ssize_t>(a.size()), ::send(m_nFd, a.data(), a.size(), 0)); }
    Bytes Receive(size_t nCount) {
        Bytes a(nCount);
        size_t nDone = 0;
        timeval sTimeout{5, 0};
        ::setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof sTimeout);
        while (nDone < nCount) {
            const ssize_t n = ::recv(m_nFd, a.data() + nDone, nCount - nDone, 0);
            if (n <= 0)
                break;
            nDone += static_cast<size_t>(n);
        }
        a.resize(nDone);
        return a;
    }

private:
    int m_nFd = -1;
    bool m_bOk = false;
};

TEST(ScriptedPeer, CutsTheStreamByLengthField) {
    CScriptedPeer oPeer;
    ASSERT_TRUE(oPeer.IsListening());
    oPeer.SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });
    CClientSocket oClient(oPeer.Port());
    ASSERT_TRUE(oClient.Ok());
    const Bytes a = MakeTelegram(0x020C, 2), b = MakeTelegram(0x0241, 3, {0x0F, 0, 0, 0});
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    ab.push_back(a[0]);  // first length byte of a third telegram
    oClient.Send(ab);
    ASSERT_TRUE(oPeer.WaitForTelegrams(2, 5000));
    oClient.Send(Bytes(a.begin() + 1, a.end()));
    ASSERT_TRUE(oPeer.WaitForTelegrams(3, 5000));
    EXPECT_EQ((std::vector<Bytes>{a, b, a}), oPeer.Received());
}

TEST(ScriptedPeer, AnswersTheConnectionProtocol) {
    CScriptedPeer oPeer;
    CClientSocket oClient(oPeer.Port());
    ASSERT_TRUE(oClient.Ok());
    oClient.Send(HexBytes("05 00 01 02 01 00 02"));
    EXPECT_EQ(HexBytes("06 00 01 82 01 00 00 82"), oClient.Receive(8));
    oClient.Send(HexBytes("09 00 0D 02 00 00 88 13 00 00 94"));
    EXPECT_EQ(HexBytes("06 00 0D 82 00 00 00 8F"), oClient.Receive(8));
}

TEST(ScriptedPeer, SeesTheClientClose) {
    CScriptedPeer oPeer;
    {
        CClientSocket oClient(oPeer.Port());
        ASSERT_TRUE(oPeer.WaitForAccepted(1, 5000));
    }
    EXPECT_TRUE(oPeer.WaitForClientClosed(5000));
    EXPECT_EQ(0u, oPeer.OpenClientCount());
}

}  // namespace
}  // namespace kedtest
