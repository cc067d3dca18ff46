// The device client for one CAN port of a KedLink CAN gateway (device type 2): port
// configuration (confirmation and monitor settings, bit rate and bus options, acceptance
// filter, gateway clock, power and Z-card settings), the frame write that is the bridge's
// path towards the bus, and the CANopen master commands.
//
// Every command but Write-without-confirmation and StartAlive is one Request() of the
// engine (KedLinkClient.h) and waits for its confirmation on the caller's thread; the
// confirmation arrives on the connection's reading thread. Commands on one client are
// issued from one thread at a time. This class takes no indication (DataIndRespond returns
// false); CKedLinkClientCANDll delivers them.
#pragma once

#include "client/KedLinkClient.h"

#include <sys/time.h>

#include <atomic>

class CKedLinkClientCAN : public CKedLinkClient {
public:
    // The port's acceptance filter table, 16 words as the gateway defines them.
    struct SConfigFilter {
        unsigned int m_anFilter[16];
    };

    // A CAN client with the given time-out (ms); ConfirmData off.
    explicit CKedLinkClientCAN(unsigned int nTimeoutMs);
    ~CKedLinkClientCAN() override;

    using CKedLinkClient::Open;
    // Base Open (message ids restart at 2), then SetConfig; the first non-zero result.
    int Open(bool bConfirmData, bool bMonitor);

    // All of the following wait up to the client's time-out and return 0 or an error code
    // (transport, 0x40000, 0xA0000, 0xB0000, 0xC0200 or 0x200 | gateway result byte).
    // Outputs are written only on success and only from fields the confirmation holds.

    // On success remembers ConfirmData, which decides how Write behaves.
    int SetConfig(bool bConfirmData, bool bMonitor);
    int GetConfig(bool& bConfirmData, bool& bMonitor);
    // The same, and bReceived tells whether the confirmation carried both flags (a shorter one
    // returns 0 with the outputs as they were).
    int GetConfig(bool& bConfirmData, bool& bMonitor, bool& bReceived);
    int SetGlobals(unsigned int nBaudrate, unsigned char nOperatingMode, bool bTermination, bool bHighSpeed,
                   bool bTimestampOn);
    int GetGlobals(unsigned int& nBaudrate, unsigned char& nOperatingMode, bool& bTermination, bool& bHighSpeed,
                   bool& bTimestampOn);
    // The same, and bReceived tells whether the confirmation carried the mode and the bit rate (a
    // shorter one returns 0 with the outputs as they were; the three flags a confirmation leaves out
    // read off).
    int GetGlobals(unsigned int& nBaudrate, unsigned char& nOperatingMode, bool& bTermination, bool& bHighSpeed,
                   bool& bTimestampOn, bool& bReceived);
    int SetTime(const timeval& oTime);
    int GetTime(bool& bFlag, timeval& oTime);
    // The same, and bReceived tells whether the confirmation carried the flag and the time.
    int GetTime(bool& bFlag, timeval& oTime, bool& bReceived);
    int SetFilter(const SConfigFilter& sFilter);
    int GetFilter(SConfigFilter& sFilter);
    // The same, and bReceived tells whether the confirmation carried the 16 words (a shorter one
    // returns 0 with the filter as it was).
    int GetFilter(SConfigFilter& sFilter, bool& bReceived);
    // Counts are reported as the gateway sent them; entry i of a group is stored only
    // when its list is not null and i is below the group's maximum.
    int GetPowerStatus(unsigned char nMax1, unsigned char& nCount1, unsigned char nMax2, unsigned char& nCount2,
                       unsigned char nMax3, unsigned char& nCount3, short& nValue1, unsigned short& nValue2,
                       unsigned short& nValue3, bool& bFlag, unsigned short* panList1, bool* pbList2, bool* pbList3);
    int SetPowerRelais(bool bRelayOn);
    int SetActivePowerSupplies(unsigned int nBitmask);
    int SetZCardParameter(unsigned char nZCardInterval, unsigned short nZCardIDStart, unsigned short nZCardIDEnd);
    int GetZCardParameter(unsigned char& nZCardInterval, unsigned short& nZCardIDStart, unsigned short& nZCardIDEnd);

    // Sends one CAN frame (flags: bit 0 extended identifier, bit 1 remote frame; neither
    // identifier nor length is checked). Without ConfirmData it does not wait: it returns
    // the transport result at once and the host's local wall-clock time since 1970 (to the
    // millisecond; its zone is looked up once per second of the clock, so a change of TZ shows
    // from the next second on) through the non-null time pointers. With ConfirmData it waits
    // for the confirmation and returns the gateway's time stamp of the transmission. Either
    // pointer may be null.
    int Write(int nIdentifier, const char* pData, unsigned char nLength, unsigned char nFlags, int* pnSeconds,
              int* pnMicroseconds);
    // Switches keep-alive on the connection to nIntervalSeconds (0: off); always 0.
    int StartAlive(unsigned int nIntervalSeconds);

    int ReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue) {
        return BaseReadDigital(nFirstValue, nSecondValue);
    }
    int WriteDigital(unsigned int nOutputBits) { return BaseWriteDigital(nOutputBits); }

    // CANopen master commands. The SDO commands wait up to 2 x nTimeoutMs for the
    // confirmation (the SDO time-out is also sent to the gateway); the others the client's.
    int CANopenSetConfig(unsigned char nMode);
    int CANopenGetConfig(unsigned char& nMode);
    // The same, and bReceived tells whether the confirmation carried the mode (a confirmation of
    // the result byte alone returns 0 with nMode as it was).
    int CANopenGetConfig(unsigned char& nMode, bool& bReceived);
    int CANopenSetSYNCMode(unsigned short nPeriod);
    int CANopenSendNMT(unsigned char nNodeID, unsigned char nNMTCommand);
    int CANopenSendSYNC();
    int CANopenSendTIME(unsigned short nDay, unsigned int nMilliseconds);
    int CANopenSendPDO(unsigned char nNodeID, unsigned char nPDOType, unsigned char nLength, const char* pData);
    int CANopenSendSDORead(unsigned char nNodeID, unsigned short nIndex, unsigned char nSubindex,
                           unsigned short nTimeoutMs, unsigned char& nStatus, unsigned int& nValue);
    int CANopenSendSDOWrite(unsigned char nNodeID, unsigned char nSDOWriteType, unsigned short nIndex,
                            unsigned char nSubindex, unsigned short nTimeoutMs, unsigned int nValue,
                            unsigned char& nStatus, unsigned int& nResultValue);
    // The same two, and nAnswerBytes tells what the confirmation carried after its result byte, at
    // most 5: 0 neither field (status and value as they were), 1 the status alone, 2 to 5 the
    // status and 1 to 4 bytes of the value (the value's other bytes are 0). 0 on every failure.
    int CANopenSendSDORead(unsigned char nNodeID, unsigned short nIndex, unsigned char nSubindex,
                           unsigned short nTimeoutMs, unsigned char& nStatus, unsigned int& nValue,
                           unsigned char& nAnswerBytes);
    int CANopenSendSDOWrite(unsigned char nNodeID, unsigned char nSDOWriteType, unsigned short nIndex,
                            unsigned char nSubindex, unsigned short nTimeoutMs, unsigned int nValue,
                            unsigned char& nStatus, unsigned int& nResultValue, unsigned char& nAnswerBytes);
    // nLength receives the number of bytes copied into pBuffer (at most nBufferSize).
    int CANopenSendSDOReadBlock(unsigned char nNodeID, unsigned short nIndex, unsigned char nSubindex,
                                unsigned short nTimeoutMs, unsigned short nBufferSize, unsigned char& nStatus,
                                unsigned short& nLength, unsigned char* pBuffer);
    int CANopenSendSDOWriteBlock(unsigned char nNodeID, unsigned short nIndex, unsigned char nSubindex,
                                 unsigned short nTimeoutMs, unsigned short nLength, const char* pData,
                                 unsigned char& nStatus, unsigned int& nResultValue);

    bool DataIndRespond(CKedLinkMsg* poMsg) override;
    // The ConfirmData setting the gateway last confirmed.
    bool GetConfirmData() const { return m_bConfirmData.load(); }

private:
    // Set by SetConfig/GetConfig and read by Write, possibly from different threads.
    std::atomic<bool> m_bConfirmData{false};
};
