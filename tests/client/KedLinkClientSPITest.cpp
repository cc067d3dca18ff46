// The SPI client against the scripted gateway peer: request bytes, full-duplex padding and
// cutting, the waiting and the split sequence with the checks of the later fetch, offsets,
// EEPROM addresses and the request traces with their levels.
#include "client/KedLinkClientSPI.h"
#include "tests/client/FamilyCases.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kedclienttest {
namespace {

using CSPI = CKedLinkClientSPI;

// Copies n raw chars into Bytes so that a whole receive buffer, including the bytes the client
// left alone, can be compared with expected hex.
Bytes Buffer(const char* p, size_t n) { return Bytes(p, p + n); }

const char kSequence[] = {1, 2, 3};

// The peer's default answers leave out every command number 3 (a CAN write): DataReq is
// answered with result 0 unless a test says otherwise.
template <typename TBase>
class CWithDataReqAnswer : public TBase {
protected:
    // The answer is set before the base class runs its own SetUp, so it is in place for whatever
    // the base does there. The this-> is needed because m_oAnswers belongs to a base that depends
    // on the template parameter.
    void SetUp() override {
        this->m_oAnswers.Set(0x0303, HexBytes("00"));
        TBase::SetUp();
    }
};

using CSPITest = CWithDataReqAnswer<CConnectedFamilyTest<CSPI>>;

// ---- requests, byte for byte, and their traces ----------------------------------------

const char kFourBytes[] = {0x11, 0x22, 0x33, 0x44};

// The peer listens on 127.0.0.1, the address that follows each trace text.
const SFamilyCommandCase<CSPI> kCommandCases[] = {
    {"SetGlobals", [](CSPI& o) { return o.SetGlobals(1000000, 'A', 'B', 'C'); }, 0x0307, "40 42 0F 00 41 42 43", 4,
     "SET_GLOBALS requested to 127.0.0.1, SignalLevel=A, AuXVoltage=B, ClockMode=C, Baudrate=1000000"},
    {"GetGlobals",
     [](CSPI& o) {
         unsigned int nBaudrate = 0;
         unsigned char n1 = 0, n2 = 0, n3 = 0;
         return o.GetGlobals(nBaudrate, n1, n2, n3);
     },
     0x0308, "", 4, "GET_GLOBALS requested to 127.0.0.1"},
    {"DataReqPadsUpToTheBytesToReceive",
     [](CSPI& o) {
         char acReceive[4];
         return o.DataReq(kFourBytes, 2, acReceive, 4);
     },
     0x0303, "11 22 00 00"},
    {"DataReqSendsAllWhenReceivingFewer",
     [](CSPI& o) {
         char acReceive[2];
         return o.DataReq(kFourBytes, 4, acReceive, 2);
     },
     0x0303, "11 22 33 44"},
    {"DataReqOnlyReceiving",
     [](CSPI& o) {
         char acReceive[3];
         return o.DataReq(nullptr, 0, acReceive, 3);
     },
     0x0303, "00 00 00"},
    {"DataReqNothingToSendOrReceive", [](CSPI& o) { return o.DataReq(nullptr, 0, nullptr, 0); }, 0x0303, "", 8,
     "DATA REQ requested to 127.0.0.1"},
    {"SequenceReqWaiting", [](CSPI& o) { return o.SequenceReq(kSequence, 3, nullptr, 0); }, 0x0314, "01 02 03", 8,
     "SEQUENCE REQ requested to 127.0.0.1"},
    {"SequenceReqNotWaiting", [](CSPI& o) { return o.SequenceReq(kSequence, 3, nullptr); }, 0x0314, "01 02 03", 8,
     "SEQUENCE REQ requested to 127.0.0.1"},
    {"ReadDigitalCarriesTheSPIType",
     [](CSPI& o) {
         unsigned int n1 = 0, n2 = 0;
         return o.ReadDigital(n1, n2);
     },
     0x0340, ""},
};

using CSPIRequestTest = CWithDataReqAnswer<CFamilyRequestTest<CSPI>>;
TEST_P(CSPIRequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CSPIRequestTest, ::testing::ValuesIn(kCommandCases), SCaseName());

using CSPITraceTest = CWithDataReqAnswer<CFamilyTraceTest<CSPI>>;
TEST_P(CSPITraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CSPITraceTest, ::testing::ValuesIn(Traced(kCommandCases)), SCaseName());

// A null pointer with a count above 0 gives 0x920000 in the exchange and in both sequence forms,
// before an id is drawn or anything is sent. The id variable keeps its 7.
TEST_F(CSPITest, MissingDataIsRefusedUnsent) {
    char acReceive[2];
    short nMsgID = 7;
    EXPECT_EQ(0x920000, m_oClient.DataReq(nullptr, 2, acReceive, 2));
    EXPECT_EQ(0x920000, m_oClient.SequenceReq(nullptr, 2, acReceive, 2));
    EXPECT_EQ(0x920000, m_oClient.SequenceReq(nullptr, 2, &nMsgID));
    EXPECT_EQ(7, nMsgID);
    // This valid command must be the only telegram the peer has seen. It carries id 2, the same
    // first id the split sequence gets on a newly opened client, so the three refused calls left
    // the counter alone.
    ASSERT_EQ(0, m_oClient.SetGlobals(0, 0, 0, 0));
    ASSERT_EQ(1u, m_oPeer.Received().size());
    EXPECT_EQ(2, kedtest::TelegramMsgId(m_oPeer.Received()[0]));  // no id was used up
}

// ---- confirmations ---------------------------------------------------------------------

void ExpectReceived(const std::function<int(char*)>& oCall, int nResult, const char* sBuffer) {
    // Prefilling with 0x55 makes untouched bytes visible: "A0 A1 55 55" proves that two bytes were
    // copied and nothing was written behind them. The expected text must therefore name all four
    // bytes, and a call may pass a capacity of 4 at most.
    char acBuffer[4];
    std::memset(acBuffer, 0x55, sizeof acBuffer);
    EXPECT_EQ(nResult, oCall(acBuffer));
    EXPECT_EQ(HexBytes(sBuffer), Buffer(acBuffer, sizeof acBuffer));
}

const SFamilyDecodeCase<CSPI> kDecodeCases[] = {
    {"GetGlobals", 0x0308, "00 40 42 0F 00 01 02 03",
     [](CSPI& o) {
         // The start values differ from the expected ones, so a match shows that each output was
         // written. 40 42 0F 00 is read low byte first as 0x000F4240, which is 1000000.
         unsigned int nBaudrate = 0;
         unsigned char nLevel = 0, nAux = 0, nMode = 0;
         EXPECT_EQ(0, o.GetGlobals(nBaudrate, nLevel, nAux, nMode));
         EXPECT_EQ(1000000u, nBaudrate);
         EXPECT_EQ(1, nLevel);
         EXPECT_EQ(2, nAux);
         EXPECT_EQ(3, nMode);
     }},
    {"GetGlobalsSevenBytesWritesNothing", 0x0308, "00 40 42 0F 00 01 02",
     [](CSPI& o) {
         // A full block is the result byte, four baud rate bytes and three single bytes, eight in
         // all. With seven the call still returns 0, but it writes nothing, not even the baud
         // rate, whose four bytes are complete.
         unsigned int nBaudrate = 9;
         unsigned char nLevel = 9, nAux = 9, nMode = 9;
         EXPECT_EQ(0, o.GetGlobals(nBaudrate, nLevel, nAux, nMode));
         EXPECT_EQ(9u, nBaudrate);
         EXPECT_EQ(9, nLevel);
         EXPECT_EQ(9, nAux);
         EXPECT_EQ(9, nMode);
     }},
    {"GetGlobalsFailureWritesNothing", 0x0308, "20 40 42 0F 00 01 02 03",
     [](CSPI& o) {
         // Here the block is complete and only the result byte 20 is bad. It is returned as 0x320
         // and the outputs keep their 9, so callers must not read them after a failure.
         unsigned int nBaudrate = 9;
         unsigned char nLevel = 9, nAux = 9, nMode = 9;
         EXPECT_EQ(0x320, o.GetGlobals(nBaudrate, nLevel, nAux, nMode));
         EXPECT_EQ(9u, nBaudrate);
         EXPECT_EQ(9, nMode);
     }},
    {"DataReqCopiesAtMostTheBytesToReceive", 0x0303, "00 A0 A1 A2 A3",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.DataReq(kFourBytes, 4, p, 2); }, 0, "A0 A1 55 55"); }},
    {"DataReqShortAnswer", 0x0303, "00 A0",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.DataReq(kFourBytes, 2, p, 4); }, 0, "A0 55 55 55"); }},
    {"DataReqFailureStillCopies", 0x0303, "21 A0 A1",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.DataReq(kFourBytes, 2, p, 2); }, 0x321, "A0 A1 55 55"); }},
    {"DataReqEmptyConfirmation", 0x0303, "",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.DataReq(kFourBytes, 2, p, 2); }, 0xC0300, "55 55 55 55"); }},
    {"DataReqIntoNoBuffer", 0x0303, "00 A0 A1", [](CSPI& o) { EXPECT_EQ(0, o.DataReq(nullptr, 0, nullptr, 2)); }},
    // The form that counts: a short answer shows as fewer bytes, not as the buffer's old ones.
    {"DataReqCountsAShortAnswer", 0x0303, "00 A0",
     [](CSPI& o) {
         char acReceive[4] = {};
         unsigned short nReceived = 9;
         EXPECT_EQ(0, o.DataReq(kFourBytes, 2, acReceive, 4, nReceived));
         EXPECT_EQ(1, nReceived);
     }},
    {"DataReqCountsAWholeAnswer", 0x0303, "00 A0 A1 A2 A3 A4",
     [](CSPI& o) {
         char acReceive[4] = {};
         unsigned short nReceived = 9;
         EXPECT_EQ(0, o.DataReq(kFourBytes, 4, acReceive, 4, nReceived));
         EXPECT_EQ(4, nReceived);
     }},
    // The waiting form hands over the bytes after the result byte, as the fetch does.
    {"SequenceReqResultBytesAfterTheResultByte", 0x0314, "00 B0 B1 B2",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.SequenceReq(kSequence, 3, p, 4); }, 0, "B0 B1 B2 55"); }},
    {"SequenceReqUpToTheCapacity", 0x0314, "00 B0 B1 B2",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.SequenceReq(kSequence, 3, p, 2); }, 0, "B0 B1 55 55"); }},
    {"SequenceReqTimeoutStillCopies", 0x0314, "31 B0",
     [](CSPI& o) { ExpectReceived([&](char* p) { return o.SequenceReq(kSequence, 3, p, 4); }, 0x331, "B0 55 55 55"); }},
    {"SequenceReqEmptyConfirmation", 0x0314, "",
     [](CSPI& o) {
         ExpectReceived([&](char* p) { return o.SequenceReq(kSequence, 3, p, 4); }, 0xC0300, "55 55 55 55");
     }},
};

using CSPIDecodeTest = CFamilyDecodeTest<CSPI>;
TEST_P(CSPIDecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CSPIDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

// ---- the split sequence -----------------------------------------------------------------

constexpr unsigned int kShortTimeoutMs = 1000;

// Sends a sequence without waiting, fetches its confirmation by id, then fetches again to show
// that the first fetch removed it from the client.
TEST_F(CSPITest, SplitSequenceDeliversOnceThenTimesOut) {
    m_oAnswers.Set(0x0314, HexBytes("00 B0 B1 B2"));
    // A client of its own with a 1000 ms time-out, so that the fetch that must time out has a
    // known length.
    CKedLinkClientSPI oClient(kShortTimeoutMs);
    // A failed ASSERT inside a helper leaves only that helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(Connect(oClient));
    ASSERT_EQ(0, oClient.Open());
    // Drops whatever connecting and opening have sent, so that the count further down covers the
    // sequence alone.
    m_oPeer.ClearReceived();
    short nMsgID = -1;
    // Passing a pointer to the id selects the form that returns after sending. The id it hands out
    // is the key for the later fetch.
    ASSERT_EQ(0, oClient.SequenceReq(kSequence, 3, &nMsgID));
    EXPECT_EQ(2, nMsgID);
    char acResult[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(0, oClient.SequenceGetCnf(nMsgID, acResult, 4));
    EXPECT_EQ(HexBytes("B0 B1 B2 55"), Buffer(acResult, sizeof acResult));
    // Still one telegram after the fetch: fetching sends nothing itself. The request has the same
    // code and data as in the waiting form.
    ASSERT_EQ(1u, m_oPeer.Received().size());
    EXPECT_EQ(kedtest::ToHex(kedtest::MakeTelegram(0x0314, 2, HexBytes("01 02 03"))),
              kedtest::ToHex(m_oPeer.Received()[0]));

    // Taken once: the second fetch waits out the client's whole time-out.
    const auto oStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0x40000, oClient.SequenceGetCnf(nMsgID, acResult, 4));
    const auto nElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oStart).count();
    // The 10 ms of slack allow for timer rounding; a fetch that gave up at once would still fail
    // here.
    EXPECT_GE(nElapsedMs, static_cast<long long>(kShortTimeoutMs) - 10);
}

TEST_F(CSPITest, FetchesFindTheirOwnConfirmationInAnyOrder) {
    // Every sequence is answered with result 0 and its own bytes.
    m_oPeer.SetHandler([this](const Bytes& aoTelegram) {
        // The new handler replaces the old one completely, so requests other than the sequence are
        // passed on to the scripted answers.
        if (kedtest::TelegramCode(aoTelegram) != 0x0314) {
            return m_oAnswers(aoTelegram);
        }
        // The echo makes each confirmation recognisable by content, so a fetch that took the wrong
        // one would show it.
        Bytes aoData{0x00};
        const Bytes aoSequence = kedtest::TelegramData(aoTelegram);
        aoData.insert(aoData.end(), aoSequence.begin(), aoSequence.end());
        return std::vector<Bytes>{kedtest::MakeConfirmation(aoTelegram, aoData)};
    });
    const char acFirst[] = {0x0A, 0x0B};
    const char acSecond[] = {0x0C};
    short nFirst = 0;
    short nSecond = 0;
    ASSERT_EQ(0, m_oClient.SequenceReq(acFirst, 2, &nFirst));
    ASSERT_EQ(0, m_oClient.SequenceReq(acSecond, 1, &nSecond));
    // Both requests are out before either is fetched, and their ids are consecutive.
    EXPECT_EQ(nFirst + 1, nSecond);
    char acResult[3] = {0x55, 0x55, 0x55};
    // The later request is fetched first. Its single byte gives 0C 55 55; the next fetch reuses
    // the buffer without a refill, writes 0A 0B over the first two bytes and leaves the third at
    // 0x55.
    EXPECT_EQ(0, m_oClient.SequenceGetCnf(nSecond, acResult, 3));
    EXPECT_EQ(HexBytes("0C 55 55"), Buffer(acResult, sizeof acResult));
    EXPECT_EQ(0, m_oClient.SequenceGetCnf(nFirst, acResult, 3));
    EXPECT_EQ(HexBytes("0A 0B 55"), Buffer(acResult, sizeof acResult));
}

// Outstanding split sequences are the caller's: their confirmations stay however many and however
// large they are (20 x 65,007 bytes, beyond the table's 1 MiB), and whatever the peer sends
// beside them: of 300 confirmations nobody asked for, the newest 255 stay with the restart's
// (256 entries), worked out as for any table without split sequences.
TEST_F(CSPITest, OutstandingSequencesKeepTheirConfirmationsBeyondTheBounds) {
    constexpr int kSequences = 20;
    m_oPeer.SetHandler([this](const Bytes& aoTelegram) {
        if (kedtest::TelegramCode(aoTelegram) != 0x0314) {
            return m_oAnswers(aoTelegram);
        }
        Bytes aoData(65000, kedtest::TelegramData(aoTelegram)[0]);
        aoData[0] = 0x00;  // result byte
        return std::vector<Bytes>{kedtest::MakeConfirmation(aoTelegram, aoData)};
    });
    std::vector<short> anIds;
    for (int i = 0; i < kSequences; ++i) {
        const char cIndex = static_cast<char>(i + 1);
        short nMsgID = 0;
        ASSERT_EQ(0, m_oClient.SequenceReq(&cIndex, 1, &nMsgID));
        anIds.push_back(nMsgID);
    }
    for (uint16_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(m_oPeer.Send(kedtest::MakeTelegram(0x830C, static_cast<uint16_t>(1000 + i), {0x00})));
    }
    // The restart's confirmation comes after all of them on the stream.
    ASSERT_EQ(0, m_oClient.Restart());
    EXPECT_EQ(static_cast<size_t>(kSequences + 255), m_oClient.GetStoredCount());
    for (int i = 0; i < kSequences; ++i) {
        char acResult[2] = {0x55, 0x55};
        ASSERT_EQ(0, m_oClient.SequenceGetCnf(anIds[static_cast<size_t>(i)], acResult, 2)) << "sequence " << i;
        EXPECT_EQ(Bytes(2, static_cast<uint8_t>(i + 1)), Buffer(acResult, 2));
    }
}

// At most 64 sequences wait for their fetch: the next is refused unsent, its id variable left
// alone, until a fetch frees a place.
TEST_F(CSPITest, SequenceBeyondTheOutstandingLimitIsRefusedUnsent) {
    m_oAnswers.Set(0x0314, HexBytes("00 5A"));
    std::vector<short> anIds(64);
    for (short& nMsgID : anIds) {
        ASSERT_EQ(0, m_oClient.SequenceReq(kSequence, 3, &nMsgID));
    }
    short nRefused = 77;
    EXPECT_EQ(0x930000, m_oClient.SequenceReq(kSequence, 3, &nRefused));
    EXPECT_EQ(77, nRefused);
    char cResult = 0;
    EXPECT_EQ(0, m_oClient.SequenceGetCnf(anIds.front(), &cResult, 1));
    short nNext = 0;
    EXPECT_EQ(0, m_oClient.SequenceReq(kSequence, 3, &nNext));
    EXPECT_EQ(anIds.back() + 1, nNext) << "the refused request took no id";
    EXPECT_EQ(0x930000, m_oClient.SequenceReq(kSequence, 3, nullptr));
    // The restart's request follows every sequence sent before it on the stream.
    ASSERT_EQ(0, m_oClient.Restart());
    EXPECT_EQ(65u, m_oPeer.ReceivedWithCode(0x0314).size());
    for (size_t i = 1; i < anIds.size(); ++i) {
        EXPECT_EQ(0, m_oClient.SequenceGetCnf(anIds[i], &cResult, 1));
    }
    EXPECT_EQ(0, m_oClient.SequenceGetCnf(nNext, &cResult, 1));
    EXPECT_EQ(0x5A, cResult);
}

// A sequence whose confirmation never comes holds its place only until it is older than the stale
// age (time-out / 100 s: 1 s for a time-out of 100 ms), when no fetch could find it anyway.
TEST_F(CSPITest, UnconfirmedSequencesGiveUpTheirPlaceAtTheStaleAge) {
    m_oAnswers.Silence(0x0314);
    CKedLinkClientSPI oClient(100);
    ASSERT_EQ(0, ConnectRetrying(oClient, m_oPeer));
    ASSERT_EQ(0, oClient.Open());
    const auto tStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(0, oClient.SequenceReq(kSequence, 3, nullptr));
    }
    ASSERT_EQ(0x930000, oClient.SequenceReq(kSequence, 3, nullptr));
    ASSERT_TRUE(kedtest::WaitUntil([&] { return oClient.SequenceReq(kSequence, 3, nullptr) == 0; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(1000));
}

TEST(CSPIUnconnectedTest, SequenceReqGivesItsIdWhateverTheSendResult) {
    CKedLinkClientSPI oClient(kShortTimeoutMs);
    ASSERT_EQ(0, oClient.Open());
    short nMsgID = -1;
    // The send fails with 0x30000 for want of a connection, yet the id is already drawn and
    // stored. A caller must judge success by the return value, not by the id.
    EXPECT_EQ(0x30000, oClient.SequenceReq(kSequence, 3, &nMsgID));
    EXPECT_EQ(2, nMsgID);
    // A null id pointer is accepted, and the call still uses up id 3, which is why the next one
    // reports 4.
    EXPECT_EQ(0x30000, oClient.SequenceReq(kSequence, 3, nullptr));
    EXPECT_EQ(0x30000, oClient.SequenceReq(kSequence, 3, &nMsgID));
    EXPECT_EQ(4, nMsgID);
}

// What the fetch makes of the telegram that came back for its id.
struct SFetchCase {
    const char* m_sName;
    // Builds the complete telegram instead of only its data, so that a row can spoil the code or
    // the check byte.
    std::function<Bytes(const Bytes& aoRequest)> m_oReply;
    int m_nResult;
    // The full two-byte receive buffer after the fetch; 55 marks a byte that was not written.
    const char* m_sBuffer;
};

// GoogleTest finds this overload through the type's namespace and prints the case name in failure
// messages instead of the object's raw bytes.
void PrintTo(const SFetchCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

const SFetchCase kFetchCases[] = {
    {"NotTheSequenceCode",
     [](const Bytes& aoRequest) {
         // The id is right and only the code is wrong: 0x8315 instead of 0x8314, the request code
         // with its top bit set. The fetch finds the telegram by id, then rejects it with 0xB0000
         // and copies nothing.
         return kedtest::MakeTelegram(0x8315, kedtest::TelegramMsgId(aoRequest), HexBytes("00 B0"));
     },
     0xB0000, "55 55"},
    {"BadCheckByte",
     [](const Bytes& aoRequest) {
         Bytes aoReply = kedtest::MakeConfirmation(aoRequest, HexBytes("00 B0"));
         // Inverting the last byte of an otherwise correct confirmation makes the check byte its
         // only error. B0 is not handed over.
         aoReply.back() ^= 0xFF;
         return aoReply;
     },
     0xA0000, "55 55"},
    {"GatewayFailureStillCopies",
     [](const Bytes& aoRequest) { return kedtest::MakeConfirmation(aoRequest, HexBytes("30 B0")); }, 0x330, "B0 55"},
    {"EmptyConfirmationCopiesNothing",
     [](const Bytes& aoRequest) { return kedtest::MakeConfirmation(aoRequest, Bytes()); }, 0xC0300, "55 55"},
    {"MoreThanTheCapacity",
     [](const Bytes& aoRequest) { return kedtest::MakeConfirmation(aoRequest, HexBytes("00 B0 B1 B2")); }, 0, "B0 B1"},
};

// WithParamInterface adds just the parameter, because CSPITest already brings in the GoogleTest
// base class; TestWithParam would bring in a second one.
class CSPIFetchTest : public CSPITest, public ::testing::WithParamInterface<SFetchCase> {};

TEST_P(CSPIFetchTest, ChecksTheConfirmationLikeAWaitingSend) {
    const SFetchCase& sCase = GetParam();
    m_oPeer.SetHandler([this, &sCase](const Bytes& aoTelegram) {
        if (kedtest::TelegramCode(aoTelegram) != 0x0314) {
            return m_oAnswers(aoTelegram);
        }
        return std::vector<Bytes>{sCase.m_oReply(aoTelegram)};
    });
    short nMsgID = 0;
    ASSERT_EQ(0, m_oClient.SequenceReq(kSequence, 3, &nMsgID));
    char acResult[2] = {0x55, 0x55};
    // The capacity of 2 is smaller than the three bytes of the last row, which are cut to B0 B1
    // with the result still 0. Result byte 30 comes back as 0x330 with its data copied.
    EXPECT_EQ(sCase.m_nResult, m_oClient.SequenceGetCnf(nMsgID, acResult, 2));
    EXPECT_EQ(HexBytes(sCase.m_sBuffer), Buffer(acResult, sizeof acResult));
}

INSTANTIATE_TEST_SUITE_P(Replies, CSPIFetchTest, ::testing::ValuesIn(kFetchCases), SCaseName());

// ---- offsets and EEPROM addresses ------------------------------------------------------------

struct SOffsetCase {
    const char* m_sName;
    // Kept as an int so that the table can also hold 5 and -1, which lie outside the formats that
    // yield bytes.
    int m_nFormat;
    const char* m_sBytes;
};

void PrintTo(const SOffsetCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CSPIOffsetTest : public ::testing::TestWithParam<SOffsetCase> {};

TEST_P(CSPIOffsetTest, LowBytesMostSignificantFirst) {
    const SOffsetCase& sCase = GetParam();
    // Format n from 1 to 4 keeps the n lowest bytes, highest first: format 2 turns 0x12345678 into
    // 56 78. The other values tried, 0, 5 and -1, give an empty result.
    EXPECT_EQ(HexBytes(sCase.m_sBytes),
              ToBytes(CKedLinkClientSPI::ToOffset(0x12345678,
                                                  static_cast<CKedLinkClientSPI::EOffsetFormat>(sCase.m_nFormat))));
}

INSTANTIATE_TEST_SUITE_P(Formats, CSPIOffsetTest,
                         ::testing::Values(SOffsetCase{"Format0", 0, ""}, SOffsetCase{"Format1", 1, "78"},
                                           SOffsetCase{"Format2", 2, "56 78"}, SOffsetCase{"Format3", 3, "34 56 78"},
                                           SOffsetCase{"Format4", 4, "12 34 56 78"}, SOffsetCase{"Format5", 5, ""},
                                           SOffsetCase{"FormatMinus1", -1, ""}),
                         SCaseName());

struct SAddressCase {
    const char* m_sName;
    unsigned short m_nChip;
    unsigned int m_nOffset;
    unsigned int m_nType;
    unsigned short m_nSlaveAddress;
};

void PrintTo(const SAddressCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CSPIAddressTest : public ::testing::TestWithParam<SAddressCase> {};

TEST_P(CSPIAddressTest, AsTheI2CVariantsUpTo300) {
    const SAddressCase& sCase = GetParam();
    // The address starts from 0xA0, and the offset bits that do not fit the memory's own address
    // bytes move into it. For type 0x108, chip 1 adds 4 and bit 8 of offset 0x1FF adds 2, giving
    // 0xA6. For type 0x208, chip 1 adds 8 and offset 0x100 adds 2, giving 0xAA. For type 0x008
    // only the chip counts: 3 shifted left by one makes 0xA6.
    EXPECT_EQ(sCase.m_nSlaveAddress,
              CKedLinkClientSPI::GetEEPROMSlaveAddress(sCase.m_nChip, sCase.m_nOffset, sCase.m_nType));
}

// Bit 10 does not count: 0x510 is read as 0x110 (chip bits at 2, offset bit 16 at address bit 1).
INSTANTIATE_TEST_SUITE_P(Variants, CSPIAddressTest,
                         ::testing::Values(SAddressCase{"Type8Chip3", 3, 0x1234, 0x008, 0xA6},
                                           SAddressCase{"Type108Chip1", 1, 0x1FF, 0x108, 0xA6},
                                           SAddressCase{"Type208Chip1", 1, 0x100, 0x208, 0xAA},
                                           SAddressCase{"Type308", 7, 0x7FF, 0x308, 0xAE},
                                           SAddressCase{"Type510ReadAs110", 0, 0x10000, 0x510, 0xA2},
                                           SAddressCase{"BitsAbove10Ignored", 1, 0x100, 0x10208, 0xAA}),
                         SCaseName());

TEST_F(CSPITest, FailedFetchTracesTheErrorTextAndCodeAtTheEngineLevel) {
    m_oPeer.SetHandler([this](const Bytes& aoTelegram) {
        if (kedtest::TelegramCode(aoTelegram) != 0x0314) {
            return m_oAnswers(aoTelegram);
        }
        // The id matches but the code does not, so sending succeeds and the error arises only in
        // the fetch.
        return std::vector<Bytes>{kedtest::MakeTelegram(0x8315, kedtest::TelegramMsgId(aoTelegram), HexBytes("00"))};
    });
    CTraceSink oSink(0x10);
    // Without an active sink the count at the end would say nothing about the client.
    ASSERT_TRUE(oSink.IsActive());
    short nMsgID = 0;
    ASSERT_EQ(0, m_oClient.SequenceReq(kSequence, 3, &nMsgID));
    // A null buffer with capacity 0 is allowed; only the error matters here. Its trace is the
    // error text followed by the code in lower-case hex.
    EXPECT_EQ(0xB0000, m_oClient.SequenceGetCnf(nMsgID, nullptr, 0));
    EXPECT_EQ(1u, oSink.Count("KedLink TCP/IP telegram is not confirmed by partner: 0xb0000", 1, 3000));
}

}  // namespace
}  // namespace kedclienttest
