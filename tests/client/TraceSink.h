// A trace client for the client suites: opens this process's trace output, activates every
// level and category and collects the texts (and level bits) of the trace messages that arrive.
// One thread at a time; the trace output is process-wide, so one sink per test.
#pragma once

#include "tests/fakes/TraceClient.h"
#include "trace/TraceServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kedclienttest {

class CTraceSink {
public:
    CTraceSink() {
        if (CTraceServer::Init(0) != 0) {
            return;
        }
        m_oClient.emplace();
        m_bActive = m_oClient->Activate(0x1F, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}) &&
                    CTraceServer::WouldSend(0x10, 3, 0xFFFFFFFFu);
    }
    ~CTraceSink() { static_cast<void>(CTraceServer::Disable()); }
    CTraceSink(const CTraceSink&) = delete;
    CTraceSink& operator=(const CTraceSink&) = delete;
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
                if (s == sText) {
                    ++n;
                }
            }
            if (n >= nAtLeast || std::chrono::steady_clock::now() >= oDeadline) {
                return n;
            }
            WaitBriefly();
        }
    }
    // The level bit of the first message with this text, waiting up to nWaitMs for it.
    std::optional<uint8_t> LevelOf(const std::string& sText, int nWaitMs) {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
        for (;;) {
            Drain();
            for (size_t i = 0; i < m_asTexts.size(); ++i) {
                if (m_asTexts[i] == sText) {
                    return m_anLevels[i];
                }
            }
            if (std::chrono::steady_clock::now() >= oDeadline) {
                return std::nullopt;
            }
            WaitBriefly();
        }
    }
    // The message sText arrives within nWaitMs, at level nLevel (a test failure otherwise).
    void ExpectLevel(const std::string& sText, uint8_t nLevel, int nWaitMs = 3000) {
        const std::optional<uint8_t> nSeen = LevelOf(sText, nWaitMs);
        if (!nSeen) {
            ADD_FAILURE() << "no trace \"" << sText << "\"";
            return;
        }
        EXPECT_EQ(nLevel, *nSeen) << sText;
    }
    void Clear() {
        Drain();
        m_asTexts.clear();
        m_anLevels.clear();
    }

private:
    void Collect(const kedtest::Bytes& anDatagram) {
        std::optional<std::string> sText = kedtest::TraceMessageText(anDatagram);
        const std::optional<uint8_t> nLevel = kedtest::TraceMessageLevel(anDatagram);
        if (sText && nLevel) {
            m_asTexts.push_back(std::move(*sText));
            m_anLevels.push_back(*nLevel);
        }
    }
    void Drain() {
        if (!m_oClient) {
            return;
        }
        while (const std::optional<kedtest::Bytes> anDatagram = m_oClient->Receive(0)) {
            Collect(*anDatagram);
        }
    }
    // Waits up to 50 ms for the next datagram, so the callers' deadlines are checked often.
    void WaitBriefly() {
        if (!m_oClient) {
            return;
        }
        if (const std::optional<kedtest::Bytes> anDatagram = m_oClient->Receive(50)) {
            Collect(*anDatagram);
        }
    }

    // Made only once the trace output is open: its requests go to the output's port.
    std::optional<kedtest::CTraceClient> m_oClient;
    bool m_bActive = false;
    std::vector<std::string> m_asTexts;
    std::vector<uint8_t> m_anLevels;  // the level bit of each text, same index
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
