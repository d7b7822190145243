// The suite's security-policy object: keeps the policy data block it is
// given, in the registry stand-in ("SecurityPolicy" of "1093"/"1.0.0.0").
#pragma once

#include <memory>

#include "par/params.h"

namespace ZRPRSS {

class SecurityPolicy {
public:
    void SetPolicyData(const ZRPAR::Binary& data);
    // The stored block, empty when none was given.
    ZRPAR::Binary GetPolicyData() const;
};

std::shared_ptr<SecurityPolicy> GetSecurityPolicy2();

}  // namespace ZRPRSS
