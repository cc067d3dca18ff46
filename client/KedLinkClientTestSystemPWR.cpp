#include "client/KedLinkClientTestSystemPWR.h"

CKedLinkClientTestSystemPWR::CKedLinkClientTestSystemPWR(const int nTimeoutMs)
    : CKedLinkClientTestSystemValues(KEDLINK_DEVICE_TESTSYSTEM_PWR, nTimeoutMs) {}
