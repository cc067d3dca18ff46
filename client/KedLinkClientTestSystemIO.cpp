#include "client/KedLinkClientTestSystemIO.h"

CKedLinkClientTestSystemIO::CKedLinkClientTestSystemIO(const int nTimeoutMs)
    : CKedLinkClientTestSystemValues(KEDLINK_DEVICE_TESTSYSTEM_IO, nTimeoutMs) {}
