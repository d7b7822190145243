#include "prss/suite_settings.h"

#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"

namespace ZRPRSS {
namespace {

bool ModeFlag(const char* name) {
    return CreateConfigFlags(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "SuiteModes").GetBool(name, false);
}

const char* ModeName(int mode) { return mode == kModeB2bCloud ? "B2B cloud" : "unknown"; }

}  // namespace

bool IsB2bCloud() { return ModeFlag("B2bCloud"); }

void ThrowRequiredModes(int mode) { ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorRequiredModes, {ModeName(mode)}); }
void ThrowUnsupportedModes(int mode) { ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorUnsupportedModes, {ModeName(mode)}); }

std::string StGetProductKey(const std::string& product, const std::string& version) {
    return "Components/34/" + product + "/" + version;
}

ZRPAR::ParamsPtr SaveRegKey(const std::string& keyPath) {
    const std::string prefix = "Components/34/";
    if (keyPath.rfind(prefix, 0) != 0) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {keyPath});
    std::vector<std::string> parts;
    size_t start = prefix.size();
    for (;;) {
        size_t slash = keyPath.find_first_of("/\\", start);
        parts.push_back(keyPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {keyPath});
    auto registry = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing,
                                                  ZRPRSS::kAccessReadWrite);
    if (parts.size() == 3) {
        if (!registry->Exists(parts[0], parts[1], parts[2])) return ZRPAR::Params::Create();
        return registry->Read(parts[0], parts[1], parts[2]);
    }
    auto tree = ZRPAR::Params::Create();
    for (const auto& section : registry->Sections(parts[0], parts[1]))
        tree->Replace(section, registry->Read(parts[0], parts[1], section));
    return tree;
}

}  // namespace ZRPRSS
