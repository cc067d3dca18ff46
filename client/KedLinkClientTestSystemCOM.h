// The client of the communication unit of a gateway-driven test system (device type 13): it
// asks which configuration is active and whether a named one is stored (with its CRC-32),
// activates one, sends a local file to the unit in blocks, and installs a configuration from a
// file, leaving the transfer out when the unit already holds that file.
//
// Every command is one Request() of the engine (KedLinkClient.h), except SendFile, a chain of
// them, and InstallConfig, which runs several commands in turn. All wait on the caller's
// thread; a transfer holds it for all its blocks. Commands on one client are issued from one
// thread at a time. No indications. GetFileName and GetCRC32 are free of state: any thread.
#pragma once

#include "client/KedLinkClient.h"

#include <cstddef>
#include <fstream>
#include <string>

class CKedLinkClientTestSystemCOM : public CKedLinkClient {
public:
    // File contents per transfer block.
    static constexpr std::size_t kBlockBytes = 32768;
    // Names and base names travel with a one-byte length.
    static constexpr std::size_t kMaxNameBytes = 255;

    explicit CKedLinkClientTestSystemCOM(int nTimeoutMs);
    ~CKedLinkClientTestSystemCOM() override;

    // Every command waits up to the client's time-out per exchange and returns 0 or an error
    // code: a transport code, 0x40000 (no confirmation), 0xA0000, 0xB0000, 0xC0D00 (empty
    // confirmation) or 0xD00 | the unit's result byte (0xD21 transfer incomplete, 0xD22 CRC
    // mismatch, 0xD23 already active, 0xD24/0xD25 could not stop/start). Outputs are written
    // only on success, from the fields the confirmation holds.

    // sName becomes the name of the active configuration.
    int GetConfig(std::string& sName);
    // bAvailable becomes whether the unit holds sName, and nCRC32 its CRC-32 when it does and
    // the confirmation carries one. 0x920000 for a name of more than 255 bytes (nothing sent).
    int IsConfigAvailable(const std::string& sName, bool& bAvailable, unsigned int& nCRC32);
    // Activates sName. 0x920000 for a name of more than 255 bytes (nothing sent).
    int SetConfig(const std::string& sName);
    // Sends the file at sPath in blocks of up to 32768 bytes for as long as the unit answers
    // that it expects more (0xD21), and returns the last answer: 0xD21 too when the unit
    // still expects data after the last block. nCRC32 is sent as given; 0 lets the client
    // compute it. Before anything is traced or sent: 0xD20 when the file cannot be opened or
    // read, 0x920000 when it is 4 GiB or larger or its base name has more than 255 bytes.
    // The file is read up to the length it had when it was opened, never further (a device
    // such as /dev/zero has the length 0). A unit may answer 0 before the whole file has
    // travelled: GetLastTransfer tells how much it took.
    int SendFile(const std::string& sPath, unsigned int nCRC32);
    // Installs the file at sPath as configuration sName: sends it (SendFile) unless the unit
    // already holds sName with the file's CRC-32, then the install request. The first failure
    // ends it and is returned; 0xD20 and 0x920000 as for SendFile and for a name of more than
    // 255 bytes, before anything is sent.
    int InstallConfig(const std::string& sName, const std::string& sPath);

    // Told after every block of a transfer (SendFile, also inside InstallConfig) that the unit
    // answered with 0 or 0xD21: the bytes of the file sent so far and the file's size. Returning
    // false ends the transfer there; SendFile then returns that block's answer (0xD21 while the
    // unit expects more). Runs on the caller's thread; pContext stays the caller's. Null, as after
    // construction, reports nothing. A display of the progress and a way to stop a long transfer.
    using TransferObserver = bool (*)(void* pContext, unsigned int nSentBytes, unsigned int nTotalBytes);
    void SetTransferObserver(TransferObserver pfObserver, void* pContext);

    // What the unit took of the last transfer: the file's bytes in the blocks it answered with 0
    // or 0xD21, and the file's size as the first block announced it.
    struct STransferCount {
        unsigned int m_nSentBytes = 0;
        unsigned int m_nFileBytes = 0;
    };
    // The count of the last SendFile, also of the one inside InstallConfig; both 0 when the last
    // SendFile or InstallConfig had no block answered so (an install that found the file held
    // already, a refused first block). A transfer that ended with m_nSentBytes below m_nFileBytes
    // did not carry the whole file, whatever the unit answered.
    STransferCount GetLastTransfer() const;

    // The part of sPath after its last slash or backslash; all of it when it has neither.
    static std::string GetFileName(const std::string& sPath);
    // The CRC-32 (IEEE 802.3) of the whole file behind oFile, read from its start in blocks of
    // 4096 bytes up to the length the stream reports (to its end when it reports none, as a
    // pipe); 0 when the stream has no open file. Leaves the stream at the end with its state
    // flags cleared.
    static unsigned int GetCRC32(std::ifstream& oFile);

private:
    // False when the observer asks to stop after a block that the unit answered with nResult.
    // Also records the count for GetLastTransfer.
    bool ReportTransfer(int nResult, unsigned int nSentBytes, unsigned int nTotalBytes);

    TransferObserver m_pfTransferObserver = nullptr;
    void* m_pTransferContext = nullptr;
    STransferCount m_sLastTransfer;
};
