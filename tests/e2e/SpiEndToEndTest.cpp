// The SPI client through the handle table against the simulator's 25-series serial flash: frames in
// full duplex with DataReq, and a command sequence sent with SequenceReq and fetched later with
// SequenceGetCnf while other requests pass in between.
#include <gtest/gtest.h>

#include <string>

#include "client/KedLinkClientSPI.h"
#include "tests/e2e/FamilyFixture.h"

namespace kede2e {
namespace {

const SSimPort kSpiPort{"spi", KEDLINK_DEVICE_SPI, 0};

// The flash's commands and the answer of a line nobody drives.
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kReadData = 0x03;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kIdle = 0xFF;

std::string Chars(const ByteVector& aoBytes) { return std::string(aoBytes.begin(), aoBytes.end()); }
ByteVector Bytes(const std::string& sChars) { return ByteVector(sChars.begin(), sChars.end()); }

// The frame of a command with a 3-byte address, most significant byte first.
ByteVector AddressedCommand(const uint8_t nCommand, const uint32_t nAddress, const ByteVector& aoData = {}) {
    ByteVector aoFrame{nCommand, static_cast<uint8_t>(nAddress >> 16), static_cast<uint8_t>(nAddress >> 8),
                       static_cast<uint8_t>(nAddress)};
    aoFrame.insert(aoFrame.end(), aoData.begin(), aoData.end());
    return aoFrame;
}

class CSpiTest : public CFamilyTest {
protected:
    void SetUp() override {
        m_poSpi = StartWithDevice<CKedLinkClientSPI>(kSpiPort, {"--spi-flash=131072"});
        ASSERT_NE(nullptr, m_poSpi);
        ASSERT_EQ(0, m_poSpi->Open());
        ASSERT_EQ(0, m_poSpi->SetGlobals(2000000, 1, 0, 3));
    }

    // One DataReq: the bytes answered for the bytes sent (padded with zeros to nReceive).
    ByteVector Exchange(const ByteVector& aoSend, const size_t nReceive) {
        std::string sReceived(nReceive, '\0');
        const std::string sSend = Chars(aoSend);
        EXPECT_EQ(0, m_poSpi->DataReq(sSend.data(), static_cast<unsigned short>(sSend.size()), &sReceived[0],
                                      static_cast<unsigned short>(nReceive)));
        return Bytes(sReceived);
    }

    CKedLinkClientSPI* m_poSpi = nullptr;
};

TEST_F(CSpiTest, FullDuplexFramesProgramAndReadTheFlash) {
    unsigned int nClockHz = 0;
    unsigned char nLevel = 0, nAux = 9, nMode = 0;
    ASSERT_EQ(0, m_poSpi->GetGlobals(nClockHz, nLevel, nAux, nMode));
    EXPECT_EQ(2000000u, nClockHz);
    EXPECT_EQ(1, nLevel);
    EXPECT_EQ(0, nAux);
    EXPECT_EQ(3, nMode);

    // Identification of a 128 KiB part: 2^17. One byte sent, four received: the client clocks zeros.
    EXPECT_EQ((ByteVector{kIdle, 0xEF, 0x40, 17}), Exchange({kReadId}, 4));

    const ByteVector aoData = PatternBytes(8, 3);
    EXPECT_EQ(ByteVector{kIdle}, Exchange({kWriteEnable}, 1));
    EXPECT_EQ(ByteVector(12, kIdle), Exchange(AddressedCommand(kPageProgram, 0x11234, aoData), 12));
    EXPECT_EQ((ByteVector{kIdle, 0x00}), Exchange({kReadStatus}, 2)) << "not busy, write enable latch cleared";

    // A read from 4 bytes before the data to 4 bytes after it: 4 command bytes sent, 20 received.
    ByteVector aoExpected(4, kIdle);
    aoExpected.insert(aoExpected.end(), 4, 0xFF);
    aoExpected.insert(aoExpected.end(), aoData.begin(), aoData.end());
    aoExpected.insert(aoExpected.end(), 4, 0xFF);
    EXPECT_EQ(aoExpected, Exchange(AddressedCommand(kReadData, 0x11230), 20));
}

TEST_F(CSpiTest, SplitSequenceDeliversItsResultLater) {
    const ByteVector aoData = PatternBytes(16, 4);
    const ByteVector aoProgram = AddressedCommand(kPageProgram, 0x00F0, aoData);
    const ByteVector aoRead = AddressedCommand(kReadData, 0x00F0);
    // Steps: transfer (0x01, length), poll (0x03: command, mask, value, tries), write then read
    // (0x02: write length, read length); 16-bit values little-endian.
    ByteVector aoSequence{0x01, 0x01, 0x00, kWriteEnable};
    aoSequence.insert(aoSequence.end(), {0x01, static_cast<uint8_t>(aoProgram.size()), 0x00});
    aoSequence.insert(aoSequence.end(), aoProgram.begin(), aoProgram.end());
    aoSequence.insert(aoSequence.end(), {0x03, kReadStatus, 0x01, 0x00, 0x0A, 0x00});
    aoSequence.insert(aoSequence.end(),
                      {0x02, static_cast<uint8_t>(aoRead.size()), 0x00, static_cast<uint8_t>(aoData.size()), 0x00});
    aoSequence.insert(aoSequence.end(), aoRead.begin(), aoRead.end());
    const std::string sSequence = Chars(aoSequence);

    short nMsgID = 0;
    ASSERT_EQ(0, m_poSpi->SequenceReq(sSequence.data(), static_cast<unsigned short>(sSequence.size()), &nMsgID));
    // Another exchange while the sequence's confirmation waits in the client.
    EXPECT_EQ((ByteVector{kIdle, 0xEF, 0x40, 17}), Exchange({kReadId}, 4));

    // Result: the answer to the write enable, to the whole page program frame, and the bytes read.
    ByteVector aoExpected(1 + aoProgram.size(), kIdle);
    aoExpected.insert(aoExpected.end(), aoData.begin(), aoData.end());
    std::string sResult(aoExpected.size(), '\0');
    ASSERT_EQ(0, m_poSpi->SequenceGetCnf(nMsgID, &sResult[0], static_cast<unsigned short>(sResult.size())));
    EXPECT_EQ(aoExpected, Bytes(sResult));

    // The same read as a waiting sequence of one step finds the programmed bytes.
    ByteVector aoReadStep{0x02, static_cast<uint8_t>(aoRead.size()), 0x00, static_cast<uint8_t>(aoData.size()), 0x00};
    aoReadStep.insert(aoReadStep.end(), aoRead.begin(), aoRead.end());
    const std::string sReadStep = Chars(aoReadStep);
    std::string sRead(aoData.size(), '\0');
    ASSERT_EQ(0, m_poSpi->SequenceReq(sReadStep.data(), static_cast<unsigned short>(sReadStep.size()), &sRead[0],
                                      static_cast<unsigned short>(sRead.size())));
    EXPECT_EQ(aoData, Bytes(sRead));
}

}  // namespace
}  // namespace kede2e
