// The simulator's gateway model against the telegram bytes a KedLink CAN gateway exchanges.
#include "tools/gateway-sim/GatewayModel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"

namespace {

using kedsim::ByteVector;
using kedsim::CGatewayModel;
using kedsim::SCanFrame;
using kedsim::SLinkContext;
using kedsim::SModelOutput;
using kedsimtest::CheckedData;
using kedtest::MakeTelegram;

class CGatewayModelTest : public ::testing::Test {
protected:
    // bLimit stands for what the link owner would report; the model only sees it through the
    // context.
    SModelOutput Send(const ByteVector& ao, bool bLimit = false) {
        SLinkContext sContext;
        sContext.m_bLimitExceeded = bLimit;
        return m_oModel.HandleTelegram(ao.data(), ao.size(), sContext);
    }
    // Sends a request and returns the data of its single confirmation.
    ByteVector Confirm(uint16_t nCode, uint16_t nId, const ByteVector& aoData = {}) {
        // Confirm expects exactly one reply, with the top bit of the code set (0x0207 becomes
        // 0x8207) and the same message id. After a wrong count it returns no data, so the caller's
        // comparison fails as well.
        const SModelOutput sOut = Send(MakeTelegram(nCode, nId, aoData));
        EXPECT_EQ(1u, sOut.m_aoReplies.size()) << "code 0x" << std::hex << nCode;
        if (sOut.m_aoReplies.size() != 1)
            return {};
        return CheckedData(sOut.m_aoReplies[0], static_cast<uint16_t>(nCode | 0x8000), nId);
    }
    // Port 0 without loop back. GoogleTest builds a new fixture for each test, so settings, clock
    // and counters start afresh.
    CGatewayModel m_oModel{0, false};
};

// Worked examples of the wire: request bytes in, exact reply bytes out.
struct SExchangeCase {
    const char* m_sName;
    ByteVector m_aoRequest;
    ByteVector m_aoReply;  // empty: no reply
    bool m_bLimit;
    bool m_bClose;
};
// In RestartConfirmed 05 00 is the length after itself, 0C the command, 02 the CAN device type, 02
// 00 the message id, and the last 0C the XOR of 0C, 02, 02 and 00. The two connect rows with
// result 00 and 01 send identical bytes; only the limit differs. HostConfirmationIgnored has the
// top bit of the code set, so it is a confirmation and gets no answer.
const SExchangeCase kExchanges[] = {
    {"RestartConfirmed",
     {0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C},
     {0x06, 0x00, 0x0C, 0x82, 0x02, 0x00, 0x00, 0x8C},
     false,
     false},
    {"AliveAnswered",
     {0x09, 0x00, 0x0D, 0x02, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x94},
     {0x06, 0x00, 0x0D, 0x82, 0x00, 0x00, 0x00, 0x8F},
     false,
     false},
    {"AliveTooShort",
     {0x07, 0x00, 0x0D, 0x02, 0x00, 0x00, 0x88, 0x13, 0x94},
     {0x06, 0x00, 0x0D, 0x82, 0x00, 0x00, 0xFF, 0x70},
     false,
     false},
    {"ConnectAccepted",
     {0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02},
     {0x06, 0x00, 0x01, 0x82, 0x01, 0x00, 0x00, 0x82},
     false,
     false},
    {"ConnectBeyondLimit",
     {0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02},
     {0x06, 0x00, 0x01, 0x82, 0x01, 0x00, 0x01, 0x83},
     true,
     true},
    {"DisconnectConfirmedAndClosed",
     {0x05, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00},
     {0x06, 0x00, 0x02, 0x82, 0x00, 0x00, 0x00, 0x80},
     false,
     true},
    {"WriteDigital15",
     {0x09, 0x00, 0x41, 0x02, 0x03, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x4F},
     {0x06, 0x00, 0x41, 0x82, 0x03, 0x00, 0x00, 0xC0},
     false,
     false},
    {"UnconfirmedWriteAnswersNothing",
     {0x0C, 0x00, 0x03, 0x02, 0x05, 0x00, 0x23, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22, 0x15},
     {},
     false,
     false},
    {"HostConfirmationIgnored", {0x06, 0x00, 0x0D, 0x82, 0x00, 0x00, 0x00, 0x8F}, {}, false, false},
    {"OtherDeviceFamilyFails",
     {0x05, 0x00, 0x09, 0x01, 0x04, 0x00, 0x0C},
     {0x06, 0x00, 0x09, 0x81, 0x04, 0x00, 0xFF, 0x73},
     false,
     false},
};

class CGatewayExchangeTest : public CGatewayModelTest, public ::testing::WithParamInterface<SExchangeCase> {};

TEST_P(CGatewayExchangeTest, RepliesByteForByte) {
    const SExchangeCase& sCase = GetParam();
    const SModelOutput sOut = Send(sCase.m_aoRequest, sCase.m_bLimit);
    if (sCase.m_aoReply.empty()) {
        EXPECT_TRUE(sOut.m_aoReplies.empty());
    } else {
        ASSERT_EQ(1u, sOut.m_aoReplies.size());
        EXPECT_EQ(sCase.m_aoReply, sOut.m_aoReplies[0]);
    }
    EXPECT_EQ(sCase.m_bClose, sOut.m_bCloseLink);
    // Also checked for the rows without a reply: an ignored telegram is still well formed, unlike
    // those in kMalformed.
    EXPECT_FALSE(sOut.m_bMalformed);
}

INSTANTIATE_TEST_SUITE_P(Wire, CGatewayExchangeTest, ::testing::ValuesIn(kExchanges), kedtest::SCaseName());

TEST_F(CGatewayModelTest, RefusedConnectsAnswerTheConfiguredResultAndClose) {
    for (const uint8_t nResult : {uint8_t{0x01}, uint8_t{0xFF}}) {
        // The setting lasts until it is changed, so the exchange after the loop still gets the
        // last value, 0xFF.
        m_oModel.SetConnectResult(nResult);
        const SModelOutput sOut = Send({0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02});
        ASSERT_EQ(1u, sOut.m_aoReplies.size());
        EXPECT_EQ(ByteVector{nResult}, CheckedData(sOut.m_aoReplies[0], 0x8201, 1));
        EXPECT_TRUE(sOut.m_bCloseLink);
    }
    // 0xFF with the 1-byte confirmation the container sends to a refused socket.
    EXPECT_EQ((ByteVector{0x06, 0x00, 0x01, 0x82, 0x01, 0x00, 0xFF, 0x7D}),
              Send({0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x02}).m_aoReplies.at(0));
}

// Each Set stores what a later Get returns, in the Get's confirmation layout.
struct SRoundTripCase {
    const char* m_sName;
    uint16_t m_nSetCode;
    ByteVector m_aoSetData;
    uint16_t m_nGetCode;
    ByteVector m_aoGetData;  // result byte included
};
// In the globals the bit rate is bytes 1 to 4, low byte first: 40 42 0F 00 is 1000000 and 20 A1 07
// 00 is 500000. A Get need not mirror its Set: ZCard returns only the first five of seven bytes,
// Digital puts four more bytes before the outputs, and Analog puts the number of values, 3, in
// front.
const SRoundTripCase kRoundTrips[] = {
    {"Config", 0x0205, {0x01, 0x01}, 0x0206, {0x00, 0x01, 0x01}},
    {"GlobalsHighSpeed1M",
     0x0207,
     {0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x01, 0x00},
     0x0208,
     {0x00, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x01, 0x00}},
    {"Globals500kAll",
     0x0207,
     {0x02, 0x20, 0xA1, 0x07, 0x00, 0x01, 0x00, 0x01},
     0x0208,
     {0x00, 0x02, 0x20, 0xA1, 0x07, 0x00, 0x01, 0x00, 0x01}},
    {"ZCard", 0x0251, {0x05, 0x00, 0x01, 0xFF, 0x01, 0xFF, 0x01}, 0x0252, {0x00, 0x05, 0x00, 0x01, 0xFF, 0x01}},
    {"CanopenMode", 0x0260, {0x01}, 0x0261, {0x00, 0x01}},
    {"Digital", 0x0241, {0x0F, 0x00, 0x00, 0x00}, 0x0240, {0x00, 0, 0, 0, 0, 0x0F, 0x00, 0x00, 0x00}},
    {"Analog",
     0x0243,
     {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0},
     0x0242,
     {0x00, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0}},
};

class CGatewayRoundTripTest : public CGatewayModelTest, public ::testing::WithParamInterface<SRoundTripCase> {};

// The two message ids differ, and Confirm checks that each reply repeats its own.
TEST_P(CGatewayRoundTripTest, GetReturnsWhatSetStored) {
    const SRoundTripCase& sCase = GetParam();
    EXPECT_EQ(ByteVector{0x00}, Confirm(sCase.m_nSetCode, 7, sCase.m_aoSetData));
    EXPECT_EQ(sCase.m_aoGetData, Confirm(sCase.m_nGetCode, 8));
}

INSTANTIATE_TEST_SUITE_P(Settings, CGatewayRoundTripTest, ::testing::ValuesIn(kRoundTrips), kedtest::SCaseName());

TEST_F(CGatewayModelTest, FilterRoundTripsAllSixteenWords) {
    ByteVector aoFilter;
    // The values run from 1 to 190 without a repeat, so a swapped, doubled or dropped word shows
    // up in the comparison.
    for (uint8_t i = 0; i < 64; ++i)
        aoFilter.push_back(static_cast<uint8_t>(i * 3 + 1));
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0220, 2, aoFilter));
    ByteVector aoExpected{0x00};
    aoExpected.insert(aoExpected.end(), aoFilter.begin(), aoFilter.end());
    EXPECT_EQ(aoExpected, Confirm(0x0221, 3));
}

TEST_F(CGatewayModelTest, DefaultsBeforeAnySet) {
    // 1 Mbit/s, everything off.
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00}), Confirm(0x0208, 2));
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x00}), Confirm(0x0206, 3));
}

TEST_F(CGatewayModelTest, RejectedSetsLeaveTheStateAlone) {
    // Bit rate 0 is no valid bit rate; a short SetGlobals is a failed command.
    EXPECT_EQ(ByteVector{0x24}, Confirm(0x0207, 2, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01}));
    EXPECT_EQ(ByteVector{0xFF}, Confirm(0x0207, 3, {0x00, 0x20, 0xA1}));
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00}), Confirm(0x0208, 4));
}

TEST_F(CGatewayModelTest, SetTimeMovesTheGatewayClock) {
    // 1000 s, 250000 us, as in a time-stamped indication.
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x020B, 2, {0xE8, 0x03, 0x00, 0x00, 0x90, 0xD0, 0x03, 0x00}));
    const ByteVector aoTime = Confirm(0x020E, 3);
    // Result, a byte that tells whether the clock was set, then four bytes of seconds and four of
    // microseconds.
    ASSERT_EQ(10u, aoTime.size());
    EXPECT_EQ(0x01, aoTime[1]);  // the clock was set
    // The top byte is widened to unsigned before the shift, as shifting an int by 24 could reach
    // its sign bit.
    const uint32_t nSeconds = static_cast<uint32_t>(aoTime[2] | (aoTime[3] << 8) | (aoTime[4] << 16)) |
                              (static_cast<uint32_t>(aoTime[5]) << 24);
    // The clock runs on between Set and Get, so the test allows ten seconds for a slow machine
    // instead of an exact value.
    EXPECT_GE(nSeconds, 1000u);
    EXPECT_LE(nSeconds, 1010u);
}

TEST_F(CGatewayModelTest, UnconfirmedWritePutsTheFrameOnTheBus) {
    // Write data is the identifier (4 bytes, low first), the flags byte and up to eight data
    // bytes. Confirmation is off by default, so the frame is the only output.
    const SModelOutput sOut = Send(MakeTelegram(0x0203, 5, {0x23, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22}));
    EXPECT_TRUE(sOut.m_aoReplies.empty());
    ASSERT_EQ(1u, sOut.m_aoBusFrames.size());
    EXPECT_EQ(0x123u, sOut.m_aoBusFrames[0].m_nId);
    EXPECT_EQ(0, sOut.m_aoBusFrames[0].m_nFlags);
    EXPECT_EQ((ByteVector{0x11, 0x22}), sOut.m_aoBusFrames[0].m_aoData);
}

TEST_F(CGatewayModelTest, ExtendedRemoteWriteKeepsFlagsAndLength) {
    // Flags 3: 29-bit remote frame with DLC 4; a remote frame carries no data.
    const SModelOutput sOut = Send(MakeTelegram(0x0203, 5, {0x01, 0x00, 0xFF, 0x18, 0x03, 0xAA, 0xBB, 0xCC, 0xDD}));
    ASSERT_EQ(1u, sOut.m_aoBusFrames.size());
    EXPECT_EQ(0x18FF0001u, sOut.m_aoBusFrames[0].m_nId);
    EXPECT_EQ(3, sOut.m_aoBusFrames[0].m_nFlags);
    // The four bytes sent only set the length: the frame keeps size 4, and AA to DD are replaced
    // by zeros. Flag bit 0 marks the 29-bit identifier, bit 1 the remote frame.
    EXPECT_EQ(ByteVector(4, 0), sOut.m_aoBusFrames[0].m_aoData);
}

TEST_F(CGatewayModelTest, ConfirmedWriteReturnsTheGatewayTime) {
    // Without this Set the write below would get no reply at all.
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0205, 2, {0x01, 0x01}));
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x020B, 3, {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}));
    const ByteVector aoCnf = Confirm(0x0203, 4, {0x23, 0x01, 0x00, 0x00, 0x00, 0x11});
    // The result byte and then the gateway time, four bytes of seconds and four of microseconds.
    ASSERT_EQ(9u, aoCnf.size());
    EXPECT_EQ(0x00, aoCnf[0]);
    // The clock was set to 16 s, so the two low bytes are enough for the range checked here.
    const uint32_t nSeconds = static_cast<uint32_t>(aoCnf[1] | (aoCnf[2] << 8));
    EXPECT_GE(nSeconds, 16u);
    EXPECT_LE(nSeconds, 26u);
}

struct SBadWriteCase {
    const char* m_sName;
    ByteVector m_aoData;
};
// The header alone is five bytes, and a classic CAN frame holds at most eight data bytes. The two
// identifiers are the first ones out of range: 0x800 after 0x7FF, and 0x20000000 after 0x1FFFFFFF
// with the extended flag set.
const SBadWriteCase kBadWrites[] = {
    {"NoFlagsByte", {0x23, 0x01, 0x00, 0x00}},
    {"NineDataBytes", {0x23, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"StandardIdAbove11Bits", {0x00, 0x08, 0x00, 0x00, 0x00, 0x01}},
    {"ExtendedIdAbove29Bits", {0x00, 0x00, 0x00, 0x20, 0x01, 0x01}},
};

class CGatewayBadWriteTest : public CGatewayModelTest, public ::testing::WithParamInterface<SBadWriteCase> {};

TEST_P(CGatewayBadWriteTest, RefusedWithTransmitErrorWhenConfirmed) {
    // Confirmation is switched on so that the refusal can be seen; the result must be 21, and no
    // frame may reach the bus.
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0205, 2, {0x01, 0x00}));
    const SModelOutput sOut = Send(MakeTelegram(0x0203, 3, GetParam().m_aoData));
    EXPECT_TRUE(sOut.m_aoBusFrames.empty());
    ASSERT_EQ(1u, sOut.m_aoReplies.size());
    EXPECT_EQ(ByteVector{0x21}, CheckedData(sOut.m_aoReplies[0], 0x8203, 3));
}

INSTANTIATE_TEST_SUITE_P(Writes, CGatewayBadWriteTest, ::testing::ValuesIn(kBadWrites), kedtest::SCaseName());

TEST_F(CGatewayModelTest, BusFrameBecomesDataIndication) {
    SCanFrame sFrame;
    sFrame.m_nId = 0x123;
    sFrame.m_nFlags = kedsim::kFlagExtended;
    sFrame.m_aoData = {0xAA, 0xBB};
    // An indication uses the write's own code, 0x0203, without the top bit, and message id 0
    // because no request asked for it. The length 0x0C is code 2, id 2, CAN identifier 4, flags 1,
    // data 2 and check byte 1.
    EXPECT_EQ((ByteVector{0x0C, 0x00, 0x03, 0x02, 0x00, 0x00, 0x23, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x33}),
              m_oModel.BuildBusIndication(sFrame));
}

TEST_F(CGatewayModelTest, TimeStampsAppendTheGatewayTimeAndSetFlagsBit2) {
    // The last byte of the globals switches the time stamps on.
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0207, 2, {0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x020B, 3, {0xE8, 0x03, 0x00, 0x00, 0x90, 0xD0, 0x03, 0x00}));
    SCanFrame sFrame;
    sFrame.m_nId = 0x18FF0001;
    sFrame.m_nFlags = kedsim::kFlagExtended;
    sFrame.m_aoData = {1, 2, 3, 4, 5, 6, 7, 8};
    const ByteVector aoData = CheckedData(m_oModel.BuildBusIndication(sFrame), 0x0203, 0);
    // 4 bytes of identifier, 1 of flags, 8 of data, and 4 each for seconds and microseconds. The
    // flags are 05: extended (1) plus time stamp (4).
    ASSERT_EQ(21u, aoData.size());
    EXPECT_EQ((ByteVector{0x01, 0x00, 0xFF, 0x18, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}),
              ByteVector(aoData.begin(), aoData.begin() + 13));
    const uint32_t nSeconds = static_cast<uint32_t>(aoData[13] | (aoData[14] << 8) | (aoData[15] << 16));
    // Three bytes hold values up to 16777215, enough to show a microsecond part that failed to
    // carry into the seconds at 1000000.
    const uint32_t nMicroseconds = static_cast<uint32_t>(aoData[17] | (aoData[18] << 8) | (aoData[19] << 16));
    EXPECT_GE(nSeconds, 1000u);
    EXPECT_LE(nSeconds, 1010u);
    EXPECT_LT(nMicroseconds, 1000000u);
}

TEST(CGatewayLoopBackTest, WrittenFramesComeBackAsIndications) {
    CGatewayModel oModel(0, true);
    const ByteVector aoWrite = MakeTelegram(0x0203, 5, {0x23, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB});
    const SModelOutput sOut = oModel.HandleTelegram(aoWrite.data(), aoWrite.size(), SLinkContext());
    // With loop back the frame leaves as an echo and not as a bus frame. The echo is a complete
    // indication, the same bytes as for a frame received from the bus, so its message id is 0 and
    // not the 5 of the write.
    EXPECT_TRUE(sOut.m_aoBusFrames.empty());
    ASSERT_EQ(1u, sOut.m_aoEchoes.size());
    EXPECT_EQ((ByteVector{0x0C, 0x00, 0x03, 0x02, 0x00, 0x00, 0x23, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x33}),
              sOut.m_aoEchoes[0]);
}

TEST_F(CGatewayModelTest, CanopenCommandsNeedTheMode) {
    // Before the mode is switched on the command is refused with FE; the same data is sent again
    // below and then works.
    EXPECT_EQ(ByteVector{0xFE}, Confirm(0x0263, 2, {0x05, 0x01}));
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0260, 3, {0x01}));
    // NMT start node 5: COB-ID 0, command specifier first.
    SModelOutput sOut = Send(MakeTelegram(0x0263, 4, {0x05, 0x01}));
    // The request names the node first and the command second; the frame has them the other way
    // round, so 05 01 goes out as 01 05.
    ASSERT_EQ(1u, sOut.m_aoBusFrames.size());
    EXPECT_EQ(0x000u, sOut.m_aoBusFrames[0].m_nId);
    EXPECT_EQ((ByteVector{0x01, 0x05}), sOut.m_aoBusFrames[0].m_aoData);
    // TIME(0x1234, 1000): TIME_OF_DAY milliseconds then days.
    sOut = Send(MakeTelegram(0x0265, 5, {0x34, 0x12, 0xE8, 0x03, 0x00, 0x00}));
    ASSERT_EQ(1u, sOut.m_aoBusFrames.size());
    // The request gives the days (34 12) before the milliseconds (E8 03 00 00), so the model has
    // to swap the two fields for the frame on 0x100.
    EXPECT_EQ(0x100u, sOut.m_aoBusFrames[0].m_nId);
    EXPECT_EQ((ByteVector{0xE8, 0x03, 0x00, 0x00, 0x34, 0x12}), sOut.m_aoBusFrames[0].m_aoData);
}

TEST_F(CGatewayModelTest, SdoReadReturnsWhatSdoWriteStored) {
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0260, 2, {0x01}));
    // Unknown entry: NACK.
    EXPECT_EQ(ByteVector{0xFD}, Confirm(0x0268, 3, {0x05, 0x18, 0x10, 0x01, 0xF4, 0x01}));
    // This write has one more byte after the node than the read has: 05 00 18 10 01 here and 05 18
    // 10 01 there both mean index 0x1018, sub-index 1 of node 5. The two answers are alike, ending
    // in the four value bytes.
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x78, 0x56, 0x34, 0x12}),
              Confirm(0x0269, 4, {0x05, 0x00, 0x18, 0x10, 0x01, 0xF4, 0x01, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x78, 0x56, 0x34, 0x12}),
              Confirm(0x0268, 5, {0x05, 0x18, 0x10, 0x01, 0xF4, 0x01}));
    // A block write answers the number of bytes stored, 03 00 00 00 for AA BB CC; only the block
    // read returns the data.
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x03, 0x00, 0x00, 0x00}),
              Confirm(0x026B, 6, {0x05, 0x08, 0x10, 0x00, 0xF4, 0x01, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ((ByteVector{0x00, 0x00, 0xAA, 0xBB, 0xCC}), Confirm(0x026A, 7, {0x05, 0x08, 0x10, 0x00, 0xF4, 0x01}));
}

TEST_F(CGatewayModelTest, ObjectDictionariesDoNotGrowWithoutBound) {
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0260, 2, {0x01}));
    // 1024 entries of node 5 (index 0x2000 + i, sub-index 0); the 1025th is refused, a known
    // one may still change.
    for (uint16_t i = 0; i <= 1024; ++i) {
        // The index is split low byte first: i = 1024 gives 00 and 0x24, index 0x2400. As i runs
        // up to and including 1024, the last pass is the one that must be refused.
        const ByteVector aoWrite{0x05,
                                 0x00,
                                 static_cast<uint8_t>(i & 0xFF),
                                 static_cast<uint8_t>(0x20 + (i >> 8)),
                                 0x00,
                                 0xF4,
                                 0x01,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00};
        EXPECT_EQ(i < 1024 ? 0x00 : 0xFD, Confirm(0x0269, 3, aoWrite).at(0)) << i;
    }
    // Index 0x2000 was stored in the first pass, so this changes a value without adding an entry.
    EXPECT_EQ(0x00, Confirm(0x0269, 4, {0x05, 0x00, 0x00, 0x20, 0x00, 0xF4, 0x01, 0x02, 0x00, 0x00, 0x00}).at(0));
    // A block write to the new index 0x3000 is refused too: a block needs an entry under the same
    // limit.
    EXPECT_EQ(0xFD, Confirm(0x026B, 5, {0x05, 0x00, 0x30, 0x00, 0xF4, 0x01, 0xAA}).at(0));
}

TEST_F(CGatewayModelTest, SdoBlocksHoldAtMostOneMebibyte) {
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0260, 2, {0x01}));
    // 16 blocks of 65000 bytes fit (1040000), the 17th does not; a smaller replacement does.
    ByteVector aoBlock{0x05, 0x00, 0x30, 0x00, 0xF4, 0x01};
    // Six bytes of request header and the block. The telegram length comes to 65011, which still
    // fits its 16-bit field.
    aoBlock.resize(6 + 65000, 0x5A);
    for (uint8_t i = 0; i <= 16; ++i) {
        // Byte 3 is the sub-index, so each pass adds a new block instead of replacing one. 17
        // blocks would be 1105000 bytes, more than 1048576.
        aoBlock[3] = i;
        EXPECT_EQ(i < 16 ? 0x00 : 0xFD, Confirm(0x026B, 3, aoBlock).at(0)) << static_cast<int>(i);
    }
    // Replacing the block at sub-index 0 by one byte must give its 65000 bytes back: the total
    // falls to 975001, and the block refused before then fits at 1040001.
    EXPECT_EQ(0x00, Confirm(0x026B, 4, {0x05, 0x00, 0x30, 0x00, 0xF4, 0x01, 0xAA}).at(0));
    aoBlock[3] = 16;
    EXPECT_EQ(0x00, Confirm(0x026B, 5, aoBlock).at(0));
}

TEST_F(CGatewayModelTest, CanopenBusFramesBecomeCanopenIndications) {
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0260, 2, {0x01}));
    struct SCase {
        uint32_t m_nId;
        ByteVector m_aoFrame;
        uint16_t m_nCode;
        ByteVector m_aoData;
    };
    // CANopen puts the function in the upper bits of the identifier and the node in the lower
    // seven: 0x085 is an emergency from node 5, 0x705 its heartbeat, 0x185 its first transmit PDO.
    // 0x080 has node 0 and is SYNC. 0x123 matches none of these and keeps the layout of a plain
    // data indication, under code 0x026D.
    const SCase kCases[] = {
        {0x080, {}, 0x0264, {0x00}},
        {0x085, {0x10, 0x81, 0x11, 1, 2, 3, 4, 5}, 0x0266, {0x05, 0x10, 0x81, 0x11, 1, 2, 3, 4, 5}},
        {0x705, {0x7F}, 0x026C, {0x05, 0x7F}},
        {0x185, {0xAA, 0xBB}, 0x0267, {0x05, 0x01, 0x02, 0xAA, 0xBB}},
        {0x123, {0x11}, 0x026D, {0x23, 0x01, 0x00, 0x00, 0x00, 0x11}},
    };
    for (const SCase& sCase : kCases) {
        SCanFrame sFrame;
        sFrame.m_nId = sCase.m_nId;
        sFrame.m_aoData = sCase.m_aoFrame;
        EXPECT_EQ(sCase.m_aoData, CheckedData(m_oModel.BuildBusIndication(sFrame), sCase.m_nCode, 0))
            << "id 0x" << std::hex << sCase.m_nId;
    }
}

TEST_F(CGatewayModelTest, FaultsSilenceAliveOrEverythingAndOverrideResults) {
    const ByteVector aoAlive{0x09, 0x00, 0x0D, 0x02, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x94};
    m_oModel.SetNoAlive(true);
    EXPECT_TRUE(Send(aoAlive).m_aoReplies.empty());
    // Only the alive telegram goes unanswered; other commands still work, which is what sets this
    // fault apart from full silence.
    EXPECT_EQ(1u, Send(MakeTelegram(0x0208, 2)).m_aoReplies.size());
    // Taken back before the next fault, so that the missing alive answer below is due to SetSilent
    // alone.
    m_oModel.SetNoAlive(false);
    m_oModel.SetSilent(true);
    EXPECT_TRUE(Send(aoAlive).m_aoReplies.empty());
    EXPECT_TRUE(Send(MakeTelegram(0x0208, 3)).m_aoReplies.empty());
    m_oModel.SetSilent(false);
    m_oModel.SetResultOverride(0x07, 0x24);
    // The request is valid and would store 500000 bit/s. The Get that follows still shows the
    // defaults, so a forced result keeps the command from running, and the same request succeeds
    // once the override is lifted.
    EXPECT_EQ(ByteVector{0x24}, Confirm(0x0207, 4, {0x00, 0x20, 0xA1, 0x07, 0x00, 0x01, 0x01, 0x01}));
    EXPECT_EQ((ByteVector{0x00, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00}), Confirm(0x0208, 5));
    m_oModel.SetResultOverride(0x07, -1);
    EXPECT_EQ(ByteVector{0x00}, Confirm(0x0207, 6, {0x00, 0x20, 0xA1, 0x07, 0x00, 0x01, 0x01, 0x01}));
}

struct SMalformedCase {
    const char* m_sName;
    ByteVector m_aoBytes;
};
// SixBytes has a length field that matches its size (4 = 6 - 2), so it fails only for being
// shorter than the minimum of seven. The three wrong lengths belong to a telegram whose right
// value is 5. ConnectWrongCheckByte ends in 03 where 02 is right, and must neither be answered nor
// close the link.
const SMalformedCase kMalformed[] = {
    {"Empty", {}},
    {"SixBytes", {0x04, 0x00, 0x0C, 0x02, 0x02, 0x00}},
    {"LengthTooLarge", {0x06, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}},
    {"LengthTooSmall", {0x04, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}},
    {"LengthFFFF", {0xFF, 0xFF, 0x0C, 0x02, 0x02, 0x00, 0x0C}},
    {"WrongCheckByte", {0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0D}},
    {"ConnectWrongCheckByte", {0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x03}},
};

class CGatewayMalformedTest : public CGatewayModelTest, public ::testing::WithParamInterface<SMalformedCase> {};

TEST_P(CGatewayMalformedTest, DroppedWithoutAnswer) {
    // For the Empty row data() may be a null pointer, so the model has to look at the size before
    // it reads a byte.
    const SModelOutput sOut = Send(GetParam().m_aoBytes);
    EXPECT_TRUE(sOut.m_bMalformed);
    EXPECT_TRUE(sOut.m_aoReplies.empty());
    EXPECT_TRUE(sOut.m_aoBusFrames.empty());
    EXPECT_FALSE(sOut.m_bCloseLink);
    // The model is new for each row, so the count is exactly one.
    EXPECT_EQ(1u, m_oModel.GetCounters().m_nMalformed);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CGatewayMalformedTest, ::testing::ValuesIn(kMalformed), kedtest::SCaseName());

}  // namespace
