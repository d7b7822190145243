// Where the storages live under the installation root.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"

namespace ZRPRSS {
namespace {

// Product, version and type names become folder and file names, so a name
// that would lead out of its folder is refused.
void CheckNamePart(std::string_view part, std::string_view what) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("{} '{}'", what, part)});
    }
}

// Storage type names and the folder under the data root that holds their files.
struct TypeFolder {
    std::string_view type;
    std::string_view folder;
};
constexpr std::array kTypeFolders{TypeFolder{"SSP_TASKS", "tasks"}};

}  // namespace

std::string GetSettingsStorageLocation(int type, int openType) {
    const char* file = nullptr;
    switch (type) {
    case kServerStorage: file = "ss_srv.sqlite"; break;
    case kProductInfo: file = "productinfo.sqlite"; break;
    case kRuntimeInfo: file = "runtime.sqlite"; break;
    default: ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("storage location type {}", type)});
    }
    if (openType != 0 && openType != 3) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("storage open type {}", openType)});
    }
    std::string dir = ZRSTD::GetSettingsDir();
    if (openType == 3) ZRSTD::CreateDirectories(dir);
    return ZRSTD::JoinPath(dir, file);
}

std::string GetRegistryLocation() { return ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "registry.sqlite"); }

std::string GetPrivateSettingsLocation(std::string_view product, std::string_view version) {
    CheckNamePart(product, "product");
    CheckNamePart(version, "version");
    return ZRSTD::JoinPath(ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "private"),
                           fmt::format("{}/{}.sqlite", product, version));
}

// A product-specific type is "<type>/<product>/<version>"; none of the parts
// may hold a "/", so the form splits back unambiguously.
std::string MakeTypeP(std::string_view typeName, std::string_view product, std::string_view version) {
    CheckNamePart(typeName, "storage type");
    CheckNamePart(product, "product");
    CheckNamePart(version, "version");
    return fmt::format("{}/{}/{}", typeName, product, version);
}

std::string TypeToFileSystemPath(std::string_view type) {
    auto first = type.find('/');
    auto second = first == std::string_view::npos ? first : type.find('/', first + 1);
    if (second == std::string_view::npos) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("storage type '{}'", type)});
    }
    std::string_view typeName = type.substr(0, first);
    std::string_view product = type.substr(first + 1, second - first - 1);
    std::string_view version = type.substr(second + 1);
    CheckNamePart(product, "product");
    CheckNamePart(version, "version");
    auto known = std::find_if(kTypeFolders.begin(), kTypeFolders.end(),
                              [&](const TypeFolder& t) { return t.type == typeName; });
    if (known == kTypeFolders.end()) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("storage type '{}'", type)});
    }
    return ZRSTD::JoinPath(ZRSTD::GetDefaultDataRoot(), fmt::format("{}/{}/{}", known->folder, product, version));
}

}  // namespace ZRPRSS
