// Requests of the Renesas flash programming commands byte for byte, the decoding of their
// confirmations and their trace texts, against the scripted gateway peer.
#include "client/KedLinkClientRenesas.h"
#include "tests/client/FamilyCases.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kedclienttest {
namespace {

using CRenesas = CKedLinkClientRenesas;

// Shorter than the seven ID bytes of a request, so the default pattern has to fill the other four.
const unsigned char k11_22_33[] = {0x11, 0x22, 0x33};
// Longer than seven, with each byte different, so the expected block shows which ones were kept.
const unsigned char k01_To_0A[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// ---- requests, byte for byte, and their traces ----------------------------------------

// The peer listens on 127.0.0.1, the address that follows each trace text.
const SFamilyCommandCase<CRenesas> kCommandCases[] = {
    {"Init", [](CRenesas& o) { return o.Init(); }, 0x0920, "", 4, "RENESAS INIT requested to 127.0.0.1"},
    // The default pattern (an erased target's ID code, all 0xFF) fills what is not given.
    {"CheckIDThreeBytesThenThePattern", [](CRenesas& o) { return o.CheckID(k11_22_33, 3); }, 0x0921,
     "11 22 33 FF FF FF FF", 4, "RENESAS CheckID requested to 127.0.0.1ID=0x112233ffffffff"},
    {"CheckIDTenBytesSendsTheFirstSeven", [](CRenesas& o) { return o.CheckID(k01_To_0A, 10); }, 0x0921,
     "01 02 03 04 05 06 07"},
    {"CheckIDNoBytesIsThePattern", [](CRenesas& o) { return o.CheckID(nullptr, 0); }, 0x0921, "FF FF FF FF FF FF FF"},
    {"SetBaudrate", [](CRenesas& o) { return o.SetBaudrate(0x1F); }, 0x0922, "1F", 4,
     "RENESAS SetBaudrate requested to 127.0.0.1Baudrate Index=0x1f"},
    {"ReadPage",
     [](CRenesas& o) {
         unsigned char anBuffer[4];
         unsigned short nCount = 0;
         return o.ReadPage(0xAB00, anBuffer, sizeof anBuffer, nCount);
     },
     0x0923, "00 AB", 8, "RENESAS READ requested to 127.0.0.1,page address=0xab00"},
    {"EraseAll", [](CRenesas& o) { return o.EraseAll(); }, 0x0924, "", 4, "RENESAS ERASE ALL requested to 127.0.0.1"},
    {"WritePage100BytesIsFilledWithZeros",
     [](CRenesas& o) {
         unsigned char anData[100];
         std::memset(anData, 0xA5, sizeof anData);
         return o.WritePage(0x0100, anData, sizeof anData);
     },
     0x0925, "00 01 " + RepeatHex("A5", 100) + RepeatHex("00", 156)},
    {"WritePage300BytesSendsTheFirst256",
     [](CRenesas& o) {
         unsigned char anData[300];
         std::memset(anData, 0x5A, 256);
         std::memset(anData + 256, 0xC3, 44);
         return o.WritePage(0xFF00, anData, sizeof anData);
     },
     0x0925, "00 FF " + RepeatHex("5A", 256)},
    // The misspelt "RENESASA" is the gateway line's own text.
    {"WritePageNoDataIsAllZeros", [](CRenesas& o) { return o.WritePage(0x10, nullptr, 0); }, 0x0925,
     "10 00 " + RepeatHex("00", 256), 8, "RENESASA WRITE requested to 127.0.0.1,page address=0x10"},
    {"GetVersion",
     [](CRenesas& o) {
         unsigned char anBuffer[8];
         return o.GetVersion(anBuffer, sizeof anBuffer);
     },
     0x0926, "", 8, "RENESAS GET VERSION requested to 127.0.0.1"},
    {"Complete", [](CRenesas& o) { return o.Complete(); }, 0x0927, "", 4, "RENESAS COMPLETE requested to 127.0.0.1"},
    {"VerifyCheck",
     [](CRenesas& o) {
         unsigned short nValue = 0;
         return o.VerifyCheck(0x1000, 0x1FFF, nValue);
     },
     0x0928, "00 10 FF 1F", 8, "RENESAS VERIFY CHECK requested to 127.0.0.1,start address=0x1000,end address=0x1fff"},
    {"BlockErase", [](CRenesas& o) { return o.BlockErase(0x0102); }, 0x0929, "02 01", 4,
     "RENESAS BLOCK ERASE requested to 127.0.0.1"},
    {"WriteDigitalCarriesTheRenesasType", [](CRenesas& o) { return o.WriteDigital(15); }, 0x0941, "0F 00 00 00"},
};

using CRenesasRequestTest = CFamilyRequestTest<CRenesas>;
TEST_P(CRenesasRequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CRenesasRequestTest, ::testing::ValuesIn(kCommandCases), SCaseName());

using CRenesasTraceTest = CFamilyTraceTest<CRenesas>;
TEST_P(CRenesasTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CRenesasTraceTest, ::testing::ValuesIn(Traced(kCommandCases)), SCaseName());

// ---- confirmations --------------------------------------------------------------------

// 256 page bytes 00 01 02 ... FF after the result byte.
std::string PageConfirmation() {
    // Every byte takes exactly three characters, two digits and a space. FirstPageBytes relies on
    // that spacing.
    std::string sHex = "00 ";
    for (unsigned int i = 0; i < 256; ++i) {
        // Room for two digits, the space and the terminator; i stays below 256, so two digits are
        // enough.
        char acByte[4];
        std::snprintf(acByte, sizeof acByte, "%02X ", i);
        sHex += acByte;
    }
    return sHex;
}

// ReadPage into a buffer of nBufferSize bytes, inside 8 bytes of 0xEE on either side; the check
// sees the result, the count and the buffer with its guards.
void CheckReadPage(CRenesas& o, unsigned short nBufferSize, int nResult, unsigned short nCount,
                   const std::string& sBuffer) {
    // The buffer handed over starts 8 bytes in, so writing before or behind it changes a guard
    // byte.
    std::vector<unsigned char> anBuffer(nBufferSize + 16u, 0xEE);
    // None of the rows expects 0x7777, so a count that ReadPage did not set makes the check fail.
    unsigned short nRead = 0x7777;
    EXPECT_EQ(nResult, o.ReadPage(0x0040, anBuffer.data() + 8, nBufferSize, nRead));
    EXPECT_EQ(nCount, nRead);
    // One comparison covers the copied bytes, the unused rest and both guards. sBuffer therefore
    // has to list exactly nBufferSize bytes, with EE wherever nothing is copied.
    EXPECT_EQ(HexBytes(RepeatHex("EE", 8) + sBuffer + RepeatHex("EE", 8)), anBuffer);
}

// Skips the three characters of the result byte and takes three for each page byte: 128 bytes are
// 384 characters, 00 up to 7F.
std::string FirstPageBytes(unsigned int nCount) { return PageConfirmation().substr(3, 3 * nCount); }

// Result bytes map as in the other families but with this family's 0x900: 23 gives 0x923, and a
// confirmation without data gives 0xC0900.
const SFamilyDecodeCase<CRenesas> kDecodeCases[] = {
    {"ReadPageIntoASmallerBuffer", 0x0923, PageConfirmation(),
     [](CRenesas& o) { CheckReadPage(o, 128, 0, 128, FirstPageBytes(128)); }},
    {"ReadPageIntoALargerBuffer", 0x0923, "00 AA BB CC",
     [](CRenesas& o) { CheckReadPage(o, 5, 0, 3, "AA BB CC EE EE"); }},
    {"ReadPageOnlyTheResultByte", 0x0923, "00", [](CRenesas& o) { CheckReadPage(o, 4, 0, 0, RepeatHex("EE", 4)); }},
    {"ReadPageEmptyConfirmation", 0x0923, "", [](CRenesas& o) { CheckReadPage(o, 4, 0xC0900, 0, RepeatHex("EE", 4)); }},
    {"ReadPageFailureStillCopies", 0x0923, "23 AA BB",
     [](CRenesas& o) { CheckReadPage(o, 4, 0x923, 2, "AA BB EE EE"); }},
    {"ReadPageNullBufferCountsNothing", 0x0923, "00 AA BB",
     [](CRenesas& o) {
         // Two bytes arrive and a size of 16 is claimed, but nothing can be stored, so the count
         // is 0.
         unsigned short nRead = 0x7777;
         EXPECT_EQ(0, o.ReadPage(0x0040, nullptr, 16, nRead));
         EXPECT_EQ(0, nRead);
     }},
    {"GetVersionCutToTheBufferWithoutTerminator", 0x0926, "00 56 31 2E 32 33",
     [](CRenesas& o) {
         // The array is larger than the size of 4 passed in. Five version bytes arrive, four are
         // copied and the next element keeps its EE, so no terminator is written; a caller who
         // wants a string has to add it.
         unsigned char anBuffer[6];
         std::memset(anBuffer, 0xEE, sizeof anBuffer);
         EXPECT_EQ(0, o.GetVersion(anBuffer, 4));
         EXPECT_EQ(HexBytes("56 31 2E 32 EE EE"), Bytes(anBuffer, anBuffer + sizeof anBuffer));
     }},
    {"GetVersionEmptyConfirmationCopiesNothing", 0x0926, "",
     [](CRenesas& o) {
         unsigned char anBuffer[2] = {0xEE, 0xEE};
         EXPECT_EQ(0xC0900, o.GetVersion(anBuffer, sizeof anBuffer));
         EXPECT_EQ(HexBytes("EE EE"), Bytes(anBuffer, anBuffer + sizeof anBuffer));
     }},
    {"VerifyCheckOnlyTheResultByteGivesZero", 0x0928, "00",
     [](CRenesas& o) {
         // A missing value is set to 0 and not left at 0x7777, so a caller can't tell it from a
         // real 0 by the value alone.
         unsigned short nValue = 0x7777;
         EXPECT_EQ(0, o.VerifyCheck(0, 0xFF, nValue));
         EXPECT_EQ(0, nValue);
     }},
    {"VerifyCheckValue", 0x0928, "00 34 12",
     [](CRenesas& o) {
         unsigned short nValue = 0;
         EXPECT_EQ(0, o.VerifyCheck(0, 0xFF, nValue));
         EXPECT_EQ(0x1234, nValue);
     }},
    {"VerifyCheckValueOfAFailedCheck", 0x0928, "20 34 12",
     [](CRenesas& o) {
         // The value is decoded beside an error result too: 20 gives 0x920, and 34 12 still gives
         // 0x1234.
         unsigned short nValue = 0;
         EXPECT_EQ(0x920, o.VerifyCheck(0, 0xFF, nValue));
         EXPECT_EQ(0x1234, nValue);
     }},
    {"CheckIDInvalid", 0x0921, "21", [](CRenesas& o) { EXPECT_EQ(0x921, o.CheckID(k11_22_33, 3)); }},
    {"EraseAllFailed", 0x0924, "22", [](CRenesas& o) { EXPECT_EQ(0x922, o.EraseAll()); }},
    {"WritePageFailed", 0x0925, "23", [](CRenesas& o) { EXPECT_EQ(0x923, o.WritePage(0, nullptr, 0)); }},
};

using CRenesasDecodeTest = CFamilyDecodeTest<CRenesas>;
TEST_P(CRenesasDecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CRenesasDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

}  // namespace
}  // namespace kedclienttest
