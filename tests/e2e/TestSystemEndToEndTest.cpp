// The test-system clients through the handle table against the simulator's units: the value rows
// of the I/O and the power unit, and a configuration file transferred to the communication unit,
// installed (once: a second install of the same file sends nothing) and activated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "tests/e2e/FamilyFixture.h"

namespace kede2e {
namespace {

const SSimPort kIoPort{"testsys-io", KEDLINK_DEVICE_TESTSYSTEM_IO, 0};
const SSimPort kPwrPort{"testsys-pwr", KEDLINK_DEVICE_TESTSYSTEM_PWR, 1};
const SSimPort kComPort{"testsys-com", KEDLINK_DEVICE_TESTSYSTEM_COM, 0};

using Values = std::vector<unsigned short>;

constexpr unsigned short kUntouched = 0xAAAA;

// GetValue into nCount values that hold kUntouched before.
Values GetValues(CKedLinkClientTestSystemValues& oClient, const unsigned char nCount, int& nResult) {
    Values anValues(nCount, kUntouched);
    nResult = oClient.GetValue(anValues.data(), nCount);
    return anValues;
}

class CTestSystemTest : public CFamilyTest {};

TEST_F(CTestSystemTest, IoAndPowerUnitsKeepTheirOwnRows) {
    ASSERT_TRUE(StartSimulator({kIoPort, kPwrPort}, {"--testsys-values=8"}));
    CKedLinkClientTestSystemIO* const poIo = OpenClient<CKedLinkClientTestSystemIO>(kIoPort);
    CKedLinkClientTestSystemPWR* const poPwr = OpenClient<CKedLinkClientTestSystemPWR>(kPwrPort);
    ASSERT_NE(nullptr, poIo);
    ASSERT_NE(nullptr, poPwr);
    ASSERT_EQ(0, poIo->Open());
    ASSERT_EQ(0, poPwr->Open());

    const Values anIo = {0x1234, 0xFFFF, 0x0001};
    const Values anPwr = {12000, 0, 0, 0, 0, 0, 0, 0x8001};
    ASSERT_EQ(0, poIo->SetValue(anIo.data(), static_cast<unsigned char>(anIo.size())));
    ASSERT_EQ(0, poPwr->SetValue(anPwr.data(), static_cast<unsigned char>(anPwr.size())));

    // Asked for 10 of the 8 values a unit has: the last two keep what they held.
    int nResult = -1;
    EXPECT_EQ((Values{0x1234, 0xFFFF, 0x0001, 0, 0, 0, 0, 0, kUntouched, kUntouched}), GetValues(*poIo, 10, nResult));
    EXPECT_EQ(0, nResult);
    EXPECT_EQ((Values{12000, 0, 0, 0, 0, 0, 0, 0x8001}), GetValues(*poPwr, 8, nResult));
    EXPECT_EQ(0, nResult);

    // More values than the row holds are refused (0xFF with the device part) and change nothing.
    const Values anTooMany(9, 7);
    EXPECT_EQ(0xBFF, poIo->SetValue(anTooMany.data(), static_cast<unsigned char>(anTooMany.size())));
    EXPECT_EQ(0xCFF, poPwr->SetValue(anTooMany.data(), static_cast<unsigned char>(anTooMany.size())));
    EXPECT_EQ((Values{0x1234, 0xFFFF, 0x0001}), GetValues(*poIo, 3, nResult));
    EXPECT_EQ((Values{12000}), GetValues(*poPwr, 1, nResult));
}

TEST_F(CTestSystemTest, ConfigurationInstalledOnceAndActivated) {
    // -v: one line per telegram, by which the transfers are counted.
    CKedLinkClientTestSystemCOM* const poCom = StartWithDevice<CKedLinkClientTestSystemCOM>(kComPort, {"-v"});
    ASSERT_NE(nullptr, poCom);
    ASSERT_EQ(0, poCom->Open());

    // 70000 bytes travel as 32768 + 32768 + 4464; CRC-32 by Python's zlib.crc32 of these bytes.
    const ByteVector aoFile = PatternBytes(70000, 0);
    const std::string sPath = m_oFiles.Write("can500.cfg", std::string(aoFile.begin(), aoFile.end()));
    constexpr unsigned int kFileCrc = 0x9ADEBB4Bu;

    ASSERT_EQ(0, poCom->InstallConfig("CAN500", sPath));
    bool bAvailable = false;
    unsigned int nCrc = 0;
    ASSERT_EQ(0, poCom->IsConfigAvailable("CAN500", bAvailable, nCrc));
    EXPECT_TRUE(bAvailable);
    EXPECT_EQ(kFileCrc, nCrc);
    ASSERT_EQ(0, poCom->IsConfigAvailable("CAN125", bAvailable, nCrc));
    EXPECT_FALSE(bAvailable);

    // The unit holds this file under this name: only the availability request goes out.
    ASSERT_EQ(0, poCom->InstallConfig("CAN500", sPath));

    std::string sActive = "none";
    ASSERT_EQ(0, poCom->GetConfig(sActive));
    EXPECT_EQ("", sActive);
    ASSERT_EQ(0, poCom->SetConfig("CAN500"));
    ASSERT_EQ(0, poCom->GetConfig(sActive));
    EXPECT_EQ("CAN500", sActive);
    EXPECT_EQ(0xD23, poCom->SetConfig("CAN500")) << "already active";
    EXPECT_EQ(0xD25, poCom->SetConfig("CAN125")) << "not installed";

    // A changed file under the same name is transferred again (CRC-32 of "123456789": 0xCBF43926).
    m_oFiles.Write("can500.cfg", "123456789");
    ASSERT_EQ(0, poCom->InstallConfig("CAN500", sPath));
    ASSERT_EQ(0, poCom->IsConfigAvailable("CAN500", bAvailable, nCrc));
    EXPECT_TRUE(bAvailable);
    EXPECT_EQ(0xCBF43926u, nCrc);

    CloseDevices();
    ASSERT_EQ(0, m_oSim.Stop());
    EXPECT_EQ(2u, m_oSim.CountInOutput("-> 0x0DD3,")) << "first blocks";
    EXPECT_EQ(2u, m_oSim.CountInOutput("-> 0x0DD4,")) << "further blocks";
    EXPECT_EQ(2u, m_oSim.CountInOutput("-> 0x0DD5,")) << "install requests";
    EXPECT_EQ(6u, m_oSim.CountInOutput("-> 0x0DD2,")) << "availability requests";
}

}  // namespace
}  // namespace kede2e
