// The simulator's model of a KedLink aWire gateway (device type 14) with a target microcontroller:
// a flash of pages in erase blocks, one user page, and a name.
//
// What the target does where the commands leave it open, as this model chooses:
// - The configuration is four 32-bit values and the target name: flash size, erase block size,
//   page size and user page size (one page), all in bytes. GetConfig answers the target's own.
//   SetConfig checks what the host expects against the target: a name that is not empty and not
//   the target's gives 0x22 (target not initialised), a value that is not 0 and not the target's
//   0x23 (flash or page size); 0 stands for "whatever the target has".
// - Offsets of flash writes and reads count from the start of the flash. Erase takes a block
//   number (0x25 when there is no such block), EraseUserPage erases the user page. Erased flash
//   reads 0xFF; at power-on of the simulator everything is erased, and the flash keeps its
//   content across gateway restarts.
// - WriteBlock and WriteUserPage are confirmed at once (result 0 for a request that fits the
//   flash, else 0xFF), then the target programs page by page and reports with write status
//   indications (0x0EE1: message id of the block, status, bytes done): status 1 (in progress)
//   after every 8 pages, status 0 with the whole length when the block is done, status 2
//   (failed) with the bytes done before the failing page. Programming only clears bits: a page
//   part whose bytes would need a 0 turned into a 1 fails (the flash was not erased), and the
//   bytes before it stay programmed. A refused request is reported failed at 0 bytes too, so the
//   host's wait for the block always ends.
// - Read answers the bytes asked for, at most the read limit per confirmation (the whole request
//   by default); a read beyond the flash gives 0x26.
// - Fault mode: a fail address makes every block write that reaches the page holding it fail
//   there, as a worn-out page would ("awire-fail <address>" on the control channel).
//
// Thread safety: as CDeviceModel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsim {

constexpr uint8_t kResultAWireInitFailed = 0x22;
constexpr uint8_t kResultAWireSizeFailed = 0x23;
constexpr uint8_t kResultAWireEraseFailed = 0x25;
constexpr uint8_t kResultAWireReadFailed = 0x26;

// Write status values of the indication.
constexpr uint8_t kAWireBlockDone = 0;
constexpr uint8_t kAWireBlockInProgress = 1;
constexpr uint8_t kAWireBlockFailed = 2;

struct SAWireParams {
    uint32_t m_nFlashBytes = 256 * 1024;   // a whole number of blocks, at most 16 MiB
    uint32_t m_nBlockBytes = 4096;         // a whole number of pages
    uint32_t m_nPageBytes = 512;           // 1 to 65535
    uint32_t m_nReadMaxBytes = 0;          // most bytes per read confirmation; 0: as many as fit
    std::string m_sName = "AT32UC3B0256";  // up to 255 characters
    int64_t m_nFailAddress = -1;           // fault mode; -1: off
};

// Checks the parameters; false with a reason in sError.
bool CheckAWireParams(const SAWireParams& sParams, std::string& sError);

class CAWireModel : public CDeviceModel {
public:
    CAWireModel(unsigned int nPort, const SAWireParams& sParams);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    bool RunModelCommandLocked(const std::vector<std::string>& asWords, std::string& sAnswer) override;
    void ResetFamilyFaultsLocked() override;

private:
    uint8_t OnSetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteBlock(const SRequest& sRequest, SReply& sReply);
    uint8_t OnErase(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRead(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteUserPage(const SRequest& sRequest, SReply& sReply);
    uint8_t OnEraseUserPage(const SRequest& sRequest, SReply& sReply);

    // Programs a write request into aoMemory (flash or user page) page by page and queues its
    // status indications. nFailBase: the address of aoMemory[0] for the fail address (-1: the
    // fault does not apply).
    uint8_t Program(std::vector<uint8_t>& aoMemory, int64_t nFailBase, const SRequest& sRequest, SReply& sReply);
    ByteVector StatusIndication(uint16_t nMsgId, uint8_t nStatus, uint16_t nDoneBytes) const;

    const SAWireParams m_sParams;

    // Guarded by m_oMutex.
    std::vector<uint8_t> m_anFlash;
    std::vector<uint8_t> m_anUserPage;
    int64_t m_nFailAddress;
    uint64_t m_nBlocksWritten = 0;
    uint64_t m_nBlocksFailed = 0;
};

}  // namespace kedsim
