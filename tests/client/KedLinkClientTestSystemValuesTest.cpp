// The value rows of the test system's I/O unit (device type 11) and power unit (device type 12):
// one table of requests, confirmations and trace texts, run against both clients.
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "tests/client/FamilyCases.h"

#include <string>
#include <vector>

namespace kedclienttest {
namespace {

using CIO = CKedLinkClientTestSystemIO;
using CPWR = CKedLinkClientTestSystemPWR;

// 0xABCD has two different bytes, so the expected CD AB fixes the order as low byte first. 0x0001
// and 0xFFFF test a small value and the largest one.
const unsigned short kThreeValues[] = {0x0001, 0xABCD, 0xFFFF};

// The peer listens on 127.0.0.1, the address that follows each trace text.
template <typename TClient>
std::vector<SFamilyCommandCase<TClient>> CommandCases(uint16_t nSetCode, uint16_t nGetCode) {
    return {
        {"SetValueThree", [](TClient& o) { return o.SetValue(kThreeValues, 3); }, nSetCode, "01 00 CD AB FF FF", 4,
         "SET VALUE requested to 127.0.0.1"},
        {"SetValueCountZeroSendsAnEmptyBlock", [](TClient& o) { return o.SetValue(kThreeValues, 0); }, nSetCode, ""},
        {"GetValue",
         [](TClient& o) {
             unsigned short anValues[2] = {};
             return o.GetValue(anValues, 2);
         },
         nGetCode, "", 4, "GET VALUE requested to 127.0.0.1"},
    };
}

// anValues start as 0x7777 each; nDevicePart is the device type in bits 8 to 15.
template <typename TClient>
std::vector<SFamilyDecodeCase<TClient>> DecodeCases(uint16_t nSetCode, uint16_t nGetCode, int nDevicePart) {
    return {
        {"GetValueThreeFromFiveBytesLeavesTheThird", nGetCode, "00 34 12 78 56",
         [](TClient& o) {
             unsigned short anValues[3] = {0x7777, 0x7777, 0x7777};
             EXPECT_EQ(0, o.GetValue(anValues, 3));
             EXPECT_EQ(0x1234, anValues[0]);
             EXPECT_EQ(0x5678, anValues[1]);
             EXPECT_EQ(0x7777, anValues[2]);
         }},
        {"GetValueHalfAValueIsNotRead", nGetCode, "00 34 12 78",
         [](TClient& o) {
             unsigned short anValues[2] = {0x7777, 0x7777};
             EXPECT_EQ(0, o.GetValue(anValues, 2));
             EXPECT_EQ(0x1234, anValues[0]);
             EXPECT_EQ(0x7777, anValues[1]);
         }},
        {"GetValueReadsNoMoreThanItsCount", nGetCode, "00 01 00 02 00 03 00",
         [](TClient& o) {
             unsigned short anValues[3] = {0x7777, 0x7777, 0x7777};
             EXPECT_EQ(0, o.GetValue(anValues, 2));
             EXPECT_EQ(1, anValues[0]);
             EXPECT_EQ(2, anValues[1]);
             EXPECT_EQ(0x7777, anValues[2]);
         }},
        {"GetValueDecodesAFailedConfirmation", nGetCode, "20 34 12",
         [nDevicePart](TClient& o) {
             unsigned short anValues[1] = {0x7777};
             EXPECT_EQ(nDevicePart | 0x20, o.GetValue(anValues, 1));
             EXPECT_EQ(0x1234, anValues[0]);
         }},
        {"GetValueIntoNoArray", nGetCode, "00 34 12", [](TClient& o) { EXPECT_EQ(0, o.GetValue(nullptr, 4)); }},
        {"GetValueTellsHowManyCame", nGetCode, "00 34 12 78 56 9A",
         [](TClient& o) {
             unsigned short anValues[3] = {0x7777, 0x7777, 0x7777};
             unsigned char nReceived = 9;
             EXPECT_EQ(0, o.GetValue(anValues, 3, nReceived));
             EXPECT_EQ(2u, nReceived);
             EXPECT_EQ(0x5678, anValues[1]);
             EXPECT_EQ(0x7777, anValues[2]);
         }},
        {"GetValueCountsNoMoreThanAsked", nGetCode, "00 01 00 02 00 03 00",
         [](TClient& o) {
             unsigned short anValues[2] = {};
             unsigned char nReceived = 9;
             EXPECT_EQ(0, o.GetValue(anValues, 2, nReceived));
             EXPECT_EQ(2u, nReceived);
         }},
        {"GetValueOnlyTheResultByteTellsNoneCame", nGetCode, "00",
         [](TClient& o) {
             unsigned short anValues[2] = {0x7777, 0x7777};
             unsigned char nReceived = 9;
             EXPECT_EQ(0, o.GetValue(anValues, 2, nReceived));
             EXPECT_EQ(0u, nReceived);
             EXPECT_EQ(0x7777, anValues[0]);
         }},
        {"SetValueFailed", nSetCode, "FF",
         [nDevicePart](TClient& o) { EXPECT_EQ(nDevicePart | 0xFF, o.SetValue(kThreeValues, 1)); }},
    };
}

using CIORequestTest = CFamilyRequestTest<CIO>;
TEST_P(CIORequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(IO, CIORequestTest, ::testing::ValuesIn(CommandCases<CIO>(0x0B10, 0x0B11)), SCaseName());

using CPWRRequestTest = CFamilyRequestTest<CPWR>;
TEST_P(CPWRRequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(PWR, CPWRRequestTest, ::testing::ValuesIn(CommandCases<CPWR>(0x0C10, 0x0C11)), SCaseName());

using CIODecodeTest = CFamilyDecodeTest<CIO>;
TEST_P(CIODecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
// 0xB00 is the device type 11 shifted up by eight bits and must match the high byte of the two
// codes, as the failure rows add the result byte to it.
INSTANTIATE_TEST_SUITE_P(IO, CIODecodeTest, ::testing::ValuesIn(DecodeCases<CIO>(0x0B10, 0x0B11, 0xB00)), SCaseName());

using CPWRDecodeTest = CFamilyDecodeTest<CPWR>;
TEST_P(CPWRDecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
// A row that fails here but passes for the other unit points to a difference between the two
// clients, as the rows themselves are shared.
INSTANTIATE_TEST_SUITE_P(PWR, CPWRDecodeTest, ::testing::ValuesIn(DecodeCases<CPWR>(0x0C10, 0x0C11, 0xC00)),
                         SCaseName());

using CIOTraceTest = CFamilyTraceTest<CIO>;
TEST_P(CIOTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(IO, CIOTraceTest, ::testing::ValuesIn(Traced(CommandCases<CIO>(0x0B10, 0x0B11))), SCaseName());

using CPWRTraceTest = CFamilyTraceTest<CPWR>;
TEST_P(CPWRTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(PWR, CPWRTraceTest, ::testing::ValuesIn(Traced(CommandCases<CPWR>(0x0C10, 0x0C11))),
                         SCaseName());

}  // namespace
}  // namespace kedclienttest
