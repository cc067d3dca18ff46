/*
 * Models an I/O or power unit as a row of 16-bit values, all 0 at first. The constructor fixes the
 * row's length and no method changes it; OnSetValue overwrites the front of the row, and
 * OnGetValue and the summary read all of it. The device type changes only the names shown, not how
 * the values behave.
 */
#include "tools/gateway-sim/TestSystemValueModel.h"

#include <algorithm>

namespace kedsim {

namespace {

enum ECommand : uint8_t {
    eSetValue = 0x10,
    eGetValue = 0x11,
};

}  // namespace

// Any type other than kDeviceTypeTestSystemPwr is named as an I/O unit, here and in UnitName, so a
// further type would need both places changed.
CTestSystemValueModel::CTestSystemValueModel(const uint8_t nDeviceType, const unsigned int nPort,
                                             const unsigned int nValues)
    : CDeviceModel(nDeviceType, nPort, nDeviceType == kDeviceTypeTestSystemPwr ? "KedLinkSim-PWR" : "KedLinkSim-IO"),
      m_anValues(nValues, 0) {}

const char* CTestSystemValueModel::UnitName() const {
    return DeviceType() == kDeviceTypeTestSystemPwr ? "power" : "I/O";
}

std::string CTestSystemValueModel::Describe() const {
    return std::string("test-system ") + UnitName() + " unit with " + std::to_string(m_anValues.size()) + " values";
}

uint8_t CTestSystemValueModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CTestSystemValueModel> kCommands[] = {
        {eSetValue, &CTestSystemValueModel::OnSetValue},
        {eGetValue, &CTestSystemValueModel::OnGetValue},
    };
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

std::string CTestSystemValueModel::StatusTextLocked() const {
    return std::string("KedLink test-system ") + UnitName() + " simulator port " + std::to_string(Port()) + ": " +
           std::to_string(m_anValues.size()) + " values";
}

std::string CTestSystemValueModel::SummaryLocked() const {
    std::string s = "values=";
    for (size_t i = 0; i < m_anValues.size(); ++i) {
        s += (i == 0 ? "" : ",") + std::to_string(m_anValues[i]);
    }
    return s;
}

void CTestSystemValueModel::RestartLocked() { std::fill(m_anValues.begin(), m_anValues.end(), 0); }

uint8_t CTestSystemValueModel::OnSetValue(const SRequest& sRequest, SReply& /*sReply*/) {
    // Both checks come before the first write, so a refused request leaves the row untouched. With
    // 16 values, 4 bytes set values 0 and 1, while 34 bytes would be 17 values and are refused.
    if (sRequest.m_nLenBytes % 2 != 0 || sRequest.m_nLenBytes / 2 > m_anValues.size()) {
        return kResultFailed;
    }
    for (size_t i = 0; i < sRequest.m_nLenBytes / 2; ++i) {
        m_anValues[i] = Get16(sRequest.m_pData + 2 * i);
    }
    return kResultOk;
}

uint8_t CTestSystemValueModel::OnGetValue(const SRequest& /*sRequest*/, SReply& sReply) {
    for (const uint16_t nValue : m_anValues) {
        Put16(sReply.m_aoFields, nValue);
    }
    return kResultOk;
}

}  // namespace kedsim
