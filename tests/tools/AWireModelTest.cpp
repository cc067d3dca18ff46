// The simulated aWire target: configuration, block writes with their write status indications,
// erases, reads and the failing-page fault.
#include "tools/gateway-sim/AWireModel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"

namespace {

using kedsim::ByteVector;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// The high byte of a code is the device type, 0x0E for aWire, and the low byte is the command
// number; a telegram carries the low byte first.
constexpr uint16_t kSetConfig = 0x0E05;
constexpr uint16_t kGetConfig = 0x0E06;
constexpr uint16_t kWriteBlock = 0x0EE0;
constexpr uint16_t kStatusIndication = 0x0EE1;
constexpr uint16_t kErase = 0x0EE2;
constexpr uint16_t kRead = 0x0EE3;
constexpr uint16_t kWriteUserPage = 0x0EE4;
constexpr uint16_t kEraseUserPage = 0x0EE5;

// Offset, length and the bytes (nFill repeated) of a write request.
ByteVector WriteRequest(const uint32_t nOffset, const uint16_t nLength, const uint8_t nFill) {
    // The header is six bytes, low byte first: WriteRequest(0x1000, 4, 0xF0) gives 00 10 00 00, 04
    // 00 and then F0 four times. Nothing is range-checked here, so a test can also ask for a block
    // beyond the flash.
    ByteVector ao{static_cast<uint8_t>(nOffset & 0xFF),         static_cast<uint8_t>((nOffset >> 8) & 0xFF),
                  static_cast<uint8_t>((nOffset >> 16) & 0xFF), static_cast<uint8_t>(nOffset >> 24),
                  static_cast<uint8_t>(nLength & 0xFF),         static_cast<uint8_t>(nLength >> 8)};
    // The length field and the data agree by construction. A request in which they differ has to
    // be spelled out in hex, as in kRefusedCases.
    ao.insert(ao.end(), nLength, nFill);
    return ao;
}

ByteVector ReadRequest(const uint32_t nOffset, const uint16_t nLength) {
    // A read uses the same offset and length header as a write but no data, so the fill is cut off
    // again after six bytes.
    ByteVector ao = WriteRequest(nOffset, nLength, 0);
    ao.resize(6);
    return ao;
}

using Progress = std::vector<std::pair<uint8_t, uint16_t>>;  // (status, bytes done) per indication

// Default target: 256 KiB flash, 4 KiB blocks, 512-byte pages, "AT32UC3B0256".
class CAWireModelTest : public ::testing::Test {
protected:
    explicit CAWireModelTest(const kedsim::SAWireParams& sParams = kedsim::SAWireParams()) : m_oModel(0, sParams) {}

    // Sends a write (block or user page); returns the confirmation and checks that every
    // indication after it names this request's message id.
    ByteVector Write(const uint16_t nCode, const ByteVector& aoRequest, Progress& asProgress) {
        // The id is fetched before the request goes out, because the indications that follow are
        // compared with it.
        const uint16_t nMsgId = m_oProbe.NextMsgId();
        const ByteVector aoConfirmation = m_oProbe.Confirm(nCode, aoRequest);
        // Tests reuse one vector for several writes, so the indications of the previous write must
        // go first.
        asProgress.clear();
        for (const ByteVector& aoTelegram : m_oProbe.Following()) {
            // The indication itself carries message id 0. The id of the write it belongs to is in
            // its data: id (2 bytes), status, bytes done (2 bytes), low bytes first.
            const ByteVector aoData = kedsimtest::CheckedData(aoTelegram, kStatusIndication, 0);
            EXPECT_EQ(5u, aoData.size());
            // EXPECT_EQ records the failure but goes on, so this skip keeps the indexing below
            // inside the data.
            if (aoData.size() != 5)
                continue;
            EXPECT_EQ(nMsgId, aoData[0] | (aoData[1] << 8));
            asProgress.emplace_back(aoData[2], static_cast<uint16_t>(aoData[3] | (aoData[4] << 8)));
        }
        return aoConfirmation;
    }

    kedsim::CAWireModel m_oModel;
    // Must stay declared after m_oModel: members are built in declaration order, and the probe is
    // built on the model.
    CModelProbe m_oProbe{m_oModel};
};

TEST_F(CAWireModelTest, ConfigurationIsTheTargets) {
    // Read as result 00, flash 0x00040000 (262144), block 0x1000 (4096), page 0x200 (512), a
    // further 512, then the name length 0x0C and its 12 ASCII characters.
    EXPECT_EQ(
        HexBytes("00  00 00 04 00  00 10 00 00  00 02 00 00  00 02 00 00  0C 41 54 33 32 55 43 33 42 30 32 35 36"),
        m_oProbe.Confirm(kGetConfig));
}

struct SConfigCase {
    const char* m_sName;
    const char* m_sRequest;
    const char* m_sAnswer;
};
// A zero size or a zero name length matches whatever the target has. A different name gives 22 and
// a different size 23: OtherPageSize sends 0x100 (256) against 512. A request that ends early
// gives FF: NameCutShort announces five characters and brings one, and NoNameLength stops after
// the four sizes.
const SConfigCase kConfigCases[] = {
    {"WhateverTheTargetHas", "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00", "00"},
    {"PageSizeAndName", "00 00 00 00  00 00 00 00  00 02 00 00  00 00 00 00  0C 41 54 33 32 55 43 33 42 30 32 35 36",
     "00"},
    {"OtherName", "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  03 41 54 33", "22"},
    {"OtherPageSize", "00 00 00 00  00 00 00 00  00 01 00 00  00 00 00 00  00", "23"},
    {"OtherFlashSize", "00 00 08 00  00 00 00 00  00 00 00 00  00 00 00 00  00", "23"},
    {"NameCutShort", "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  05 41", "FF"},
    {"NoNameLength", "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00", "FF"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one CAWireModelTest already has.
class CAWireConfigTest : public CAWireModelTest, public ::testing::WithParamInterface<SConfigCase> {};

TEST_P(CAWireConfigTest, CheckedAgainstTheTarget) {
    EXPECT_EQ(HexBytes(GetParam().m_sAnswer), m_oProbe.Confirm(kSetConfig, HexBytes(GetParam().m_sRequest)));
}

INSTANTIATE_TEST_SUITE_P(Requests, CAWireConfigTest, ::testing::ValuesIn(kConfigCases), kedtest::SCaseName());

struct SWriteCase {
    const char* m_sName;
    uint32_t m_nOffset;
    uint16_t m_nLength;
    Progress m_asProgress;
};
// Status 1 reports progress after every eight pages touched, and status 0 ends the block; when
// both fall together only the final one is sent. From 0x0100 the first page takes 256 bytes and
// the next seven 3584, so the step says 3840, and a ninth page takes the last 256. The 32768 bytes
// are 64 pages: seven steps and the end.
const SWriteCase kWriteCases[] = {
    {"SmallBlockOneIndication", 0x1000, 100, {{0, 100}}},
    {"EightPagesNoStepBeforeTheEnd", 0x0000, 4096, {{0, 4096}}},
    {"UnalignedStartCountsPagesItTouches", 0x0100, 4096, {{1, 3840}, {0, 4096}}},
    {"LargeBlockInSteps",
     0x8000,
     32768,
     {{1, 4096}, {1, 8192}, {1, 12288}, {1, 16384}, {1, 20480}, {1, 24576}, {1, 28672}, {0, 32768}}},
    {"EmptyBlock", 0x1000, 0, {{0, 0}}},
};

class CAWireWriteTest : public CAWireModelTest, public ::testing::WithParamInterface<SWriteCase> {};

TEST_P(CAWireWriteTest, ConfirmedAtOnceThenProgressByIndication) {
    const SWriteCase& sCase = GetParam();
    Progress asProgress;
    // The 00 only says that the request was accepted; how the write went is told by the last
    // indication.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(sCase.m_nOffset, sCase.m_nLength, 0x5A), asProgress));
    EXPECT_EQ(sCase.m_asProgress, asProgress);
    if (sCase.m_nLength > 0) {
        // A read answers the result byte and then the data, so the expected bytes start with 00.
        ByteVector aoExpected{0x00};
        aoExpected.insert(aoExpected.end(), sCase.m_nLength, 0x5A);
        EXPECT_EQ(aoExpected, m_oProbe.Confirm(kRead, ReadRequest(sCase.m_nOffset, sCase.m_nLength)));
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CAWireWriteTest, ::testing::ValuesIn(kWriteCases), kedtest::SCaseName());

TEST_F(CAWireModelTest, WriteOverDataNeedsAnEraseFirst) {
    Progress asProgress;
    ASSERT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1000, 4, 0xF0), asProgress));
    // Clearing more bits works; setting one fails at the first page, nothing changes.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1000, 4, 0x00), asProgress));
    EXPECT_EQ((Progress{{0, 4}}), asProgress);
    // The bytes now hold 0x00, so 0x0F would have to turn four bits of each from 0 to 1, which
    // only an erase can do. The request is still confirmed with 00; the failure shows in the
    // indication alone.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1000, 4, 0x0F), asProgress));
    EXPECT_EQ((Progress{{2, 0}}), asProgress);
    EXPECT_EQ(HexBytes("00 00 00 00 00"), m_oProbe.Confirm(kRead, ReadRequest(0x1000, 4)));
    // Block 1 is 0x1000 to 0x1FFF.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kErase, HexBytes("01 00")));
    // The erase request held the block number, low byte first. Erased flash reads FF, after which
    // the 0x0F refused above goes through.
    EXPECT_EQ(HexBytes("00 FF FF FF FF"), m_oProbe.Confirm(kRead, ReadRequest(0x1000, 4)));
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1000, 4, 0x0F), asProgress));
    EXPECT_EQ((Progress{{0, 4}}), asProgress);
    EXPECT_EQ(HexBytes("25"), m_oProbe.Confirm(kErase, HexBytes("40 00")));  // 64 blocks: 0 to 63
}

struct SRefusedCase {
    const char* m_sName;
    uint16_t m_nCode;
    ByteVector m_aoRequest;
};
// 0x3FFFE + 4 is 0x40002, past the end at 0x40000, and 510 + 4 is past the 512 bytes of the user
// page. The length field must equal the data that follows: 5 and 3 are both wrong for four bytes.
const SRefusedCase kRefusedCases[] = {
    {"BeyondTheFlash", kWriteBlock, WriteRequest(0x3FFFE, 4, 0x11)},
    {"LengthFieldTooLarge", kWriteBlock, HexBytes("00 10 00 00  05 00  11 22 33 44")},
    {"LengthFieldTooSmall", kWriteBlock, HexBytes("00 10 00 00  03 00  11 22 33 44")},
    {"NoLengthField", kWriteBlock, HexBytes("00 10 00 00")},
    {"BeyondTheUserPage", kWriteUserPage, WriteRequest(510, 4, 0x11)},
};

class CAWireRefusedTest : public CAWireModelTest, public ::testing::WithParamInterface<SRefusedCase> {};

// Here the confirmation itself is FF, unlike a write that fails while programming. The indication
// with status 2 and 0 bytes must come all the same, for a host that waits for a final status.
TEST_P(CAWireRefusedTest, FailedAlsoByIndicationSoTheWaitEnds) {
    Progress asProgress;
    EXPECT_EQ(HexBytes("FF"), Write(GetParam().m_nCode, GetParam().m_aoRequest, asProgress));
    EXPECT_EQ((Progress{{2, 0}}), asProgress);
}

INSTANTIATE_TEST_SUITE_P(Requests, CAWireRefusedTest, ::testing::ValuesIn(kRefusedCases), kedtest::SCaseName());

TEST_F(CAWireModelTest, UserPageHasItsOwnEraseAndLeavesTheFlash) {
    Progress asProgress;
    EXPECT_EQ(HexBytes("00"), Write(kWriteUserPage, WriteRequest(0, 4, 0x00), asProgress));
    EXPECT_EQ((Progress{{0, 4}}), asProgress);
    // Offset 0 exists in both memories: the zeros went to the user page, and the flash at 0 still
    // reads as erased.
    EXPECT_EQ(HexBytes("00 FF FF FF FF"), m_oProbe.Confirm(kRead, ReadRequest(0, 4)));
    EXPECT_EQ(HexBytes("00"), Write(kWriteUserPage, WriteRequest(0, 4, 0x11), asProgress));
    EXPECT_EQ((Progress{{2, 0}}), asProgress);
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kEraseUserPage));
    EXPECT_EQ(HexBytes("00"), Write(kWriteUserPage, WriteRequest(0, 4, 0x11), asProgress));
    EXPECT_EQ((Progress{{0, 4}}), asProgress);
}

TEST_F(CAWireModelTest, ReadWithinTheFlashOnly) {
    // 0x3FFFE + 2 is exactly the flash size, the last range that is allowed; two bytes more give
    // 26.
    EXPECT_EQ(HexBytes("00 FF FF"), m_oProbe.Confirm(kRead, ReadRequest(0x3FFFE, 2)));
    EXPECT_EQ(HexBytes("26"), m_oProbe.Confirm(kRead, ReadRequest(0x3FFFE, 4)));
    // Offset plus length wraps to 0 in 32 bits, so a bounds check on a 32-bit sum would let this
    // read through.
    EXPECT_EQ(HexBytes("26"), m_oProbe.Confirm(kRead, ReadRequest(0xFFFFFFFF, 1)));
    // Five bytes are one short of the header, which is a failed command (FF) and not a range error
    // (26).
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(kRead, HexBytes("00 00 00 00 01")));
}

kedsim::SAWireParams FailingAt(const int64_t nAddress) {
    kedsim::SAWireParams s;
    s.m_nFailAddress = nAddress;
    s.m_nReadMaxBytes = 100;
    return s;
}

// The model takes its parameters at construction, so the fault is handed up through the base
// constructor and not set in the test.
class CAWireFaultTest : public CAWireModelTest {
protected:
    CAWireFaultTest() : CAWireModelTest(FailingAt(0x1234)) {}
};

TEST_F(CAWireFaultTest, BlockFailsAtThePageOfTheFailAddress) {
    // Pages 0x1000 and 0x1200: the first is written, the second fails.
    Progress asProgress;
    // Address 0x1234 lies in the page 0x1200 to 0x13FF. The block covers four pages, and the
    // failing indication counts the 0x200 bytes written before that page.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1000, 0x800, 0x00), asProgress));
    EXPECT_EQ((Progress{{2, 0x200}}), asProgress);
    EXPECT_EQ(HexBytes("00 00 00"), m_oProbe.Confirm(kRead, ReadRequest(0x11FE, 2)));
    // 0x1200 lies below the fail address and is still erased: the page fails as a whole, not from
    // 0x1234 on.
    EXPECT_EQ(HexBytes("00 FF FF"), m_oProbe.Confirm(kRead, ReadRequest(0x1200, 2)));
    // A block that stays clear of that page is written; off, the page takes data again.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1400, 0x200, 0x00), asProgress));
    EXPECT_EQ((Progress{{0, 0x200}}), asProgress);
    std::string sAnswer;
    ASSERT_TRUE(m_oModel.RunModelCommand({"awire-fail", "off"}, sAnswer));
    EXPECT_EQ("ok awire-fail off", sAnswer);
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0x1200, 0x200, 0x00), asProgress));
    EXPECT_EQ((Progress{{0, 0x200}}), asProgress);
}

TEST_F(CAWireFaultTest, ReadAnswersAtMostTheReadLimit) {
    const ByteVector aoRead = m_oProbe.Confirm(kRead, ReadRequest(0, 300));
    // The limit counts data bytes only; the result byte comes on top.
    EXPECT_EQ(1u + 100u, aoRead.size());
}

TEST_F(CAWireModelTest, FailAddressSetOnTheControlChannel) {
    std::string sAnswer;
    // False means that the word is not a command of this model. A known command with bad arguments
    // returns true and puts an error text into the answer.
    EXPECT_FALSE(m_oModel.RunModelCommand({"refuse", "1"}, sAnswer));
    // The four bad forms are no address, a negative one, 2^32 (one more than 32 bits hold) and a
    // number with a character left over.
    for (const auto& asWords : std::vector<std::vector<std::string>>{
             {"awire-fail"}, {"awire-fail", "-1"}, {"awire-fail", "0x100000000"}, {"awire-fail", "12x"}}) {
        ASSERT_TRUE(m_oModel.RunModelCommand(asWords, sAnswer));
        EXPECT_EQ("error:", sAnswer.substr(0, 6)) << asWords.size();
    }
    ASSERT_TRUE(m_oModel.RunModelCommand({"awire-fail", "0x200"}, sAnswer));
    EXPECT_EQ("ok awire-fail 0x200", sAnswer);
    Progress asProgress;
    // 0x200 is the first byte of the second page, so the first page of the two is written and
    // counted.
    EXPECT_EQ(HexBytes("00"), Write(kWriteBlock, WriteRequest(0, 0x400, 0x00), asProgress));
    EXPECT_EQ((Progress{{2, 0x200}}), asProgress);
}

struct SParamCase {
    const char* m_sName;
    uint32_t m_nFlashBytes;
    uint32_t m_nBlockBytes;
    uint32_t m_nPageBytes;
    bool m_bValid;
};
// A block must be whole pages (1000 / 512 is not) and the flash whole blocks (262000 / 4096 is
// not). The two TooLarge rows divide evenly, 262144 into 4 blocks and 33554432 into 8192, so they
// are refused for size alone. PageOf40000 shows that sizes need not be powers of two.
const SParamCase kParamCases[] = {
    {"Default", 262144, 4096, 512, true},
    {"PageOf40000", 400000, 40000, 40000, true},
    {"BlockNotWholePages", 262144, 1000, 512, false},
    {"FlashNotWholeBlocks", 262000, 4096, 512, false},
    {"PageTooLarge", 262144, 65536, 65536, false},
    {"FlashTooLarge", 33554432, 4096, 512, false},
};

class CAWireParamTest : public ::testing::TestWithParam<SParamCase> {};

TEST_P(CAWireParamTest, CheckedBeforeUse) {
    kedsim::SAWireParams s;
    s.m_nFlashBytes = GetParam().m_nFlashBytes;
    s.m_nBlockBytes = GetParam().m_nBlockBytes;
    s.m_nPageBytes = GetParam().m_nPageBytes;
    std::string sError;
    // sError is streamed so that a mismatch prints the reason the check gave.
    EXPECT_EQ(GetParam().m_bValid, kedsim::CheckAWireParams(s, sError)) << sError;
}

INSTANTIATE_TEST_SUITE_P(Params, CAWireParamTest, ::testing::ValuesIn(kParamCases), kedtest::SCaseName());

}  // namespace
