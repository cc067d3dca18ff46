// What every simulated port does whatever its family: the connection protocol with the family's
// prefix, the common commands, foreign and unknown commands, forced results.
#include "tools/gateway-sim/DeviceModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"
#include "tools/gateway-sim/DeviceFamilies.h"

namespace {

using kedsim::ByteVector;
using kedsim::CDeviceModel;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// The default port 3 is the number that the info and status tests look for in the answers.
std::unique_ptr<CDeviceModel> NewModel(const uint8_t nDeviceType, const unsigned int nPort = 3) {
    kedsim::SFamilyParams sParams;
    std::string sError;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(kedsim::CompleteFamilyParams(sParams, sError)) << sError;
    return kedsim::CreateDeviceModel(nDeviceType, nPort, false, sParams);
}

kedsim::SModelOutput Exchange(CDeviceModel& oModel, const ByteVector& aoRequest) {
    return oModel.HandleTelegram(aoRequest.data(), aoRequest.size(), kedsim::SLinkContext());
}

std::string FamilyName(const ::testing::TestParamInfo<uint8_t>& oInfo) {
    std::string sName = KedLinkFindFamily(oInfo.param)->m_sName;
    // GoogleTest accepts only letters, digits and underscores in the name of a parameterised test,
    // so a dash in a family name has to be replaced.
    for (char& c : sName)
        c = c == '-' ? '_' : c;
    return sName;
}

// Whole telegrams, check bytes worked out by hand.
struct SWireCase {
    const char* m_sName;
    uint8_t m_nDeviceType;
    const char* m_sRequest;
    const char* m_sReply;
    bool m_bClose;
};
// A telegram is length (2 bytes), command, device type, message id (2 bytes), data, check byte.
// The length counts what follows it, and the check byte is the XOR of everything between the two:
// for I2cConnect 01 ^ 01 ^ 01 ^ 00 = 01. The reply sets the top bit of the device type (01 becomes
// 81), repeats the message id and starts its data with the result.
const SWireCase kWireCases[] = {
    {"I2cConnect", 1, "05 00 01 01 01 00 01", "06 00 01 81 01 00 00 81", false},
    {"AWireConnect", 14, "05 00 01 0E 01 00 0E", "06 00 01 8E 01 00 00 8E", false},
    {"ComAlive5000", 13, "09 00 0D 0D 00 00 88 13 00 00 9B", "06 00 0D 8D 00 00 00 80", false},
    {"RenesasInit", 9, "05 00 20 09 02 00 2B", "06 00 20 89 02 00 00 AB", false},
    {"SpiDisconnect", 3, "05 00 02 03 00 00 01", "06 00 02 83 00 00 00 81", true},
    // A CAN request on an I2C port is not the I2C gateway's: the failure byte.
    {"CanCodeOnI2cPort", 1, "05 00 0C 02 02 00 0C", "06 00 0C 82 02 00 FF 73", false},
};

class CDeviceWireTest : public ::testing::TestWithParam<SWireCase> {};

TEST_P(CDeviceWireTest, RepliesByteForByte) {
    const SWireCase& sCase = GetParam();
    const std::unique_ptr<CDeviceModel> poModel = NewModel(sCase.m_nDeviceType);
    const kedsim::SModelOutput sOut = Exchange(*poModel, HexBytes(sCase.m_sRequest));
    ASSERT_EQ(1u, sOut.m_aoReplies.size());
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(kedtest::ToHex(HexBytes(sCase.m_sReply)), kedtest::ToHex(sOut.m_aoReplies[0]));
    EXPECT_EQ(sCase.m_bClose, sOut.m_bCloseLink);
}

INSTANTIATE_TEST_SUITE_P(Wire, CDeviceWireTest, ::testing::ValuesIn(kWireCases), kedtest::SCaseName());

// The common commands on every family beside CAN (whose own tests cover them there).
class CCommonCommandTest : public ::testing::TestWithParam<uint8_t> {
protected:
    // Type 14 with command 0x41 gives 0x0E41, so one test body serves all the families.
    uint16_t Code(const uint8_t nCmd) const { return static_cast<uint16_t>((GetParam() << 8) | nCmd); }
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() already works
    // in this initialiser. The probe below is built on this model and must follow it.
    std::unique_ptr<CDeviceModel> m_poModel = NewModel(GetParam());
    CModelProbe m_oProbe{*m_poModel};
};

TEST_P(CCommonCommandTest, InfoNamesTheDeviceTypeAndPort) {
    const ByteVector aoInfo = m_oProbe.Confirm(Code(0x09));
    ASSERT_EQ(21u, aoInfo.size());
    EXPECT_EQ(0x00, aoInfo[0]);
    // The info is the result byte and 20 bytes of data; the device type and the port are the last
    // two.
    EXPECT_EQ(GetParam(), aoInfo[1 + 18]);
    EXPECT_EQ(3, aoInfo[1 + 19]);
    EXPECT_EQ("KedLinkSim-", std::string(aoInfo.begin() + 1, aoInfo.begin() + 12));
}

TEST_P(CCommonCommandTest, StatusIsAText) {
    const ByteVector aoStatus = m_oProbe.Confirm(Code(0x0A));
    ASSERT_GT(aoStatus.size(), 10u);
    EXPECT_EQ(0x00, aoStatus[0]);
    EXPECT_NE(std::string::npos, std::string(aoStatus.begin() + 1, aoStatus.end()).find("simulator port 3"));
}

TEST_P(CCommonCommandTest, DigitalAndAnalogOutputsReadBackUntilARestart) {
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x41), HexBytes("0F 00 00 80")));
    // The answer has four bytes ahead of the outputs, which stay zero; the written value comes
    // back in the last four.
    EXPECT_EQ(HexBytes("00  00 00 00 00  0F 00 00 80"), m_oProbe.Confirm(Code(0x40)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x43), HexBytes("01 00 00 00 02 00 00 00")));
    // The analog answer starts with the number of values. Two were written, so it says 2; after
    // the restart it is back to 4 values, all zero.
    EXPECT_EQ(HexBytes("00  02 00 00 00  01 00 00 00  02 00 00 00"), m_oProbe.Confirm(Code(0x42)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x0C)));
    EXPECT_EQ(HexBytes("00  00 00 00 00  00 00 00 00"), m_oProbe.Confirm(Code(0x40)));
    EXPECT_EQ(HexBytes("00  04 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"),
              m_oProbe.Confirm(Code(0x42)));
}

TEST_P(CCommonCommandTest, UnknownCommandNumbersFail) {
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(Code(0xFE)));
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(Code(0x41), HexBytes("0F")));  // short WriteDigital
}

TEST_P(CCommonCommandTest, ForcedResultReplacesTheCommand) {
    // The override is keyed by the command number without the device type. The forced 0x21 is
    // answered and the command is not carried out, so the outputs read zero afterwards; -1 lifts
    // the override.
    m_poModel->SetResultOverride(0x41, 0x21);
    EXPECT_EQ(HexBytes("21"), m_oProbe.Confirm(Code(0x41), HexBytes("0F 00 00 00")));
    EXPECT_EQ(HexBytes("00  00 00 00 00  00 00 00 00"), m_oProbe.Confirm(Code(0x40)));
    m_poModel->SetResultOverride(0x41, -1);
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x41), HexBytes("0F 00 00 00")));
}

TEST_P(CCommonCommandTest, ConnectBeyondTheLimitIsRefusedAndCloses) {
    kedsim::SLinkContext sContext;
    // The model does not count connections itself: whoever owns the link says through the context
    // that the limit is passed. The refusal is still sent, so the host learns the reason before
    // the link closes.
    sContext.m_bLimitExceeded = true;
    const ByteVector aoConnect = kedtest::MakeTelegram(Code(0x01), 1);
    const kedsim::SModelOutput sOut = m_poModel->HandleTelegram(aoConnect.data(), aoConnect.size(), sContext);
    ASSERT_EQ(1u, sOut.m_aoReplies.size());
    EXPECT_EQ(HexBytes("01"), kedsimtest::CheckedData(sOut.m_aoReplies[0], Code(0x01) | 0x8000, 1));
    EXPECT_TRUE(sOut.m_bCloseLink);
}

INSTANTIATE_TEST_SUITE_P(Families, CCommonCommandTest, ::testing::Values(1, 3, 9, 11, 12, 13, 14), FamilyName);

// Every family, CAN included.
class CEveryFamilyTest : public ::testing::TestWithParam<uint8_t> {
protected:
    std::unique_ptr<CDeviceModel> m_poModel = NewModel(GetParam());
};

TEST_P(CEveryFamilyTest, EveryCommandNumberWithoutDataIsConfirmed) {
    CModelProbe oProbe(*m_poModel);
    for (int nCmd = 0; nCmd < 256; ++nCmd) {
        if (nCmd == 0x01 || nCmd == 0x02 || nCmd == 0x0D || (GetParam() == kedsim::kDeviceTypeCan && nCmd == 0x03))
            continue;  // link telegrams, the unconfirmed CAN write
        const ByteVector aoData = oProbe.Confirm(static_cast<uint16_t>((GetParam() << 8) | nCmd));
        // Even a command that cannot work without data must return at least a result byte.
        ASSERT_FALSE(aoData.empty()) << "command 0x" << std::hex << nCmd;
    }
}

TEST_P(CEveryFamilyTest, RandomBytesNeverCrash) {
    const char* const sSeed = std::getenv("KED_TEST_SEED");
    const unsigned int nSeed = sSeed != nullptr ? static_cast<unsigned int>(std::strtoul(sSeed, nullptr, 0)) : 4711u;
    // Printed before the first telegram, so that the seed is known even if the run crashes.
    // Setting KED_TEST_SEED to it repeats the same telegrams, as the output of mt19937 is fixed by
    // the standard.
    std::printf("KED_TEST_SEED=%u\n", nSeed);
    std::mt19937 oRandom(nSeed);
    for (int i = 0; i < 20000; ++i) {
        // One model takes all 20000 telegrams of 0 to 89 bytes, so state left by earlier ones is
        // exercised too.
        ByteVector ao(oRandom() % 90);
        for (uint8_t& n : ao)
            n = static_cast<uint8_t>(oRandom());
        // Seven bytes is the smallest telegram: six of header and the check byte.
        if (ao.size() >= 7 && (i % 2) == 0) {
            // Half of them well framed, so the command handlers see random data of every length.
            ao[0] = static_cast<uint8_t>((ao.size() - 2) & 0xFF);
            ao[1] = 0;
            // The port's own device type, as a foreign one would be turned away before any command
            // handler. The command number in byte 2 stays random.
            ao[3] = GetParam();
            // Computed last, because it covers the device type written just above.
            ao.back() = kedtest::TelegramCheckByte(ao);
        }
        const kedsim::SModelOutput sOut = Exchange(*m_poModel, ao);
        for (const ByteVector& aoReply : sOut.m_aoReplies) {
            // Six bytes of header, at least one result byte and the check byte make eight.
            ASSERT_GE(aoReply.size(), 8u);
            ASSERT_EQ(aoReply.size() - 2, kedtest::TelegramLength(aoReply));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CEveryFamilyTest, ::testing::Values(1, 2, 3, 9, 11, 12, 13, 14), FamilyName);

}  // namespace
