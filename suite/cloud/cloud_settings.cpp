/*
 * Loads the cloud settings from the registry section "CloudStorage". It keeps the built-in
 * defaults when the registry file or the section is missing, and checks each value it reads,
 * raising kErrorSettings on the first one out of range.
 */
#include "cloud/cloud_settings.h"

#include "cloud/cloud_error.h"
#include "prss/storage.h"
#include "std/file.h"
#include "std/paths.h"

namespace ZRCLOUD {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// A part or block size in MiB between the services' limits (5 MiB is the
// smallest S3 part; 4000 MiB the largest Azure block).
std::uint64_t PartSize(const ZRPAR::Params& section, const char* name, std::uint64_t def) {
    // The setting is in MiB and its default is the byte default divided down: 16 MiB reads as 16,
    // and a stored 64 yields 67108864 bytes.
    std::int64_t mb = section.GetInt(name, static_cast<std::int32_t>(def / kMiB));
    if (mb < 5 || mb > 4000) ThrowCloudError(kErrorSettings, {std::string(name) + " must be between 5 and 4000"});
    return static_cast<std::uint64_t>(mb) * kMiB;
}

void CheckEndpoint(const std::string& endpoint, const char* name) {
    // An empty endpoint passes, since it stands for the service's default endpoint.
    if (!endpoint.empty() && endpoint.rfind("https://", 0) != 0 && endpoint.rfind("http://", 0) != 0)
        ThrowCloudError(kErrorSettings, {std::string(name) + " must start with https:// or http://"});
}

}  // namespace

CloudSettings LoadCloudSettings() {
    CloudSettings settings;
    std::string registry = ZRPRSS::GetRegistryLocation();
    // Without a registry file or section, the defaults are returned unchecked.
    if (!ZRSTD::IfExists(registry)) return settings;
    auto storage = ZRPRSS::CreateSettingsStorage(registry, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    if (!storage->Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage")) return settings;
    auto section = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage");

    settings.s3.endpoint = section->GetString("S3Endpoint", "");
    settings.s3.region = section->GetString("S3Region", settings.s3.region);
    std::string style = section->GetString("S3AddressingStyle", "virtual");
    if (style != "virtual" && style != "path")
        ThrowCloudError(kErrorSettings, {"S3AddressingStyle must be \"virtual\" or \"path\""});
    settings.s3.pathStyle = style == "path";
    settings.s3.partSize = PartSize(*section, "S3PartSizeMB", settings.s3.partSize);
    settings.azure.endpoint = section->GetString("AzureEndpoint", "");
    settings.azure.blockSize = PartSize(*section, "AzureBlockSizeMB", settings.azure.blockSize);
    // RetryAttempts counts every try, the first included, so 1 means no retry.
    settings.retry.attempts = section->GetInt("RetryAttempts", settings.retry.attempts);
    if (settings.retry.attempts < 1 || settings.retry.attempts > 20)
        ThrowCloudError(kErrorSettings, {"RetryAttempts must be between 1 and 20"});
    // Endpoints and region are checked only after all values are read, so a bad part size or retry
    // count is reported before a bad endpoint.
    CheckEndpoint(settings.s3.endpoint, "S3Endpoint");
    CheckEndpoint(settings.azure.endpoint, "AzureEndpoint");
    if (settings.s3.region.empty()) ThrowCloudError(kErrorSettings, {"S3Region must not be empty"});
    return settings;
}

}  // namespace ZRCLOUD
