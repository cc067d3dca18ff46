// CKedStreamFramer: cuts a TCP byte stream into length-prefixed messages in place.
//
// Every message starts with a 2-byte little-endian length; the message is that value + 2 bytes
// long, length field included. The framer owns one 128 KiB buffer; the reading thread receives
// straight into it (ReceivePtr/ReceiveSize) and Commit() hands each whole message to a sink as a
// pointer into the buffer, so a message is never copied or allocated. Receives stay within the
// first 0x10001 bytes plus the rest of one pending message, and only a single dangling byte is
// ever moved to the front.
//
// Thread safety: none; one reading thread owns a framer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CKedStreamFramer {
public:
    static constexpr size_t kBufferSize = 0x20000;
    static constexpr size_t kReceiveWindow = 0x10001;
    // The largest message the 16-bit length of the indications can carry.
    static constexpr size_t kMaxMessage = 0xFFFF;

    CKedStreamFramer() : m_pBuffer(new unsigned char[kBufferSize]) {}

    // Where the next receive writes, and at most how many bytes it may take (always > 0).
    unsigned char* ReceivePtr() { return m_pBuffer.get() + m_nFill; }
    size_t ReceiveSize() const {
        if (m_nStart + m_nPending > kReceiveWindow) {
            return m_nStart + m_nPending - m_nFill;
        }
        return kReceiveWindow - m_nFill;
    }

    // nReceived bytes were written at ReceivePtr(). Calls oSink(const unsigned char*, uint16_t)
    // for every message that is now whole, in stream order. Returns false when the stream is
    // broken: a length field of 0xFFFE or 0xFFFF announces a message that no 16-bit length can
    // deliver, so nothing after it can be trusted. The framer is then empty.
    template <class FSink>
    bool Commit(size_t nReceived, FSink&& oSink) {
        unsigned char* const p = m_pBuffer.get();
        m_nFill += nReceived;
        while (m_nFill - m_nStart >= 2) {
            const size_t nSize = static_cast<size_t>(p[m_nStart] | (p[m_nStart + 1] << 8)) + 2;
            if (nSize > kMaxMessage) {
                Reset();
                return false;
            }
            if (m_nFill - m_nStart < nSize) {
                m_nPending = nSize;
                return true;
            }
            m_nPending = 0;
            oSink(static_cast<const unsigned char*>(p + m_nStart), static_cast<uint16_t>(nSize));
            m_nStart += nSize;
        }
        if (m_nFill == m_nStart) {
            Reset();
        } else {
            p[0] = p[m_nStart];
            m_nFill = 1;
            m_nStart = 0;
            m_nPending = 0;
        }
        return true;
    }

    void Reset() { m_nFill = m_nStart = m_nPending = 0; }
    // Bytes received but not yet handed on.
    size_t Buffered() const { return m_nFill - m_nStart; }

private:
    std::unique_ptr<unsigned char[]> m_pBuffer;
    size_t m_nFill = 0;     // F: bytes in the buffer
    size_t m_nStart = 0;    // S: first byte not yet handed on
    size_t m_nPending = 0;  // P: size of the message at S once known, else 0
};
