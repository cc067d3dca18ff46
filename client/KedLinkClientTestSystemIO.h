// The client of the I/O unit (device type 11) of a gateway-driven test system: sets and reads its
// row of 16-bit values. The commands are those of CKedLinkClientTestSystemValues; this class only
// fixes the device type. Thread safety as there.
#pragma once

#include "client/KedLinkClientTestSystemValues.h"

class CKedLinkClientTestSystemIO : public CKedLinkClientTestSystemValues {
public:
    explicit CKedLinkClientTestSystemIO(int nTimeoutMs);
    ~CKedLinkClientTestSystemIO() override;
};
