/*
 * Turns cloud failures into ZRSTD::Error values of this module and reads them back. The localized
 * texts are registered once, lazily, before the first throw. ThrowServiceError picks the code from
 * the HTTP status and the service's code. StatusOf and IsTransient read the parameters by
 * position, so each code's parameter order ties these functions together.
 */
#include "cloud/cloud_error.h"

#include <array>
#include <mutex>
#include <span>

#include "loc/localization.h"

namespace ZRCLOUD {
namespace {

// Each %n stands for the n-th parameter, in the order the header gives for that code.
const ZRSTD::LocEntry kTexts[] = {
    {kErrorAuth, "The cloud storage refused the credentials (HTTP %1, %2): %3"},
    {kErrorNoContainer, "The cloud storage '%1' does not exist"},
    {kErrorNoObject, "The object '%1' does not exist in the cloud storage"},
    {kErrorNetwork, "The cloud storage at '%1' cannot be reached: %2"},
    {kErrorService, "The cloud storage answered HTTP %1 (%2): %3"},
    {kErrorIntegrity, "The object '%1' failed its content check: %2"},
    {kErrorSettings, "Unusable cloud settings: %1"},
    {kErrorChanged, "The object '%1' was replaced in the cloud storage during its download"},
    {kErrorArchive, "The archive '%1' cannot be used: %2"},
    {kErrorArchiveEntry, "The archive entry '%1' was refused: %2"},
};

void InitTexts() {
    static std::once_flag once;
    // call_once registers the texts only once, even when several threads raise their first error
    // at the same time.
    std::call_once(once, [] { ZRSTD::InitModuleLocalizationDefaults(kModule, kTexts); });
}

// Codes by which the services name a transient condition.
constexpr std::array<std::string_view, 6> kTransientCodes = {
    "RequestTimeout", "SlowDown", "ServerBusy", "OperationTimedOut", "InternalError", "ServiceUnavailable"};

}  // namespace

void ThrowCloudError(CloudError code, std::vector<std::string> params, std::source_location where) {
    InitTexts();
    throw ZRSTD::Error(kModule, code, std::move(params), where);
}

void ThrowServiceError(long status, const std::string& serviceCode, const std::string& text,
                       const std::string& container, const std::string& key, std::source_location where) {
    if (status == 401 || status == 403)
        ThrowCloudError(kErrorAuth, {std::to_string(status), serviceCode, text}, where);
    if (status == 404) {
        // A 404 with a service code not named here falls through to kErrorService.
        if (serviceCode == "NoSuchBucket" || serviceCode == "ContainerNotFound")
            ThrowCloudError(kErrorNoContainer, {container}, where);
        if (serviceCode == "NoSuchKey" || serviceCode == "BlobNotFound" || serviceCode.empty())
            ThrowCloudError(kErrorNoObject, {key}, where);
    }
    // Only downloads set a precondition: the version they started on.
    if (status == 412) ThrowCloudError(kErrorChanged, {key}, where);
    // An empty service code is stored as "-", so it matches none of the transient codes.
    ThrowCloudError(kErrorService, {std::to_string(status), serviceCode.empty() ? "-" : serviceCode, text}, where);
}

long StatusOf(const ZRSTD::Error& err) {
    if (err.Module() != kModule || (err.Code() != kErrorAuth && err.Code() != kErrorService) || err.Params().empty())
        return 0;
    try {
        // A status parameter that is not a number gives 0 instead of raising.
        return std::stol(err.Params()[0]);
    } catch (const std::exception&) {
        return 0;
    }
}

bool IsTransient(const ZRSTD::Error& err) {
    if (err.Module() != kModule) return false;
    if (err.Code() == kErrorNetwork) {
        // %3 says whether the failure can pass ("transient") or not.
        return err.Params().size() > 2 && err.Params()[2] == "transient";
    }
    if (err.Code() != kErrorService) return false;
    long status = StatusOf(err);
    // A 503 or a 429 is transient by its status alone, while a 400 is transient only when its code
    // is in kTransientCodes, such as "RequestTimeout"; kErrorAuth never reaches this check.
    if (status >= 500 || status == 429 || status == 408) return true;
    const std::string& code = err.Params().size() > 1 ? err.Params()[1] : std::string();
    for (auto c : kTransientCodes)
        if (code == c) return true;
    return false;
}

}  // namespace ZRCLOUD
