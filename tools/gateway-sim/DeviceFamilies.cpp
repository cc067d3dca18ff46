#include "tools/gateway-sim/DeviceFamilies.h"

#include "tools/gateway-sim/GatewayModel.h"
#include "tools/gateway-sim/I2cModel.h"
#include "tools/gateway-sim/SpiModel.h"
#include "tools/gateway-sim/TestSystemValueModel.h"

namespace kedsim {

bool CompleteFamilyParams(SFamilyParams& sParams, std::string& sError) {
    if (sParams.m_sTestSystem.m_nValues == 0 || sParams.m_sTestSystem.m_nValues > 255) {
        sError = "a test-system unit has 1 to 255 values";
        return false;
    }
    // The chain stops at the first failing check. The EEPROM parameters may already be filled in
    // when a later check returns false.
    return CompleteEepromParams(sParams.m_sEeprom, sError) && CheckSpiFlashParams(sParams.m_sSpiFlash, sError) &&
           CheckRenesasParams(sParams.m_sRenesas, sError) && CheckAWireParams(sParams.m_sAWire, sError);
}

std::unique_ptr<CDeviceModel> CreateDeviceModel(const uint8_t nDeviceType, const unsigned int nPort,
                                                const bool bLoopBack, const SFamilyParams& sParams) {
    switch (nDeviceType) {
        case kDeviceTypeCan: return std::make_unique<CGatewayModel>(nPort, bLoopBack);
        case kDeviceTypeI2c: return std::make_unique<CI2cModel>(nPort, sParams.m_sEeprom);
        case kDeviceTypeSpi: return std::make_unique<CSpiModel>(nPort, sParams.m_sSpiFlash);
        case kDeviceTypeRenesas: return std::make_unique<CRenesasModel>(nPort, sParams.m_sRenesas);
        // Both types share one model class, which tells them apart by the device type it is given.
        case kDeviceTypeTestSystemIo:
        case kDeviceTypeTestSystemPwr:
            return std::make_unique<CTestSystemValueModel>(nDeviceType, nPort, sParams.m_sTestSystem.m_nValues);
        case kDeviceTypeTestSystemCom: return std::make_unique<CTestSystemComModel>(nPort, sParams.m_sTestSystem);
        case kDeviceTypeAWire: return std::make_unique<CAWireModel>(nPort, sParams.m_sAWire);
        default: return nullptr;
    }
}

}  // namespace kedsim
