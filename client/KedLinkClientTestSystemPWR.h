// The client of the power unit (device type 12) of a gateway-driven test system: sets and reads its
// row of 16-bit values. The commands are those of CKedLinkClientTestSystemValues; this class only
// fixes the device type. Thread safety as there.
#pragma once

#include "client/KedLinkClientTestSystemValues.h"

class CKedLinkClientTestSystemPWR : public CKedLinkClientTestSystemValues {
public:
    explicit CKedLinkClientTestSystemPWR(int nTimeoutMs);
    ~CKedLinkClientTestSystemPWR() override;
};
