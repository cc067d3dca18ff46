// The fixture of the device-family end-to-end tests: a gateway simulator of the test's own (see
// CGatewaySim) and the devices the test opens on it through the handle table, as an application
// does (CDeviceManager::OpenDevice by device type, TCP, with the connection protocol). At the end
// every device is closed and the simulator is stopped; it must end with status 0 and without a
// sanitizer report, whatever the test did.
//
// Also here: the images the programming tests write, as Intel HEX text written record by record
// (independent of the library's own writer).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/DeviceManager.h"
#include "client/KedLinkClient.h"
#include "image/KedLinkHexfile.h"
#include "protocol/KedLinkErrors.h"
#include "tests/e2e/GatewaySim.h"
#include "tests/support/TempDir.h"

namespace kede2e {

using ByteVector = std::vector<uint8_t>;

// The client time-out of every device: long enough for a sanitizer build on a loaded machine.
constexpr int kClientTimeoutMs = 5000;

// nLenBytes bytes of a pattern that differs from block to block (nSeed) and never runs long on
// one value, so that a byte at a wrong address shows.
ByteVector PatternBytes(size_t nLenBytes, unsigned int nSeed);

// One contiguous run of bytes of an image.
struct SImageBlock {
    uint32_t m_nAddress;
    ByteVector m_aoBytes;
};

// The image as Intel HEX text: data records of at most 16 bytes that never cross a 64 KiB
// boundary, an extended linear address record (type 4) wherever the upper 16 address bits change
// (they start at 0), the end-of-file record.
std::string IntelHexText(const std::vector<SImageBlock>& asBlocks);

class CFamilyTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the simulator; use as ASSERT_TRUE(StartSimulator(...)).
    ::testing::AssertionResult StartSimulator(const std::vector<SSimPort>& asPorts,
                                              const std::vector<std::string>& asOptions = {});

    // Opens the simulator's port sPort through the handle table; the device's client as TClient,
    // or null (with a test failure) when the open fails or the table made a client of another
    // class. The device stays open until TearDown.
    template <class TClient>
    TClient* OpenClient(const SSimPort& sPort) {
        CKedLinkClient* const poClient = OpenDevice(sPort);
        TClient* const poFamilyClient = dynamic_cast<TClient*>(poClient);
        if (poClient != nullptr && poFamilyClient == nullptr)
            ADD_FAILURE() << "device type " << int{sPort.m_nDeviceType} << " opened a client of another class";
        return poFamilyClient;
    }

    // The simulator with the one port sPort, and that port's device opened: as OpenClient, null
    // (with a test failure) also when the simulator does not start.
    template <class TClient>
    TClient* StartWithDevice(const SSimPort& sPort, const std::vector<std::string>& asOptions = {}) {
        const ::testing::AssertionResult oStarted = StartSimulator({sPort}, asOptions);
        if (!oStarted) {
            ADD_FAILURE() << oStarted.message();
            return nullptr;
        }
        return OpenClient<TClient>(sPort);
    }

    // Closes every device the test opened (TearDown does it too), checking each close.
    void CloseDevices();

    // Writes the blocks as the Intel HEX file sName among the test's files (its path in sPath),
    // loads it into oImage and checks that the image holds exactly these blocks.
    ::testing::AssertionResult WriteHexImage(const std::string& sName, const std::vector<SImageBlock>& asBlocks,
                                             CKedLinkHexfile& oImage, std::string& sPath);

    CGatewaySim m_oSim;
    kedtest::CTempDir m_oFiles;

private:
    CKedLinkClient* OpenDevice(const SSimPort& sPort);

    std::vector<int> m_anHandles;
};

}  // namespace kede2e
