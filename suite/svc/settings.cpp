/*
 * Reads the Services section of the settings registry, opened read-only afresh on each call. A
 * registry not found yields empty parameters, so every setting falls back to its default.
 */
#include "svc/settings.h"

#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"
#include "svc/command.h"

namespace ZRSTDSVC {
namespace {

ZRPAR::ParamsPtr ServicesSection() {
    try {
        auto registry = ZRPRSS::CreateSettingsStorage(ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "registry.sqlite"),
                                                      ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return registry->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, kServicesSection);
    } catch (const ZRSTD::Error& err) {
        // Only the not-found error of module ZRSTD is taken as "no settings"; every other error
        // propagates.
        if (err.Module() == "ZRSTD" && err.Code() == ZRSTD::kErrorNotFound) return ZRPAR::Params::Create();
        throw;
    }
}

}  // namespace

std::string LoadServiceSetting(const char* name, const std::string& def) {
    return ServicesSection()->GetString(name, def);
}

std::string GetSuffix() {
    std::string suffix = ZRSTDSVC::LoadServiceSetting(ZRSTDSVC::kNameSuffix, "");
    if (!suffix.empty()) ZRSTDSVC::CheckName("x" + suffix, "service name suffix");
    return suffix;
}

}  // namespace ZRSTDSVC

// False when the registry or the value is missing.
bool ZRSTD_StIfCluster() { return ZRSTDSVC::ServicesSection()->GetBool(ZRSTDSVC::kClusterNode, false); }
