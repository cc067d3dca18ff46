/*
 * Turns failing library codes into exceptions whose text is fixed at construction, so what() needs
 * no look-up.
 */
#include "python/src/PyError.h"

#include <utility>

#include "protocol/KedLinkErrors.h"

CPyKedError::CPyKedError(const int nCode, const EContext eContext, std::string sText)
    : m_nCode(nCode), m_eContext(eContext), m_sText(std::move(sText)) {
    // Tests the member, because sText has already been moved from.
    if (m_sText.empty()) {
        m_sText = KedLinkErrorMsg(nCode);
    }
}

void PyCheck(const int nCode, const CPyKedError::EContext eContext) {
    if (nCode != KEDLINK_OK) {
        throw CPyKedError(nCode, eContext);
    }
}
