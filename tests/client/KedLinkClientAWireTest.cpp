// The aWire client against a scripted target on loopback: requests byte for byte with their trace
// texts, the decoding of configuration and read confirmations, the write status indications by
// message id and their traces, and the file writer (chunking, at most two chunks outstanding,
// verification by reading back, progress, failures).
#include "client/KedLinkClientAWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/FamilyCases.h"
#include "tests/client/TraceSink.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace kedclienttest {
namespace {

using CAWire = CKedLinkClientAWire;
using kedtest::Bytes;
using kedtest::HexBytes;
using kedtest::WaitUntil;
using EFileStep = CKedLinkClientAWire::FileStep::EFileStep;
using EProgress = CKedLinkClientAWire::Progress::EProgress;

constexpr int kDeadlineMs = 10000;
constexpr uint16_t kCodeGetConfig = 0x0E06;
constexpr uint16_t kCodeWriteBlock = 0x0EE0;
constexpr uint16_t kCodeWriteStatus = 0x0EE1;
constexpr uint16_t kCodeRead = 0x0EE3;

// Reads two bytes at index n, low byte first, so 34 12 gives 0x1234. There is no length check: the
// caller must know that index n + 1 exists.
uint16_t Le16(const Bytes& a, size_t n) { return static_cast<uint16_t>(a[n] | (a[n + 1] << 8)); }
// The upper half is widened before the shift. Without the cast it would be promoted to int, and a
// half such as 0x8080, from address 0x80800000, would overflow into the sign bit.
uint32_t Le32(const Bytes& a, size_t n) { return Le16(a, n) | static_cast<uint32_t>(Le16(a, n + 2)) << 16; }
void PutLe16(Bytes& a, uint16_t n) {
    a.push_back(static_cast<uint8_t>(n));
    a.push_back(static_cast<uint8_t>(n >> 8));
}
// Low half first, so that all four bytes end up little-endian: 0x0100 becomes 00 01 00 00.
void PutLe32(Bytes& a, uint32_t n) {
    PutLe16(a, static_cast<uint16_t>(n));
    PutLe16(a, static_cast<uint16_t>(n >> 16));
}

// Builds a five-byte data block: the id of the written block, a status and the bytes done. The
// telegram's own message id is 0, so the link to a block is in the data alone. WriteStatus(2, 1,
// 100) carries 02 00 01 64 00. The target uses status 1 for in progress, 0 for done and 2 for
// failed.
Bytes WriteStatus(uint16_t nMsgId, uint8_t nStatus, uint16_t nDone) {
    Bytes aoData;
    PutLe16(aoData, nMsgId);
    aoData.push_back(nStatus);
    PutLe16(aoData, nDone);
    return kedtest::MakeTelegram(kCodeWriteStatus, 0, aoData);
}

// An aWire target: a flash that keeps what is written, a configuration with the page size, and
// write status indications. In automatic mode every written block is reported in progress (half
// done) and then done at once; in held mode the target reports nothing by itself, and the test
// sends the indications it takes from HalfOfOldest and CompleteOldest (all from the test's thread,
// so they arrive in the order the test sends them). Reads answer at most m_nMaxReadBytes bytes.
class CFakeTarget {
public:
    // Installed as the peer's handler. From the lock onwards the whole answer is built under the
    // mutex, HandleWrite included, so nothing called from here may take the mutex again:
    // std::mutex is not recursive.
    std::vector<Bytes> operator()(const Bytes& aoTelegram) {
        // Connection telegrams touch no state of the target and are answered before the lock. An
        // empty result means that the telegram is a device command.
        std::vector<Bytes> aoReplies = kedtest::CScriptedPeer::AnswerConnectionProtocol(aoTelegram);
        if (!aoReplies.empty()) {
            return aoReplies;
        }
        const Bytes aoData = kedtest::TelegramData(aoTelegram);
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        switch (kedtest::TelegramCode(aoTelegram)) {
            // The block is the result byte, four 32-bit values, a name length and the name, 21
            // bytes in all. The third value is the page size the file writer works with; the
            // others are fixed fillers.
            case kCodeGetConfig: {
                Bytes aoCnf{0x00};
                PutLe32(aoCnf, 0x11);
                PutLe32(aoCnf, 0x22);
                PutLe32(aoCnf, m_nPageSize);
                PutLe32(aoCnf, 0x44);
                aoCnf.push_back(3);
                aoCnf.insert(aoCnf.end(), {'u', 'c', '3'});
                return {kedtest::MakeConfirmation(aoTelegram, aoCnf)};
            }
            case kCodeWriteBlock: return HandleWrite(aoTelegram, aoData);
            case kCodeRead: {
                const uint32_t nOffset = Le32(aoData, 0);
                // The confirmation has no length field, so a cut answer shows only in the size of
                // its block: with a maximum of 6, a request for 10 bytes gets 6 bytes and still
                // result 0.
                const uint16_t nLength = std::min<uint16_t>(Le16(aoData, 4), m_nMaxReadBytes);
                Bytes aoCnf{0x00};
                for (uint32_t i = 0; i < nLength; ++i) {
                    const auto it = m_anFlash.find(nOffset + i);
                    // Addresses never written read as 0xFF, the same rule as in Flash().
                    aoCnf.push_back(it == m_anFlash.end() ? 0xFF : it->second);
                }
                return {kedtest::MakeConfirmation(aoTelegram, aoCnf)};
            }
            default: return {kedtest::MakeConfirmation(aoTelegram, {0x00})};
        }
    }

    void SetPageSize(uint32_t n) {
        Locked([&] { m_nPageSize = n; });
    }
    void SetMaxReadBytes(uint16_t n) {
        Locked([&] { m_nMaxReadBytes = n; });
    }
    void SetHeld(bool b) {
        Locked([&] { m_bHeld = b; });
    }
    // Counts write requests from 0 in order of arrival, so 1 fails the second block.
    void FailBlockNumber(size_t n) {
        Locked([&] { m_nFailBlock = n; });
    }
    // Inverting all bits guarantees a different value, but a second call restores the old one. Use
    // it on written addresses only: an unwritten one is created as 0 and becomes 0xFF, which is
    // what it read as before.
    void CorruptByte(uint32_t nAddress) {
        Locked([&] { m_anFlash[nAddress] ^= 0xFF; });
    }

    std::vector<uint32_t> WriteLengths() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_anWriteLengths;
    }
    size_t Outstanding() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_anOutstanding.size();
    }
    size_t MostOutstandingSeen() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_nMostOutstanding;
    }
    uint8_t Flash(uint32_t nAddress) const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        const auto it = m_anFlash.find(nAddress);
        return it == m_anFlash.end() ? 0xFF : it->second;
    }
    // Held mode: the in-progress indication (half done) of the oldest outstanding block.
    Bytes HalfOfOldest() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        const auto sBlock = m_anOutstanding.front();
        return WriteStatus(sBlock.first, 1, static_cast<uint16_t>(sBlock.second / 2));
    }
    uint16_t OldestId() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_anOutstanding.front().first;
    }
    // Held mode: the done indication of the oldest outstanding block, which stops being outstanding.
    Bytes CompleteOldest() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        const auto sBlock = m_anOutstanding.front();
        m_anOutstanding.pop_front();
        return WriteStatus(sBlock.first, 0, sBlock.second);
    }

private:
    // Runs with the mutex already held by operator(). It stores the bytes first and only then
    // decides how to report the block, so a block that fails has still changed the flash.
    std::vector<Bytes> HandleWrite(const Bytes& aoTelegram, const Bytes& aoData) {
        const uint16_t nMsgId = kedtest::TelegramMsgId(aoTelegram);
        const uint32_t nOffset = Le32(aoData, 0);
        const uint16_t nLength = Le16(aoData, 4);
        // Taken before the length is appended, which makes the number of the first block 0.
        const size_t nNumber = m_anWriteLengths.size();
        m_anWriteLengths.push_back(nLength);
        // The data starts at index 6, after a 4-byte offset and a 2-byte length. The second
        // condition stops at the real end of the telegram if the length field claims more.
        for (uint32_t i = 0; i < nLength && 6 + i < aoData.size(); ++i) {
            m_anFlash[nOffset + i] = aoData[6 + i];
        }
        const Bytes aoHalf = WriteStatus(nMsgId, 1, static_cast<uint16_t>(nLength / 2));
        // Checked before held mode, so a failing block is reported at once in either mode and
        // never counts as outstanding.
        if (nNumber == m_nFailBlock) {
            return {aoHalf, WriteStatus(nMsgId, 2, static_cast<uint16_t>(nLength / 2))};
        }
        if (m_bHeld) {
            m_anOutstanding.emplace_back(nMsgId, nLength);
            // The maximum is updated on arrival, so a short peak is recorded even if no test polls
            // at that moment.
            m_nMostOutstanding = std::max(m_nMostOutstanding, m_anOutstanding.size());
            return {};
        }
        return {aoHalf, WriteStatus(nMsgId, 0, nLength)};
    }
    // Runs a setter's assignment under the mutex, because the test changes settings while the peer
    // may be handling a telegram. The function passed in must not call a member that locks.
    template <typename F>
    void Locked(F&& f) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        f();
    }

    mutable std::mutex m_oMutex;  // guards everything below
    uint32_t m_nPageSize = 256;
    uint16_t m_nMaxReadBytes = 0xFFFF;
    bool m_bHeld = false;
    // The default matches no block number, so nothing fails unless a test asks for it.
    size_t m_nFailBlock = SIZE_MAX;
    // Keyed by absolute address and sparse, so an image at a high address needs no storage below
    // it.
    std::map<uint32_t, uint8_t> m_anFlash;
    std::vector<uint32_t> m_anWriteLengths;
    std::deque<std::pair<uint16_t, uint16_t>> m_anOutstanding;  // held mode: id, length
    size_t m_nMostOutstanding = 0;
};

// An Intel HEX file of one block: extended linear address records wherever the upper 16 bits
// change, data records of 32 bytes, the end record.
std::string IntelHexOf(uint32_t nAddress, const Bytes& aoData) {
    std::string sText;
    // Appends one record line: colon, byte count, offset, type, data, checksum. The checksum
    // covers single bytes, which is why the 16-bit offset enters the sum as two halves.
    const auto Record = [&sText](uint8_t nType, uint16_t nOffset, const uint8_t* pData, size_t nCount) {
        unsigned int nSum = static_cast<unsigned int>(nCount) + (nOffset >> 8) + (nOffset & 0xFF) + nType;
        // The longest text written here is the 9-character header plus its terminator.
        char sField[16];
        std::snprintf(sField, sizeof sField, ":%02zX%04X%02X", nCount, nOffset, nType);
        sText += sField;
        for (size_t i = 0; i < nCount; ++i) {
            std::snprintf(sField, sizeof sField, "%02X", pData[i]);
            sText += sField;
            nSum += pData[i];
        }
        // The checksum brings the sum of all bytes to 0 modulo 256. For the end record the sum is
        // 1, giving FF and the line :00000001FF. The outer mask turns 0x100 into 00 when the low
        // byte of the sum is already 0.
        std::snprintf(sField, sizeof sField, "%02X\n", (0x100 - (nSum & 0xFF)) & 0xFF);
        sText += sField;
    };
    // No 16-bit value equals this, so the first pass writes an address record even for an image at
    // address 0.
    uint32_t nUpper = 0xFFFFFFFF;
    for (size_t nDone = 0; nDone < aoData.size();) {
        const uint32_t nAt = nAddress + static_cast<uint32_t>(nDone);
        if (nAt >> 16 != nUpper) {
            nUpper = nAt >> 16;
            // The upper address goes into the record high byte first, unlike the little-endian
            // numbers in the telegrams.
            const uint8_t anUpper[2] = {static_cast<uint8_t>(nUpper >> 8), static_cast<uint8_t>(nUpper)};
            Record(0x04, 0, anUpper, 2);
        }
        // A data record has only a 16-bit offset and must not run past a 64 KiB boundary. At
        // 0xFFF0 only 16 bytes fit, and the rest follows after a new address record. Start
        // addresses that are multiples of 32, as used here, meet the boundary exactly at the end
        // of a record.
        const size_t nToBoundary = 0x10000 - (nAt & 0xFFFF);
        const size_t nCount = std::min({size_t{32}, aoData.size() - nDone, nToBoundary});
        Record(0x00, static_cast<uint16_t>(nAt & 0xFFFF), aoData.data() + nDone, nCount);
        nDone += nCount;
    }
    // Written even when there is no data, so an empty image is a file with the end record alone.
    Record(0x01, 0, nullptr, 0);
    return sText;
}

Bytes Pattern(size_t nSize) {
    Bytes aoData(nSize);
    for (size_t i = 0; i < nSize; ++i) {
        // The second term shifts the sequence every 256 bytes: index 0 gives 0, index 256 gives 1
        // and index 32768 gives 0x80. Data stored one page or one chunk off therefore differs from
        // the original; the sequence repeats only after 65536 bytes.
        aoData[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    return aoData;
}

// The client connected and opened against the fake target instead of the scripted answers.
class CAWireTest : public CScriptedPeerTest {
protected:
    void SetUp() override {
        m_oPeer.SetHandler([this](const Bytes& aoTelegram) { return m_oTarget(aoTelegram); });
        ASSERT_NO_FATAL_FAILURE(Connect(m_oClient));
        ASSERT_EQ(0, m_oClient.Open());
        m_oPeer.ClearReceived();
    }

    // An Intel HEX file of the block in the test's directory, a new one on every call (a writer
    // may still be reading the one before).
    std::string ImageFile(uint32_t nAddress, const Bytes& aoData) {
        EXPECT_FALSE(m_oDir.Path().empty());
        m_sFile = m_oDir.Write("image" + std::to_string(++m_nFiles) + ".hex", IntelHexOf(nAddress, aoData));
        return m_sFile;
    }

    // A second client of the same target with a time-out of its own, connected, opened and with
    // the target's page size read. Short time-outs can miss on a loaded machine, so the exchanges
    // before the test's own are tried again until a deadline of their own.
    std::unique_ptr<CKedLinkClientAWire> ClientWithTimeout(const int nTimeoutMs) {
        auto poClient = std::make_unique<CKedLinkClientAWire>(nTimeoutMs);
        EXPECT_EQ(0, ConnectRetrying(*poClient, m_oPeer));
        EXPECT_EQ(0, poClient->Open());
        EXPECT_TRUE(WaitUntil([&] {
            unsigned int n = 0;
            std::string sName;
            return poClient->GetConfig(n, n, n, n, sName) == 0;
        }));
        m_oPeer.ClearReceived();
        return poClient;
    }

    // Polls the file write until it ends; the steps and percentages seen go to m_asSeen.
    EFileStep FinishFileWrite() { return FinishFileWrite(m_oClient); }
    EFileStep FinishFileWrite(CKedLinkClientAWire& oClient) {
        EFileStep eStep = EFileStep::eNotStarted;
        const bool bEnded = WaitUntil([&] {
            unsigned char nPercent = 0;
            if (oClient.GetWriteFileStatus(eStep, nPercent) != 0) {
                ADD_FAILURE() << "no file write";
                return true;
            }
            m_asSeen.emplace_back(eStep, nPercent);
            return eStep == EFileStep::eFinished || eStep == EFileStep::eFailed;
        });
        EXPECT_TRUE(bEnded) << "file write still at step " << eStep;
        return eStep;
    }

    kedtest::CTempDir m_oDir;  // outlives the client and its writer
    CFakeTarget m_oTarget;
    CKedLinkClientAWire m_oClient{kClientTimeoutMs};
    std::string m_sFile;  // the last ImageFile
    int m_nFiles = 0;
    // Pairs compare by step first and percentage second, which the ordering check in the chunk
    // test relies on.
    std::vector<std::pair<EFileStep, unsigned char>> m_asSeen;
};

// ---- requests, byte for byte, and their traces ----------------------------------------------

const uint8_t k01_02_03[] = {1, 2, 3};
const uint8_t kTwoBytes[] = {0xAA, 0xBB};

// The peer listens on 127.0.0.1, the address that follows each trace text.
const SFamilyCommandCase<CAWire> kCommandCases[] = {
    {"SetConfig", [](CAWire& o) { return o.SetConfig(1, 2, 0x100, 0x04030201, "ab"); }, 0x0E05,
     "01 00 00 00 02 00 00 00 00 01 00 00 01 02 03 04 02 61 62", 4, "SET CONFIG requested to 127.0.0.1"},
    // GetConfig's text is SetConfig's: the aWire line traces it so.
    {"GetConfig",
     [](CAWire& o) {
         unsigned int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
         std::string s;
         return o.GetConfig(n1, n2, n3, n4, s);
     },
     0x0E06, "", 4, "SET CONFIG requested to 127.0.0.1"},
    {"Erase", [](CAWire& o) { return o.Erase(300); }, 0x0EE2, "2C 01", 4,
     "ERASE BLOCK requested to 127.0.0.1, block=300"},
    {"EraseUserPage", [](CAWire& o) { return o.EraseUserPage(); }, 0x0EE5, "", 4,
     "ERASE USER PAGE requested to 127.0.0.1"},
    {"Read",
     [](CAWire& o) {
         unsigned char anBuffer[16];
         unsigned short nCount = 0;
         return o.Read(0x12345678, 16, anBuffer, nCount);
     },
     0x0EE3, "78 56 34 12 10 00", 4, "READ BLOCK requested to 127.0.0.1, offset=0x12345678, length=0x10"},
    {"WriteBlock",
     [](CAWire& o) {
         short nId = 0;
         return o.WriteBlock(0x1F00, 2, kTwoBytes, nId);
     },
     0x0EE0, "00 1F 00 00 02 00 AA BB", 4, "WRITE BLOCK requested to 127.0.0.1, offset=0x1f00, length=0x2"},
    {"WriteUserPage",
     [](CAWire& o) {
         short nId = 0;
         return o.WriteUserPage(0x80800000, 3, k01_02_03, nId);
     },
     0x0EE4, "00 00 80 80 03 00 01 02 03", 4, "WRITE USER PAGE requested to 127.0.0.1, offset=0x80800000, length=0x3"},
};

using CAWireRequestTest = CFamilyRequestTest<CAWire>;
TEST_P(CAWireRequestTest, SendsTheRequestBytes) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CAWireRequestTest, ::testing::ValuesIn(kCommandCases), SCaseName());

using CAWireTraceTest = CFamilyTraceTest<CAWire>;
TEST_P(CAWireTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CAWireTraceTest, ::testing::ValuesIn(Traced(kCommandCases)), SCaseName());

// The length field is a single byte, so 255 is the longest name it can describe. It sits at index
// 16, behind four 4-byte values, and the block must end with the shortened name: 16 + 1 + 255 =
// 272 bytes.
TEST_F(CAWireTest, SetConfigCutsTheNameAt255Bytes) {
    EXPECT_EQ(0, m_oClient.SetConfig(0, 0, 0, 0, std::string(300, 'n')));
    const Bytes aoData = RequestData(0x0E05);
    ASSERT_EQ(16u + 1u + 255u, aoData.size());
    EXPECT_EQ(255, aoData[16]);
}

// ---- decoding ---------------------------------------------------------------------------------

// GetConfig into outputs that start as 7 and "old": the four values and the page size when
// bValues, the name when sExpectedName is given.
void CheckConfig(CAWire& o, bool bValues, const char* sExpectedName) {
    unsigned int n1 = 7, n2 = 7, n3 = 7, n4 = 7;
    std::string sName = "old";
    EXPECT_EQ(0, o.GetConfig(n1, n2, n3, n4, sName));
    if (bValues) {
        EXPECT_EQ(1u, n1);
        EXPECT_EQ(2u, n2);
        EXPECT_EQ(0x400u, n3);
        EXPECT_EQ(4u, n4);
        EXPECT_EQ(0x400u, o.GetPageSize());
    } else {
        EXPECT_EQ(7u, n3);
        EXPECT_EQ(0u, o.GetPageSize());
    }
    EXPECT_EQ(sExpectedName != nullptr ? sExpectedName : "old", sName);
}

const SFamilyDecodeCase<CAWire> kDecodeCases[] = {
    {"ValuesAndName", kCodeGetConfig, "00 01 00 00 00 02 00 00 00 00 04 00 00 04 00 00 00 03 75 63 33",
     [](CAWire& o) { CheckConfig(o, true, "uc3"); }},
    {"ValuesWithoutAllNameBytes", kCodeGetConfig, "00 01 00 00 00 02 00 00 00 00 04 00 00 04 00 00 00 03 75 63",
     [](CAWire& o) { CheckConfig(o, true, nullptr); }},
    {"NoLengthByte", kCodeGetConfig, "00 01 00 00 00 02 00 00 00 00 04 00 00 04 00 00 00",
     [](CAWire& o) { CheckConfig(o, false, nullptr); }},
    {"ResultOnly", kCodeGetConfig, "00", [](CAWire& o) { CheckConfig(o, false, nullptr); }},
    {"ReadFailureLeavesTheCount", kCodeRead, "26 AA",
     [](CAWire& o) {
         unsigned char anBuffer[4] = {};
         unsigned short nCount = 99;
         EXPECT_EQ(0xE26, o.Read(0, 4, anBuffer, nCount));
         EXPECT_EQ(99, nCount);
     }},
};

using CAWireDecodeTest = CFamilyDecodeTest<CAWire>;
TEST_P(CAWireDecodeTest, DecodesWhatIsThere) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CAWireDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

// The count reports what was delivered, not what was asked: 3 for a request of 8 when the target
// sends 3, then 2 for a request of 2.
TEST_F(CAWireTest, ReadCopiesNoMoreThanAskedOrSent) {
    m_oTarget.SetMaxReadBytes(3);
    unsigned char anBuffer[8] = {};
    unsigned short nCount = 99;
    EXPECT_EQ(0, m_oClient.Read(0, 8, anBuffer, nCount));
    EXPECT_EQ(3, nCount);
    m_oTarget.SetMaxReadBytes(0xFFFF);
    EXPECT_EQ(0, m_oClient.Read(0, 2, anBuffer, nCount));
    EXPECT_EQ(2, nCount);
}

// ---- verification -----------------------------------------------------------------------------

TEST_F(CAWireTest, VerifyComparesAnAnswerInTwoParts) {
    // A short read is not an error for Verify: it asks again for the rest. The first request wants
    // 10 bytes at 0x200 and gets 6, so the second must want 4 at 0x206.
    const Bytes aoData = Pattern(10);
    short nId = 0;
    ASSERT_EQ(0, m_oClient.WriteBlock(0x200, 10, aoData.data(), nId));
    ASSERT_TRUE(m_oPeer.WaitForCode(kCodeWriteBlock, kDeadlineMs));
    m_oTarget.SetMaxReadBytes(6);
    m_oPeer.ClearReceived();
    EXPECT_EQ(0, m_oClient.Verify(0x200, 10, aoData.data()));
    const std::vector<Bytes> aoReads = m_oPeer.ReceivedWithCode(kCodeRead);
    ASSERT_EQ(2u, aoReads.size());
    EXPECT_EQ("00 02 00 00 0A 00", kedtest::ToHex(kedtest::TelegramData(aoReads[0])));
    EXPECT_EQ("06 02 00 00 04 00", kedtest::ToHex(kedtest::TelegramData(aoReads[1])));

    // Address 0x208 lies in the second part, so the difference is found only if the comparison
    // continues after the first answer.
    m_oTarget.CorruptByte(0x208);
    EXPECT_EQ(0xFF, m_oClient.Verify(0x200, 10, aoData.data()));
}

// An answer with result 0 and no bytes makes no progress. Verify must report a difference after
// that single request, or it would ask for the same range forever.
TEST_F(CAWireTest, VerifyEndsWhenAReadReturnsNothing) {
    m_oTarget.SetMaxReadBytes(0);
    const Bytes aoData = Pattern(4);
    EXPECT_EQ(0xFF, m_oClient.Verify(0, 4, aoData.data()));
    EXPECT_EQ(1u, m_oPeer.ReceivedWithCode(kCodeRead).size());
}

// ---- write status indications -----------------------------------------------------------------

TEST_F(CAWireTest, BlockStatusFollowsTheIndicationsUntilDone) {
    // Held mode keeps the target quiet, so the client sees only the indications sent below, in
    // that order.
    m_oTarget.SetHeld(true);
    short nId = 0;
    const Bytes aoData = Pattern(200);
    ASSERT_EQ(0, m_oClient.WriteBlock(0, 200, aoData.data(), nId));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.HalfOfOldest()));
    // Starts with a value that the indication does not carry, so the later check proves that it
    // was overwritten.
    EProgress eProgress = EProgress::eFailed;
    unsigned short nLength = 0;
    unsigned short nDone = 0;
    // Indications arrive on their own, independent of any call, hence the polling. Half of 200
    // bytes is 100.
    ASSERT_TRUE(
        WaitUntil([&] { return m_oClient.GetWriteBlockStatus(nId, eProgress, nLength, nDone) == 0 && nDone == 100; }));
    EXPECT_EQ(EProgress::eInProgress, eProgress);
    EXPECT_EQ(200, nLength);
    // Incomplete and unknown indications change nothing.
    ASSERT_TRUE(m_oPeer.Send(kedtest::MakeTelegram(kCodeWriteStatus, 0, {static_cast<uint8_t>(nId), 0, 0, 0})));
    ASSERT_TRUE(m_oPeer.Send(WriteStatus(static_cast<uint16_t>(nId + 1), 0, 200)));
    // This valid indication also acts as a marker: it follows the two bad ones on the same
    // connection, so once 128 is visible they have been processed without effect.
    ASSERT_TRUE(m_oPeer.Send(WriteStatus(static_cast<uint16_t>(nId), 1, 128)));
    ASSERT_TRUE(
        WaitUntil([&] { return m_oClient.GetWriteBlockStatus(nId, eProgress, nLength, nDone) == 0 && nDone == 128; }));
    EXPECT_EQ(EProgress::eInProgress, eProgress);
    EXPECT_EQ(0, m_oClient.GetWriteBlockStatus(nId, eProgress, nLength, nDone)) << "kept while in progress";

    // Done is sent with 128 rather than 200 to show that the client passes on the reported count
    // and does not replace it with the block length.
    ASSERT_TRUE(m_oPeer.Send(WriteStatus(static_cast<uint16_t>(nId), 0, 128)));
    ASSERT_TRUE(WaitUntil([&] {
        // The call that sees the done state also removes the block, so the values checked below
        // must come from this very call; asking again gives 255.
        return m_oClient.GetWriteBlockStatus(nId, eProgress, nLength, nDone) == 0 && eProgress == EProgress::eDone;
    }));
    EXPECT_EQ(200, nLength);
    EXPECT_EQ(128, nDone);
    EXPECT_EQ(255, m_oClient.GetWriteBlockStatus(nId, eProgress, nLength, nDone)) << "removed once done";
}

TEST_F(CAWireTest, UnknownBlockHasNoStatus) {
    EProgress eProgress = EProgress::eInProgress;
    unsigned short nLength = 0;
    unsigned short nDone = 0;
    EXPECT_EQ(255, m_oClient.GetWriteBlockStatus(42, eProgress, nLength, nDone));
}

// ---- the file writer --------------------------------------------------------------------------

struct SChunkCase {
    const char* m_sName;
    uint32_t m_nPageSize;
    uint32_t m_nAddress;
    size_t m_nSize;
    // Expected lengths of the write requests, in the order they are sent.
    std::vector<uint32_t> m_anChunks;
};

// A chunk is the largest multiple of the page size within 32768 bytes: 10 pages of 3000 make
// 30000. A page of 40000 does not fit, and 32768 is used. A block starting at 0x1000 first gets
// 32768 - 4096 = 28672 bytes to reach 0x8000, then a full chunk, then the remaining 8560. Images
// of 70000 bytes also cross a 64 KiB boundary in the HEX file.
const SChunkCase kChunkCases[] = {
    {"Page256", 256, 0, 70000, {32768, 32768, 4464}},
    {"Page3000", 3000, 0, 70000, {30000, 30000, 10000}},
    {"Page40000", 40000, 0, 70000, {32768, 32768, 4464}},
    {"BlockAt0x1000", 256, 0x1000, 70000, {28672, 32768, 8560}},
    {"SmallBlock", 256, 0x20, 100, {100}},
};

class CAWireChunkTest : public CAWireTest, public ::testing::WithParamInterface<SChunkCase> {};

TEST_P(CAWireChunkTest, WritesPageAlignedChunksAndVerifiesThem) {
    const SChunkCase& sCase = GetParam();
    // Must come before WriteFile, which fetches the configuration itself; the client's page size
    // is already set when the call returns.
    m_oTarget.SetPageSize(sCase.m_nPageSize);
    const Bytes aoImage = Pattern(sCase.m_nSize);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(sCase.m_nAddress, aoImage)));
    EXPECT_EQ(sCase.m_nPageSize, m_oClient.GetPageSize());
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
    EXPECT_EQ(sCase.m_anChunks, m_oTarget.WriteLengths());
    // Samples rather than checks each byte. The step of 997 is no multiple of a page, so the
    // samples fall on varying positions within the pages.
    for (size_t i = 0; i < aoImage.size(); i += 997) {
        ASSERT_EQ(aoImage[i], m_oTarget.Flash(sCase.m_nAddress + static_cast<uint32_t>(i))) << "at " << i;
    }
    // Writing counts up to 100 %, verifying counts up again; the end reports 100 %.
    ASSERT_FALSE(m_asSeen.empty());
    // The percentage may drop when writing gives way to verifying, because the step is compared
    // first; within one step it must not fall.
    EXPECT_TRUE(std::is_sorted(m_asSeen.begin(), m_asSeen.end()));
    EXPECT_EQ(100, m_asSeen.back().second);
    EFileStep eStep = EFileStep::eNotStarted;
    unsigned char nPercent = 0;
    EXPECT_EQ(255, m_oClient.GetWriteFileStatus(eStep, nPercent)) << "the writer is gone at the end";
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CAWireChunkTest, ::testing::ValuesIn(kChunkCases), SCaseName());

// Five full chunks make the writer depend on completions: it can send the next one only after the
// test has completed an older one.
TEST_F(CAWireTest, AtMostTwoChunksAreOutstanding) {
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(5 * 32768))));
    // Complete the oldest block whenever two wait, and the last one once all five are in.
    size_t nCompleted = 0;
    while (nCompleted < 5) {
        // The first condition serves the first four completions. After the fourth, no further
        // chunk is left to bring the count back to 2, so the second condition lets the last block
        // through.
        ASSERT_TRUE(WaitUntil([&] {
            return m_oTarget.Outstanding() == 2 ||
                   (m_oTarget.WriteLengths().size() == 5 && m_oTarget.Outstanding() > 0);
        }));
        ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
        ++nCompleted;
    }
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
    // Equality checks both sides: the limit was never exceeded, and two chunks really were under
    // way at the same time.
    EXPECT_EQ(2u, m_oTarget.MostOutstandingSeen());
}

TEST_F(CAWireTest, ProgressCountsTheBlockInFlight) {
    m_oTarget.SetHeld(true);
    // 1000 bytes fit in one chunk, so the half reported by the target, 500 bytes, must show as 50
    // percent before any block is complete.
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(1000))));
    EFileStep eStep = EFileStep::eNotStarted;
    unsigned char nPercent = 0;
    // The target reports the block half written.
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.HalfOfOldest()));
    ASSERT_TRUE(WaitUntil([&] { return m_oClient.GetWriteFileStatus(eStep, nPercent) == 0 && nPercent == 50; }));
    EXPECT_EQ(EFileStep::eWriting, eStep);
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
}

TEST_F(CAWireTest, FailedChunkEndsTheWriteInStepMinusOne) {
    m_oTarget.FailBlockNumber(1);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(3 * 32768))));
    EXPECT_EQ(EFileStep::eFailed, FinishFileWrite());
    EXPECT_EQ(100, m_asSeen.back().second);
    EXPECT_LE(m_oTarget.WriteLengths().size(), 3u);
    EXPECT_TRUE(m_oPeer.ReceivedWithCode(kCodeRead).empty()) << "no verification after a failed write";
    EXPECT_FALSE(m_oClient.LastWriteFileStalled()) << "the target failed the block, nothing stalled";
}

TEST_F(CAWireTest, VerificationDifferenceFails) {
    // The target's flash loses byte 0x10 after every write.
    m_oPeer.SetHandler([this](const Bytes& aoTelegram) {
        // The target must store the block first, or the write would overwrite the damaged byte. It
        // has also released its mutex by the time CorruptByte needs it. The image fits in one
        // chunk, so the byte is inverted just once, from 0x70 to 0x8F.
        std::vector<Bytes> aoReplies = m_oTarget(aoTelegram);
        if (kedtest::TelegramCode(aoTelegram) == kCodeWriteBlock) {
            m_oTarget.CorruptByte(0x10);
        }
        return aoReplies;
    });
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(64))));
    EXPECT_EQ(EFileStep::eFailed, FinishFileWrite());
    // Shows that the failure came from reading back and not from the write itself.
    EXPECT_FALSE(m_oPeer.ReceivedWithCode(kCodeRead).empty());
}

TEST_F(CAWireTest, FileThatCannotBeLoadedFailsAtOnce) {
    // WriteFile still returns 0 here; the load failure appears only in the status, which the
    // caller has to ask for.
    ASSERT_EQ(0, m_oClient.WriteFile("/nonexistent/image.hex"));
    EFileStep eStep = EFileStep::eNotStarted;
    unsigned char nPercent = 0;
    ASSERT_EQ(0, m_oClient.GetWriteFileStatus(eStep, nPercent));
    EXPECT_EQ(EFileStep::eFailed, eStep);
    EXPECT_EQ(100, nPercent);
    EXPECT_TRUE(m_oPeer.ReceivedWithCode(kCodeWriteBlock).empty());
}

TEST_F(CAWireTest, TransfersAreRefusedWhileAFileWriteExists) {
    // Holding the block keeps the file write alive while the other transfers are tried.
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(100))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    short nId = 0;
    // All three kinds of transfer are refused with the same code, and the counts below show that
    // none of them reached the target. The temporary pattern lives until the end of the statement,
    // so its pointer is valid during the call.
    EXPECT_EQ(0xE21, m_oClient.WriteBlock(0, 1, Pattern(1).data(), nId));
    EXPECT_EQ(0xE21, m_oClient.WriteUserPage(0, 1, Pattern(1).data(), nId));
    EXPECT_EQ(0xE21, m_oClient.WriteFile(m_sFile));
    EXPECT_EQ(1u, m_oPeer.ReceivedWithCode(kCodeWriteBlock).size());
    EXPECT_TRUE(m_oPeer.ReceivedWithCode(0x0EE4).empty());
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
    // FinishFileWrite has read the final status, after which the writer no longer exists to block
    // other transfers.
    EXPECT_EQ(0, m_oClient.WriteBlock(0, 1, Pattern(1).data(), nId)) << "allowed again after the end";
}

// No chunk size can be derived from a page size of 0. The call returns 0 but creates no writer, so
// the status is 255, unlike the unreadable file, which leaves a failed write to be queried.
TEST_F(CAWireTest, PageSizeZeroStartsNothing) {
    m_oTarget.SetPageSize(0);
    EXPECT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(100))));
    EFileStep eStep = EFileStep::eNotStarted;
    unsigned char nPercent = 0;
    EXPECT_EQ(255, m_oClient.GetWriteFileStatus(eStep, nPercent));
    EXPECT_TRUE(m_oPeer.ReceivedWithCode(kCodeWriteBlock).empty());
}

TEST_F(CAWireTest, LostLinkFailsAWriteThatWaitsForProgress) {
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(3 * 32768))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 2; }));
    m_oPeer.CloseClient();
    EXPECT_EQ(EFileStep::eFailed, FinishFileWrite());
    const CKedLinkClientAWire::SWriteFileFailure sFailure = m_oClient.GetLastWriteFileFailure();
    EXPECT_EQ(0x30000, sFailure.m_nCode);
    EXPECT_EQ(EFileStep::eWriting, sFailure.m_eStep);
    EXPECT_FALSE(sFailure.m_bStalled);
}

// ---- the cause of a failed file write ---------------------------------------------------------

// How the target answers a verifying read, given the request; null: as the fake target does.
using ReadReply = std::function<std::vector<Bytes>(const Bytes& aoRequest)>;

struct SFailureCase {
    const char* m_sName;
    bool m_bLoadable;        // false: the file named does not exist
    bool m_bFailFirstBlock;  // the target reports the first chunk failed
    bool m_bCorrupt;         // the target's flash loses a byte after the write
    ReadReply m_oReadReply;
    int m_nCode;
    EFileStep m_eStep;
};

const SFailureCase kFailureCases[] = {
    {"ImageCannotBeLoaded", false, false, false, nullptr, 0x920000, EFileStep::eNotStarted},
    {"ChunkReportedFailed", true, true, false, nullptr, 0xEFF, EFileStep::eWriting},
    {"VerificationDifference", true, false, true, nullptr, 0xFF, EFileStep::eVerifying},
    {"VerifyingReadUnanswered", true, false, false, [](const Bytes&) { return std::vector<Bytes>{}; }, 0x40000,
     EFileStep::eVerifying},
    {"VerifyingReadWithBadCheckByte", true, false, false,
     [](const Bytes& aoRequest) {
         Bytes aoReply = kedtest::MakeConfirmation(aoRequest, HexBytes("00 AA"));
         aoReply.back() ^= 0xFF;
         return std::vector<Bytes>{aoReply};
     },
     0xA0000, EFileStep::eVerifying},
    {"VerifyingReadConfirmedAsAnotherCommand", true, false, false,
     [](const Bytes& aoRequest) {
         return std::vector<Bytes>{kedtest::MakeTelegram(0x8EE2, kedtest::TelegramMsgId(aoRequest), {0x00})};
     },
     0xB0000, EFileStep::eVerifying},
    {"VerifyingReadRefusedByTheTarget", true, false, false,
     [](const Bytes& aoRequest) { return std::vector<Bytes>{kedtest::MakeConfirmation(aoRequest, {0x26})}; }, 0xE26,
     EFileStep::eVerifying},
};

class CAWireFailureTest : public CAWireTest, public ::testing::WithParamInterface<SFailureCase> {};

// The failing step's own code and phase are kept, so that a time-out or a broken answer (the
// link's fault) reads apart from a block or a comparison the target failed.
TEST_P(CAWireFailureTest, KeepsTheFailingStepsCodeAndPhase) {
    const SFailureCase& sCase = GetParam();
    const std::unique_ptr<CKedLinkClientAWire> poClient = ClientWithTimeout(500);
    if (sCase.m_bFailFirstBlock) {
        m_oTarget.FailBlockNumber(0);
    }
    m_oPeer.SetHandler([this, &sCase](const Bytes& aoTelegram) {
        const uint16_t nCode = kedtest::TelegramCode(aoTelegram);
        if (nCode == kCodeRead && sCase.m_oReadReply) {
            return sCase.m_oReadReply(aoTelegram);
        }
        std::vector<Bytes> aoReplies = m_oTarget(aoTelegram);
        if (nCode == kCodeWriteBlock && sCase.m_bCorrupt) {
            m_oTarget.CorruptByte(0x10);
        }
        return aoReplies;
    });
    const std::string sFile = sCase.m_bLoadable ? ImageFile(0, Pattern(64)) : "/nonexistent/image.hex";
    ASSERT_EQ(0, poClient->WriteFile(sFile));
    EXPECT_EQ(EFileStep::eFailed, FinishFileWrite(*poClient));
    const CKedLinkClientAWire::SWriteFileFailure sFailure = poClient->GetLastWriteFileFailure();
    EXPECT_EQ(sCase.m_nCode, sFailure.m_nCode) << std::hex << sFailure.m_nCode;
    EXPECT_EQ(sCase.m_eStep, sFailure.m_eStep);
    EXPECT_FALSE(sFailure.m_bStalled);
}

INSTANTIATE_TEST_SUITE_P(Causes, CAWireFailureTest, ::testing::ValuesIn(kFailureCases), SCaseName());

// ---- other requests while a file write exists -------------------------------------------------

struct SBusyCase {
    const char* m_sName;
    std::function<int(CKedLinkClientAWire&)> m_oCall;
};

const SBusyCase kBusyCases[] = {
    {"Read",
     [](CKedLinkClientAWire& o) {
         unsigned char anBuffer[4];
         unsigned short nCount = 0;
         return o.Read(0, 4, anBuffer, nCount);
     }},
    {"Verify", [](CKedLinkClientAWire& o) { return o.Verify(0, 3, k01_02_03); }},
    {"Erase", [](CKedLinkClientAWire& o) { return o.Erase(1); }},
    {"EraseUserPage", [](CKedLinkClientAWire& o) { return o.EraseUserPage(); }},
    {"GetConfig",
     [](CKedLinkClientAWire& o) {
         unsigned int n = 0;
         std::string sName;
         return o.GetConfig(n, n, n, n, sName);
     }},
    {"SetConfig", [](CKedLinkClientAWire& o) { return o.SetConfig(0, 0, 256, 0, "x"); }},
    {"Restart", [](CKedLinkClientAWire& o) { return o.Restart(); }},
    {"Status",
     [](CKedLinkClientAWire& o) {
         std::string sStatus;
         return o.Status(sStatus);
     }},
    {"ReadDigital",
     [](CKedLinkClientAWire& o) {
         unsigned int n1 = 0, n2 = 0;
         return o.BaseReadDigital(n1, n2);
     }},
    {"WriteBlock",
     [](CKedLinkClientAWire& o) {
         short nId = 0;
         return o.WriteBlock(0, 3, k01_02_03, nId);
     }},
    {"WriteUserPage",
     [](CKedLinkClientAWire& o) {
         short nId = 0;
         return o.WriteUserPage(0, 3, k01_02_03, nId);
     }},
};

// The writer waits for its own confirmations on the engine's one awaited id and one event: no
// other request may go out beside it, waiting or not.
TEST_F(CAWireTest, EveryOtherRequestIsRefusedWhileAFileWriteExists) {
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(100))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    m_oPeer.ClearReceived();
    for (const SBusyCase& sCase : kBusyCases) {
        EXPECT_EQ(0xE21, sCase.m_oCall(m_oClient)) << sCase.m_sName;
    }
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
    // One stream: whatever a refused call had sent would have come before the writer's read.
    const std::vector<Bytes> aoReceived = m_oPeer.Received();
    ASSERT_EQ(1u, aoReceived.size()) << "only the writer's verifying read went out";
    EXPECT_EQ("00 00 00 00 64 00", kedtest::ToHex(kedtest::TelegramData(aoReceived[0])));
    for (const SBusyCase& sCase : kBusyCases) {
        EXPECT_NE(0xE21, sCase.m_oCall(m_oClient)) << sCase.m_sName << " is let through after the end";
    }
}

// ---- a gateway that stops reporting a chunk's progress ------------------------------------------

// The data of write status indications with "ID" for the written block's id, sent as one segment.
Bytes IndicationsFor(uint16_t nMsgId, const std::vector<std::string>& asData) {
    char sId[8];
    std::snprintf(sId, sizeof sId, "%02X %02X", nMsgId & 0xFF, nMsgId >> 8);
    Bytes aoSegment;
    for (std::string sData : asData) {
        if (sData.rfind("ID", 0) == 0) {
            sData.replace(0, 2, sId);
        }
        const Bytes aoTelegram = kedtest::MakeTelegram(kCodeWriteStatus, 0, HexBytes(sData));
        aoSegment.insert(aoSegment.end(), aoTelegram.begin(), aoTelegram.end());
    }
    return aoSegment;
}

struct SStallCase {
    const char* m_sName;
    std::vector<std::string> m_asIndications;  // sent once the chunk of 100 bytes is out
};

const SStallCase kStallCases[] = {
    {"NoIndication", {}},
    {"HalfDoneThenSilent", {"ID 01 32 00"}},
    {"SameCountAgainAndAgain", {"ID 01 32 00", "ID 01 32 00", "ID 01 32 00"}},
};

class CAWireStallTest : public CAWireTest, public ::testing::WithParamInterface<SStallCase> {};

// The link stays up and the gateway answers everything else; the write fails after five times the
// client's time-out (here 5 x 400 ms) without progress, not before, with a trace line.
TEST_P(CAWireStallTest, ChunkWithoutProgressFailsTheWrite) {
    constexpr int kStallLimitMs = 2000;
    const std::unique_ptr<CKedLinkClientAWire> poClient = ClientWithTimeout(400);
    CTraceSink oSink(1);
    ASSERT_TRUE(oSink.IsActive());
    m_oTarget.SetHeld(true);
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_EQ(0, poClient->WriteFile(ImageFile(0, Pattern(100))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    const uint16_t nId = m_oTarget.OldestId();
    if (!GetParam().m_asIndications.empty()) {
        ASSERT_TRUE(m_oPeer.Send(IndicationsFor(nId, GetParam().m_asIndications)));
    }
    EXPECT_EQ(EFileStep::eFailed, FinishFileWrite(*poClient));
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(kStallLimitMs));
    const std::string sText = "aWire file write failed: block " + std::to_string(nId) + " made no progress for " +
                              std::to_string(kStallLimitMs) + " ms.";
    EXPECT_EQ(1u, oSink.Count(sText, 1, 3000)) << ::testing::PrintToString(oSink.Texts());
    EXPECT_TRUE(m_oPeer.ReceivedWithCode(kCodeRead).empty()) << "no verification after a failed write";
    EXPECT_TRUE(poClient->LastWriteFileStalled());
    const CKedLinkClientAWire::SWriteFileFailure sFailure = poClient->GetLastWriteFileFailure();
    EXPECT_EQ(0x40000, sFailure.m_nCode);
    EXPECT_EQ(EFileStep::eWriting, sFailure.m_eStep);

    // The next write starts without the last one's cause.
    m_oTarget.SetHeld(false);
    ASSERT_EQ(0, poClient->WriteFile(ImageFile(0, Pattern(16))));
    EXPECT_FALSE(poClient->LastWriteFileStalled());
    EXPECT_EQ(0, poClient->GetLastWriteFileFailure().m_nCode);
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite(*poClient));
}

INSTANTIATE_TEST_SUITE_P(Gateways, CAWireStallTest, ::testing::ValuesIn(kStallCases), SCaseName());

// A gateway that reports a chunk only once it is done, later than the client's time-out after it
// was sent (here 1 s with a time-out of 500 ms), is still within the stall limit.
TEST_F(CAWireTest, ChunkReportedOnlyWhenDoneLaterThanTheTimeOut) {
    const std::unique_ptr<CKedLinkClientAWire> poClient = ClientWithTimeout(500);
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, poClient->WriteFile(ImageFile(0, Pattern(100))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the gateway's pace
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite(*poClient));
    EXPECT_EQ(0, poClient->GetLastWriteFileFailure().m_nCode);
}

TEST_F(CAWireTest, ProgressReportsKeepASlowChunkGoing) {
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, m_oClient.WriteFile(ImageFile(0, Pattern(1000))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    const uint16_t nId = m_oTarget.OldestId();
    // 3 s in all, longer than the time-out, with a report every 600 ms: the gateway's pace.
    for (const char* sData : {"ID 01 64 00", "ID 01 C8 00", "ID 01 2C 01", "ID 01 90 01", "ID 01 F4 01"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_TRUE(m_oPeer.Send(IndicationsFor(nId, {sData})));
    }
    ASSERT_TRUE(m_oPeer.Send(m_oTarget.CompleteOldest()));
    EXPECT_EQ(EFileStep::eFinished, FinishFileWrite());
}

// Found by fuzzing (family_confirmations): the block's end, then "in progress" for it again, in one
// segment. Whether the writer saw the end first or not, the write ends.
TEST_F(CAWireTest, EndTakenBackByALaterReportStillEndsTheWrite) {
    // A short time-out, so that a writer that takes the later report gives up soon (5 x 300 ms).
    const std::unique_ptr<CKedLinkClientAWire> poClient = ClientWithTimeout(300);
    m_oTarget.SetHeld(true);
    ASSERT_EQ(0, poClient->WriteFile(ImageFile(0, Pattern(16))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 1; }));
    ASSERT_TRUE(m_oPeer.Send(IndicationsFor(m_oTarget.OldestId(), {"ID 00 10 00", "ID 01 10 10"})));
    const EFileStep eStep = FinishFileWrite(*poClient);
    EXPECT_TRUE(eStep == EFileStep::eFinished || eStep == EFileStep::eFailed) << eStep;
}

TEST_F(CAWireTest, DestroyingTheClientEndsARunningWrite) {
    m_oTarget.SetHeld(true);
    // A client of its own, because the fixture's is destroyed only after the test body. Resetting
    // the pointer fixes the moment of destruction while two chunks are still unanswered.
    auto poClient = std::make_unique<CKedLinkClientAWire>(kClientTimeoutMs);
    ASSERT_EQ(0, poClient->Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
    ASSERT_EQ(0, poClient->Open());
    ASSERT_EQ(0, poClient->WriteFile(ImageFile(0, Pattern(3 * 32768))));
    ASSERT_TRUE(WaitUntil([&] { return m_oTarget.Outstanding() == 2; }));
    poClient.reset();  // joins the writer; must not hang
}

// ---- traces of the write status indications ----------------------------------------------------

struct SIndicationTraceCase {
    const char* m_sName;
    std::string m_sData;  // of the 0x0EE1 indication; "ID" stands for the written block's id
    uint8_t m_nLevel;
    std::string m_sText;
};

// Each outcome is traced at a level of its own, so the sink's level also tells them apart. The
// second row lacks the high byte of the count; the third names id 0x7777, while the test has just
// written a block with a small id.
const SIndicationTraceCase kIndicationCases[] = {
    {"Known", "ID 01 10 00", 8, "aWire Write Status Indication."},
    {"Incomplete", "ID 01 10", 1, "Received incomplete aWire Write Status Indication."},
    {"UnknownBlock", "77 77 01 10 00", 2, "Received aWire Write Status Indication for unknown block."},
};

class CAWireIndicationTraceTest : public CConnectedFamilyTest<CAWire>,
                                  public ::testing::WithParamInterface<SIndicationTraceCase> {};

TEST_P(CAWireIndicationTraceTest, TracesItsTextAtItsLevel) {
    const SIndicationTraceCase& sCase = GetParam();
    short nId = 0;
    // The block is written first so that the client knows its id, and before the sink exists, so
    // that only the indication is observed.
    ASSERT_EQ(0, m_oClient.WriteBlock(0, 2, kTwoBytes, nId));
    CTraceSink oSink(sCase.m_nLevel);
    ASSERT_TRUE(oSink.IsActive());
    std::string sData = sCase.m_sData;
    char sId[8];
    // Low byte first, as in the telegram: id 2 becomes "02 00". The masks keep each part at two
    // digits even if the short is negative.
    std::snprintf(sId, sizeof sId, "%02X %02X", nId & 0xFF, (nId >> 8) & 0xFF);
    // Only a leading placeholder is replaced; the row with a fixed id passes through unchanged.
    if (sData.rfind("ID", 0) == 0) {
        sData.replace(0, 2, sId);
    }
    ASSERT_TRUE(m_oPeer.Send(kedtest::MakeTelegram(0x0EE1, 0, HexBytes(sData))));
    EXPECT_EQ(1u, oSink.Count(sCase.m_sText, 1, 3000)) << ::testing::PrintToString(oSink.Texts());
}

INSTANTIATE_TEST_SUITE_P(Indications, CAWireIndicationTraceTest, ::testing::ValuesIn(kIndicationCases), SCaseName());

}  // namespace
}  // namespace kedclienttest
