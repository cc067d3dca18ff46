// The simulator's model of a test-system I/O unit (device type 11) or power unit (device type 12)
// behind a KedLink gateway: a row of 16-bit values that SetValue writes and GetValue reads back.
//
// What the unit does where the commands leave it open, as this model chooses:
// - The row has a fixed number of values (16 by default). SetValue with k values sets the first
//   k and leaves the rest; 0 values change nothing. More values than the row holds, or an odd
//   number of data bytes, give 0xFF and change nothing.
// - GetValue answers the whole row, value 0 first. A restart sets every value to 0.
//
// Thread safety: as CDeviceModel.
#pragma once

#include <string>
#include <vector>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsim {

class CTestSystemValueModel : public CDeviceModel {
public:
    // nDeviceType: kDeviceTypeTestSystemIo or kDeviceTypeTestSystemPwr. nValues: 1 to 255.
    CTestSystemValueModel(uint8_t nDeviceType, unsigned int nPort, unsigned int nValues);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    uint8_t OnSetValue(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetValue(const SRequest& sRequest, SReply& sReply);
    const char* UnitName() const;

    std::vector<uint16_t> m_anValues;  // guarded by m_oMutex
};

}  // namespace kedsim
