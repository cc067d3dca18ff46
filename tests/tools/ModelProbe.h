// Test support for the simulator's device models: sends a request to a model (framed by the test
// telegram writer of tests/support) and checks the frame of what comes back before handing out the
// data block, so that every model test also checks length field, code, message id and check byte.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsimtest {

using kedsim::ByteVector;

// The data block of a telegram after checking its frame against the expected code and message id
// (failures are recorded with EXPECT_*). Empty when the telegram is too short.
ByteVector CheckedData(const ByteVector& aoTelegram, uint16_t nCode, uint16_t nMsgId);

class CModelProbe {
public:
    explicit CModelProbe(kedsim::CDeviceModel& oModel) : m_oModel(oModel) {}

    // Every telegram the model sends back for one request, in order.
    std::vector<ByteVector> Send(uint16_t nCode, const ByteVector& aoData = {});
    // The data (result byte first) of the one confirmation of a request; further telegrams
    // (indications) go to Following(). Records a failure when the first reply is not the
    // confirmation of the request.
    ByteVector Confirm(uint16_t nCode, const ByteVector& aoData = {});
    // The telegrams that came after the last confirmation.
    const std::vector<ByteVector>& Following() const { return m_aoFollowing; }
    // The message id the next request carries (each request takes the next one, from 2).
    uint16_t NextMsgId() const { return m_nMsgId; }

private:
    kedsim::CDeviceModel& m_oModel;
    uint16_t m_nMsgId = 2;
    std::vector<ByteVector> m_aoFollowing;
};

}  // namespace kedsimtest
