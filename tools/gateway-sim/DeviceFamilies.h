// The device families the simulator serves: their names on the command line and the control
// channel, their model parameters, and the one place that creates a port's model.
//
// Thread safety: the table is constant; the functions keep no state. Any thread.
#pragma once

#include <memory>
#include <string>

#include "tools/gateway-sim/AWireModel.h"
#include "tools/gateway-sim/DeviceModel.h"
#include "tools/gateway-sim/RenesasModel.h"
#include "tools/gateway-sim/SerialEeprom.h"
#include "tools/gateway-sim/SerialFlash.h"
#include "tools/gateway-sim/TestSystemComModel.h"

namespace kedsim {

// The parameters of every family's model, as the command line sets them.
struct SFamilyParams {
    SEepromParams m_sEeprom;
    SSpiFlashParams m_sSpiFlash;
    SRenesasParams m_sRenesas;
    STestSystemParams m_sTestSystem;
    SAWireParams m_sAWire;
};

struct SDeviceFamily {
    uint8_t m_nDeviceType;
    const char* m_sName;   // the option that adds a port, and the name in "port <name>:<n>"
    const char* m_sTitle;  // for messages
};

// Every family, CAN first. Null-terminated by a row with device type 0.
extern const SDeviceFamily kDeviceFamilies[];

// The family of a device type or name; null when the simulator has none.
const SDeviceFamily* FindFamily(uint8_t nDeviceType);
const SDeviceFamily* FindFamilyByName(const std::string& sName);

// TCP port of a gateway port: 4999 + device type + 100 x port (5001 + 100 x port for CAN).
constexpr uint16_t FamilyTcpPort(const uint8_t nDeviceType, const unsigned int nPort) {
    return static_cast<uint16_t>(4999u + nDeviceType + 100u * nPort);
}

// Checks every family's parameters and fills in what follows from them (the EEPROM's page size);
// false with a reason in sError.
bool CompleteFamilyParams(SFamilyParams& sParams, std::string& sError);

// A new model for one port; bLoopBack only for CAN. Null for a device type without a family.
std::unique_ptr<CDeviceModel> CreateDeviceModel(uint8_t nDeviceType, unsigned int nPort, bool bLoopBack,
                                                const SFamilyParams& sParams);

}  // namespace kedsim
