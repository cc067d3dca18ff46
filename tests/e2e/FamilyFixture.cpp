/*
 * Turns lists of memory blocks into Intel HEX images and manages the simulator and the device
 * handles around each test. An image goes from blocks to text to a file, is loaded back through
 * the library and compared with its source, so a test programs only data known to match. Every
 * handle that opens is kept in one list, which the teardown empties before it stops the simulator.
 * The simulator has to be started before a device is opened, because its address is empty until
 * then.
 */
#include "tests/e2e/FamilyFixture.h"

#include <cstdio>

namespace kede2e {

namespace {

constexpr size_t kRecordBytes = 16;

// The checksum makes all bytes of a record, itself included, add up to 0 modulo 256. For upper
// address 0x0001 the sum is 2 + 4 + 0 + 1 = 7, so the record is :020000040001F9. nLenBytes must
// stay below 256 to fit its two digits; pData may be null when it is 0.
void AppendRecord(std::string& sText, const uint8_t nType, const uint16_t nAddress, const uint8_t* pData,
                  const size_t nLenBytes) {
    char acByte[3];
    unsigned int nSum = static_cast<unsigned int>(nLenBytes) + (nAddress >> 8) + (nAddress & 0xFFu) + nType;
    std::snprintf(acByte, sizeof acByte, "%02X", static_cast<unsigned int>(nLenBytes));
    sText += ':';
    sText += acByte;
    char acAddress[5];
    std::snprintf(acAddress, sizeof acAddress, "%04X", static_cast<unsigned int>(nAddress));
    sText += acAddress;
    std::snprintf(acByte, sizeof acByte, "%02X", static_cast<unsigned int>(nType));
    sText += acByte;
    for (size_t i = 0; i < nLenBytes; ++i) {
        std::snprintf(acByte, sizeof acByte, "%02X", static_cast<unsigned int>(pData[i]));
        sText += acByte;
        nSum += pData[i];
    }
    // The outer mask matters when the low byte of the sum is 0: 0x100 would need three digits, and
    // acByte has room for two.
    std::snprintf(acByte, sizeof acByte, "%02X", (0x100u - (nSum & 0xFFu)) & 0xFFu);
    sText += acByte;
    sText += '\n';
}

}  // namespace

ByteVector PatternBytes(const size_t nLenBytes, const unsigned int nSeed) {
    ByteVector aoBytes(nLenBytes);
    // The factor 131 is odd, so each aligned run of 256 bytes holds every value once. The term i
    // >> 8 shifts the next run by one: with seed 1, byte 0 is 29 and byte 256 is 30.
    for (size_t i = 0; i < nLenBytes; ++i)
        aoBytes[i] = static_cast<uint8_t>(i * 131u + (i >> 8) + nSeed * 29u);
    return aoBytes;
}

std::string IntelHexText(const std::vector<SImageBlock>& asBlocks) {
    std::string sText;
    // Kept across blocks, so a later block in the same 64 KiB gets no new address record, while
    // one that goes back to a lower range does.
    uint32_t nUpper = 0;
    for (const SImageBlock& sBlock : asBlocks) {
        size_t nDone = 0;
        while (nDone < sBlock.m_aoBytes.size()) {
            const uint32_t nAddress = sBlock.m_nAddress + static_cast<uint32_t>(nDone);
            if ((nAddress >> 16) != nUpper) {
                nUpper = nAddress >> 16;
                const uint8_t anUpper[2] = {static_cast<uint8_t>(nUpper >> 8), static_cast<uint8_t>(nUpper)};
                AppendRecord(sText, 4, 0, anUpper, sizeof anUpper);
            }
            // At least 1, so the loop advances. At 0x1FFF8 it is 8: a 32-byte block there becomes
            // records of 8, 16 and 8 bytes, with an address record before the second.
            const size_t nToBoundary = 0x10000u - (nAddress & 0xFFFFu);
            size_t nLen = sBlock.m_aoBytes.size() - nDone;
            nLen = nLen < kRecordBytes ? nLen : kRecordBytes;
            nLen = nLen < nToBoundary ? nLen : nToBoundary;
            AppendRecord(sText, 0, static_cast<uint16_t>(nAddress), sBlock.m_aoBytes.data() + nDone, nLen);
            nDone += nLen;
        }
    }
    AppendRecord(sText, 1, 0, nullptr, 0);
    return sText;
}

void CFamilyTest::TearDown() {
    // Closed while the simulator still runs, since each close is expected to succeed.
    CloseDevices();
    const int nStatus = m_oSim.Stop();
    if (m_oSim.Address().empty())
        return;  // it never served; the start has reported why
    const std::string sErrors = m_oSim.Errors();
    EXPECT_EQ(0, nStatus) << "the simulator did not end cleanly:\n" << m_oSim.Output() << sErrors;
    EXPECT_EQ(std::string::npos, sErrors.find("Sanitizer")) << sErrors;
    EXPECT_EQ(std::string::npos, sErrors.find("runtime error:")) << sErrors;
}

void CFamilyTest::CloseDevices() {
    for (const int nHandle : m_anHandles)
        EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle)) << "handle " << nHandle;
    // Makes a second call harmless, as when a test closes its devices itself before the teardown.
    m_anHandles.clear();
}

::testing::AssertionResult CFamilyTest::StartSimulator(const std::vector<SSimPort>& asPorts,
                                                       const std::vector<std::string>& asOptions) {
    if (m_oFiles.Path().empty())
        return ::testing::AssertionFailure() << "no temporary directory";
    return m_oSim.Start(asPorts, asOptions);
}

::testing::AssertionResult CFamilyTest::WriteHexImage(const std::string& sName,
                                                      const std::vector<SImageBlock>& asBlocks, CKedLinkHexfile& oImage,
                                                      std::string& sPath) {
    sPath = m_oFiles.Write(sName, IntelHexText(asBlocks));
    const unsigned int nResult = oImage.LoadFile(sPath.c_str(), CKedLinkHexfile::eTypeAuto);
    if (nResult != 0)
        return ::testing::AssertionFailure() << "LoadFile: " << nResult << ": " << oImage.GetErrorMessage();
    const CKedLinkHexfile::MemoryBlockVector& aoLoaded = oImage.GetMemoryBlocks();
    // Checked first because the loop below indexes both lists together; blocks are therefore
    // compared by position, not looked up by address.
    if (aoLoaded.size() != asBlocks.size())
        return ::testing::AssertionFailure() << aoLoaded.size() << " blocks loaded, " << asBlocks.size() << " written";
    for (size_t i = 0; i < asBlocks.size(); ++i) {
        const CKedLinkHexfile::SMemoryBlock& sBlock = *aoLoaded[i];
        const ByteVector aoBytes(sBlock.m_pData.get(), sBlock.m_pData.get() + sBlock.m_nSize);
        if (sBlock.m_nAddress != asBlocks[i].m_nAddress || aoBytes != asBlocks[i].m_aoBytes)
            return ::testing::AssertionFailure() << "block " << i << " loaded at 0x" << std::hex << sBlock.m_nAddress
                                                 << " differs from the one written at 0x" << asBlocks[i].m_nAddress;
    }
    return ::testing::AssertionSuccess();
}

CKedLinkClient* CFamilyTest::OpenDevice(const SSimPort& sPort) {
    int nHandle = -1;
    const int nResult =
        CDeviceManager::OpenDevice(&nHandle, m_oSim.Address().c_str(), kClientTimeoutMs, sPort.m_nDeviceType,
                                   static_cast<uint8_t>(sPort.m_nPort), CKedLinkClient::kProtocolTcp, true);
    if (nResult != KEDLINK_OK) {
        // The device type is a uint8_t, which a stream would print as a character without the
        // conversion to int.
        ADD_FAILURE() << "OpenDevice of device type " << int{sPort.m_nDeviceType} << " port " << sPort.m_nPort << " on "
                      << m_oSim.Address() << ": 0x" << std::hex << nResult;
        return nullptr;
    }
    // Recorded before the lookup, so the teardown closes the handle even if the checks below fail.
    m_anHandles.push_back(nHandle);
    const CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    if (poDevice == nullptr) {
        ADD_FAILURE() << "handle " << nHandle << " is not filed";
        return nullptr;
    }
    EXPECT_EQ(TcpPortOf(sPort.m_nDeviceType, sPort.m_nPort), poDevice->m_nPort);
    EXPECT_EQ(KEDLINK_STATE_CONNECTED, poDevice->m_poClient->GetConnectState());
    return poDevice->m_poClient;
}

}  // namespace kede2e
