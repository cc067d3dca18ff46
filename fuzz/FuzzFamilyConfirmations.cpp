// The confirmation decoders and indications of the device families beside CAN (I2C, SPI, Renesas,
// test-system I/O, power and communication, aWire), and the commands every gateway answers: one
// command per input, run by a fresh client over a loopback TCP link (without the connection
// protocol) against a peer in this process that answers every request the client sends with
// telegrams built from the input. The client's reading thread, engine, decoders and, for aWire,
// the write status indications and the file writer's thread meet them as they would a gateway's.
//
// Input: byte 0 picks the family (modulo 7: I2C, SPI, Renesas, I/O, power, communication, aWire);
// bytes 1-8 are the arguments: the first picks the family's command (or one every gateway answers),
// the others are counts, buffer sizes, offsets and a type word; the rest is the peer's script:
// telegram specifications, each
//   flags (1 byte): bits 0-1 message id: 0 the request's, 1 the request's + 1, 2 the next 2 bytes,
//                   3 the request's - 1; bit 2 command code from the next 2 bytes, else the
//                   request's with the confirmation bit; bit 3 a wrong check byte; bit 4 a write
//                   status indication (code 0x0EE1, the message id as its first two data bytes);
//                   bit 5 a 2-byte data length (up to 4095), else 1 byte; bit 7 the last
//                   telegram of the answer to this request
//   [id (2)] [code (2)] length, then that many data bytes (zeros once the input ends).
// Each request takes the next answer in the script. Where the answer holds no confirmation for the
// request's id, the peer adds the one a plain gateway would send (result 0; an aWire block write a
// "done" status indication instead, unless the answer ended the block itself), so no command waits
// for its time-out. A marker request after the command (a command number no family has) shows
// that everything the peer sent has been delivered.
//
// Checked besides the sanitizers: output buffers exactly as large as the caller promises are never
// overrun; the counts reported stay within what was asked; the confirmation table stays within its
// bounds; a file write ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/KedLinkClientAWire.h"
#include "client/KedLinkClientI2C.h"
#include "client/KedLinkClientRenesas.h"
#include "client/KedLinkClientSPI.h"
#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTraceDrain.h"
#include "protocol/KedLinkStates.h"
#include "protocol/KedLinkWire.h"

namespace {

using kedfuzz::Bytes;

constexpr unsigned int kClientTimeoutMs = 3000;
// The aWire client's file writer gives up on a chunk after five of its time-outs without progress:
// 5 x 600 ms keeps an input whose script stops reporting as short as the other clients' waits.
constexpr int kAWireTimeoutMs = 600;
constexpr uint8_t kMarkerCommand = 0x7E;  // no family's command number
constexpr short kMarkerMsgID = 1;         // below the ids the clients give (from 2)
constexpr uint16_t kConfirmationBit = kKedLinkConfirmationBit;
constexpr uint16_t kAWireWriteBlock = 0x0EE0;
constexpr uint16_t kAWireWriteStatus = 0x0EE1;
constexpr uint16_t kAWireRead = 0x0EE3;
constexpr uint16_t kAWireWriteUserPage = 0x0EE4;
constexpr uint16_t kAWireGetConfig = 0x0E06;
constexpr uint32_t kAWirePageBytes = 64;
constexpr unsigned int kMaxAWireLeftovers = 256;
constexpr int kStateConnected = KEDLINK_STATE_CONNECTED;

uint16_t Le16(const Bytes& ao, size_t n) { return static_cast<uint16_t>(ao[n] | (ao[n + 1] << 8)); }
uint32_t Le32(const Bytes& ao, size_t n) { return Le16(ao, n) | (static_cast<uint32_t>(Le16(ao, n + 2)) << 16); }
void Put16(Bytes& ao, uint16_t n) {
    ao.push_back(static_cast<uint8_t>(n));
    ao.push_back(static_cast<uint8_t>(n >> 8));
}
void Put32(Bytes& ao, uint32_t n) {
    Put16(ao, static_cast<uint16_t>(n));
    Put16(ao, static_cast<uint16_t>(n >> 16));
}

Bytes Telegram(uint16_t nCode, uint16_t nMsgID, const Bytes& aoData, bool bWrongCheck) {
    Bytes ao;
    Put16(ao, static_cast<uint16_t>(aoData.size() + 5));
    Put16(ao, nCode);
    Put16(ao, nMsgID);
    ao.insert(ao.end(), aoData.begin(), aoData.end());
    ao.push_back(0);
    ao.back() = static_cast<uint8_t>(kedfuzz::CheckByte(ao.data(), ao.size()) ^ (bWrongCheck ? 0xA5 : 0));
    return ao;
}

// Reads the input from the front; past its end every read gives zeros.
class CReader {
public:
    CReader(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    bool AtEnd() const { return m_nAt >= m_nSize; }
    uint8_t U8() { return m_nAt < m_nSize ? m_pData[m_nAt++] : 0; }
    uint16_t U16() {
        const uint16_t nLow = U8();
        return static_cast<uint16_t>(nLow | (U8() << 8));
    }
    Bytes Take(size_t n) {
        Bytes ao(n, 0);
        const size_t nHave = std::min(n, m_nAt < m_nSize ? m_nSize - m_nAt : 0);
        if (nHave != 0) {
            std::memcpy(ao.data(), m_pData + m_nAt, nHave);
            m_nAt += nHave;
        }
        return ao;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nAt = 0;
};

struct STelegramSpec {
    uint8_t m_nFlags = 0;
    uint16_t m_nMsgID = 0;  // when bits 0-1 are 2
    uint16_t m_nCode = 0;   // when bit 2 is set
    Bytes m_aoData;
};
using Answer = std::vector<STelegramSpec>;

std::deque<Answer> ParseScript(CReader& oInput) {
    std::deque<Answer> aoScript;
    Answer oAnswer;
    while (!oInput.AtEnd()) {
        STelegramSpec s;
        s.m_nFlags = oInput.U8();
        if ((s.m_nFlags & 0x03) == 2) {
            s.m_nMsgID = oInput.U16();
        }
        if ((s.m_nFlags & 0x04) != 0) {
            s.m_nCode = oInput.U16();
        }
        const size_t nLength = (s.m_nFlags & 0x20) != 0 ? (oInput.U16() & 0x0FFFu) : oInput.U8();
        s.m_aoData = oInput.Take(nLength);
        oAnswer.push_back(std::move(s));
        if ((s.m_nFlags & 0x80) != 0) {
            aoScript.push_back(std::move(oAnswer));
            oAnswer.clear();
        }
    }
    if (!oAnswer.empty()) {
        aoScript.push_back(std::move(oAnswer));
    }
    return aoScript;
}

// The gateway end: every link of the fuzzing run, each request answered from the script. One
// thread polls the listener and the links.
class CPeer {
public:
    CPeer() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(s);
        KED_FUZZ_CHECK(::bind(m_nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s)) == 0);
        KED_FUZZ_CHECK(::listen(m_nListen, 16) == 0);
        KED_FUZZ_CHECK(::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&s), &nLen) == 0);
        m_nPort = ntohs(s.sin_port);
        m_oThread = std::thread([this] { Serve(); });
    }
    ~CPeer() {
        m_bStop = true;
        m_oThread.join();
        for (const SLink& sLink : m_asLinks) {
            ::close(sLink.m_nFd);
        }
        ::close(m_nListen);
    }
    uint16_t Port() const { return m_nPort; }

    // The answers to the requests that come next, on any link.
    void SetScript(std::deque<Answer> aoScript) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_aoScript = std::move(aoScript);
        m_anFlash.clear();
    }

private:
    struct SLink {
        int m_nFd;
        Bytes m_aoStream;  // received bytes not yet cut into requests
    };

    void Serve() {
        std::vector<pollfd> asPoll;
        while (!m_bStop.load()) {
            asPoll.assign(1, pollfd{m_nListen, POLLIN, 0});
            for (const SLink& sLink : m_asLinks) {
                asPoll.push_back(pollfd{sLink.m_nFd, POLLIN, 0});
            }
            if (::poll(asPoll.data(), asPoll.size(), 100) <= 0) {
                continue;
            }
            for (size_t i = asPoll.size() - 1; i >= 1; --i) {
                if (asPoll[i].revents != 0 && !ServeLink(m_asLinks[i - 1])) {
                    ::close(m_asLinks[i - 1].m_nFd);
                    m_asLinks.erase(m_asLinks.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
            if ((asPoll[0].revents & POLLIN) != 0) {
                const int nFd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (nFd >= 0) {
                    // Answers leave at once, as a gateway's do.
                    const int nOn = 1;
                    ::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
                    m_asLinks.push_back(SLink{nFd, Bytes()});
                }
            }
        }
    }

    // Reads what the link holds and answers each whole request; false once the link is closed.
    bool ServeLink(SLink& sLink) {
        uint8_t acBuffer[65536];
        const ssize_t n = ::recv(sLink.m_nFd, acBuffer, sizeof(acBuffer), MSG_DONTWAIT);
        if (n < 0) {
            return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            return false;
        }
        Bytes& aoStream = sLink.m_aoStream;
        aoStream.insert(aoStream.end(), acBuffer, acBuffer + n);
        size_t nAt = 0;
        while (aoStream.size() - nAt >= 2) {
            const size_t nTelegram = static_cast<size_t>(Le16(aoStream, nAt)) + 2;
            if (aoStream.size() - nAt < nTelegram) {
                break;
            }
            const Bytes aoRequest(aoStream.begin() + static_cast<std::ptrdiff_t>(nAt),
                                  aoStream.begin() + static_cast<std::ptrdiff_t>(nAt + nTelegram));
            nAt += nTelegram;
            if (aoRequest.size() >= 7 && !kedfuzz::SendAll(sLink.m_nFd, AnswerTo(aoRequest))) {
                return false;
            }
        }
        aoStream.erase(aoStream.begin(), aoStream.begin() + static_cast<std::ptrdiff_t>(nAt));
        return true;
    }

    Bytes AnswerTo(const Bytes& aoRequest) {
        const uint16_t nCode = Le16(aoRequest, 2);
        const uint16_t nMsgID = Le16(aoRequest, 4);
        const Bytes aoData(aoRequest.begin() + 6, aoRequest.end() - 1);
        const bool bBlockWrite = nCode == kAWireWriteBlock || nCode == kAWireWriteUserPage;
        Answer oAnswer;
        {
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            if (nCode == kAWireWriteBlock && aoData.size() >= 6) {
                const uint32_t nOffset = Le32(aoData, 0);
                for (size_t i = 6; i < aoData.size() && m_anFlash.size() < 65536; ++i) {
                    m_anFlash[nOffset + static_cast<uint32_t>(i - 6)] = aoData[i];
                }
            }
            if ((nCode & 0xFF) == kMarkerCommand) {
                m_aoScript.clear();
            } else if (!m_aoScript.empty()) {
                oAnswer = std::move(m_aoScript.front());
                m_aoScript.pop_front();
            }
        }
        Bytes aoOut;
        bool bAnswered = false;  // the waiter's confirmation, or the end of a written block, was sent
        for (const STelegramSpec& s : oAnswer) {
            uint16_t nId = nMsgID;
            switch (s.m_nFlags & 0x03) {
                case 1: nId = static_cast<uint16_t>(nMsgID + 1); break;
                case 2: nId = s.m_nMsgID; break;
                case 3: nId = static_cast<uint16_t>(nMsgID - 1); break;
                default: break;
            }
            const bool bWrongCheck = (s.m_nFlags & 0x08) != 0;
            Bytes aoTelegram;
            if ((s.m_nFlags & 0x10) != 0) {
                Bytes aoStatus;
                Put16(aoStatus, nId);
                aoStatus.insert(aoStatus.end(), s.m_aoData.begin(), s.m_aoData.end());
                aoTelegram = Telegram(kAWireWriteStatus, 0, aoStatus, bWrongCheck);
                if (nId == nMsgID && aoStatus.size() >= 5 && !bWrongCheck) {
                    bAnswered = bBlockWrite && aoStatus[2] != 1;  // the block's last word
                }
            } else {
                const uint16_t nReplyCode =
                    (s.m_nFlags & 0x04) != 0 ? s.m_nCode : static_cast<uint16_t>(nCode | kConfirmationBit);
                aoTelegram = Telegram(nReplyCode, nId, s.m_aoData, bWrongCheck);
                if (!bBlockWrite && nId == nMsgID && (nReplyCode & kConfirmationBit) != 0) {
                    bAnswered = true;
                }
            }
            aoOut.insert(aoOut.end(), aoTelegram.begin(), aoTelegram.end());
        }
        if (!bAnswered) {
            const Bytes aoDefault = DefaultAnswer(nCode, nMsgID, aoData);
            aoOut.insert(aoOut.end(), aoDefault.begin(), aoDefault.end());
        }
        return aoOut;
    }

    // What a plain gateway would answer; the marker's answer carries its serial number.
    Bytes DefaultAnswer(uint16_t nCode, uint16_t nMsgID, const Bytes& aoData) {
        Bytes aoReply{0};
        if ((nCode & 0xFF) == kMarkerCommand) {
            aoReply.insert(aoReply.end(), aoData.begin(), aoData.end());
        }
        if (nCode == kAWireWriteBlock || nCode == kAWireWriteUserPage) {
            Bytes aoStatus;
            Put16(aoStatus, nMsgID);
            aoStatus.push_back(0);
            Put16(aoStatus, aoData.size() >= 6 ? Le16(aoData, 4) : 0);
            return Telegram(kAWireWriteStatus, 0, aoStatus, false);
        }
        if (nCode == kAWireGetConfig) {
            Put32(aoReply, 1);
            Put32(aoReply, 2);
            Put32(aoReply, kAWirePageBytes);
            Put32(aoReply, 4);
            aoReply.push_back(0);
        } else if (nCode == kAWireRead && aoData.size() >= 6) {
            const uint32_t nOffset = Le32(aoData, 0);
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            for (uint32_t i = 0; i < Le16(aoData, 4); ++i) {
                const auto it = m_anFlash.find(nOffset + i);
                aoReply.push_back(it != m_anFlash.end() ? it->second : 0xFF);
            }
        }
        return Telegram(static_cast<uint16_t>(nCode | kConfirmationBit), nMsgID, aoReply, false);
    }

    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_oThread;
    std::vector<SLink> m_asLinks;  // the peer's thread only
    std::mutex m_oMutex;           // guards what follows
    std::deque<Answer> m_aoScript;
    std::map<uint32_t, uint8_t> m_anFlash;  // what aWire block writes stored, for the reads
};

// Local files for the transfers and the image writes, made once.
class CFiles {
public:
    CFiles() {
        char acDir[] = "/tmp/kedfuzz-family-XXXXXX";
        KED_FUZZ_CHECK(::mkdtemp(acDir) != nullptr);
        m_sDir = acDir;
        for (const size_t nBytes : {size_t{0}, size_t{100}, size_t{32768}, size_t{40000}}) {
            m_asTransfer.push_back(Write("transfer" + std::to_string(nBytes), std::string(nBytes, 'k')));
        }
        m_asImage.push_back(Write("two-blocks.hex",
                                  ":10100000000102030405060708090A0B0C0D0E0F68\n"
                                  ":0A2000001011121314151617181909\n:00000001FF\n"));
        m_asImage.push_back(Write("one-block.s19",
                                  "S1130100000102030405060708090A0B0C0D0E0F73\n"
                                  "S10B0110101112131415161747\n"));
        m_asImage.push_back(Write("image.bin", std::string(200, '\x5a')));
        m_asImage.push_back(m_sDir + "/missing.hex");
    }
    ~CFiles() {
        for (const std::string& s : m_asTransfer) {
            ::unlink(s.c_str());
        }
        for (const std::string& s : m_asImage) {
            ::unlink(s.c_str());
        }
        ::rmdir(m_sDir.c_str());
    }
    const std::string& Transfer(uint8_t n) const { return m_asTransfer[n % m_asTransfer.size()]; }
    const std::string& Image(uint8_t n) const { return m_asImage[n % m_asImage.size()]; }

private:
    std::string Write(const std::string& sName, const std::string& sContent) {
        const std::string sPath = m_sDir + "/" + sName;
        FILE* pFile = std::fopen(sPath.c_str(), "wb");
        KED_FUZZ_CHECK(pFile != nullptr);
        KED_FUZZ_CHECK(std::fwrite(sContent.data(), 1, sContent.size(), pFile) == sContent.size());
        KED_FUZZ_CHECK(std::fclose(pFile) == 0);
        return sPath;
    }

    std::string m_sDir;
    std::vector<std::string> m_asTransfer;
    std::vector<std::string> m_asImage;
};

const CFiles& Files() {
    static const CFiles oFiles;
    return oFiles;
}

// The command's arguments; the I/O buffers are exactly as large as the call is told.
struct SArgs {
    uint8_t a[8];
    uint16_t W(int n) const { return static_cast<uint16_t>(a[n] | (a[n + 1] << 8)); }
    uint32_t L(int n) const { return W(n) | (static_cast<uint32_t>(W(n + 2)) << 16); }
};

std::vector<char> Buffer(size_t n) { return std::vector<char>(n, '\x33'); }
char* Data(std::vector<char>& ac) { return ac.empty() ? nullptr : ac.data(); }
unsigned char* UData(std::vector<char>& ac) { return reinterpret_cast<unsigned char*>(Data(ac)); }

// The commands every gateway answers, on any client.
void Common(CKedLinkClient& o, const SArgs& s) {
    switch (s.a[0] % 7) {
        case 0: static_cast<void>(o.Restart()); break;
        case 1: {
            SKedLinkDeviceInfo sInfo;
            static_cast<void>(o.Info(&sInfo));
            break;
        }
        case 2: {
            std::string sStatus;
            static_cast<void>(o.Status(sStatus));
            break;
        }
        case 3: {
            unsigned int n1 = 0;
            unsigned int n2 = 0;
            static_cast<void>(o.BaseReadDigital(n1, n2));
            break;
        }
        case 4: static_cast<void>(o.BaseWriteDigital(s.L(1))); break;
        case 5: {
            unsigned short nCount = s.a[1];
            std::vector<unsigned int> anValues(nCount);
            unsigned int nValue = 0;
            static_cast<void>(o.ReadAnalog(nValue, anValues.empty() ? nullptr : anValues.data(), nCount));
            break;
        }
        default: {
            const std::vector<unsigned int> anValues(s.a[1] % 16, 7);
            static_cast<void>(o.WriteAnalog(anValues.data(), static_cast<unsigned short>(anValues.size())));
            break;
        }
    }
}

void I2C(CKedLinkClientI2C& o, const SArgs& s) {
    const uint16_t nCount = s.W(1) % 600;
    const uint16_t nType = s.W(5);
    unsigned short nDone = 0;
    unsigned short nStatus = 0;
    std::vector<char> acBuffer = Buffer(nCount);
    switch (s.a[0] % 13) {
        case 0: static_cast<void>(o.Open(s.L(1))); break;
        case 1: {
            unsigned int nClock = 0;
            static_cast<void>(o.GetBaudrate(nClock));
            break;
        }
        case 2:
            static_cast<void>(o.Read(s.W(3), Data(acBuffer), nCount, nDone));
            KED_FUZZ_CHECK(nDone <= nCount);
            break;
        case 3: static_cast<void>(o.Write(s.W(3), Data(acBuffer), nCount, nDone)); break;
        case 4: static_cast<void>(o.Reset()); break;
        case 5:
            // One after the other: each takes the next answer of the script.
            static_cast<void>(o.RAWStart());
            static_cast<void>(o.RAWSend(s.a[1], s.a[2]));
            static_cast<void>(o.RAWStop());
            break;
        case 6: {
            unsigned char nByte = 0;
            static_cast<void>(o.RAWGet(s.a[1], nByte));
            break;
        }
        case 7: {
            const std::vector<char> acSequence(s.a[3], '\x01');
            static_cast<void>(o.WriteSequence(acSequence.empty() ? nullptr : acSequence.data(),
                                              static_cast<unsigned short>(acSequence.size()), Data(acBuffer), nCount,
                                              nDone, nStatus));
            KED_FUZZ_CHECK(nDone <= nCount);
            break;
        }
        case 8: {
            // Up to four steps; bit 0 of each length byte makes the step a read.
            std::vector<std::vector<char>> aacStep;
            std::vector<CKedLinkClientI2C::I2CCommand> asSteps;
            for (int i = 0; i < (s.a[1] & 3) + 1; ++i) {
                aacStep.push_back(Buffer(s.a[2 + i] >> 1));
            }
            for (int i = 0; i < (s.a[1] & 3) + 1; ++i) {
                asSteps.push_back({static_cast<unsigned short>(0xA0 | (s.a[2 + i] & 1)),
                                   static_cast<unsigned short>(aacStep[static_cast<size_t>(i)].size()),
                                   Data(aacStep[static_cast<size_t>(i)])});
            }
            static_cast<void>(o.WriteSequence(asSteps.data(), static_cast<unsigned short>(asSteps.size()), nStatus));
            break;
        }
        case 9:
            static_cast<void>(o.ReadEEProm(s.a[3], s.L(1), nType, Data(acBuffer), nCount, nDone));
            KED_FUZZ_CHECK(nDone <= nCount);
            break;
        case 10: static_cast<void>(o.WriteEEProm(s.a[3], s.L(1), nType, Data(acBuffer), nCount)); break;
        case 11: static_cast<void>(o.WriteEEPromPollAck(s.a[3], s.L(1), nType, Data(acBuffer), nCount, s.W(6))); break;
        default: Common(o, s); break;
    }
}

void SPI(CKedLinkClientSPI& o, const SArgs& s) {
    const uint16_t nCount = s.W(1) % 600;
    std::vector<char> acBuffer = Buffer(nCount);
    const std::vector<char> acSend(s.a[3], '\x02');
    const unsigned short nSendLen = static_cast<unsigned short>(acSend.size());
    switch (s.a[0] % 6) {
        case 0: static_cast<void>(o.SetGlobals(s.L(1), s.a[5], s.a[6], s.a[7])); break;
        case 1: {
            unsigned int nClock = 0;
            unsigned char n1 = 0;
            unsigned char n2 = 0;
            unsigned char n3 = 0;
            static_cast<void>(o.GetGlobals(nClock, n1, n2, n3));
            break;
        }
        case 2:
            static_cast<void>(o.DataReq(acSend.empty() ? nullptr : acSend.data(), nSendLen, Data(acBuffer), nCount));
            break;
        case 3:
            static_cast<void>(
                o.SequenceReq(acSend.empty() ? nullptr : acSend.data(), nSendLen, Data(acBuffer), nCount));
            break;
        case 4: {
            short nMsgID = 0;
            if (o.SequenceReq(acSend.empty() ? nullptr : acSend.data(), nSendLen, &nMsgID) == 0) {
                static_cast<void>(o.SequenceGetCnf(nMsgID, Data(acBuffer), nCount));
            }
            break;
        }
        default: Common(o, s); break;
    }
}

void Renesas(CKedLinkClientRenesas& o, const SArgs& s) {
    const uint16_t nCount = s.W(1) % 600;
    std::vector<char> acBuffer = Buffer(nCount);
    switch (s.a[0] % 11) {
        case 0:
            static_cast<void>(o.Init());
            static_cast<void>(o.Complete());
            break;
        case 1: static_cast<void>(o.CheckID(UData(acBuffer), static_cast<unsigned char>(nCount))); break;
        case 2: static_cast<void>(o.SetBaudrate(s.a[3])); break;
        case 3: {
            unsigned short nRead = 0;
            static_cast<void>(o.ReadPage(s.W(3), UData(acBuffer), nCount, nRead));
            KED_FUZZ_CHECK(nRead <= nCount);
            break;
        }
        case 4: static_cast<void>(o.EraseAll()); break;
        case 5: static_cast<void>(o.WritePage(s.W(3), UData(acBuffer), nCount)); break;
        case 6: {
            std::vector<char> acVersion = Buffer(s.a[1]);
            static_cast<void>(o.GetVersion(UData(acVersion), s.a[1]));
            break;
        }
        case 7: {
            unsigned short nCheck = 0;
            static_cast<void>(o.VerifyCheck(s.W(3), s.W(5), nCheck));
            break;
        }
        case 8: static_cast<void>(o.BlockErase(s.W(3))); break;
        default: Common(o, s); break;
    }
}

void Values(CKedLinkClientTestSystemValues& o, const SArgs& s) {
    std::vector<unsigned short> anValues(s.a[1], 0x5555);
    unsigned short* const pValues = anValues.empty() ? nullptr : anValues.data();
    switch (s.a[0] % 3) {
        case 0: static_cast<void>(o.SetValue(pValues, s.a[1])); break;
        case 1: static_cast<void>(o.GetValue(pValues, s.a[1])); break;
        default: Common(o, s); break;
    }
}

void COM(CKedLinkClientTestSystemCOM& o, const SArgs& s) {
    const std::string sName(s.a[1] % 40, 'c');
    switch (s.a[0] % 6) {
        case 0: {
            std::string sActive;
            static_cast<void>(o.GetConfig(sActive));
            break;
        }
        case 1: {
            bool bAvailable = false;
            unsigned int nCRC = 0;
            static_cast<void>(o.IsConfigAvailable(sName, bAvailable, nCRC));
            break;
        }
        case 2: static_cast<void>(o.SetConfig(sName)); break;
        case 3: static_cast<void>(o.SendFile(Files().Transfer(s.a[2]), s.L(3))); break;
        case 4: static_cast<void>(o.InstallConfig(sName, Files().Transfer(s.a[2]))); break;
        default: Common(o, s); break;
    }
}

constexpr uint8_t kAWireCommands = 9;
constexpr uint8_t kAWireFileWrite = 7;
bool IsFileWrite(const SArgs& s) { return s.a[0] % kAWireCommands == kAWireFileWrite; }

// Returns the number of written blocks the client's table still holds afterwards.
unsigned int AWire(CKedLinkClientAWire& o, const SArgs& s, const std::function<void()>& fnMarker) {
    unsigned int nLeftovers = 0;
    const uint16_t nCount = s.W(1) % 600;
    std::vector<char> acBuffer = Buffer(nCount);
    switch (s.a[0] % kAWireCommands) {
        case 0: static_cast<void>(o.SetConfig(s.L(3), 2, s.W(5), 4, std::string(s.a[7] % 8, 'n'))); break;
        case 1: {
            unsigned int n1 = 0;
            unsigned int n2 = 0;
            unsigned int n3 = 0;
            unsigned int n4 = 0;
            std::string sName;
            static_cast<void>(o.GetConfig(n1, n2, n3, n4, sName));
            break;
        }
        case 2:
            static_cast<void>(o.Erase(s.W(3)));
            static_cast<void>(o.EraseUserPage());
            break;
        case 3: {
            unsigned short nRead = 0;
            if (o.Read(s.L(3), nCount, UData(acBuffer), nRead) == 0) {
                KED_FUZZ_CHECK(nRead <= nCount);
            }
            break;
        }
        case 4: static_cast<void>(o.Verify(s.L(3), nCount, UData(acBuffer))); break;
        case 5:
        case 6: {
            // Blocks written without waiting; their progress arrives by indication.
            std::vector<short> anIDs;
            for (int i = 0; i < (s.a[7] & 3) + 1; ++i) {
                short nMsgID = 0;
                const int nResult = s.a[0] % kAWireCommands == 5
                                        ? o.WriteBlock(s.L(3), nCount, UData(acBuffer), nMsgID)
                                        : o.WriteUserPage(s.L(3), nCount, UData(acBuffer), nMsgID);
                if (nResult == 0) {
                    anIDs.push_back(nMsgID);
                }
            }
            fnMarker();
            for (const short nMsgID : anIDs) {
                CKedLinkClientAWire::Progress::EProgress eProgress{};
                unsigned short nLength = 0;
                unsigned short nDone = 0;
                if (o.GetWriteBlockStatus(nMsgID, eProgress, nLength, nDone) == 0) {
                    KED_FUZZ_CHECK(nLength == nCount);
                    nLeftovers += eProgress != CKedLinkClientAWire::Progress::eDone ? 1 : 0;
                }
            }
            break;
        }
        case kAWireFileWrite: {
            if (o.WriteFile(Files().Image(s.a[3])) != 0) {
                break;
            }
            CKedLinkClientAWire::FileStep::EFileStep eStep{};
            unsigned char nPercent = 0;
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (o.GetWriteFileStatus(eStep, nPercent) == 0) {
                KED_FUZZ_CHECK(nPercent <= 100);
                KED_FUZZ_CHECK(std::chrono::steady_clock::now() < tEnd);  // the write must end
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            break;
        }
        default: Common(o, s); break;
    }
    return nLeftovers;
}

// Runs fnCommand and after it the marker request, which shows that everything the peer sent has
// been delivered (fnCommand may run the marker itself, when it must know that), connecting the
// client first if its link is not up; then checks the confirmation table.
void Run(const CPeer& oPeer, CKedLinkClient& oClient,
         const std::function<void(const std::function<void()>&)>& fnCommand) {
    if (oClient.GetConnectState() != kStateConnected) {
        KED_FUZZ_CHECK(oClient.Connect("127.0.0.1", oPeer.Port(), CKedLinkClient::kProtocolTcp, false) == 0);
        static_cast<void>(oClient.Open());
    }
    bool bMarked = false;
    const auto fnMarker = [&] {
        // The peer answers the marker with its serial number; a stray confirmation that the
        // script gave the marker's id may come first and is passed over.
        static uint32_t nSerial = 0;
        ++nSerial;
        const std::string sSerial(reinterpret_cast<const char*>(&nSerial), sizeof(nSerial));
        const CKedLinkMsg oMarker(
            KedLinkCommandCode(static_cast<unsigned int>(oClient.GetDeviceType()), kMarkerCommand), kMarkerMsgID,
            sSerial);
        CKedLinkMsg* poConfirmation = nullptr;
        static_cast<void>(oClient.SendMsg(oMarker, poConfirmation, &kClientTimeoutMs));
        const std::string sExpected = std::string(1, '\0') + sSerial;
        while (poConfirmation != nullptr && poConfirmation->GetData() != sExpected) {
            delete poConfirmation;
            poConfirmation = oClient.WaitForMsg(kMarkerMsgID, &kClientTimeoutMs);
        }
        KED_FUZZ_CHECK(poConfirmation != nullptr || oClient.GetConnectState() != kStateConnected);
        delete poConfirmation;
        bMarked = true;
    };
    fnCommand(fnMarker);
    if (!bMarked) {
        fnMarker();
    }
    KED_FUZZ_CHECK(oClient.GetStoredCount() <= CKedLinkClient::kMaxStoredConfirmations);
    KED_FUZZ_CHECK(oClient.GetStoredBytes() <= CKedLinkClient::kMaxStoredConfirmationBytes);
}

// One client per family for the whole run, so that an input costs its exchanges and not a new
// link. The aWire client is made anew for a file write (which reads the page size only while the
// client knows none) and once blocks that never ended have piled up in its table.
struct SClients {
    CKedLinkClientI2C m_oI2C{kClientTimeoutMs};
    CKedLinkClientSPI m_oSPI{kClientTimeoutMs};
    CKedLinkClientRenesas m_oRenesas{kClientTimeoutMs};
    CKedLinkClientTestSystemIO m_oIO{static_cast<int>(kClientTimeoutMs)};
    CKedLinkClientTestSystemPWR m_oPWR{static_cast<int>(kClientTimeoutMs)};
    CKedLinkClientTestSystemCOM m_oCOM{static_cast<int>(kClientTimeoutMs)};
    std::unique_ptr<CKedLinkClientAWire> m_poAWire;
    unsigned int m_nAWireLeftovers = 0;  // blocks its table still holds

    CKedLinkClientAWire& AWireFor(const SArgs& s) {
        if (!m_poAWire || IsFileWrite(s) || m_nAWireLeftovers > kMaxAWireLeftovers) {
            m_poAWire.reset();
            m_poAWire = std::make_unique<CKedLinkClientAWire>(kAWireTimeoutMs);
            m_nAWireLeftovers = 0;
        }
        return *m_poAWire;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const kedfuzz::CTraceDrain oTrace;
    static CPeer oPeer;
    static SClients oClients;
    if (nSize < 1) {
        return 0;
    }
    CReader oInput(pData, nSize);
    const uint8_t nFamily = oInput.U8();
    SArgs sArgs{};
    for (uint8_t& n : sArgs.a) {
        n = oInput.U8();
    }
    oPeer.SetScript(ParseScript(oInput));
    const auto fnRun = [&](CKedLinkClient& oClient, const std::function<void(const std::function<void()>&)>& fn) {
        Run(oPeer, oClient, fn);
    };
    switch (nFamily % 7) {
        case 0: fnRun(oClients.m_oI2C, [&](const std::function<void()>&) { I2C(oClients.m_oI2C, sArgs); }); break;
        case 1: fnRun(oClients.m_oSPI, [&](const std::function<void()>&) { SPI(oClients.m_oSPI, sArgs); }); break;
        case 2:
            fnRun(oClients.m_oRenesas, [&](const std::function<void()>&) { Renesas(oClients.m_oRenesas, sArgs); });
            break;
        case 3: fnRun(oClients.m_oIO, [&](const std::function<void()>&) { Values(oClients.m_oIO, sArgs); }); break;
        case 4: fnRun(oClients.m_oPWR, [&](const std::function<void()>&) { Values(oClients.m_oPWR, sArgs); }); break;
        case 5: fnRun(oClients.m_oCOM, [&](const std::function<void()>&) { COM(oClients.m_oCOM, sArgs); }); break;
        default: {
            CKedLinkClientAWire& oAWire = oClients.AWireFor(sArgs);
            fnRun(oAWire, [&](const std::function<void()>& fnMarker) {
                oClients.m_nAWireLeftovers += AWire(oAWire, sArgs, fnMarker);
            });
            break;
        }
    }
    oTrace.Drain();
    return 0;
}
