/*
 * Keeps the policy data block as value "SplData" of section "SecurityPolicy", under the server
 * product and settings version, in the registry storage, which each call opens read-write and
 * creates when missing.
 */
#include "prss/security_policy.h"

#include "prss/storage.h"

namespace ZRPRSS {
namespace {

ZRPRSS::SettingsStoragePtr Registry() {
    return ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing,
                                         ZRPRSS::kAccessReadWrite);
}

}  // namespace

void SecurityPolicy::SetPolicyData(const ZRPAR::Binary& data) {
    ZRPAR::Params values;
    values.Replace("SplData", data);
    // Update merges into the stored section, so its other values stay.
    Registry()->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "SecurityPolicy", values);
}

ZRPAR::Binary SecurityPolicy::GetPolicyData() const {
    auto registry = Registry();
    // Checked first since Read throws on a missing section.
    if (!registry->Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "SecurityPolicy")) return {};
    auto section = registry->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "SecurityPolicy");
    const ZRPAR::Value* v = section->Find("SplData");
    return v ? v->AsBinary("SplData") : ZRPAR::Binary{};
}

std::shared_ptr<SecurityPolicy> GetSecurityPolicy2() { return std::make_shared<SecurityPolicy>(); }

}  // namespace ZRPRSS
