// Window edges of the in-place framing, which socket tests cannot steer: messages that straddle
// the 0x10001 receive window, the largest deliverable message, and random cuts of a long stream.
#include "transport/KedStreamFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Message(size_t nTotal, unsigned char nFill) {
    Bytes ao(nTotal, nFill);
    ao[0] = static_cast<unsigned char>((nTotal - 2) & 0xFF);
    ao[1] = static_cast<unsigned char>((nTotal - 2) >> 8);
    return ao;
}

// Feeds aoStream in receives of at most the sizes given (cycled), as a reading thread would.
std::vector<Bytes> Feed(CKedStreamFramer& oFramer, const Bytes& aoStream, const std::vector<size_t>& anCuts,
                        bool* pbBroken = nullptr) {
    std::vector<Bytes> aoOut;
    size_t nDone = 0;
    size_t nCut = 0;
    while (nDone < aoStream.size()) {
        const size_t nWant = std::min({oFramer.ReceiveSize(), anCuts[nCut++ % anCuts.size()], aoStream.size() - nDone});
        EXPECT_GT(oFramer.ReceiveSize(), 0u);
        std::memcpy(oFramer.ReceivePtr(), aoStream.data() + nDone, nWant);
        nDone += nWant;
        const bool bOk =
            oFramer.Commit(nWant, [&aoOut](const unsigned char* p, uint16_t n) { aoOut.emplace_back(p, p + n); });
        if (!bOk) {
            if (pbBroken != nullptr) {
                *pbBroken = true;
            }
            break;
        }
    }
    return aoOut;
}

TEST(CKedStreamFramerTest, LargestMessageAcrossTheWindowEdge) {
    // A small message first, so the largest one (length field 0xFFFD) starts late in the window
    // and must be completed beyond 0x10001.
    std::vector<Bytes> aoMessages = {Message(7, 1), Message(0xFFFF, 2), Message(9, 3), Message(0xFFFF, 4)};
    Bytes aoStream;
    for (const Bytes& ao : aoMessages) {
        aoStream.insert(aoStream.end(), ao.begin(), ao.end());
    }
    CKedStreamFramer oFramer;
    EXPECT_EQ(aoMessages, Feed(oFramer, aoStream, {0x20000}));
    EXPECT_EQ(0u, oFramer.Buffered());
}

TEST(CKedStreamFramerTest, OversizedLengthFieldBreaksTheStream) {
    for (const unsigned char nHigh : {static_cast<unsigned char>(0xFE), static_cast<unsigned char>(0xFF)}) {
        CKedStreamFramer oFramer;
        const Bytes aoStream = {0x05, 0x00, 1, 2, 3, 4, 5, nHigh, 0xFF, 0, 0, 0};
        bool bBroken = false;
        const std::vector<Bytes> aoOut = Feed(oFramer, aoStream, {64}, &bBroken);
        EXPECT_TRUE(bBroken);
        ASSERT_EQ(1u, aoOut.size());  // what came before is still delivered
        EXPECT_EQ(0u, oFramer.Buffered());
    }
}

TEST(CKedStreamFramerTest, RandomCutsOfALongStreamDeliverEveryMessageOnce) {
    unsigned nSeed = std::random_device{}();
    if (const char* s = std::getenv("KED_TEST_SEED")) {
        nSeed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    }
    SCOPED_TRACE("KED_TEST_SEED=" + std::to_string(nSeed));
    std::mt19937 oRandom(nSeed);
    std::vector<Bytes> aoMessages;
    Bytes aoStream;
    for (int i = 0; i < 3000; ++i) {
        const size_t nSize = (i % 97 == 0) ? 2 + oRandom() % 0xFFFE : 2 + oRandom() % 40;
        aoMessages.push_back(Message(nSize, static_cast<unsigned char>(i)));
        aoStream.insert(aoStream.end(), aoMessages.back().begin(), aoMessages.back().end());
    }
    std::vector<size_t> anCuts;
    for (int i = 0; i < 64; ++i) {
        anCuts.push_back(1 + oRandom() % (i % 2 ? 3 : 70000));
    }
    CKedStreamFramer oFramer;
    EXPECT_EQ(aoMessages, Feed(oFramer, aoStream, anCuts));
}

}  // namespace
