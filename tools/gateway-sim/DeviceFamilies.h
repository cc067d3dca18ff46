// The device families the simulator serves (every family of the device line's table): their model
// parameters, and the one place that creates a port's model.
//
// Thread safety: the table is constant; the functions keep no state. Any thread.
#pragma once

#include <memory>
#include <string>

#include "protocol/KedLinkDevices.h"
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

// A family is a row of the device line's table (protocol/KedLinkDevices.h): its m_sName is the
// option that adds a port and the name in "port <name>:<n>", its m_sTitle names it in messages.
using SDeviceFamily = SKedLinkDeviceType;

// Checks every family's parameters and fills in what follows from them (the EEPROM's page size);
// false with a reason in sError.
bool CompleteFamilyParams(SFamilyParams& sParams, std::string& sError);

// A new model for one port; bLoopBack only for CAN. Null for a device type without a family.
std::unique_ptr<CDeviceModel> CreateDeviceModel(uint8_t nDeviceType, unsigned int nPort, bool bLoopBack,
                                                const SFamilyParams& sParams);

}  // namespace kedsim
