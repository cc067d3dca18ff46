// What the fuzz targets share: the plain reference cutter of a length-prefixed stream (what the
// transport's framer must agree with) and a check that fails loudly.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kedfuzz {

using Bytes = std::vector<uint8_t>;

// A failed expectation is a finding: libFuzzer saves the input that led here.
#define KED_FUZZ_CHECK(bCondition)                                                              \
    do {                                                                                        \
        if (!(bCondition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #bCondition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Sends all of ao; false once the other end has closed. libFuzzer's timer signal interrupts
// blocking calls (EINTR): the send is repeated.
inline bool SendAll(int nFd, const Bytes& ao) {
    size_t nDone = 0;
    while (nDone < ao.size()) {
        const ssize_t n = ::send(nFd, ao.data() + nDone, ao.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The stream rule, written as plainly as possible: every message is its 16-bit little-endian
// length field + 2 bytes long, length field included; one of more than 0xFFFF bytes (a field of
// 0xFFFE or 0xFFFF) cannot be delivered and breaks the stream.
struct SCut {
    std::vector<size_t> m_anStarts;  // whole messages in stream order: where each starts ...
    std::vector<size_t> m_anSizes;   // ... and how long it is
    size_t m_nConsumed = 0;          // bytes that belong to them
    bool m_bBroken = false;          // a length field announced a message that cannot be delivered
    size_t m_nMissing = 0;           // bytes that would complete the pending message (0: none pending)
};

inline SCut CutStream(const uint8_t* pData, size_t nSize) {
    SCut sCut;
    size_t nAt = 0;
    while (nSize - nAt >= 2) {
        const size_t nMessage = static_cast<size_t>(Le16(pData + nAt)) + 2;
        if (nMessage > 0xFFFF) {
            sCut.m_bBroken = true;
            break;
        }
        if (nSize - nAt < nMessage) {
            sCut.m_nMissing = nMessage - (nSize - nAt);
            break;
        }
        sCut.m_anStarts.push_back(nAt);
        sCut.m_anSizes.push_back(nMessage);
        nAt += nMessage;
    }
    if (!sCut.m_bBroken && nSize - nAt == 1) {
        sCut.m_nMissing = 1;  // at least the second length byte
    }
    sCut.m_nConsumed = nAt;
    return sCut;
}

// The XOR check byte of a telegram over code, id and data (bytes 2 .. size - 2).
inline uint8_t CheckByte(const uint8_t* pTelegram, size_t nSize) {
    uint8_t n = 0;
    for (size_t i = 2; i + 1 < nSize; ++i) {
        n = static_cast<uint8_t>(n ^ pTelegram[i]);
    }
    return n;
}

// A trace activate request: the given levels and a bitmask of all ones for each of nCategories
// categories, the XOR of every byte before it as its last byte.
inline Bytes TraceActivateRequest(uint8_t nLevels, uint8_t nCategories) {
    const size_t nData = 2u + 4u * nCategories + 1u;
    Bytes ao{static_cast<uint8_t>(nData + 4), static_cast<uint8_t>((nData + 4) >> 8), 0x01, 0x00, 0x00, 0x00};
    ao.push_back(nLevels);
    ao.push_back(nCategories);
    ao.insert(ao.end(), 4u * nCategories, 0xFF);
    uint8_t nCheck = 0;
    for (const uint8_t n : ao) {
        nCheck = static_cast<uint8_t>(nCheck ^ n);
    }
    ao.push_back(nCheck);
    return ao;
}

}  // namespace kedfuzz
