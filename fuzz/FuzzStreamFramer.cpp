// The TCP stream framer, fed in arbitrary segments (literal bytes or long runs of one byte, so
// that small inputs reach messages of any size), against a plain reference cutter that walks the
// same bytes: the same messages in the same order, the same bytes left pending, and a broken
// stream exactly where a length field of 0xFFFE or 0xFFFF comes up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "transport/KedStreamFramer.h"

using kedfuzz::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider oInput(pData, nSize);
    CKedStreamFramer oFramer;
    Bytes aoStream;   // what the reference has seen since the last break and not yet cut off
    size_t nCut = 0;  // the reference's cursor in it: where the next message starts
    // The length field at the cursor, in message bytes; 0 while fewer than 2 bytes follow it.
    const auto NextSize = [&]() -> size_t {
        return aoStream.size() - nCut >= 2 ? static_cast<size_t>(kedfuzz::Le16(aoStream.data() + nCut)) + 2 : 0;
    };
    // Each message the framer hands on must be the reference's next one, byte for byte.
    const auto oSink = [&](const unsigned char* p, uint16_t n) {
        const size_t nExpected = NextSize();
        KED_FUZZ_CHECK(nExpected != 0 && nExpected <= CKedStreamFramer::kMaxMessage && n == nExpected);
        KED_FUZZ_CHECK(aoStream.size() - nCut >= nExpected);
        KED_FUZZ_CHECK(std::memcmp(p, aoStream.data() + nCut, n) == 0);
        nCut += n;
    };
    while (oInput.remaining_bytes() > 0) {
        const size_t nRoom = oFramer.ReceiveSize();
        KED_FUZZ_CHECK(nRoom > 0 && nRoom <= CKedStreamFramer::kReceiveWindow);
        const bool bRun = oInput.ConsumeBool();
        size_t nBytes = oInput.ConsumeIntegralInRange<size_t>(1, CKedStreamFramer::kReceiveWindow);
        nBytes = nBytes < nRoom ? nBytes : nRoom;
        Bytes aoSegment;
        if (bRun) {
            aoSegment.assign(nBytes, oInput.ConsumeIntegral<uint8_t>());
        } else {
            aoSegment = oInput.ConsumeBytes<uint8_t>(nBytes);
            if (aoSegment.empty()) {
                break;
            }
        }
        std::memcpy(oFramer.ReceivePtr(), aoSegment.data(), aoSegment.size());
        aoStream.insert(aoStream.end(), aoSegment.begin(), aoSegment.end());

        const bool bIntact = oFramer.Commit(aoSegment.size(), oSink);
        // Afterwards no whole message may be left behind, and the stream is broken exactly when the
        // next length field announces more than a 16-bit length can deliver.
        const size_t nNext = NextSize();
        const bool bBroken = nNext > CKedStreamFramer::kMaxMessage;
        KED_FUZZ_CHECK(bBroken || nNext == 0 || nNext > aoStream.size() - nCut);
        KED_FUZZ_CHECK(bIntact == !bBroken);
        if (bBroken) {
            KED_FUZZ_CHECK(oFramer.Buffered() == 0);
            aoStream.clear();
        } else {
            aoStream.erase(aoStream.begin(), aoStream.begin() + static_cast<std::ptrdiff_t>(nCut));
            KED_FUZZ_CHECK(oFramer.Buffered() == aoStream.size());
        }
        nCut = 0;
    }
    return 0;
}
