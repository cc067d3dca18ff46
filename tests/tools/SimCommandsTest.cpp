// The simulator's control commands: what each one accepts, refuses and changes.
#include "tests/support/CaseName.h"
#include "tools/gateway-sim/SimCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kedsim::CSimPort;

struct SCommandCase {
    const char* m_sName;
    const char* m_sLine;
    bool m_bOk;
};
const SCommandCase kCommands[] = {
    {"Ping", "ping", true},
    {"RefuseLimit", "refuse 1", true},
    {"RefuseFF", "refuse 0xFF", true},
    {"RefuseOtherResult", "refuse 7", false},
    {"AliveOff", "alive off", true},
    {"AliveBadValue", "alive maybe", false},
    {"SilentOn", "silent on", true},
    {"DropAfter", "drop-after 10", true},
    {"DropAfterNegative", "drop-after -1", false},
    {"DelayMax", "delay 60000", true},
    {"DelayTooLong", "delay 60001", false},
    {"ResultByNumber", "result 0x07 0x24", true},
    {"ResultByCode", "result 0x0207 0x24", true},
    {"ResultOtherFamily", "result 0x0307 1", false},
    {"ResultByteTooLarge", "result 7 256", false},
    {"ResultOff", "result 7 off", true},
    {"InjectStandard", "inject 7FF 0 0102", true},
    {"InjectStandardIdTooLarge", "inject 800 0", false},
    {"InjectExtendedRemote", "inject 1FFFFFFF 3", true},
    {"InjectOddHex", "inject 123 0 112", false},
    {"InjectNineBytes", "inject 123 0 010203040506070809", false},
    {"InjectFlags4", "inject 123 4", false},
    {"MalformedKind", "malformed twice", false},
    {"MalformedLengthFFFF", "malformed ffff", true},
    {"Cut", "cut", true},
    {"CutWithArgument", "cut 1", false},
    {"Garbage", "garbage 100 7", true},
    {"GarbageNone", "garbage 0", false},
    {"GarbageTooMuch", "garbage 1000001", false},
    {"FloodConfirmations", "flood-confirmations 10 100", true},
    {"FloodConfirmationsTooLarge", "flood-confirmations 1 65529", false},
    {"AliveRequestInfinite", "alive-request 4294967295", true},
    {"AliveRequestTooLarge", "alive-request 4294967296", false},
    {"Flood", "flood 10 7FF", true},
    {"FloodNone", "flood 0", false},
    {"WrongCheckOn", "wrong-check on", true},
    {"WrongCheckBadValue", "wrong-check 2", false},
    {"Trickle", "trickle 1500", true},
    {"TrickleOff", "trickle off", true},
    {"TrickleTooSlow", "trickle 60001", false},
    {"OtherPort", "port 5 ping", false},
    {"NamedPort", "port 0 ping", true},
    {"PortWithoutCommand", "port 0", false},
    {"Unknown", "bogus", false},
    {"Empty", "   ", false},
};

class CSimCommandTest : public ::testing::TestWithParam<SCommandCase> {
protected:
    // The default configuration gives one CAN port with number 0, which is why "port 0" finds it
    // and "port 5" does not.
    CSimCommandTest() { m_aoPorts.push_back(std::make_unique<CSimPort>(kedsim::SPortConfig())); }
    std::vector<std::unique_ptr<CSimPort>> m_aoPorts;  // never started: commands only change settings
};

TEST_P(CSimCommandTest, AnswersOkOrError) {
    const std::string sAnswer = kedsim::RunSimCommand(m_aoPorts, GetParam().m_sLine);
    // Only the first two characters are compared, because the text after them differs from command
    // to command; the whole answer is printed on failure.
    EXPECT_EQ(GetParam().m_bOk ? "ok" : "er", sAnswer.substr(0, 2)) << sAnswer;
}

INSTANTIATE_TEST_SUITE_P(Lines, CSimCommandTest, ::testing::ValuesIn(kCommands), kedtest::SCaseName());

TEST(CSimCommandEffectTest, CommandsSetTheFaultsAndResetClearsThem) {
    std::vector<std::unique_ptr<CSimPort>> aoPorts;
    aoPorts.push_back(std::make_unique<CSimPort>(kedsim::SPortConfig()));
    CSimPort& oPort = *aoPorts[0];
    for (const char* sLine : {"refuse 255", "alive off", "result 0x0207 0x24", "drop-after 3", "delay 20",
                              "malformed-on-connect on", "wrong-check on", "trickle 1500"})
        ASSERT_EQ("ok", kedsim::RunSimCommand(aoPorts, sLine).substr(0, 2)) << sLine;
    kedsim::SFaults sFaults = oPort.Model().GetFaults();
    EXPECT_EQ(0xFF, sFaults.m_nConnectResult);
    EXPECT_TRUE(sFaults.m_bNoAlive);
    ASSERT_EQ(1u, sFaults.m_anResultOverride.count(0x07));
    EXPECT_EQ(0x24, sFaults.m_anResultOverride.at(0x07));
    EXPECT_EQ(3u, oPort.GetLinkFaults().m_nDropAfter);
    EXPECT_EQ(20u, oPort.GetLinkFaults().m_nDelayMs);
    EXPECT_TRUE(oPort.GetLinkFaults().m_bMalformedOnConnect);
    EXPECT_TRUE(oPort.GetLinkFaults().m_bWrongCheck);
    EXPECT_EQ(1500u, oPort.GetLinkFaults().m_nTrickleMs);

    ASSERT_EQ("ok faults off", kedsim::RunSimCommand(aoPorts, "reset"));
    sFaults = oPort.Model().GetFaults();
    EXPECT_EQ(0x00, sFaults.m_nConnectResult);
    EXPECT_FALSE(sFaults.m_bNoAlive);
    EXPECT_TRUE(sFaults.m_anResultOverride.empty());
    EXPECT_EQ(0u, oPort.GetLinkFaults().m_nDropAfter);
    EXPECT_EQ(0u, oPort.GetLinkFaults().m_nDelayMs);
    EXPECT_FALSE(oPort.GetLinkFaults().m_bWrongCheck);
    EXPECT_EQ(0u, oPort.GetLinkFaults().m_nTrickleMs);
}

// A CAN, an I2C and an aWire port, none started.
class CSimFamilyCommandTest : public ::testing::TestWithParam<SCommandCase> {
protected:
    // The order matters: index 0 is CAN, 1 is I2C and 2 is aWire, and the tests pick models by
    // these numbers. All three keep the default port number 0, so only the family name tells them
    // apart.
    CSimFamilyCommandTest() {
        for (const uint8_t nDeviceType : {kedsim::kDeviceTypeCan, kedsim::kDeviceTypeI2c, kedsim::kDeviceTypeAWire}) {
            kedsim::SPortConfig sConfig;
            sConfig.m_nDeviceType = nDeviceType;
            m_aoPorts.push_back(std::make_unique<CSimPort>(sConfig));
        }
    }
    kedsim::CDeviceModel& Model(const size_t i) { return m_aoPorts[i]->Model(); }
    std::vector<std::unique_ptr<CSimPort>> m_aoPorts;
};

// A port number without a family means the CAN port. Without a port prefix, a command goes to the
// ports it suits and succeeds if there is one: inject reaches the CAN port and awire-fail the
// aWire port. With a prefix, the named port has to support it, so awire-fail on i2c:0 is an error.
// Code 0x0112 belongs to I2C (type 1), while 0x0925 belongs to type 9, which has no port here.
const SCommandCase kFamilyCommands[] = {
    {"FamilyPort", "port i2c:0 ping", true},
    {"CanPortByNumber", "port 0 ping", true},
    {"CanPortByName", "port can:0 ping", true},
    {"FamilyPortMissing", "port i2c:1 ping", false},
    {"FamilyUnknown", "port usb:0 ping", false},
    {"FamilyWithoutNumber", "port i2c: ping", false},
    {"AWireFailEverywhere", "awire-fail 0x100", true},
    {"AWireFailOnItsPort", "port awire:0 awire-fail off", true},
    {"AWireFailOnI2c", "port i2c:0 awire-fail 0x100", false},
    {"AWireFailBadAddress", "awire-fail -5", false},
    {"InjectOnI2c", "port i2c:0 inject 123 0", false},
    {"InjectReachesTheCanPort", "inject 123 0", true},
    {"ResultOfAnI2cCode", "result 0x0112 0x20", true},
    {"ResultOfACanCodeOnI2c", "port i2c:0 result 0x0207 1", false},
    {"ResultOfAnAbsentFamily", "result 0x0925 0x23", false},
    {"StatusOfAllThree", "status", true},
};

TEST_P(CSimFamilyCommandTest, AnswersOkOrError) {
    const std::string sAnswer = kedsim::RunSimCommand(m_aoPorts, GetParam().m_sLine);
    EXPECT_EQ(GetParam().m_bOk ? "ok" : "er", sAnswer.substr(0, 2)) << sAnswer;
}

INSTANTIATE_TEST_SUITE_P(Lines, CSimFamilyCommandTest, ::testing::ValuesIn(kFamilyCommands), kedtest::SCaseName());

TEST_F(CSimFamilyCommandTest, ResultOfAWholeCodeReachesThatFamilyOnly) {
    ASSERT_EQ("ok", kedsim::RunSimCommand(m_aoPorts, "result 0x0112 0x20").substr(0, 2));
    EXPECT_TRUE(Model(0).GetFaults().m_anResultOverride.empty());
    // The high byte 01 selects the I2C port, and the low byte 12 is the key the override is stored
    // under.
    EXPECT_EQ(1u, Model(1).GetFaults().m_anResultOverride.count(0x12));
    EXPECT_TRUE(Model(2).GetFaults().m_anResultOverride.empty());
    // A bare command number reaches every port.
    ASSERT_EQ("ok", kedsim::RunSimCommand(m_aoPorts, "result 0x41 0x21").substr(0, 2));
    // 0x41 has no family byte, so the override must turn up in each of the three models.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(1u, Model(i).GetFaults().m_anResultOverride.count(0x41)) << i;
}

TEST_F(CSimFamilyCommandTest, ResetEndsTheFamilyFaultsToo) {
    ASSERT_EQ("ok", kedsim::RunSimCommand(m_aoPorts, "awire-fail 0x1200").substr(0, 2));
    // The address is looked for in the status text of the aWire port, although the command that
    // set it named no port.
    EXPECT_NE(std::string::npos, kedsim::RunSimCommand(m_aoPorts, "port awire:0 status").find("fail=0x1200"));
    ASSERT_EQ("ok faults off", kedsim::RunSimCommand(m_aoPorts, "reset"));
    // A reset without a port prefix must reach the aWire port as well.
    EXPECT_NE(std::string::npos, kedsim::RunSimCommand(m_aoPorts, "port awire:0 status").find("fail=off"));
}

TEST_F(CSimFamilyCommandTest, StatusNamesEveryPort) {
    const std::string sAnswer = kedsim::RunSimCommand(m_aoPorts, "status");
    // Each fragment may stand anywhere in the answer. The three TCP ports are 4999 plus the device
    // type: 5001 for CAN (2), 5000 for I2C (1) and 5013 for aWire (14). The aWire default is 64
    // blocks of 4096 bytes, each with 8 pages of 512.
    for (const char* s : {" port 0 (127.0.0.1:5001, loop-back)", " i2c port 0 (127.0.0.1:5000, I2C)",
                          " awire port 0 (127.0.0.1:5013, aWire)", "| bitrate=1000000", "| baudrate=100000 eeprom=256",
                          "| flash=262144 block=4096 page=512"})
        EXPECT_NE(std::string::npos, sAnswer.find(s)) << s << " in " << sAnswer;
}

}  // namespace
