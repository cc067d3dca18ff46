// What the I/O unit and the power unit of a gateway-driven test system have in common: a row
// of 16-bit values that the host sets and reads. The two clients differ only in their device
// type (11 I/O, 12 power), which also selects the command codes (0x0B10/0x0B11, 0x0C10/0x0C11).
//
// Each command is one Request() of the engine (KedLinkClient.h) and waits on the caller's
// thread; commands on one client are issued from one thread at a time. No indications.
#pragma once

#include "client/KedLinkClient.h"

class CKedLinkClientTestSystemValues : public CKedLinkClient {
public:
    // Both wait up to the client's time-out and return 0 or an error code: a transport code,
    // 0x40000 (no confirmation), 0xA0000, 0xB0000, 0xC0000 | device part (empty confirmation)
    // or the unit's result byte | device part. Pointers stay the caller's.

    // Sends nCount values (2 bytes each, in the caller's order); with nCount 0 the request
    // carries no data. A null pointer sends no values.
    int SetValue(const unsigned short* panValues, unsigned char nCount);
    // Reads up to nCount values from any confirmation, whatever its result: value i only when
    // the confirmation holds both of its bytes; the others keep what they held.
    int GetValue(unsigned short* panValues, unsigned char nCount);
    // The same, and nReceived becomes the number of values the confirmation held, at most
    // nCount (0 when no confirmation came): the values from nReceived on are not the unit's.
    int GetValue(unsigned short* panValues, unsigned char nCount, unsigned char& nReceived);

protected:
    CKedLinkClientTestSystemValues(EKedLinkDevice eDeviceType, int nTimeoutMs);
};
