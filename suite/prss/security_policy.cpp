#include "prss/security_policy.h"

#include "prss/storage.h"

namespace ZRSPL {
namespace {

ZRPRSS::SettingsStoragePtr Registry() {
    return ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing,
                                         ZRPRSS::kAccessReadWrite);
}

}  // namespace

void SecurityPolicy::SetPolicyData(const ZRPAR::Binary& data) {
    ZRPAR::Params values;
    values.Replace("SplData", data);
    Registry()->Update("1093", "1.0.0.0", "SecurityPolicy", values);
}

ZRPAR::Binary SecurityPolicy::GetPolicyData() const {
    auto registry = Registry();
    if (!registry->Exists("1093", "1.0.0.0", "SecurityPolicy")) return {};
    auto section = registry->Read("1093", "1.0.0.0", "SecurityPolicy");
    const ZRPAR::Value* v = section->Find("SplData");
    return v ? v->AsBinary("SplData") : ZRPAR::Binary{};
}

std::shared_ptr<SecurityPolicy> GetSecurityPolicy2() { return std::make_shared<SecurityPolicy>(); }

}  // namespace ZRSPL
