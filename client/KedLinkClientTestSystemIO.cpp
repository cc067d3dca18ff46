#include "client/KedLinkClientTestSystemIO.h"

CKedLinkClientTestSystemIO::CKedLinkClientTestSystemIO(const int nTimeoutMs)
    : CKedLinkClientTestSystemValues(KEDLINK_DEVICE_TESTSYSTEM_IO, nTimeoutMs) {}

// The reading thread must be out of this object before its type changes under it.
CKedLinkClientTestSystemIO::~CKedLinkClientTestSystemIO() { DetachDelivery(); }
