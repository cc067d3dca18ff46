// The communication unit of the test system (device type 13): configuration requests byte for
// byte, their confirmations and trace texts, the file transfer in blocks, the install that
// leaves out a transfer the unit does not need, the refusal of names and files that would not
// fit their length fields, the CRC-32 of a file and the base name of a path.
#include "client/KedLinkClientTestSystemCOM.h"
#include "tests/client/FamilyCases.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kedclienttest {
namespace {

using CCOM = CKedLinkClientTestSystemCOM;

// 2 to the power of 32, one more than the four-byte size field of a transfer can hold.
constexpr long long k4GiB = 0x100000000LL;

// The shared temporary directory, filled with byte vectors and with sparse files.
class CTempDir : public kedtest::CTempDir {
public:
    // Building the string from iterators keeps zero bytes, which a C string would end at.
    std::string Write(const std::string& sName, const Bytes& anContents) const {
        return kedtest::CTempDir::Write(sName, std::string(anContents.begin(), anContents.end()));
    }
    // A file of nSizeBytes that takes no room on disk (holes read as zeros).
    std::string WriteSparse(const std::string& sName, long long nSizeBytes) const {
        const std::string sPath = File(sName);
        const int nFd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(nFd, 0) << sPath;
        // Stretches the new, empty file to its length without writing data. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(0, ::ftruncate(nFd, static_cast<off_t>(nSizeBytes))) << sPath;
        static_cast<void>(::close(nFd));
        return sPath;
    }
};

// nCount bytes of a pattern that repeats only every 256 bytes and differs from block to block
// in its position.
Bytes Pattern(std::size_t nCount, std::size_t nFrom = 0) {
    Bytes anBytes(nCount);
    for (std::size_t i = 0; i < nCount; ++i) {
        // As 31 is odd, all 256 byte values appear before the pattern repeats. Pattern(n, f)
        // equals the bytes from f onwards of a longer pattern, so a test can name the part of a
        // file it expects in a block.
        anBytes[i] = static_cast<uint8_t>(((nFrom + i) * 31 + 7) & 0xFF);
    }
    return anBytes;
}

// The first argument is taken by value and is the copy that grows, so the caller's vector stays as
// it is.
Bytes Concat(Bytes anFirst, const Bytes& anSecond) {
    anFirst.insert(anFirst.end(), anSecond.begin(), anSecond.end());
    return anFirst;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fewer than nCount bytes are returned whole; the minimum keeps the end iterator inside the
// vector.
Bytes Head(const Bytes& anBytes, std::size_t nCount) {
    return Bytes(anBytes.begin(), anBytes.begin() + static_cast<std::ptrdiff_t>(std::min(nCount, anBytes.size())));
}

// ---- single exchanges -----------------------------------------------------------------

// The peer listens on 127.0.0.1, the address that follows each trace text.
const SFamilyCommandCase<CCOM> kCommandCases[] = {
    {"GetConfig",
     [](CCOM& o) {
         // The output is dropped here, as these cases look only at the request and its trace. Each
         // row gives the call, the request code and the data block, and some add the trace level
         // and text.
         std::string sName;
         return o.GetConfig(sName);
     },
     0x0D06, "", 4, "GET CONFIG requested to 127.0.0.1"},
    {"SetConfig", [](CCOM& o) { return o.SetConfig("abc"); }, 0x0D05, "03 61 62 63", 4,
     "SET CONFIG requested to 127.0.0.1,name=abc"},
    {"SetConfigEmptyName", [](CCOM& o) { return o.SetConfig(""); }, 0x0D05, "00"},
    {"SetConfigLongestName", [](CCOM& o) { return o.SetConfig(std::string(255, 'n')); }, 0x0D05,
     "FF " + RepeatHex("6E", 255)},
    {"IsConfigAvailable",
     [](CCOM& o) {
         // The name travels as a length byte and its characters: 03, then "cfg". One length byte
         // is also why 255 characters are the longest name, sent as FF.
         bool bAvailable = false;
         unsigned int nCRC32 = 0;
         return o.IsConfigAvailable("cfg", bAvailable, nCRC32);
     },
     0x0DD2, "03 63 66 67", 4, "IS CONFIG AVAILABLE requested to 127.0.0.1,name=cfg"},
};

using CCOMRequestTest = CFamilyRequestTest<CCOM>;
TEST_P(CCOMRequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CCOMRequestTest, ::testing::ValuesIn(kCommandCases), SCaseName());

using CCOMTraceTest = CFamilyTraceTest<CCOM>;
TEST_P(CCOMTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CCOMTraceTest, ::testing::ValuesIn(Traced(kCommandCases)), SCaseName());

// IsConfigAvailable with outputs that start as bAvailable and 0x7777.
void CheckAvailable(CCOM& o, bool bStart, int nResult, bool bAvailable, unsigned int nCRC32) {
    // Both outputs start with known values, so an output that the call leaves alone can be told
    // from one it writes. Where the flag must be written on success, bStart is the opposite of the
    // expected value.
    bool bFlag = bStart;
    unsigned int nValue = 0x7777;
    EXPECT_EQ(nResult, o.IsConfigAvailable("cfg", bFlag, nValue));
    EXPECT_EQ(bAvailable, bFlag);
    EXPECT_EQ(nCRC32, nValue);
}

void CheckConfigName(CCOM& o, int nResult, const std::string& sName) {
    // "old" must survive a failed call, while a success without a name must replace it with an
    // empty text.
    std::string sActive = "old";
    EXPECT_EQ(nResult, o.GetConfig(sActive));
    EXPECT_EQ(sName, sActive);
}

// The first byte of a confirmation is its result: zero is success, anything else is returned with
// 0xD00 added, so 23 gives 0xD23. The CRC follows the flag with its lowest byte first, 78 56 34 12
// for 0x12345678, and is taken only if the flag is set and all four bytes are there.
const SFamilyDecodeCase<CCOM> kDecodeCases[] = {
    {"GetConfigName", 0x0D06, "00 6D 61 69 6E", [](CCOM& o) { CheckConfigName(o, 0, "main"); }},
    {"GetConfigOnlyTheResultByteIsEmpty", 0x0D06, "00", [](CCOM& o) { CheckConfigName(o, 0, ""); }},
    {"GetConfigFailureLeavesTheText", 0x0D06, "23 6D 61", [](CCOM& o) { CheckConfigName(o, 0xD23, "old"); }},
    {"IsConfigAvailableOnlyTheResultByte", 0x0DD2, "00", [](CCOM& o) { CheckAvailable(o, true, 0, true, 0x7777); }},
    {"IsConfigAvailableNotHeldLeavesTheValue", 0x0DD2, "00 00 78 56 34 12",
     [](CCOM& o) { CheckAvailable(o, true, 0, false, 0x7777); }},
    {"IsConfigAvailableHeldWithItsCRC", 0x0DD2, "00 01 78 56 34 12",
     [](CCOM& o) { CheckAvailable(o, false, 0, true, 0x12345678); }},
    {"IsConfigAvailableAnyNonZeroFlag", 0x0DD2, "00 80 78 56 34 12",
     [](CCOM& o) { CheckAvailable(o, false, 0, true, 0x12345678); }},
    {"IsConfigAvailableHeldWithoutACRC", 0x0DD2, "00 01 78 56 34",
     [](CCOM& o) { CheckAvailable(o, false, 0, true, 0x7777); }},
    {"IsConfigAvailableFailureLeavesBoth", 0x0DD2, "FF 01 78 56 34 12",
     [](CCOM& o) { CheckAvailable(o, false, 0xDFF, false, 0x7777); }},
    {"SetConfigAlreadyActive", 0x0D05, "23", [](CCOM& o) { EXPECT_EQ(0xD23, o.SetConfig("abc")); }},
};

using CCOMDecodeTest = CFamilyDecodeTest<CCOM>;
TEST_P(CCOMDecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CCOMDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

// ---- transfers ------------------------------------------------------------------------

class CTransferTest : public CConnectedFamilyTest<CCOM> {
protected:
    // The directory is checked before the base class connects. The base SetUp has to be called
    // explicitly, because this override hides it and m_oClient would otherwise not be connected.
    void SetUp() override {
        ASSERT_FALSE(m_oDir.Path().empty());
        CConnectedFamilyTest<CCOM>::SetUp();
    }

    // The unit answers the transfer blocks (0x0DD3, 0x0DD4) with these result bytes in turn, and
    // with 0 once they are used up; every other request as the fixture's answers say.
    void AnswerBlocks(std::deque<std::string> asAnswers) {
        // The handler goes on living in the peer after this function returns, so the queue is
        // shared with it and not a local. Holding the mutex by pointer also keeps the lambda
        // copyable, as std::function demands.
        auto poState = std::make_shared<SBlockAnswers>();
        poState->m_asAnswers = std::move(asAnswers);
        m_oPeer.SetHandler([this, poState](const Bytes& aoTelegram) {
            const uint16_t nCode = kedtest::TelegramCode(aoTelegram);
            // Anything but a transfer block goes to m_oAnswers, so answers set there for 0x0DD2 or
            // 0x0DD5 work together with a block queue.
            if (nCode != 0x0DD3 && nCode != 0x0DD4) {
                return m_oAnswers(aoTelegram);
            }
            const std::lock_guard<std::mutex> oLock(poState->m_oMutex);
            // The fallback also means that one block too many would be answered with success and
            // show up in ReceivedCodes().
            std::string sAnswer = "00";
            if (!poState->m_asAnswers.empty()) {
                sAnswer = poState->m_asAnswers.front();
                poState->m_asAnswers.pop_front();
            }
            return std::vector<Bytes>{kedtest::MakeConfirmation(aoTelegram, HexBytes(sAnswer))};
        });
    }

    // Codes in the order of arrival. Comparing the whole list also proves that no further request
    // was sent.
    std::vector<uint16_t> ReceivedCodes() {
        std::vector<uint16_t> anCodes;
        for (const Bytes& aoTelegram : m_oPeer.Received()) {
            anCodes.push_back(kedtest::TelegramCode(aoTelegram));
        }
        return anCodes;
    }
    // An index beyond the last telegram gives empty data, so a missing request fails a comparison
    // instead of reading past the vector.
    Bytes Data(std::size_t nIndex) {
        const std::vector<Bytes> aoReceived = m_oPeer.Received();
        return nIndex < aoReceived.size() ? kedtest::TelegramData(aoReceived[nIndex]) : Bytes();
    }
    // The next request is the only one the peer sees: nothing was sent before it, nor left over.
    void ExpectNothingWasSent() {
        // GetConfig serves as a barrier: telegrams on one connection arrive in order, so anything
        // sent earlier would stand before 0x0D06 in the list.
        std::string sName;
        ASSERT_EQ(0, m_oClient.GetConfig(sName));
        EXPECT_EQ(std::vector<uint16_t>{0x0D06}, ReceivedCodes());
    }

    CTempDir m_oDir;

private:
    struct SBlockAnswers {
        std::mutex m_oMutex;  // guards m_asAnswers
        std::deque<std::string> m_asAnswers;
    };
};

// A first block of a file called big.bin of 70000 bytes with CRC-32 0xD673423A.
Bytes FirstBlockHeaderOfBig() { return HexBytes("3A 42 73 D6 70 11 01 00 07 62 69 67 2E 62 69 6E"); }

struct SLastAnswerCase {
    const char* m_sName;
    const char* m_sLastAnswer;
    int m_nResult;
};

// GoogleTest calls this to print the parameter, so a failure shows the case name and not the raw
// bytes of the struct.
void PrintTo(const SLastAnswerCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CSendFileBlocksTest : public CTransferTest, public ::testing::WithParamInterface<SLastAnswerCase> {};

TEST_P(CSendFileBlocksTest, SeventyThousandBytesTravelAs32768And32768And4464) {
    const Bytes anFile = Pattern(70000);
    const std::string sPath = m_oDir.Write("big.bin", anFile);
    // Answer 21 asks for the next block, so the first two keep the transfer going. The third is
    // the answer to the last block, and the call returns its result.
    AnswerBlocks({"21", "21", GetParam().m_sLastAnswer});
    EXPECT_EQ(GetParam().m_nResult, m_oClient.SendFile(sPath, 0));
    // 70000 bytes are two blocks of 32768 and a rest of 4464. The first block has its own code,
    // 0x0DD3, and the others use 0x0DD4.
    ASSERT_EQ((std::vector<uint16_t>{0x0DD3, 0x0DD4, 0x0DD4}), ReceivedCodes());
    // Only the first block has a header: the CRC-32, the size 70000 as 70 11 01 00, the name
    // length 07 and the name. Comparing inside EXPECT_TRUE keeps a failure from printing thousands
    // of bytes.
    EXPECT_TRUE(Concat(FirstBlockHeaderOfBig(), Pattern(32768)) == Data(0));
    EXPECT_TRUE(Pattern(32768, 32768) == Data(1));
    EXPECT_TRUE(Pattern(4464, 65536) == Data(2));
    EXPECT_EQ(4464u, Data(2).size());
}

INSTANTIATE_TEST_SUITE_P(LastAnswers, CSendFileBlocksTest,
                         ::testing::Values(SLastAnswerCase{"Complete", "00", 0},
                                           // The unit still expects data after the last block.
                                           SLastAnswerCase{"UnitWantsMore", "21", 0xD21},
                                           SLastAnswerCase{"CRCMismatch", "22", 0xD22}),
                         SCaseName());

// What a transfer observer was told, (bytes sent, file size) per call; it asks to stop after
// m_nStopAfter calls.
struct SObserved {
    std::vector<std::pair<unsigned int, unsigned int>> m_anCalls;
    // More calls than any transfer here has blocks, so an observer does not stop unless a test
    // lowers this.
    std::size_t m_nStopAfter = 1000;
};

// pContext must be the SObserved given to SetTransferObserver. The call is recorded before the
// count is compared: with m_nStopAfter = 2 the first call returns true (1 < 2) and the second
// false.
bool Observe(void* pContext, unsigned int nSentBytes, unsigned int nTotalBytes) {
    SObserved& s = *static_cast<SObserved*>(pContext);
    s.m_anCalls.emplace_back(nSentBytes, nTotalBytes);
    return s.m_anCalls.size() < s.m_nStopAfter;
}

using Calls = std::vector<std::pair<unsigned int, unsigned int>>;

TEST_F(CTransferTest, ObserverIsToldTheBytesSentAfterEveryAnsweredBlock) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    AnswerBlocks({"21", "21", "00"});
    SObserved sObserved;
    m_oClient.SetTransferObserver(&Observe, &sObserved);
    EXPECT_EQ(0, m_oClient.SendFile(sPath, 0));
    // The sums grow by the block sizes, and the last one equals the file size only because the
    // short third block is counted with its real 4464 bytes.
    EXPECT_EQ((Calls{{32768, 70000}, {65536, 70000}, {70000, 70000}}), sObserved.m_anCalls);
}

TEST_F(CTransferTest, ObserverThatAsksToStopEndsTheTransferAfterThatBlock) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    AnswerBlocks({"21", "21", "00"});
    SObserved sObserved;
    sObserved.m_nStopAfter = 2;
    m_oClient.SetTransferObserver(&Observe, &sObserved);
    // The result is the unit's answer to the last block sent. It still asked for more, so a
    // stopped transfer returns 0xD21 and not success; the queued "00" is never used.
    EXPECT_EQ(0xD21, m_oClient.SendFile(sPath, 0));
    EXPECT_EQ((std::vector<uint16_t>{0x0DD3, 0x0DD4}), ReceivedCodes());
    EXPECT_EQ((Calls{{32768, 70000}, {65536, 70000}}), sObserved.m_anCalls);
}

TEST_F(CTransferTest, ObserverHearsNothingOfARefusedBlockNorOnceRemoved) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    // The first answer refuses the first transfer. The other three serve the second, which
    // succeeds with the observer already removed.
    AnswerBlocks({"22", "21", "21", "00"});
    SObserved sObserved;
    m_oClient.SetTransferObserver(&Observe, &sObserved);
    EXPECT_EQ(0xD22, m_oClient.SendFile(sPath, 0));
    m_oClient.SetTransferObserver(nullptr, nullptr);
    EXPECT_EQ(0, m_oClient.SendFile(sPath, 0));
    EXPECT_TRUE(sObserved.m_anCalls.empty());
}

TEST_F(CTransferTest, SendFileStopsAtTheFirstAnswerThatAsksForNoMore) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    // Only one answer is queued, so a client that went on after 22 would get 00 for the second
    // block and return success.
    AnswerBlocks({"22"});
    EXPECT_EQ(0xD22, m_oClient.SendFile(sPath, 0));
    EXPECT_EQ(std::vector<uint16_t>{0x0DD3}, ReceivedCodes());
}

TEST_F(CTransferTest, SendFileOfAnEmptyFileIsOneRequestEndingAfterTheBaseName) {
    const std::string sPath = m_oDir.Write("empty.bin", Bytes());
    // The unit asks for more, yet no second request follows: a block shorter than 32768 bytes is
    // the last one, and this one holds no file bytes at all.
    AnswerBlocks({"21"});
    EXPECT_EQ(0xD21, m_oClient.SendFile(sPath, 0));
    EXPECT_EQ(std::vector<uint16_t>{0x0DD3}, ReceivedCodes());
    // CRC-32 and size are both zero, then come the length 09 and "empty.bin".
    EXPECT_EQ(HexBytes("00 00 00 00 00 00 00 00 09 65 6D 70 74 79 2E 62 69 6E"), Data(0));
}

TEST_F(CTransferTest, LastTransferTellsHowMuchOfTheFileTheUnitTook) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    struct SCase {
        std::deque<std::string> m_asAnswers;
        int m_nResult;
        unsigned int m_nSentBytes;
        unsigned int m_nFileBytes;
    };
    // Bytes count only once their block was accepted, so a refused second block leaves 32768. If
    // the first block is refused, the file size is reported as 0 too. One client runs all cases in
    // turn, so a count left from the case before would show.
    const SCase kCases[] = {
        {{"21", "21", "00"}, 0, 70000, 70000},
        // "Done" after the first block: the unit's answer, and only a part of the file.
        {{"00"}, 0, 32768, 70000},
        {{"21", "22"}, 0xD22, 32768, 70000},
        {{"22"}, 0xD22, 0, 0},
    };
    for (const SCase& sCase : kCases) {
        SCOPED_TRACE(sCase.m_asAnswers.size());
        AnswerBlocks(sCase.m_asAnswers);
        EXPECT_EQ(sCase.m_nResult, m_oClient.SendFile(sPath, 0));
        const CCOM::STransferCount sCount = m_oClient.GetLastTransfer();
        EXPECT_EQ(sCase.m_nSentBytes, sCount.m_nSentBytes);
        EXPECT_EQ(sCase.m_nFileBytes, sCount.m_nFileBytes);
    }
}

TEST_F(CTransferTest, DeviceIsReadNoFurtherThanTheLengthItHas) {
    // /dev/zero has the length 0 and never ends; a unit that always wants more gets one empty block.
    AnswerBlocks(std::deque<std::string>(8, "21"));
    EXPECT_EQ(0xD21, m_oClient.SendFile("/dev/zero", 0));
    ASSERT_EQ(std::vector<uint16_t>{0x0DD3}, ReceivedCodes());
    EXPECT_EQ(HexBytes("00 00 00 00 00 00 00 00 04 7A 65 72 6F"), Data(0));
}

TEST_F(CTransferTest, SendFileOfWholeBlocksEndsWithAnEmptyBlock) {
    const std::string sPath = m_oDir.Write("whole.bin", Pattern(32768));
    // A full block does not tell the unit that the file is over, so after 21 the client sends one
    // more block without data, and its answer 00 becomes the result.
    AnswerBlocks({"21", "00"});
    EXPECT_EQ(0, m_oClient.SendFile(sPath, 0));
    ASSERT_EQ((std::vector<uint16_t>{0x0DD3, 0x0DD4}), ReceivedCodes());
    // The size field 00 80 00 00 is 32768, followed by the length 09 and "whole.bin".
    EXPECT_TRUE(Concat(HexBytes("D8 68 C3 7B 00 80 00 00 09 77 68 6F 6C 65 2E 62 69 6E"), Pattern(32768)) == Data(0));
    EXPECT_EQ(Bytes(), Data(1));
}

// Bytes this process has passed through read() and pread() so far, or -1 without the counter.
long long BytesReadByProcess() {
    std::ifstream oCounters("/proc/self/io");
    std::string sKey;
    long long nValue = 0;
    // Each line of this Linux file is a key and a number. The stream splits at white space, so the
    // colon stays part of the key; if the file is missing, the loop does not run and -1 is
    // returned.
    while (oCounters >> sKey >> nValue) {
        if (sKey == "rchar:") {
            return nValue;
        }
    }
    return -1;
}

TEST_F(CTransferTest, SendFileWithAGivenCRCSendsItAndReadsTheFileOnce) {
    if (BytesReadByProcess() < 0) {
        GTEST_SKIP() << "no read counter in /proc/self/io";
    }
    constexpr long long kSizeBytes = 200000;
    const std::string sPath = m_oDir.Write("big.bin", Pattern(kSizeBytes));
    // 200000 bytes make seven blocks, six full ones and a rest of 3392, so there is an answer 21
    // for each and the last gives 0xD21.
    AnswerBlocks(std::deque<std::string>(7, "21"));
    const long long nBefore = BytesReadByProcess();
    EXPECT_EQ(0xD21, m_oClient.SendFile(sPath, 0x12345678));
    const long long nGiven = BytesReadByProcess() - nBefore;
    EXPECT_EQ(7u, ReceivedCodes().size());
    // The given value goes out as it is, although the CRC-32 of this file is a different one (see
    // the end of the test). 40 0D 03 00 is the size 200000.
    EXPECT_EQ(HexBytes("78 56 34 12 40 0D 03 00"), Head(Data(0), 8));
    EXPECT_GE(nGiven, kSizeBytes);
    // The counter covers the whole process, so the bounds leave room for other reads: from 200000
    // to below 300000 bytes means the file was read once.
    EXPECT_LT(nGiven, kSizeBytes + kSizeBytes / 2);

    // Without a CRC the client reads the file once more to compute it; the counter sees that.
    m_oPeer.ClearReceived();
    AnswerBlocks(std::deque<std::string>(7, "21"));
    const long long nBeforeComputed = BytesReadByProcess();
    // A CRC argument of 0 asks the client to compute the value itself, which costs a complete pass
    // over the file before the blocks are read.
    EXPECT_EQ(0xD21, m_oClient.SendFile(sPath, 0));
    EXPECT_GE(BytesReadByProcess() - nBeforeComputed, 2 * kSizeBytes);
    EXPECT_EQ(HexBytes("91 FE A1 65 40 0D 03 00"), Head(Data(0), 8));
}

TEST_F(CTransferTest, SendFileTracesOnceForAllItsBlocks) {
    const std::string sPath = m_oDir.Write("big.bin", Pattern(70000));
    AnswerBlocks({"21", "21", "00"});
    CTraceSink oSink(4);
    ASSERT_TRUE(oSink.IsActive());
    // Removes what was traced before, so the comparison below sees only the texts of this call.
    oSink.Clear();
    ASSERT_EQ(0, m_oClient.SendFile(sPath, 0));
    ASSERT_EQ(3u, ReceivedCodes().size());
    // The request traces are sent before the call returns: a barrier request is not needed.
    EXPECT_EQ(std::vector<std::string>{"SEND FILE requested to 127.0.0.1,file=" + sPath}, oSink.Texts(1, 3000));
}

TEST_F(CTransferTest, FileThatCannotBeOpenedOrReadGivesD20AndSendsNothing) {
    EXPECT_EQ(0xD20, m_oClient.SendFile(m_oDir.Path() + "/missing.bin", 0));
    // A directory can be opened for reading on Linux, but reading from it fails, so this reaches
    // the second half of the check.
    EXPECT_EQ(0xD20, m_oClient.SendFile(m_oDir.Path(), 0));
    // InstallConfig finds the unreadable file before it asks the unit about the configuration, as
    // not even 0x0DD2 is sent.
    EXPECT_EQ(0xD20, m_oClient.InstallConfig("main", m_oDir.Path() + "/missing.bin"));
    EXPECT_EQ(0xD20, m_oClient.InstallConfig("main", m_oDir.Path()));
    ExpectNothingWasSent();
}

TEST_F(CTransferTest, FileOfFourGiBLessOneByteTravelsWithAFullSizeField) {
    // 0xFFFFFFFF bytes, the largest size that still fits the field; one byte more is among the
    // refusals below.
    const std::string sPath = m_oDir.WriteSparse("large.bin", k4GiB - 1);
    // The unit says "done" after the first block, so the test does not move the whole 4 GiB. The
    // given CRC also spares the client from reading all of it beforehand.
    AnswerBlocks({"00"});
    EXPECT_EQ(0, m_oClient.SendFile(sPath, 0x01020304));
    ASSERT_EQ(std::vector<uint16_t>{0x0DD3}, ReceivedCodes());
    // The hole reads as zeros, so 32768 zero bytes follow the header.
    EXPECT_EQ(Concat(HexBytes("04 03 02 01 FF FF FF FF 09 6C 61 72 67 65 2E 62 69 6E"), Bytes(32768, 0)), Data(0));
}

// Calls that must be refused with 0x920000 before anything is sent or traced.
struct SRefusalCase {
    const char* m_sName;
    // The directory is passed in because the table is built before any fixture exists; a case can
    // create its file only when its test runs.
    std::function<int(CCOM&, CTempDir&)> m_oCall;
};

void PrintTo(const SRefusalCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// One character more than a length byte can express.
const std::string k256Bytes(256, 'n');

const SRefusalCase kRefusalCases[] = {
    {"SetConfigName256Bytes", [](CCOM& o, CTempDir&) { return o.SetConfig(k256Bytes); }},
    {"IsConfigAvailableName256Bytes",
     [](CCOM& o, CTempDir&) {
         bool bAvailable = false;
         unsigned int nCRC32 = 0;
         return o.IsConfigAvailable(k256Bytes, bAvailable, nCRC32);
     }},
    // Refused for its base name before the file is looked for.
    {"SendFileBaseName256Bytes", [](CCOM& o, CTempDir&) { return o.SendFile("C:\\cfg\\" + k256Bytes, 1); }},
    {"InstallConfigName256Bytes",
     [](CCOM& o, CTempDir& oDir) { return o.InstallConfig(k256Bytes, oDir.Write("a.bin", Text("abc"))); }},
    {"InstallConfigBaseName256Bytes", [](CCOM& o, CTempDir&) { return o.InstallConfig("main", "/tmp/" + k256Bytes); }},
    {"SendFileOfFourGiB", [](CCOM& o, CTempDir& oDir) { return o.SendFile(oDir.WriteSparse("4g.bin", k4GiB), 0); }},
    {"SendFileOfFourGiBAndOneByte",
     [](CCOM& o, CTempDir& oDir) { return o.SendFile(oDir.WriteSparse("4g1.bin", k4GiB + 1), 1); }},
    {"InstallConfigOfFourGiB",
     [](CCOM& o, CTempDir& oDir) { return o.InstallConfig("main", oDir.WriteSparse("4g.bin", k4GiB)); }},
};

class CRefusalTest : public CTransferTest, public ::testing::WithParamInterface<SRefusalCase> {};

TEST_P(CRefusalTest, InvalidParameterAndNothingSentOrTraced) {
    CTraceSink oSink;
    ASSERT_TRUE(oSink.IsActive());
    oSink.Clear();
    // These must not be confused with 0xD20: a name or size that does not fit its field is an
    // invalid parameter, even where the file does not exist.
    EXPECT_EQ(0x920000, GetParam().m_oCall(m_oClient, m_oDir));
    // Has to come before ExpectNothingWasSent(), since the GetConfig in there is traced as well.
    EXPECT_EQ(std::vector<std::string>(), oSink.Texts());
    ExpectNothingWasSent();
}

INSTANTIATE_TEST_SUITE_P(TooLong, CRefusalTest, ::testing::ValuesIn(kRefusalCases), SCaseName());

// ---- install --------------------------------------------------------------------------

// cfg.bin holds the text 123456789, CRC-32 0xCBF43926.
const char kAvailableRequest[] = "04 6D 61 69 6E";
// CRC-32 with its lowest byte first, size 9, length 07 and "cfg.bin", then the nine characters of
// the file.
const char kCfgFirstBlock[] = "26 39 F4 CB 09 00 00 00 07 63 66 67 2E 62 69 6E 31 32 33 34 35 36 37 38 39";
// The install request names the file by CRC, configuration name and base name; unlike the transfer
// it has no size field.
const char kInstallRequest[] = "26 39 F4 CB 04 6D 61 69 6E 07 63 66 67 2E 62 69 6E";

TEST_F(CTransferTest, InstallConfigLeavesOutTheTransferWhenTheUnitHoldsTheFile) {
    const std::string sPath = m_oDir.Write("cfg.bin", Text("123456789"));
    m_oAnswers.Set(0x0DD2, HexBytes("00 01 26 39 F4 CB"));
    EXPECT_EQ(0, m_oClient.InstallConfig("main", sPath));
    // With the same CRC on the unit, the install request 0x0DD5 is left out as well, not just the
    // transfer.
    EXPECT_EQ(std::vector<uint16_t>{0x0DD2}, ReceivedCodes());
    EXPECT_EQ(HexBytes(kAvailableRequest), Data(0));
}

TEST_F(CTransferTest, InstallConfigThatLeavesOutTheTransferTellsTheObserverNothing) {
    const std::string sPath = m_oDir.Write("cfg.bin", Text("123456789"));
    m_oAnswers.Set(0x0DD2, HexBytes("00 01 26 39 F4 CB"));
    SObserved sObserved;
    m_oClient.SetTransferObserver(&Observe, &sObserved);
    EXPECT_EQ(0, m_oClient.InstallConfig("main", sPath));
    EXPECT_TRUE(sObserved.m_anCalls.empty());
    // Now the unit does not hold the file. The same observer is still registered, so its single
    // call (9 of 9 bytes) can only come from this second install.
    m_oAnswers.Set(0x0DD2, HexBytes("00 00"));
    EXPECT_EQ(0, m_oClient.InstallConfig("main", sPath));
    EXPECT_EQ((Calls{{9, 9}}), sObserved.m_anCalls);
}

struct SInstallCase {
    const char* m_sName;
    const char* m_sAvailable;  // confirmation of 0x0DD2
    const char* m_sBlock;      // result byte for the transfer block
    const char* m_sInstall;    // confirmation of 0x0DD5
    int m_nResult;
    // Codes expected on the wire, in order. The length of the list also decides which data blocks
    // the test compares.
    std::vector<uint16_t> m_anCodes;
};

void PrintTo(const SInstallCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CInstallTest : public CTransferTest, public ::testing::WithParamInterface<SInstallCase> {};

TEST_P(CInstallTest, RunsItsStepsUntilTheFirstFailure) {
    const SInstallCase& sCase = GetParam();
    const std::string sPath = m_oDir.Write("cfg.bin", Text("123456789"));
    m_oAnswers.Set(0x0DD2, HexBytes(sCase.m_sAvailable));
    m_oAnswers.Set(0x0DD5, HexBytes(sCase.m_sInstall));
    // Only the transfer block takes its answer from this queue; the two answers set above reach
    // the client through m_oAnswers.
    AnswerBlocks({sCase.m_sBlock});
    EXPECT_EQ(sCase.m_nResult, m_oClient.InstallConfig("main", sPath));
    ASSERT_EQ(sCase.m_anCodes, ReceivedCodes());
    EXPECT_EQ(HexBytes(kAvailableRequest), Data(0));
    // A list of two codes means the transfer was reached, and three that the install request was
    // too. Steps after a failure have no telegram to compare.
    if (sCase.m_anCodes.size() > 1) {
        EXPECT_EQ(HexBytes(kCfgFirstBlock), Data(1));
    }
    if (sCase.m_anCodes.size() > 2) {
        EXPECT_EQ(HexBytes(kInstallRequest), Data(2));
    }
}

// The first three cases transfer the file for different reasons: a CRC of 0 that is not
// 0xCBF43926, a flag of 0, and an answer without a flag, which counts as not held. In the others
// the result is that of the step that failed.
INSTANTIATE_TEST_SUITE_P(
    Steps, CInstallTest,
    ::testing::Values(SInstallCase{"HeldWithAnotherCRC", "00 01 00 00 00 00", "00", "00", 0, {0x0DD2, 0x0DD3, 0x0DD5}},
                      SInstallCase{"NotHeld", "00 00", "00", "00", 0, {0x0DD2, 0x0DD3, 0x0DD5}},
                      SInstallCase{"UnitSaysNothingMore", "00", "00", "00", 0, {0x0DD2, 0x0DD3, 0x0DD5}},
                      SInstallCase{"InstallFails", "00 00", "00", "25", 0xD25, {0x0DD2, 0x0DD3, 0x0DD5}},
                      SInstallCase{"AvailabilityFails", "FF", "00", "00", 0xDFF, {0x0DD2}},
                      SInstallCase{"TransferFails", "00 00", "22", "00", 0xD22, {0x0DD2, 0x0DD3}}),
    SCaseName());

TEST_F(CTransferTest, InstallConfigTracesItselfBeforeItsSteps) {
    const std::string sPath = m_oDir.Write("cfg.bin", Text("123456789"));
    CTraceSink oSink(4);
    ASSERT_TRUE(oSink.IsActive());
    oSink.Clear();
    // The install announces itself before the availability check and the transfer do. The last
    // request, 0x0DD5, adds no text of its own to the expected list.
    ASSERT_EQ(0, m_oClient.InstallConfig("main", sPath));
    ASSERT_EQ((std::vector<uint16_t>{0x0DD2, 0x0DD3, 0x0DD5}), ReceivedCodes());
    EXPECT_EQ((std::vector<std::string>{"INSTALL CONFIG requested to 127.0.0.1,config=main,file=" + sPath,
                                        "IS CONFIG AVAILABLE requested to 127.0.0.1,name=main",
                                        "SEND FILE requested to 127.0.0.1,file=" + sPath}),
              oSink.Texts(3, 3000));
}

// ---- CRC-32 and base names ------------------------------------------------------------

struct SCRCCase {
    const char* m_sName;
    Bytes m_anContents;
    unsigned int m_nCRC32;  // from an independent CRC-32 (zlib's crc32)
};

void PrintTo(const SCRCCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CCRCTest : public ::testing::TestWithParam<SCRCCase> {
protected:
    CTempDir m_oDir;
};

TEST_P(CCRCTest, WholeFileFromTheStartAndTheStreamLeftAtTheEnd) {
    const SCRCCase& sCase = GetParam();
    std::ifstream oFile(m_oDir.Write("f.bin", sCase.m_anContents), std::ios::in | std::ios::binary);
    ASSERT_TRUE(oFile.is_open());
    // A stream that was read to its end before is read again from the start.
    oFile.seekg(0, std::ios::end);
    // Reading past the end sets the eof and fail flags, and a seek does nothing while the fail
    // flag is set. GetCRC32 must therefore clear the flags before it goes back to the start.
    static_cast<void>(oFile.get());
    EXPECT_EQ(sCase.m_nCRC32, CCOM::GetCRC32(oFile));
    // Reading to the end sets the same flags again, so they must be cleared once more before
    // returning. The position stays behind the last byte, and a caller has to seek back before
    // reading the file.
    EXPECT_TRUE(oFile.good());
    EXPECT_EQ(static_cast<std::streamoff>(sCase.m_anContents.size()), static_cast<std::streamoff>(oFile.tellg()));
}

// The sizes 4096 and 4097 lie on both sides of a block border, and 10000 needs several blocks with
// a short rest, so a mistake in carrying the CRC from block to block would show.
INSTANTIATE_TEST_SUITE_P(Files, CCRCTest,
                         ::testing::Values(SCRCCase{"CheckText", Text("123456789"), 0xCBF43926u},
                                           SCRCCase{"Empty", Bytes(), 0u}, SCRCCase{"OneByte", Text("a"), 0xE8B7BE43u},
                                           SCRCCase{"OneBlock", Pattern(4096), 0x5D1C4EE3u},
                                           SCRCCase{"OneBlockAndOneByte", Pattern(4097), 0x7538D5A2u},
                                           SCRCCase{"TenThousandBytes", Pattern(10000), 0x38E68819u}),
                         SCaseName());

TEST(CKedLinkClientTestSystemCOMStaticTest, CRCOfAStreamWithoutAFileIsZero) {
    std::ifstream oFile;
    // The stream was never opened. The result 0 is also that of an empty file, so it does not tell
    // a caller that the file was missing.
    EXPECT_EQ(0u, CCOM::GetCRC32(oFile));
}

struct SFileNameCase {
    const char* m_sName;
    const char* m_sPath;
    const char* m_sBaseName;
};

void PrintTo(const SFileNameCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CFileNameTest : public ::testing::TestWithParam<SFileNameCase> {};

TEST_P(CFileNameTest, PartAfterTheLastSlashOrBackslash) {
    // Both separators count on every platform, and the last of either kind decides: "C:\x/y\a.bin"
    // gives "a.bin". A path that ends in a separator has an empty base name, and one without any
    // is returned whole.
    EXPECT_EQ(GetParam().m_sBaseName, CCOM::GetFileName(GetParam().m_sPath));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CFileNameTest,
    ::testing::Values(SFileNameCase{"Windows", "C:\\cfg\\a.bin", "a.bin"},
                      SFileNameCase{"Posix", "/tmp/a.bin", "a.bin"}, SFileNameCase{"Bare", "a.bin", "a.bin"},
                      SFileNameCase{"Mixed", "C:\\x/y\\a.bin", "a.bin"}, SFileNameCase{"EndsInSlash", "/tmp/", ""},
                      SFileNameCase{"EndsInBackslash", "C:\\cfg\\", ""}, SFileNameCase{"Empty", "", ""}),
    SCaseName());

}  // namespace
}  // namespace kedclienttest
