// What the client traces, received as a trace client on loopback: request texts, the
// engine's failure line, one line per stale confirmation, indication notes.
#include "tests/client/ClientFixture.h"
#include "tests/client/TraceSink.h"

#include <chrono>
#include <string>
#include <vector>

namespace kedclienttest {
namespace {

class CTraceTest : public CConnectedClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_oSink.IsActive());
        CConnectedClientTest::SetUp();
        m_oSink.Clear();
    }
    CTraceSink m_oSink;
};

TEST_F(CTraceTest, RequestTextSendResultAndDump) {
    ASSERT_EQ(0, m_oClient.BaseWriteDigital(15));
    // The reading thread traces the confirmation meanwhile, so only the caller's order is fixed.
    // Five texts: the request, its send result and dump, the incoming note and its dump.
    const std::vector<std::string> asTexts = m_oSink.Texts(5, 3000);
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

TEST_F(CTraceTest, FailedWaitTracesTheErrorTextAndCode) {
    m_oAnswers.Silence(0x020C);
    const unsigned int nTimeoutMs = 0;
    CKedLinkMsg* poConfirmation = nullptr;
    EXPECT_EQ(0x40000, m_oClient.SendMsg(CKedLinkMsg(0x020C, 9, nullptr, 0), poConfirmation, &nTimeoutMs));
    EXPECT_EQ(1u, m_oSink.Count("TCP/IP timeout occured: 0x40000", 1, 3000));
}

TEST_F(CTraceTest, OneLinePerStaleConfirmation) {
    // A client whose time-out (50 ms) keeps no confirmation beyond the present moment.
    CKedLinkClientCAN oClient(50);
    ASSERT_EQ(0, ConnectRetrying(oClient, m_oPeer));
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 500, HexBytes("00")));
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 501, HexBytes("00")));
    // Every wait ends with the clean-up. The arrival trace is written before a confirmation is
    // stored, so wait on the deletions themselves, then see that one more wait adds no line.
    const std::string sDeleted = "deleting obsolete confirmation telegram from parter";
    const unsigned int nNoWait = 0x80000000u;
    EXPECT_TRUE(kedtest::WaitUntil([&] {
        EXPECT_EQ(nullptr, oClient.WaitForMsg(7, &nNoWait));
        return m_oSink.Count(sDeleted) >= 2;
    }));
    EXPECT_EQ(nullptr, oClient.WaitForMsg(7, &nNoWait));
    EXPECT_EQ(2u, m_oSink.Count(sDeleted));
}

TEST_F(CTraceTest, OneLinePerConfirmationBeyondTheBound) {
    // Eight batches of 40 unsolicited confirmations, each followed by a restart whose confirmation
    // is stored and taken, so that the trace datagrams of one batch fit the sink's socket buffer.
    // 328 stored, 8 taken, 255 kept at the end: 65 deleted.
    for (uint16_t nBatch = 0; nBatch < 8; ++nBatch) {
        for (uint16_t i = 0; i < 40; ++i) {
            m_oPeer.Send(kedtest::MakeTelegram(0x820C, static_cast<uint16_t>(1000 + 40 * nBatch + i), HexBytes("00")));
        }
        ASSERT_EQ(0, m_oClient.Restart());
        static_cast<void>(m_oSink.Texts());
    }
    EXPECT_EQ(65u, m_oSink.Count("deleting oldest unclaimed confirmation telegram, table limit reached", 65, 3000));
}

TEST_F(CTraceTest, UnstampedFrameIsNotedOnce) {
    CKedLinkClientCANDll oClient(1, 1000);
    oClient.DataInd(HexBytes("0C 00 03 02 00 00 23 01 00 00 01 AA BB 33").data(), 14);
    EXPECT_EQ(1u, m_oSink.Count("CAN Message has no timestamp.", 1, 3000));
    oClient.DataInd(kedtest::MakeTelegram(0x0203, 0, Bytes(70, 0)).data(), 77);
    EXPECT_EQ(1u, m_oSink.Count("Invalid CAN-Telegram received.", 1, 3000));
    oClient.DataInd(kedtest::MakeTelegram(0x0266, 0, HexBytes("05 10")).data(), 9);
    EXPECT_EQ(1u, m_oSink.Count("EMCY Indication.", 1, 3000));
}

TEST_F(CTraceTest, CommandParametersInTheirLayouts) {
    ASSERT_EQ(0, m_oClient.SetGlobals(500000, 'A', true, false, true));
    unsigned char nStatus = 0;
    unsigned int nValue = 0;
    ASSERT_EQ(0, m_oClient.CANopenSendSDORead('B', 0x1018, 'C', 500, nStatus, nValue));
    ASSERT_EQ(0, m_oClient.Write(0x1AB, nullptr, 0, 0, nullptr, nullptr));
    const std::vector<std::string> asTexts = m_oSink.Texts(9, 3000);
    EXPECT_TRUE(Contains(asTexts,
                         "SET_GLOBALS requested to 127.0.0.1, Operating mode=A, Baudrate=500000, "
                         "Termination=1, HighSpeed=0, TimestampOn=1"));
    EXPECT_TRUE(Contains(asTexts,
                         "CANOPEN_SDO_READ requested to 127.0.0.1, NodeID=B, Index=4120, Subindex=C, "
                         "Timeout=500"));
    EXPECT_TRUE(Contains(asTexts, "WRITE requested to 127.0.0.1,nIdentifier=0x1ab"));
}

}  // namespace
}  // namespace kedclienttest
