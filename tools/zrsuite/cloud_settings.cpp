// "zrsuite cloud-settings": where an installation's cloud storages are
// reached (the values of docs/cloud.md, section "CloudStorage" of the
// registry stand-in), for demos and tests that use the local peers.
#include <cstdio>
#include <cstdlib>

#include "cloud/cloud_settings.h"
#include "command.h"
#include "prss/storage.h"
#include "std/paths.h"

namespace zrsuite {
namespace {

int CloudSettings(const std::vector<std::string>& args) {
    if (std::string root = Option(args, "--root"); !root.empty()) ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    ZRPAR::Params values;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root") {
            ++i;
            continue;
        }
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "zrsuite cloud-settings: '%s' is not NAME=VALUE\n", args[i].c_str());
            return 2;
        }
        const std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
        // The sizes and counts are numbers; everything else is text.
        if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos)
            values.Replace(name, static_cast<std::int32_t>(std::stoi(value)));
        else
            values.Replace(name, value);
    }
    ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir());
    auto registry = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing,
                                                  ZRPRSS::kAccessReadWrite);
    // Unusable values are refused now, not at the next run, and the
    // settings that were there stay.
    const bool existed = registry->Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage");
    const ZRPAR::ParamsPtr before =
        existed ? registry->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage") : nullptr;
    registry->Replace(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage", values);
    try {
        ZRCLOUD::LoadCloudSettings();
    } catch (...) {
        if (before)
            registry->Replace(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage", *before);
        else
            registry->Delete(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "CloudStorage");
        throw;
    }
    return 0;
}

const bool registered = Register(Command{"cloud-settings", "[--root DIR] NAME=VALUE...",
                                         "set the cloud settings (S3Endpoint=URL S3AddressingStyle=path ...)",
                                         CloudSettings});

}  // namespace
}  // namespace zrsuite
