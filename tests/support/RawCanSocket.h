// One raw CAN socket of the test process, as a second node on a bus: on the
// virtual CAN (once CVirtualCanHub::UseInThisProcess has run) or on kernel vcan.
//
// Thread safety: one object belongs to one test thread.
#pragma once

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kedtest {

// One control message that came with a frame from recvmsg.
struct SControlMessage {
    int m_nLevel;
    int m_nType;
    std::vector<uint8_t> m_anData;
};

class CRawCanSocket {
public:
    static constexpr unsigned int kDeadlineMs = 5000;

    CRawCanSocket();  // opens the socket; Fd() is -1 if that failed
    ~CRawCanSocket();
    CRawCanSocket(const CRawCanSocket&) = delete;
    CRawCanSocket& operator=(const CRawCanSocket&) = delete;

    int Fd() const { return m_nFd; }

    // Binds to sInterface ("" for any interface); returns 0 or the errno.
    int Bind(const std::string& sInterface);

    // setsockopt at level SOL_CAN_RAW; true on success.
    template <typename T>
    bool SetOption(int nName, const T& value) {
        return setsockopt(m_nFd, SOL_CAN_RAW, nName, &value, sizeof(value)) == 0;
    }

    // Writes one classic frame with the data (at most 8 bytes are taken) in one write.
    bool Send(canid_t nId, const std::vector<uint8_t>& anData = {});

    // Waits up to nTimeoutMs for one frame.
    bool Receive(can_frame& sFrame, unsigned int nTimeoutMs = kDeadlineMs);

    // Waits up to nTimeoutMs for one frame and reads it with recvmsg, with every control message
    // that came with it (room for a few); pnFlags gets recvmsg's msg_flags when set.
    bool ReceiveWithControl(can_frame& sFrame, std::vector<SControlMessage>& aoControl, int* pnFlags = nullptr,
                            unsigned int nTimeoutMs = kDeadlineMs);

    // True when no frame is waiting right now (used after a frame that was sent
    // later has already arrived, so the look only confirms absence).
    bool Empty();

private:
    int m_nFd;
};

}  // namespace kedtest
