#include "client/KedLinkClientTestSystemPWR.h"

CKedLinkClientTestSystemPWR::CKedLinkClientTestSystemPWR(const int nTimeoutMs)
    : CKedLinkClientTestSystemValues(KEDLINK_DEVICE_TESTSYSTEM_PWR, nTimeoutMs) {}

// The reading thread must be out of this object before its type changes under it.
CKedLinkClientTestSystemPWR::~CKedLinkClientTestSystemPWR() { DetachDelivery(); }
