// Traffic and loss counters of the bridge, so that frames dropped during an outage can be told
// from a quiet bus.
//
// What each counter counts:
//   to gateway            frames read from SocketCAN that CANWriteEx accepted (without write
//                         confirmations: handed to the TCP connection)
//   to SocketCAN          frames from the gateway that can_transmit wrote to SocketCAN
//   dropped disconnected  frames read from SocketCAN while no gateway device was open
//   refused by write      frames read from SocketCAN that CANWriteEx refused on an open device
//                         (typically a link that is down but not yet noticed by the main loop)
//   refused by transmit   frames from the gateway that can_transmit refused
//   reconnects            connections established after a lost link
//   connect failures      open sequences that failed
//   last error            the last non-zero result of the open sequence or of CANWriteEx
// and the link's state: up (a device is open and connected) or down, and since when.
//
// Threads: every counter has exactly one writing thread. The main thread counts what it reads from
// SocketCAN and every connection event; the library's reading thread (MyCallback) counts what it
// writes to SocketCAN. A count is a relaxed load and store of the writer's own counter: no lock, no
// locked instruction, no allocation, no system call, so the frame path pays nothing measurable.
// Snapshot() may run on any thread; it is exact for the calling thread's own counters and sees the
// other thread's as of some recent moment (exact once that thread has been joined). The outage
// bookkeeping (LinkLost, LinkEstablished) belongs to the main thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct SBridgeCounts {
    uint64_t m_nToGateway = 0;
    uint64_t m_nToSocketCan = 0;
    uint64_t m_nDroppedDisconnected = 0;
    uint64_t m_nRefusedByWrite = 0;
    uint64_t m_nRefusedByTransmit = 0;
    uint64_t m_nReconnects = 0;
    uint64_t m_nConnectFailures = 0;
    int32_t m_nLastError = 0;
    bool m_bLinkUp = false;
    std::chrono::steady_clock::time_point m_oLinkSince{};
};

// One outage, from the moment the main loop noticed the lost link to the new connection.
struct SBridgeOutage {
    std::chrono::steady_clock::duration m_oDown{};
    // Frames from SocketCAN that did not reach the gateway since the link was last established
    // (dropped while disconnected plus refused by write).
    uint64_t m_nDropped = 0;
};

class CBridgeCounters {
public:
    // The link is down from the moment the object is made until the first connection.
    CBridgeCounters() : m_nLinkSinceNs(Ns(std::chrono::steady_clock::now())) {}

    // Main thread, once per frame read from SocketCAN: nHandle is the device handle the frame was
    // written to (-1: none open), nResult what CANWriteEx returned.
    void CountWrite(int nHandle, int nResult) {
        if (nHandle == -1) {
            Bump(m_nDroppedDisconnected);
        } else if (nResult != 0) {
            Bump(m_nRefusedByWrite);
            m_nLastError.store(nResult, std::memory_order_relaxed);
        } else {
            Bump(m_nToGateway);
        }
    }

    // Reading thread, once per frame from the gateway: what can_transmit returned.
    void CountTransmit(int nResult) { Bump(nResult == 0 ? m_sReader.m_nToSocketCan : m_sReader.m_nRefusedByTransmit); }

    // Main thread: the open sequence failed with nResult.
    void CountOpenFailure(int nResult) {
        Bump(m_nConnectFailures);
        m_nLastError.store(nResult, std::memory_order_relaxed);
    }

    // Main thread: the loss of an established link has just been reported.
    void LinkLost(std::chrono::steady_clock::time_point oNow) {
        m_bLost = true;
        m_oLostAt = oNow;
        SetLink(false, oNow);
    }

    // Main thread: the device of an established link has been closed on a stop.
    void LinkClosed(std::chrono::steady_clock::time_point oNow) { SetLink(false, oNow); }

    // Main thread: a connection has just been established. True, with the outage filled in, when
    // it ends a loss (it then counts as a reconnect); false for the first connection of the run.
    bool LinkEstablished(std::chrono::steady_clock::time_point oNow, SBridgeOutage& sOutage) {
        const uint64_t nDropped = Dropped();
        const bool bAfterLoss = m_bLost;
        if (bAfterLoss) {
            Bump(m_nReconnects);
            sOutage.m_oDown = oNow - m_oLostAt;
            sOutage.m_nDropped = nDropped - m_nDroppedWhenUp;
        }
        m_bLost = false;
        m_nDroppedWhenUp = nDropped;
        SetLink(true, oNow);
        return bAfterLoss;
    }

    SBridgeCounts Snapshot() const {
        SBridgeCounts s;
        s.m_nToGateway = m_nToGateway.load(std::memory_order_relaxed);
        s.m_nToSocketCan = m_sReader.m_nToSocketCan.load(std::memory_order_relaxed);
        s.m_nDroppedDisconnected = m_nDroppedDisconnected.load(std::memory_order_relaxed);
        s.m_nRefusedByWrite = m_nRefusedByWrite.load(std::memory_order_relaxed);
        s.m_nRefusedByTransmit = m_sReader.m_nRefusedByTransmit.load(std::memory_order_relaxed);
        s.m_nReconnects = m_nReconnects.load(std::memory_order_relaxed);
        s.m_nConnectFailures = m_nConnectFailures.load(std::memory_order_relaxed);
        s.m_nLastError = m_nLastError.load(std::memory_order_relaxed);
        // The time is stored before the state, so a reader that sees the new state sees its time.
        s.m_bLinkUp = m_bLinkUp.load(std::memory_order_acquire);
        s.m_oLinkSince = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(m_nLinkSinceNs.load(std::memory_order_relaxed)));
        return s;
    }

private:
    // Only the counter's own writer calls this, so a plain load and store cannot lose a count.
    static void Bump(std::atomic<uint64_t>& nCounter) {
        nCounter.store(nCounter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    static int64_t Ns(std::chrono::steady_clock::time_point oTime) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(oTime.time_since_epoch()).count();
    }
    void SetLink(bool bUp, std::chrono::steady_clock::time_point oNow) {
        m_nLinkSinceNs.store(Ns(oNow), std::memory_order_relaxed);
        m_bLinkUp.store(bUp, std::memory_order_release);
    }
    uint64_t Dropped() const {
        return m_nDroppedDisconnected.load(std::memory_order_relaxed) +
               m_nRefusedByWrite.load(std::memory_order_relaxed);
    }

    // Written by the main thread.
    std::atomic<uint64_t> m_nToGateway{0};
    std::atomic<uint64_t> m_nDroppedDisconnected{0};
    std::atomic<uint64_t> m_nRefusedByWrite{0};
    std::atomic<uint64_t> m_nReconnects{0};
    std::atomic<uint64_t> m_nConnectFailures{0};
    std::atomic<int32_t> m_nLastError{0};
    std::atomic<bool> m_bLinkUp{false};
    std::atomic<int64_t> m_nLinkSinceNs;  // steady clock, nanoseconds
    bool m_bLost = false;
    std::chrono::steady_clock::time_point m_oLostAt{};
    uint64_t m_nDroppedWhenUp = 0;

    // Written by the reading thread; on a cache line of their own, so that neither thread's
    // counting makes the other's line bounce between cores.
    struct alignas(64) SReaderCounters {
        std::atomic<uint64_t> m_nToSocketCan{0};
        std::atomic<uint64_t> m_nRefusedByTransmit{0};
    } m_sReader;
};
