#include "protocol/KedLinkDevices.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The gateway's port rule, from its examples and hand calculation: 4999 + type + 100 x port.
struct SPortCase {
    const char* m_sName;
    unsigned int m_nDeviceType;
    unsigned int m_nPort;
    uint16_t m_nTcpPort;
};

const SPortCase kPortCases[] = {
    {"CanPort0", KEDLINK_DEVICE_CAN, 0, 5001},
    {"CanPort1", KEDLINK_DEVICE_CAN, 1, 5101},
    {"CanPort2", KEDLINK_DEVICE_CAN, 2, 5201},
    {"I2cPort0", KEDLINK_DEVICE_I2C, 0, 5000},
    {"AWirePort3", KEDLINK_DEVICE_AWIRE, 3, 5313},
    {"TestSysComPort99", KEDLINK_DEVICE_TESTSYSTEM_COM, 99, 14912},
    {"TypeZeroPort1", 0, 1, 5099},
};

class CTcpPortTest : public ::testing::TestWithParam<SPortCase> {};

TEST_P(CTcpPortTest, FollowsTheGatewaysRule) {
    EXPECT_EQ(GetParam().m_nTcpPort, KedLinkTcpPort(GetParam().m_nDeviceType, GetParam().m_nPort));
}

INSTANTIATE_TEST_SUITE_P(Ports, CTcpPortTest, ::testing::ValuesIn(kPortCases), kedtest::SCaseName());

// The names the tools' command lines and help texts use, CAN first.
TEST(KedLinkFamilies, NamesInTheOrderTheToolsListThem) {
    EXPECT_EQ("can, i2c, spi, renesas, testsys-io, testsys-pwr, testsys-com, awire", KedLinkFamilyNames(", "));
}

struct SFamilyCase {
    const char* m_sName;
    int m_nDeviceType;  // 0: no such family
};

const SFamilyCase kFamilyCases[] = {
    {"can", KEDLINK_DEVICE_CAN},
    {"testsys-pwr", KEDLINK_DEVICE_TESTSYSTEM_PWR},
    {"awire", KEDLINK_DEVICE_AWIRE},
    {"CAN", 0},    // names are lower case
    {"rs232", 0},  // a device type of the line without a client here
    {"", 0},
};

class CFamilyTest : public ::testing::TestWithParam<SFamilyCase> {};

TEST_P(CFamilyTest, FoundByNameAndType) {
    const SFamilyCase& sCase = GetParam();
    const SKedLinkDeviceType* const psByName = KedLinkFindFamily(std::string(sCase.m_sName));
    if (sCase.m_nDeviceType == 0) {
        EXPECT_EQ(nullptr, psByName);
        return;
    }
    ASSERT_NE(nullptr, psByName);
    EXPECT_EQ(sCase.m_nDeviceType, psByName->m_nDeviceType);
    EXPECT_EQ(psByName, KedLinkFindFamily(sCase.m_nDeviceType));
}

INSTANTIATE_TEST_SUITE_P(Names, CFamilyTest, ::testing::ValuesIn(kFamilyCases),
                         [](const auto& oInfo) { return "Case" + std::to_string(oInfo.index); });

TEST(KedLinkFamilies, TypesWithoutAClientAreNoFamily) {
    EXPECT_EQ(nullptr, KedLinkFindFamily(KEDLINK_DEVICE_RS232));
    EXPECT_EQ(nullptr, KedLinkFindFamily(KEDLINK_DEVICE_DISPLAY));
    EXPECT_EQ(nullptr, KedLinkFindFamily(0));
    ASSERT_NE(nullptr, KedLinkFindDeviceType(KEDLINK_DEVICE_DISPLAY));
}

}  // namespace
