// Trace output of the test's own process, received on loopback: what the client traces, as texts.
#pragma once

#include "tests/support/ScriptedPeer.h"
#include "tests/support/TraceClient.h"
#include "trace/TraceServer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kedclienttest {

using kedtest::Bytes;

// A trace client: opens the trace output, activates the given levels (all five by default) in
// every category and collects the texts of the trace messages that arrive.
class CTraceSink {
public:
    explicit CTraceSink(uint8_t nLevels = 0x1F) {
        if (CTraceServer::Init(0) != 0) {
            return;
        }
        m_oClient.emplace();
        m_bActive = m_oClient->Activate(nLevels, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}) &&
                    CTraceServer::WouldSend(nLevels, 3, 0xFFFFFFFFu);
    }
    ~CTraceSink() { static_cast<void>(CTraceServer::Disable()); }
    bool IsActive() const { return m_bActive; }

    // Texts received so far (and any that arrive within nWaitMs while fewer than nAtLeast are in).
    std::vector<std::string> Texts(size_t nAtLeast = 0, int nWaitMs = 0) {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
        for (;;) {
            Drain();
            if (m_asTexts.size() >= nAtLeast || std::chrono::steady_clock::now() >= oDeadline) {
                return m_asTexts;
            }
            WaitBriefly();
        }
    }
    size_t Count(const std::string& sText, size_t nAtLeast = 0, int nWaitMs = 0) {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
        for (;;) {
            size_t n = 0;
            for (const std::string& s : Texts()) {
                n += s == sText ? 1u : 0u;
            }
            if (n >= nAtLeast || std::chrono::steady_clock::now() >= oDeadline) {
                return n;
            }
            WaitBriefly();
        }
    }
    void Clear() {
        Drain();
        m_asTexts.clear();
    }

private:
    void Collect(const Bytes& anDatagram) {
        if (std::optional<std::string> sText = kedtest::TraceMessageText(anDatagram)) {
            m_asTexts.push_back(std::move(*sText));
        }
    }
    void Drain() {
        if (!m_oClient) {
            return;
        }
        while (const std::optional<Bytes> anDatagram = m_oClient->Receive(0)) {
            Collect(*anDatagram);
        }
    }
    // Waits up to 50 ms for the next datagram, so the callers' deadlines are checked often.
    void WaitBriefly() {
        if (!m_oClient) {
            return;
        }
        if (const std::optional<Bytes> anDatagram = m_oClient->Receive(50)) {
            Collect(*anDatagram);
        }
    }

    // Made only once the trace output is open: its requests go to the output's port.
    std::optional<kedtest::CTraceClient> m_oClient;
    bool m_bActive = false;
    std::vector<std::string> m_asTexts;
};

inline bool Contains(const std::vector<std::string>& asTexts, const std::string& sText) {
    for (const std::string& s : asTexts) {
        if (s == sText) {
            return true;
        }
    }
    return false;
}

}  // namespace kedclienttest
