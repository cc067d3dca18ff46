// The simulator's model of a KedLink Renesas gateway (device type 9) with a microcontroller on its
// serial boot interface: a flash of 256-byte pages, in erase blocks of a fixed number of pages,
// and a 7-byte ID code.
//
// What the target does where the commands leave it open, as this model chooses (after the boot
// firmware of the M16C and R8C families):
// - Until Init, the target is not in boot mode and answers nothing the gateway could use: every
//   other command gives 0x20 (timeout). Complete (or a gateway Restart) ends boot mode again.
// - Reading, writing, erasing and the check value need the ID code checked first: CheckID with
//   the right 7 bytes; before that, and after a wrong ID (0x21), they give 0x21. SetBaudrate and
//   GetVersion work without the ID. The ID code is the target's own; erasing does not change it.
// - Page addresses are page numbers (address / 256). WritePage needs the page erased (every byte
//   0xFF), else 0x23 and the page stays as it was. Erased flash reads 0xFF; at power-on of the
//   simulator the flash is erased and keeps its content across gateway restarts.
// - BlockErase of a block that does not exist gives 0x22 (the erase failed); EraseAll erases
//   every block.
// - VerifyCheck gives the 16-bit sum of all bytes from the first byte of the start page to the
//   last byte of the end page (both page numbers, start not after end).
// - SetBaudrate takes the indices 0 to 4 (9600, 19200, 38400, 57600, 115200 bit/s).
// - Requests shorter than their fields, pages beyond the flash and other bad values give 0xFF.
//
// Thread safety: as CDeviceModel.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsim {

constexpr uint8_t kResultRenesasTimeout = 0x20;
constexpr uint8_t kResultRenesasInvalidId = 0x21;
constexpr uint8_t kResultRenesasEraseFailed = 0x22;
constexpr uint8_t kResultRenesasProgramFailed = 0x23;

constexpr size_t kRenesasPageBytes = 256;
constexpr size_t kRenesasIdBytes = 7;

struct SRenesasParams {
    uint32_t m_nPages = 256;      // 1 to 65536 pages of 256 bytes (64 KiB by default)
    uint32_t m_nBlockPages = 16;  // pages per erase block; the pages are a whole number of blocks
    std::array<uint8_t, kRenesasIdBytes> m_anId{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    std::string m_sVersion = "VER.2.01";  // what GetVersion answers, up to 64 characters
};

// Checks the parameters; false with a reason in sError.
bool CheckRenesasParams(const SRenesasParams& sParams, std::string& sError);

class CRenesasModel : public CDeviceModel {
public:
    CRenesasModel(unsigned int nPort, const SRenesasParams& sParams);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    uint8_t OnInit(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCheckId(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetBaudrate(const SRequest& sRequest, SReply& sReply);
    uint8_t OnReadPage(const SRequest& sRequest, SReply& sReply);
    uint8_t OnEraseAll(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWritePage(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetVersion(const SRequest& sRequest, SReply& sReply);
    uint8_t OnComplete(const SRequest& sRequest, SReply& sReply);
    uint8_t OnVerifyCheck(const SRequest& sRequest, SReply& sReply);
    uint8_t OnBlockErase(const SRequest& sRequest, SReply& sReply);

    const SRenesasParams m_sParams;

    // Guarded by m_oMutex.
    std::vector<uint8_t> m_anFlash;
    bool m_bBootMode = false;
    bool m_bIdChecked = false;
    uint8_t m_nBaudrateIndex = 0;
    uint64_t m_nPagesWritten = 0;
};

}  // namespace kedsim
