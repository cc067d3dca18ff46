// What the client traces, received as a trace client on loopback: request texts, the
// engine's failure line, one line per stale confirmation, indication notes.
#include "ClientFixture.h"
#include "trace/TraceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kedclienttest {
namespace {

// A trace client: opens the trace output, activates every level and category and collects
// the texts of the trace messages that arrive.
class CTraceSink {
public:
    CTraceSink()
    {
        if (CTraceServer::Init(0) != 0) {
            return;
        }
        m_nFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sServer{};
        sServer.sin_family = AF_INET;
        sServer.sin_port = htons(CTraceServer::GetServerUdpPort());
        sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Activate: levels 0x1F, 4 category bitmasks of all ones, CRC over header and data.
        Bytes aoRequest = {0x17, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x04};
        for (int i = 0; i < 16; ++i) {
            aoRequest.push_back(0xFF);
        }
        uint8_t nCrc = 0;
        for (const uint8_t n : aoRequest) {
            nCrc ^= n;
        }
        aoRequest.push_back(nCrc);
        static_cast<void>(::sendto(m_nFd, aoRequest.data(), aoRequest.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&sServer), sizeof sServer));
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!CTraceServer::WouldSend(0x10, 3, 0xFFFFFFFFu) && std::chrono::steady_clock::now() < oDeadline) {
            std::this_thread::yield();
        }
        m_bActive = CTraceServer::WouldSend(0x10, 3, 0xFFFFFFFFu);
    }
    ~CTraceSink()
    {
        static_cast<void>(CTraceServer::Disable());
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    bool IsActive() const { return m_bActive; }

    // Texts received so far (and any that arrive within nWaitMs while fewer than nAtLeast are in).
    std::vector<std::string> Texts(size_t nAtLeast = 0, int nWaitMs = 0)
    {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
        for (;;) {
            Drain();
            if (m_asTexts.size() >= nAtLeast || std::chrono::steady_clock::now() >= oDeadline) {
                return m_asTexts;
            }
            pollfd sPoll{m_nFd, POLLIN, 0};
            static_cast<void>(::poll(&sPoll, 1, 50));
        }
    }
    size_t Count(const std::string& sText, size_t nAtLeast = 0, int nWaitMs = 0)
    {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
        for (;;) {
            size_t n = 0;
            for (const std::string& s : Texts()) {
                n += s == sText ? 1 : 0;
            }
            if (n >= nAtLeast || std::chrono::steady_clock::now() >= oDeadline) {
                return n;
            }
            pollfd sPoll{m_nFd, POLLIN, 0};
            static_cast<void>(::poll(&sPoll, 1, 50));
        }
    }
    void Clear()
    {
        Drain();
        m_asTexts.clear();
    }

private:
    void Drain()
    {
        uint8_t anBuffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_nFd, anBuffer, sizeof anBuffer, MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            // Header (6), time (8), level, category, bitmask (4), extra, line (2), file length (2).
            if (n < 6 + 19) {
                continue;
            }
            const size_t nFileLen = anBuffer[6 + 17] | (anBuffer[6 + 18] << 8);
            const size_t nTextAt = 6 + 19 + nFileLen;
            if (static_cast<size_t>(n) < nTextAt + 2) {
                continue;
            }
            const size_t nTextLen = anBuffer[nTextAt] | (anBuffer[nTextAt + 1] << 8);
            if (static_cast<size_t>(n) < nTextAt + 2 + nTextLen) {
                continue;
            }
            m_asTexts.emplace_back(reinterpret_cast<const char*>(anBuffer + nTextAt + 2), nTextLen);
        }
    }

    int m_nFd = -1;
    bool m_bActive = false;
    std::vector<std::string> m_asTexts;
};

bool Contains(const std::vector<std::string>& asTexts, const std::string& sText)
{
    for (const std::string& s : asTexts) {
        if (s == sText) {
            return true;
        }
    }
    return false;
}

class CTraceTest : public CConnectedClientTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_oSink.IsActive());
        CConnectedClientTest::SetUp();
        m_oSink.Clear();
    }
    CTraceSink m_oSink;
};

TEST_F(CTraceTest, RequestTextSendResultAndDump)
{
    ASSERT_EQ(0, m_oClient.BaseWriteDigital(15));
    // The reading thread traces the confirmation meanwhile, so only the caller's order is fixed.
    const std::vector<std::string> asTexts = m_oSink.Texts(6, 3000);
    ASSERT_FALSE(asTexts.empty());
    EXPECT_EQ("WRITE DIGITAL requested to 127.0.0.1, OutputBits=0xf", asTexts[0]);
    EXPECT_TRUE(Contains(asTexts, "data sended RC=0"));
    bool bDumped = false;
    for (const std::string& s : asTexts) {
        bDumped = bDumped || (s.rfind("Address: 0x", 0) == 0 &&
                              s.find("0x0000 09 00 41 02 03 00 0f 00  00 00 4f") != std::string::npos);
    }
    EXPECT_TRUE(bDumped);
}

TEST_F(CTraceTest, FailedWaitTracesTheErrorTextAndCode)
{
    m_oAnswers.Silence(0x020C);
    const unsigned int nTimeoutMs = 0;
    CKedLinkMsg* poConfirmation = nullptr;
    EXPECT_EQ(0x40000, m_oClient.SendMsg(CKedLinkMsg(0x020C, 9, nullptr, 0), poConfirmation, &nTimeoutMs));
    EXPECT_EQ(1u, m_oSink.Count("TCP/IP timeout occured: 0x40000", 1, 3000));
}

TEST_F(CTraceTest, OneLinePerStaleConfirmation)
{
    // A client whose time-out (50 ms) keeps no confirmation beyond the present moment.
    CKedLinkClientCAN oClient(50);
    ASSERT_EQ(0, oClient.Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 500, HexBytes("00")));
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 501, HexBytes("00")));
    // Each received telegram is traced on arrival: wait for both.
    ASSERT_EQ(2u, m_oSink.Count("incoming telegram from parter", 2, 3000));
    const unsigned int nNoWait = 0x80000000u;
    const auto oStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - oStart < std::chrono::milliseconds(20)) {
        EXPECT_EQ(nullptr, oClient.WaitForMsg(7, &nNoWait));
    }
    EXPECT_EQ(2u, m_oSink.Count("deleting obsolete confirmation telegram from parter", 2, 3000));
}

TEST_F(CTraceTest, UnstampedFrameIsNotedOnce)
{
    CKedLinkClientCANDll oClient(1, 1000);
    oClient.DataInd(HexBytes("0C 00 03 02 00 00 23 01 00 00 01 AA BB 33").data(), 14);
    EXPECT_EQ(1u, m_oSink.Count("CAN Message has no timestamp.", 1, 3000));
    oClient.DataInd(kedtest::MakeTelegram(0x0203, 0, Bytes(70, 0)).data(), 77);
    EXPECT_EQ(1u, m_oSink.Count("Invalid CAN-Telegram received.", 1, 3000));
    oClient.DataInd(kedtest::MakeTelegram(0x0266, 0, HexBytes("05 10")).data(), 9);
    EXPECT_EQ(1u, m_oSink.Count("EMCY Indication.", 1, 3000));
}

TEST_F(CTraceTest, CommandParametersInTheirLayouts)
{
    ASSERT_EQ(0, m_oClient.SetGlobals(500000, 'A', true, false, true));
    unsigned char nStatus = 0;
    unsigned int nValue = 0;
    ASSERT_EQ(0, m_oClient.CANopenSendSDORead('B', 0x1018, 'C', 500, nStatus, nValue));
    ASSERT_EQ(0, m_oClient.Write(0x1AB, nullptr, 0, 0, nullptr, nullptr));
    const std::vector<std::string> asTexts = m_oSink.Texts(9, 3000);
    EXPECT_TRUE(Contains(asTexts, "SET_GLOBALS requested to 127.0.0.1, Operating mode=A, Baudrate=500000, "
                                  "Termination=1, HighSpeed=0, TimestampOn=1"));
    EXPECT_TRUE(Contains(asTexts, "CANOPEN_SDO_READ requested to 127.0.0.1, NodeID=B, Index=4120, Subindex=C, "
                                  "Timeout=500"));
    EXPECT_TRUE(Contains(asTexts, "WRITE requested to 127.0.0.1,nIdentifier=0x1ab"));
}

}  // namespace
}  // namespace kedclienttest
