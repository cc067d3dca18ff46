// The simulator's model of a test-system communication unit (device type 13) behind a KedLink
// gateway: a store of files that the host transfers in blocks, configurations installed from those
// files (a name, the file and its CRC-32), and the one configuration that is active.
//
// What the unit does where the commands leave it open, as this model chooses:
// - A transfer starts with the first block (0x0DD3: CRC-32, size, base name, contents), which
//   drops any transfer not finished; further blocks (0x0DD4) append. While fewer bytes than the
//   announced size have arrived the answer is 0x21 (more data expected). Once they have, the
//   CRC-32 (IEEE 802.3, as Boost's crc_32_type) of the contents is compared with the announced
//   one: equal, the file is stored under its base name (replacing one of that name) and the answer
//   is 0; different, the file is dropped and the answer is 0x22. More bytes than announced drop
//   the transfer with 0xFF; a further block without a transfer gives 0xFF.
// - The store has a fixed capacity (16 MiB by default): a transfer whose size would not fit
//   beside the other files, or a file without a base name, is refused with 0x20 at its first
//   block, so what a host sends never grows the unit beyond it.
// - InstallConfig needs the named file stored (else 0x20) with the given CRC-32 (else 0x22); it
//   installs (or replaces) the configuration, without activating it.
// - SetConfig activates an installed configuration: 0x23 when it is active already, 0x25 when
//   there is none of that name. GetConfig answers the active name (empty while none is active).
// - IsConfigAvailable answers a flag byte and the configuration's CRC-32 (0 when there is none).
// - Requests shorter than their fields give 0xFF. Files and configurations live in the unit's
//   non-volatile memory and outlast a gateway restart, which only drops a running transfer.
//
// Thread safety: as CDeviceModel.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsim {

constexpr uint8_t kResultComFileNotOpened = 0x20;
constexpr uint8_t kResultComTransferIncomplete = 0x21;
constexpr uint8_t kResultComCrcMismatch = 0x22;
constexpr uint8_t kResultComAlreadyActive = 0x23;
constexpr uint8_t kResultComCannotStart = 0x25;

struct STestSystemParams {
    unsigned int m_nValues = 16;                // values in the row of an I/O or power unit, 1 to 255
    uint32_t m_nStoreBytes = 16 * 1024 * 1024;  // capacity of the communication unit's file store
};

// The CRC-32 of the file store (IEEE 802.3).
uint32_t FileCrc32(const uint8_t* pData, size_t nLenBytes);

class CTestSystemComModel : public CDeviceModel {
public:
    CTestSystemComModel(unsigned int nPort, const STestSystemParams& sParams);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    struct SStoredFile {
        ByteVector m_aoContent;
        uint32_t m_nCrc = 0;
    };
    struct SConfiguration {
        std::string m_sFile;
        uint32_t m_nCrc = 0;
    };
    struct STransfer {
        bool m_bActive = false;
        std::string m_sFile;
        uint32_t m_nCrc = 0;
        uint32_t m_nSizeBytes = 0;
        ByteVector m_aoContent;
    };

    uint8_t OnSetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnIsConfigAvailable(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSendFileFirst(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSendFileNext(const SRequest& sRequest, SReply& sReply);
    uint8_t OnInstallConfig(const SRequest& sRequest, SReply& sReply);

    // Appends a block to the running transfer and answers where it stands.
    uint8_t ContinueTransfer(const uint8_t* pData, size_t nLenBytes);
    size_t StoredBytesExcept(const std::string& sFile) const;

    const uint32_t m_nStoreBytes;

    // Guarded by m_oMutex.
    std::map<std::string, SStoredFile> m_aoFiles;
    std::map<std::string, SConfiguration> m_aoConfigurations;
    std::string m_sActive;
    STransfer m_sTransfer;
};

}  // namespace kedsim
