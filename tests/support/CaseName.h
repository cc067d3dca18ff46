// The name generator of the parameterised suites: each case is named by its row's m_sName, so
// that test output and CTest show "Commands/CI2CRequestTest.SendsTheDataBlockUnderItsCode/Reset"
// rather than a number. Pass SCaseName() as the last argument of INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <string>

namespace kedtest {

struct SCaseName {
    template <typename TInfo>
    std::string operator()(const TInfo& oInfo) const {
        return std::string(oInfo.param.m_sName);
    }
};

}  // namespace kedtest
