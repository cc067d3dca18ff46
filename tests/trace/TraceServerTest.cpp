// The trace output against real UDP trace clients on loopback. The server listens on a port the
// system picks; every client is a socket bound to 127.0.0.1.
//
// Synchronisation: the receiving thread serves datagrams one after another, so after a request a
// client sends a get-categories request and waits for its reply; by then the earlier request has
// been served.
#include "trace/TraceServer.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/support/TraceClient.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Limits how long each cycle of the reopen test waits for a message to go out, so a stalled output
// fails an assertion instead of hanging the run.
constexpr int kDeadlineMs = 5000;

// Reads a little-endian 16-bit field: the bytes 01 40 give 0x4001. The offset is not checked
// against the size, so callers assert the datagram's size before they read from it.
unsigned U16At(const Bytes& anBytes, const size_t nOffset) {
    return static_cast<unsigned>(anBytes[nOffset] | (anBytes[nOffset + 1] << 8));
}

uint32_t U32At(const Bytes& anBytes, const size_t nOffset) {
    // The low half comes first: 78 56 34 12 gives 0x5678 | 0x1234 << 16 = 0x12345678.
    return static_cast<uint32_t>(U16At(anBytes, nOffset)) | (static_cast<uint32_t>(U16At(anBytes, nOffset + 2)) << 16);
}

// Every datagram starts with a 6-byte header: length at offset 0, type at 2, counter at 4. The
// length does not count its own two bytes.
unsigned TypeOf(const Bytes& anDatagram) { return U16At(anDatagram, 2); }
unsigned CounterOf(const Bytes& anDatagram) { return U16At(anDatagram, 4); }

using kedtest::CTraceClient;
using kedtest::TraceActivateRequest;

// A UDP port that was free a moment ago (bound on loopback, then released).
uint16_t FreeUdpPort() {
    // The port number is read before the probe's destructor runs, so it outlives the socket.
    // Nothing reserves the port between this return and the later bind.
    CTraceClient oProbe;
    return oProbe.Port();
}

// The server is static state shared by all tests in the process, so each test opens it in SetUp
// and has to leave it closed and without names for the next one.
class CTraceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against an
        // output that did not open.
        ASSERT_EQ(0, CTraceServer::Init(0));
        ASSERT_NE(0, CTraceServer::GetServerUdpPort());
    }
    void TearDown() override {
        (void)CTraceServer::Disable();
        // Names survive Disable, so without this loop a name set by one test would appear in the
        // categories reply of a later one. Valid categories are 0 to 31; 32 is refused.
        for (uint8_t i = 0; i < 32; ++i) {
            (void)CTraceServer::SetCategoryName(i, 0, nullptr);
        }
    }
};

// ---- open and close ------------------------------------------------------------------------------

TEST(CTraceServerLifecycleTest, ClosedOpenRefusedReopenClosed) {
    // Closed output gives -1, whereas open output without a client gives -2. The tests use this
    // difference to tell the two states apart.
    EXPECT_EQ(-1, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "closed", 0));
    EXPECT_FALSE(CTraceServer::WouldSend(0x01, 0, 1));
    EXPECT_EQ(-1, CTraceServer::Disable());

    ASSERT_EQ(0, CTraceServer::Init(0));
    const uint16_t nPort = CTraceServer::GetServerUdpPort();
    EXPECT_NE(0, nPort);
    EXPECT_EQ(-2, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "no client", 0));

    // A second Init would lose the socket and the receiving thread of the first: refused.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CTraceServer::INIT_ALREADY_OPEN, CTraceServer::Init(0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("already open"));
    // The code has to stay negative so that it can't be mistaken for the 0 of a successful open.
    EXPECT_LT(CTraceServer::INIT_ALREADY_OPEN, 0);
    EXPECT_EQ(nPort, CTraceServer::GetServerUdpPort());
    CTraceClient oClient;
    // An activation that gets through and a send that returns 0 show that the first socket and its
    // receiving thread survived the refused Init.
    oClient.Activate(0x01, {1});
    EXPECT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "still served", 0));

    EXPECT_EQ(0, CTraceServer::Disable());
    EXPECT_EQ(0, CTraceServer::GetServerUdpPort());
    EXPECT_EQ(-1, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "closed again", 0));
    EXPECT_FALSE(CTraceServer::WouldSend(0x01, 0, 1));
    EXPECT_EQ(-1, CTraceServer::Disable());
}

TEST(CTraceServerLifecycleTest, PortInUseIsReportedAndLeavesOutputClosed) {
    const CTraceClient oHolder;  // holds 127.0.0.1:<port>, so the wildcard bind must fail
    testing::internal::CaptureStderr();
    EXPECT_EQ(-2, CTraceServer::Init(oHolder.Port()));
    EXPECT_EQ("CTraceServer: Could not bind to port " + std::to_string(oHolder.Port()) + ".\n",
              testing::internal::GetCapturedStderr());
    // A result of -1 rather than -2 proves that the failed bind left the output closed, not open
    // and waiting for a client. Disable has nothing to close for the same reason.
    EXPECT_EQ(-1, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "closed", 0));
    EXPECT_EQ(-1, CTraceServer::Disable());
}

struct SBindCase {
    const char* m_sName;
    const char* m_sLocalAddress;
    bool m_bServesOtherLoopbackAddress;  // 127.0.0.2
};

const SBindCase kBindCases[] = {
    {"EveryAddressByDefault", nullptr, true},
    {"EmptyIsEveryAddress", "", true},
    {"LoopbackOnly", "127.0.0.1", false},
};

// Does not derive from CTraceServerTest: that SetUp would already have opened the output, and the
// Init with the address of the case would be refused.
class CTraceServerBindTest : public ::testing::TestWithParam<SBindCase> {
protected:
    void TearDown() override { (void)CTraceServer::Disable(); }
};

// Requests are served one after another: once the barrier sent to 127.0.0.1 is answered, the
// activation sent to 127.0.0.2 before it has been served, or was never received.
TEST_P(CTraceServerBindTest, AnswersOnlyWhereItIsBound) {
    ASSERT_EQ(0, CTraceServer::Init(0, GetParam().m_sLocalAddress));
    const CTraceClient oClient;
    oClient.Send(TraceActivateRequest(0x1F, {1}), "127.0.0.2");
    oClient.Barrier();
    // The levels serve as the marker: 0x1F if the activation was served, and 0x00, the state after
    // opening, if it never arrived.
    EXPECT_EQ(GetParam().m_bServesOtherLoopbackAddress ? 0x1F : 0x00, CTraceServer::GetActiveLevels());
}

INSTANTIATE_TEST_SUITE_P(Addresses, CTraceServerBindTest, ::testing::ValuesIn(kBindCases), kedtest::SCaseName());

TEST(CTraceServerLifecycleTest, UnresolvableBindAddressLeavesOutputClosed) {
    testing::internal::CaptureStderr();
    // An empty label is rejected by the resolver itself, so no name server is asked.
    EXPECT_NE(0, CTraceServer::Init(0, "bad..name"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("getaddrinfo: "));
    EXPECT_EQ(-1, CTraceServer::SendTraceMessage(0x01, 0, 1, __LINE__, "f", "closed", 0));
    EXPECT_EQ(-1, CTraceServer::Disable());
}

// ---- activation ----------------------------------------------------------------------------------

TEST_F(CTraceServerTest, ActivateExampleSetsLevelsFiltersAndClient) {
    const CTraceClient oClient;
    // Length 0x0B = 11 bytes after the length field, type 1, counter 0, levels 0x1F, one bitmask
    // of all ones, then the CRC. The CRC is the XOR of the bytes before it: 0B^01^1F^01 = 14, as
    // the four FF bytes cancel out.
    oClient.Send({0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x14});
    oClient.Barrier();
    EXPECT_EQ(0x1F, CTraceServer::GetActiveLevels());
    EXPECT_EQ(0xFFFFFFFFu, CTraceServer::GetCategoryFilter(0));
    // The request carries a bitmask for category 0 alone; the categories it does not mention end
    // up with an empty filter.
    for (unsigned i = 1; i < 32; ++i) {
        EXPECT_EQ(0u, CTraceServer::GetCategoryFilter(i)) << "category " << i;
    }
    EXPECT_EQ("127.0.0.1", CTraceServer::GetClientHost());
    EXPECT_EQ(oClient.Port(), CTraceServer::GetClientUdpPort());
    // Takes the highest level bit of 0x1F and the highest filter bit, so a filter cut short or
    // treated as signed would show.
    EXPECT_TRUE(CTraceServer::WouldSend(0x10, 0, 0x80000000));
}

TEST_F(CTraceServerTest, WrongCrcChangesNothing) {
    const CTraceClient oFirst;
    // A valid activation comes first, so that levels, filter and client all differ from their
    // initial values and any change by the rejected request is visible.
    oFirst.Activate(0x1F, {0xFFFFFFFF});
    const CTraceClient oSecond;
    testing::internal::CaptureStderr();
    // Levels 0x03, bitmask 1 and the example's CRC 0x14; the right one is 0B^01^03^01^01 = 09.
    oSecond.Send({0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x14});
    oSecond.Barrier();
    EXPECT_EQ("received activate request telegram with invalid CRC\nreceived CRC=14\tcalculated CRC=09\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(0x1F, CTraceServer::GetActiveLevels());
    EXPECT_EQ(0xFFFFFFFFu, CTraceServer::GetCategoryFilter(0));
    // The sender of a rejected request must not become the client either.
    EXPECT_EQ(oFirst.Port(), CTraceServer::GetClientUdpPort());
}

TEST_F(CTraceServerTest, DeclaredThreeCarriedTwoSetsTwoAndClearsTheRest) {
    const CTraceClient oClient;
    // Fills category 2 first; otherwise its zero at the end would prove nothing about clearing.
    oClient.Activate(0x1F, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    ASSERT_EQ(0xFFFFFFFFu, CTraceServer::GetCategoryFilter(2));
    // 0F ^ 01 ^ 04 ^ 03 ^ 01 ^ 08 = 00, matching the CRC read outside the data (0).
    oClient.Send(
        {0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x55});
    // Three bitmasks would need 8 + 12 + 1 = 21 bytes, but 17 are sent. The CRC position, offset
    // 20, therefore lies past the end and counts as 0, while the 0x55 at offset 16 is used neither
    // as a bitmask nor as the CRC.
    oClient.Barrier();
    EXPECT_EQ(0x04, CTraceServer::GetActiveLevels());
    EXPECT_EQ(0x1u, CTraceServer::GetCategoryFilter(0));
    EXPECT_EQ(0x8u, CTraceServer::GetCategoryFilter(1));
    EXPECT_EQ(0u, CTraceServer::GetCategoryFilter(2));
}

TEST_F(CTraceServerTest, ActivateIsTracedToTheNewClientWhenWanted) {
    const CTraceClient oClient;
    // The server traces the activation itself with level 0x04, category 1 and bitmask 0x02, so
    // exactly these are enabled. A plain Send followed by Barrier keeps that message, since
    // Barrier returns what arrived ahead of its reply.
    oClient.Send(TraceActivateRequest(0x04, {0, 0x02}));
    const std::vector<Bytes> aanBefore = oClient.Barrier();
    ASSERT_EQ(1u, aanBefore.size());
    const Bytes& anMessage = aanBefore[0];
    const std::string sText = "CTraceServer::CReceiveThread::Run(): received ActivateRequest";
    // 27 bytes is the smallest trace message: 25 up to the file name plus 2 for the text length.
    // The check makes the fixed offsets below readable.
    ASSERT_GE(anMessage.size(), 27u);
    EXPECT_EQ(0x4001u, TypeOf(anMessage));
    // The first datagram since Init has counter 0, so the trace message went out before the
    // categories reply.
    EXPECT_EQ(0u, CounterOf(anMessage));
    EXPECT_EQ(0x04, anMessage[14]);
    EXPECT_EQ(1, anMessage[15]);
    EXPECT_EQ(0x02u, U32At(anMessage, 16));
    EXPECT_EQ(0, anMessage[20]);
    // The file name has a variable length, so the text length is found at 25 + nFile and the text
    // two bytes later.
    const size_t nFile = U16At(anMessage, 23);
    const std::string sFile(anMessage.begin() + 25, anMessage.begin() + 25 + static_cast<std::ptrdiff_t>(nFile));
    // Only the end of the path is searched for, as the directory part depends on how the build
    // names its sources.
    EXPECT_NE(std::string::npos, sFile.find("TraceServer.cpp")) << sFile;
    const size_t nTextAt = 25 + nFile;
    ASSERT_EQ(sText.size(), U16At(anMessage, nTextAt));
    // Compares up to the end of the datagram, so trailing bytes such as a terminating zero would
    // fail the test.
    EXPECT_EQ(sText, std::string(anMessage.begin() + static_cast<std::ptrdiff_t>(nTextAt) + 2, anMessage.end()));
}

TEST_F(CTraceServerTest, LaterActivateMovesOutputToItsSender) {
    const CTraceClient oFirst;
    const CTraceClient oSecond;
    oFirst.Activate(0x01, {1});
    oSecond.Activate(0x01, {1});
    EXPECT_EQ(oSecond.Port(), CTraceServer::GetClientUdpPort());
    ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "to the second", 0));
    const std::optional<Bytes> anMessage = oSecond.Receive();
    ASSERT_TRUE(anMessage);
    EXPECT_EQ(0x4001u, TypeOf(*anMessage));
    // Anything sent to the first client would have arrived before its own reply.
    EXPECT_TRUE(oFirst.Barrier().empty());
}

// ---- the trace message ---------------------------------------------------------------------------

TEST_F(CTraceServerTest, MessageDatagramHasTheDocumentedLayout) {
    const CTraceClient oClient;
    oClient.Activate(0x1F, {0xFFFFFFFF});  // its barrier reply takes counter 0
    timeval sBefore{};
    gettimeofday(&sBefore, nullptr);
    // The line number 0x0102 has two different bytes, so a swapped byte order would show up as 01
    // 02 instead of the expected 02 01.
    ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x04, 0, 0x1, 0x0102, "a", "bc", 0x07));
    timeval sAfter{};
    gettimeofday(&sAfter, nullptr);
    const std::optional<Bytes> anMessage = oClient.Receive();
    ASSERT_TRUE(anMessage);
    // 27 fixed bytes + 1 for "a" + 2 for "bc" = 30. The length field then holds 30 - 2 = 28 =
    // 0x1C.
    ASSERT_EQ(30u, anMessage->size());
    const Bytes anHeader(anMessage->begin(), anMessage->begin() + 6);
    EXPECT_EQ((Bytes{0x1C, 0x00, 0x01, 0x40, 0x01, 0x00}), anHeader);
    // Seconds at offset 6 and microseconds at offset 10 are joined in 64 bits, because seconds
    // times 1000000 does not fit in 32. The result must lie between the two clock readings taken
    // around the call.
    const uint64_t nSentUs = U32At(*anMessage, 6) * 1000000ull + U32At(*anMessage, 10);
    EXPECT_LT(U32At(*anMessage, 10), 1000000u);
    EXPECT_GE(nSentUs, static_cast<uint64_t>(sBefore.tv_sec) * 1000000ull + static_cast<uint64_t>(sBefore.tv_usec));
    EXPECT_LE(nSentUs, static_cast<uint64_t>(sAfter.tv_sec) * 1000000ull + static_cast<uint64_t>(sAfter.tv_usec));
    const Bytes anRest(anMessage->begin() + 14, anMessage->end());
    // In order: level, category, bitmask (4 bytes), the last argument 0x07, line number (2), file
    // name length (2) and name, text length (2) and text.
    EXPECT_EQ((Bytes{0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x02, 0x01, 0x01, 0x00, 'a', 0x02, 0x00, 'b', 'c'}),
              anRest);
}

TEST_F(CTraceServerTest, CounterCountsUpAndWraps) {
    // A sink client takes the first 65 534 messages (it may drop most of them; only the counter
    // matters), then the client sees the counter pass 0xFFFF.
    const CTraceClient oSink;
    oSink.Send(TraceActivateRequest(0x01, {1}));
    oSink.Barrier();  // counter 0
    // i runs from 1 to 0xFFFD and matches the counter each message takes. With the barrier's 0
    // that makes 65 534 datagrams, so the next counter is 0xFFFE.
    for (unsigned i = 1; i < 0xFFFE; ++i) {
        ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "fill", 0)) << i;
    }
    const CTraceClient oClient;
    oClient.Send(TraceActivateRequest(0x01, {1}));
    Bytes anReply;
    oClient.Barrier(&anReply);
    // The second client's barrier reply takes 0xFFFE. Its activation takes no counter, as level
    // 0x01 and category 0 do not cover the server's own message about it.
    EXPECT_EQ(0xFFFEu, CounterOf(anReply));
    // The counter wraps to 0 after 0xFFFF without skipping a value.
    const unsigned anExpected[] = {0xFFFF, 0x0000, 0x0001};
    for (const unsigned nExpected : anExpected) {
        ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "wrap", 0));
        const std::optional<Bytes> anMessage = oClient.Receive();
        ASSERT_TRUE(anMessage);
        EXPECT_EQ(nExpected, CounterOf(*anMessage));
    }
}

struct SCheckCase {
    const char* m_sName;
    uint8_t m_nLevel;
    uint8_t m_nCategory;
    uint32_t m_nBitmask;
    // 0 means sent. The checks run in the order level (-3), category range (-4), filter (-5), and
    // the first that fails decides. Sharing one bit is enough to pass: bitmask 0x3 & 0x1 = 0x1 is
    // sent, and so is level 0x0C & 0x04 = 0x04.
    int m_nExpected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SCheckCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// Activated with levels 0x04 and bitmask 0x00000001 for category 0 only.
const SCheckCase kCheckCases[] = {
    {"LevelNotActive", 0x08, 0, 0x1, -3},
    {"BitmaskMisses", 0x04, 0, 0x2, -5},
    {"CategoryTooHigh", 0x04, 40, 0x1, -4},
    {"Category32", 0x04, 32, 0x1, -4},
    {"OverlappingBitmaskSent", 0x04, 0, 0x3, 0},
    {"LevelCheckedBeforeCategory", 0x08, 40, 0x1, -3},
    {"CategoryCheckedBeforeFilter", 0x04, 33, 0x0, -4},
    {"OtherCategoryHasNoFilter", 0x04, 1, 0xFFFFFFFF, -5},
    {"LevelSetWithActiveBit", 0x0C, 0, 0x1, 0},
};

// The base fixture is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CTraceServerCheckTest : public CTraceServerTest, public ::testing::WithParamInterface<SCheckCase> {};

TEST_P(CTraceServerCheckTest, ResultAndWouldSendAgree) {
    const SCheckCase& sCase = GetParam();
    const CTraceClient oClient;
    oClient.Activate(0x04, {0x00000001});
    EXPECT_EQ(sCase.m_nExpected,
              CTraceServer::SendTraceMessage(sCase.m_nLevel, sCase.m_nCategory, sCase.m_nBitmask, 1, "f", "t", 0));
    // WouldSend has to be true exactly where SendTraceMessage returns 0, otherwise a caller that
    // asks first would drop wanted messages or build unwanted ones.
    EXPECT_EQ(sCase.m_nExpected == 0, CTraceServer::WouldSend(sCase.m_nLevel, sCase.m_nCategory, sCase.m_nBitmask));
    // Exactly the sent message, if any, arrives before the barrier reply.
    EXPECT_EQ(sCase.m_nExpected == 0 ? 1u : 0u, oClient.Barrier().size());
}

INSTANTIATE_TEST_SUITE_P(Filters, CTraceServerCheckTest, ::testing::ValuesIn(kCheckCases), kedtest::SCaseName());

TEST_F(CTraceServerTest, NoClientYetGivesMinusTwo) {
    // No level is active yet either, so -2 instead of -3 shows that the missing client is checked
    // before the levels.
    EXPECT_EQ(-2, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "t", 0));
    EXPECT_FALSE(CTraceServer::WouldSend(0x01, 0, 1));
}

struct SCutCase {
    const char* m_sName;
    size_t m_nFileBytes;
    size_t m_nTextBytes;
    // The file name gets its room first and the text takes what is left: 65 480 - 100 = 65 380 for
    // LongText, while a 70 000-byte file name leaves 0 for the text.
    size_t m_nSentFileBytes;
    size_t m_nSentTextBytes;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SCutCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// 65 507 bytes of UDP payload = 6 header + 21 fixed + 65 480 for file name and text.
const SCutCase kCutCases[] = {
    {"LongText", 100, 70000, 100, 65380},
    {"LongFileName", 70000, 5, 65480, 0},
    {"ExactlyFull", 80, 65400, 80, 65400},
};

class CTraceServerCutTest : public CTraceServerTest, public ::testing::WithParamInterface<SCutCase> {};

TEST_P(CTraceServerCutTest, OverlongTextsAreCutToOneDatagram) {
    const SCutCase& sCase = GetParam();
    const CTraceClient oClient;
    oClient.Activate(0x01, {1});
    const std::string sFile(sCase.m_nFileBytes, 'f');
    const std::string sText(sCase.m_nTextBytes, 't');
    // Cutting is not an error: the result is still 0.
    ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, sFile.c_str(), sText.c_str(), 0));
    const std::optional<Bytes> anMessage = oClient.Receive();
    ASSERT_TRUE(anMessage);
    const size_t nExpectedSize = 27 + sCase.m_nSentFileBytes + sCase.m_nSentTextBytes;
    ASSERT_EQ(nExpectedSize, anMessage->size());
    // In all three cases the datagram is full: 27 + 65 480 = 65 507 bytes, so the length field
    // holds 65 505, which still fits in its 16 bits.
    EXPECT_EQ(nExpectedSize - 2, U16At(*anMessage, 0));
    EXPECT_EQ(sCase.m_nSentFileBytes, U16At(*anMessage, 23));
    // The text length follows the file name as sent, so its offset depends on the cut length, not
    // on the length passed in.
    EXPECT_EQ(sCase.m_nSentTextBytes, U16At(*anMessage, 25 + sCase.m_nSentFileBytes));
}

INSTANTIATE_TEST_SUITE_P(Lengths, CTraceServerCutTest, ::testing::ValuesIn(kCutCases), kedtest::SCaseName());

TEST_F(CTraceServerTest, NullFileAndTextAreSentEmpty) {
    const CTraceClient oClient;
    oClient.Activate(0x01, {1});
    ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, nullptr, nullptr, 0));
    const std::optional<Bytes> anMessage = oClient.Receive();
    ASSERT_TRUE(anMessage);
    // Both length fields are present and hold 0, so the message consists of its fixed part alone.
    EXPECT_EQ(27u, anMessage->size());
}

// ---- category names ------------------------------------------------------------------------------

TEST_F(CTraceServerTest, CategoriesReplyTakesCounterAndGoesToTheAsker) {
    // The length is passed separately and decides how much of the string is used; the second name
    // stops before "XX" because of it.
    ASSERT_EQ(0, CTraceServer::SetCategoryName(0, 3, "sys"));
    ASSERT_EQ(0, CTraceServer::SetCategoryName(3, 4, "devsXX"));  // exactly 4 characters
    EXPECT_EQ(-1, CTraceServer::SetCategoryName(32, 1, "x"));
    const CTraceClient oClient;
    Bytes anReply;
    EXPECT_TRUE(oClient.Barrier(&anReply).empty());
    // After the header comes the number of entries, the highest named category plus one: 3 + 1 =
    // 4. Each entry is a length byte and the name, so the unnamed categories 1 and 2 appear as
    // single zeros. The body has 12 bytes, and 12 + 4 header bytes after the length field = 16.
    EXPECT_EQ((Bytes{0x10, 0x00, 0x02, 0x80, 0x00, 0x00,  // length 16, type 0x8002, counter 0
                     0x04, 0x03, 's', 'y', 's', 0x00, 0x00, 0x04, 'd', 'e', 'v', 's'}),
              anReply);

    // The activated client is not the one asking: the next reply goes to the asker only.
    const CTraceClient oActive;
    oActive.Activate(0x01, {1});  // counter 1
    // Trace messages and categories replies draw on one counter, whichever client they go to: 0
    // and 2 for this client's replies, 1 and 3 for the active one.
    oClient.Barrier(&anReply);
    EXPECT_EQ(2u, CounterOf(anReply));
    ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "t", 0));
    const std::optional<Bytes> anMessage = oActive.Receive();
    ASSERT_TRUE(anMessage);
    EXPECT_EQ(3u, CounterOf(*anMessage));
}

TEST_F(CTraceServerTest, UnexpectedTypesAreReported) {
    const CTraceClient oClient;
    testing::internal::CaptureStderr();
    oClient.Send({0x09, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x78, 0x56, 0x34, 0x12});  // a status request
    // The declared length 4 covers just the rest of the header. Although the type bytes say 0x02,
    // the report shows type 0x00.
    oClient.Send({0x04, 0x00, 0x02, 0x00, 0x00, 0x00});                                // too short: an empty telegram
    // The reply also shows that the receiving thread goes on serving after both rejected
    // datagrams.
    oClient.Barrier();
    EXPECT_EQ("received unexpected telegram with type 0x03\nreceived unexpected telegram with type 0x00\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(CTraceServerTest, DisableForgetsClientAndCounterButKeepsNames) {
    ASSERT_EQ(0, CTraceServer::SetCategoryName(1, 3, "net"));
    {
        const CTraceClient oClient;
        // Sets filters for categories 0 and 1 so that both have something to lose in Disable.
        oClient.Activate(0x1F, {1, 2});
        ASSERT_EQ(0, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "t", 0));
    }
    ASSERT_EQ(0, CTraceServer::Disable());
    EXPECT_EQ(0, CTraceServer::GetActiveLevels());
    EXPECT_EQ(0u, CTraceServer::GetCategoryFilter(0));
    EXPECT_EQ(0u, CTraceServer::GetCategoryFilter(1));
    EXPECT_EQ("", CTraceServer::GetClientHost());
    EXPECT_EQ(0, CTraceServer::GetClientUdpPort());

    ASSERT_EQ(0, CTraceServer::Init(0));
    // The old client must activate again after a reopen; until then sends give -2.
    EXPECT_EQ(-2, CTraceServer::SendTraceMessage(0x01, 0, 1, 1, "f", "t", 0));
    const CTraceClient oClient;
    Bytes anReply;
    oClient.Barrier(&anReply);
    // The counter is back at 0, although the barrier and the message before Disable had used 0 and
    // 1. The name is still there: 2 entries, an empty one for category 0 and "net" for category 1.
    EXPECT_EQ((Bytes{0x0A, 0x00, 0x02, 0x80, 0x00, 0x00, 0x02, 0x00, 0x03, 'n', 'e', 't'}), anReply);
}

TEST(CTraceServerStatusTest, StatusSourcesAreNotServed) {
    EXPECT_EQ(-1, CTraceServer::RegisterStatusSource(nullptr, 0, 1));
    EXPECT_EQ(-1, CTraceServer::UnRegisterStatusSource(nullptr));
}

// ---- the "-traceport" option ---------------------------------------------------------------------

struct SPortCase {
    const char* m_sName;
    // The program name counts as the first entry. The vector has no terminating null as main's
    // argv does, so the parser may read only as many entries as the count allows.
    std::vector<const char*> m_asArgs;
    uint16_t m_nExpected;
    const char* m_sStdout;
    const char* m_sStderr;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SPortCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// Values are read in hexadecimal, octal or decimal by prefix: 0x1F90 = 8080, 010 = 8. Each valid
// option replaces the default for those after it, so the second message of LastValidWins names
// 7000 as the default, and an invalid value leaves the current one in place.
const SPortCase kPortCases[] = {
    {"Hexadecimal",
     {"prog", "-traceport", "0x1F90"},
     8080,
     "CTraceServer: Found traceport parameter: Using port 8080 instead of the default of 5000.\n",
     ""},
    {"OutOfRange",
     {"prog", "-traceport", "70000"},
     5000,
     "",
     "CTraceServer: Invalid trace port 70000: valid values are 1-65535. Using default value of 5000 instead.\n"},
    {"Zero",
     {"prog", "-traceport", "0"},
     5000,
     "",
     "CTraceServer: Invalid trace port 0: valid values are 1-65535. Using default value of 5000 instead.\n"},
    {"Octal",
     {"prog", "-traceport", "010"},
     8,
     "CTraceServer: Found traceport parameter: Using port 8 instead of the default of 5000.\n",
     ""},
    {"LastArgumentIgnored", {"prog", "x", "-traceport"}, 5000, "", ""},
    {"TooFewArguments", {"prog", "-traceport"}, 5000, "", ""},
    {"LastValidWins",
     {"prog", "-traceport", "7000", "-v", "-traceport", "7001"},
     7001,
     "CTraceServer: Found traceport parameter: Using port 7000 instead of the default of 5000.\n"
     "CTraceServer: Found traceport parameter: Using port 7001 instead of the default of 7000.\n",
     ""},
    {"InvalidLaterKeepsEarlier",
     {"prog", "-traceport", "6000", "-traceport", "99999"},
     6000,
     "CTraceServer: Found traceport parameter: Using port 6000 instead of the default of 5000.\n",
     "CTraceServer: Invalid trace port 99999: valid values are 1-65535. Using default value of 6000 instead.\n"},
    // The value is not scanned again as an option.
    {"ValueIsNotAnOption",
     {"prog", "-traceport", "-traceport", "9"},
     5000,
     "",
     "CTraceServer: Invalid trace port -traceport: valid values are 1-65535. Using default value of 5000 "
     "instead.\n"},
};

// Parsing needs no open output, so this fixture neither opens nor closes the server.
class CTracePortTest : public ::testing::TestWithParam<SPortCase> {};

TEST_P(CTracePortTest, PicksPortAndReports) {
    const SPortCase& sCase = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint16_t nPort =
        CTraceServer::ParseTracePort(5000, static_cast<int>(sCase.m_asArgs.size()), sCase.m_asArgs.data());
    // Both captures end before the first expectation, so that the failure output of GoogleTest is
    // not swallowed.
    const std::string sErr = testing::internal::GetCapturedStderr();
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sCase.m_nExpected, nPort);
    EXPECT_EQ(sCase.m_sStdout, sOut);
    EXPECT_EQ(sCase.m_sStderr, sErr);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, CTracePortTest, ::testing::ValuesIn(kPortCases), kedtest::SCaseName());

TEST(CTraceServerLifecycleTest, InitFromCommandLineOpensThatPort) {
    // The port has to be known in advance here because it goes into the command line, so letting
    // the system pick one in Init is not possible.
    const uint16_t nPort = FreeUdpPort();
    const std::string sPort = std::to_string(nPort);
    const char* asArgs[] = {"prog", "-traceport", sPort.c_str()};
    testing::internal::CaptureStdout();
    // The first argument differs from the chosen port, so the port check below passes only if the
    // option was applied.
    const int nRc = CTraceServer::Init(1, 3, asArgs);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nRc);
    EXPECT_EQ(nPort, CTraceServer::GetServerUdpPort());
    {
        const CTraceClient oClient;
        oClient.Activate(0x01, {1});
        EXPECT_EQ(oClient.Port(), CTraceServer::GetClientUdpPort());
    }
    EXPECT_EQ(0, CTraceServer::Disable());
}

// ---- concurrency ---------------------------------------------------------------------------------

// Stops and joins the sender threads however the test body is left.
class CSenders {
public:
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // would terminate the process. Declare this object after the variables its threads use, so
    // that it is destroyed, and the threads joined, before them.
    ~CSenders() { StopAndJoin(); }
    template <typename F>
    void Add(F&& fBody) {
        m_aoThreads.emplace_back(std::forward<F>(fBody));
    }
    const std::atomic<bool>& Stop() const { return m_bStop; }
    // Can be called repeatedly: the list is empty after the first call, so the destructor then has
    // nothing to join. Bodies that do not look at the flag simply run to their end, and the join
    // waits for them.
    void StopAndJoin() {
        m_bStop.store(true);
        for (std::thread& oThread : m_aoThreads) {
            oThread.join();
        }
        m_aoThreads.clear();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_aoThreads;
};

// -4 is left out on purpose: the senders use categories 0 and 1 alone, so a category out of range
// would be an error.
bool IsDocumentedResult(const int nRc) {
    return nRc == 0 || nRc == -1 || nRc == -2 || nRc == -3 || nRc == -5 || nRc == -6;
}

// Senders on several threads while two clients take turns activating the output: every result is a
// documented code and no two delivered messages share a counter.
TEST(CTraceServerConcurrencyTest, SendersRaceActivation) {
    ASSERT_EQ(0, CTraceServer::Init(0));
    const CTraceClient oFirst;
    const CTraceClient oSecond;
    // The activated clients are flooded and drop datagrams; the barriers go through a quiet one.
    const CTraceClient oControl;
    oFirst.Send(TraceActivateRequest(0x03, {0x3}));
    oControl.Barrier();

    std::atomic<int> nUnexpected{0};
    CSenders oSenders;
    for (int t = 0; t < 4; ++t) {
        oSenders.Add([&nUnexpected, t] {
            for (int i = 0; i < 10000; ++i) {  // 40 000 in all: the counter does not wrap
                // Alternates between levels 0x01 and 0x02. The second client activates 0x01 alone,
                // so during its turns the 0x02 messages are filtered, which makes the results vary
                // while the threads run.
                const uint8_t nLevel = (i & 1) ? 0x01 : 0x02;
                const uint8_t nCategory = static_cast<uint8_t>(t & 1);
                (void)CTraceServer::WouldSend(nLevel, nCategory, 0x1);
                if (!IsDocumentedResult(CTraceServer::SendTraceMessage(nLevel, nCategory, 0x1, 1, "f", "race", 0))) {
                    ++nUnexpected;
                }
            }
        });
    }
    std::set<unsigned> anCounters;
    const auto Drain = [&anCounters](const CTraceClient& oClient) {
        while (const std::optional<Bytes> anMessage = oClient.Receive(0)) {
            // insert reports false for a counter already seen. Gaps are expected, because
            // datagrams get dropped and the barrier replies to the control client use up counters
            // too.
            EXPECT_TRUE(anCounters.insert(CounterOf(*anMessage)).second) << "counter " << CounterOf(*anMessage);
        }
    };
    for (int nRound = 0; nRound < 20; ++nRound) {
        const CTraceClient& oClient = (nRound & 1) ? oSecond : oFirst;
        oClient.Send(TraceActivateRequest(static_cast<uint8_t>((nRound & 1) ? 0x01 : 0x03), {0x1, 0x1}));
        oControl.Barrier();
        (void)CTraceServer::GetClientHost();
        Drain(oFirst);
        Drain(oSecond);
    }
    // The senders have to finish before the last two drains, or messages sent afterwards would go
    // unchecked.
    oSenders.StopAndJoin();
    Drain(oFirst);
    Drain(oSecond);
    EXPECT_EQ(0, CTraceServer::Disable());
    EXPECT_EQ(0, nUnexpected.load());
    // Without at least one delivered message the uniqueness check would have passed on nothing.
    EXPECT_FALSE(anCounters.empty());
}

// The output closes and reopens under running senders: each call sees it open or closed, never a
// half-closed socket, and nothing is written to a descriptor that has been closed.
TEST(CTraceServerConcurrencyTest, DisableAndInitUnderRunningSenders) {
    ASSERT_EQ(0, CTraceServer::Init(0));
    const CTraceClient oClient;
    const CTraceClient oControl;
    oClient.Send(TraceActivateRequest(0x01, {0x1}));
    oControl.Barrier();

    std::atomic<int> nUnexpected{0};
    std::atomic<int> nSent{0};
    CSenders oSenders;
    for (int t = 0; t < 3; ++t) {
        oSenders.Add([&] {
            // Runs until told to stop, so calls are under way whenever the main thread closes or
            // reopens the output. They may then see -1 while it is closed and -2 until the client
            // has activated again.
            while (!oSenders.Stop().load()) {
                const int nRc = CTraceServer::SendTraceMessage(0x01, 0, 0x1, 1, "f", "cycle", 0);
                if (nRc == 0) {
                    ++nSent;
                } else if (!IsDocumentedResult(nRc)) {
                    ++nUnexpected;
                }
            }
        });
    }
    for (int nCycle = 0; nCycle < 5; ++nCycle) {
        // Each cycle waits until messages flow, then pulls the output away under the senders.
        const int nBefore = nSent.load();
        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        // Waits for the count to change rather than for a fixed time, so each Disable hits an
        // output that is in use.
        while (nSent.load() == nBefore && std::chrono::steady_clock::now() < tDeadline) {
            std::this_thread::yield();
        }
        ASSERT_NE(nBefore, nSent.load()) << "no message went out in cycle " << nCycle;
        EXPECT_EQ(0, CTraceServer::Disable());
        ASSERT_EQ(0, CTraceServer::Init(0));
        // Disable forgot the client, so without a new activation the senders would keep getting -2
        // and the next cycle would run into its deadline.
        oClient.Send(TraceActivateRequest(0x01, {0x1}));
        oControl.Barrier();
    }
    oSenders.StopAndJoin();
    EXPECT_EQ(0, CTraceServer::Disable());
    EXPECT_EQ(0, nUnexpected.load());
}

}  // namespace
