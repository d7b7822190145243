// Flags kept as values of one settings section of the registry stand-in
// (etc/registry.sqlite). An unsigned flag is stored as an Int holding the
// same 32 bits, a boolean as a Bool; either reads back as either form.
#include <limits>
#include <optional>

#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"

namespace ZRPRSS {
namespace {

// The flag's value; nothing when the registry, the section or the value is missing.
std::optional<ZRPAR::Value> LoadFlag(const std::string& product, const std::string& version,
                                     const std::string& section, std::string_view name) {
    ZRPAR::ParamsPtr tree;
    try {
        tree = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead)
                   ->Read(product, version, section);
    } catch (const ZRSTD::Error& err) {
        if (err.Module() == "ZRSTD" && err.Code() == ZRSTD::kErrorNotFound) return std::nullopt;
        throw;
    }
    const ZRPAR::Value* value = tree->Find(name);
    return value ? std::optional(*value) : std::nullopt;
}

void StoreFlag(const std::string& product, const std::string& version, const std::string& section,
               std::string_view name, ZRPAR::Value value) {
    ZRPAR::Params values;
    values.Replace(std::string(name), std::move(value));
    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
        ->Update(product, version, section, values);
}

[[noreturn]] void ThrowWrongKind(std::string_view name) {
    ZRSTD::ThrowError("ZRPAR", ZRPAR::kErrorWrongKind, {std::string(name)});
}

}  // namespace

ConfigFlags::ConfigFlags(std::string product, std::string version, std::string section)
    : m_product(std::move(product)), m_version(std::move(version)), m_section(std::move(section)) {}

std::uint32_t ConfigFlags::GetUInt(std::string_view name, std::uint32_t def) const {
    auto value = LoadFlag(m_product, m_version, m_section, name);
    if (!value) return def;
    switch (value->GetKind()) {
    case ZRPAR::Kind::Int: return static_cast<std::uint32_t>(value->AsInt(name));
    case ZRPAR::Kind::Bool: return value->AsBool(name) ? 1 : 0;
    case ZRPAR::Kind::Long: {
        std::int64_t v = value->AsLong(name);
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) ThrowWrongKind(name);
        return static_cast<std::uint32_t>(v);
    }
    default: ThrowWrongKind(name);
    }
}

bool ConfigFlags::GetBool(std::string_view name, bool def) const {
    auto value = LoadFlag(m_product, m_version, m_section, name);
    if (!value) return def;
    switch (value->GetKind()) {
    case ZRPAR::Kind::Bool: return value->AsBool(name);
    case ZRPAR::Kind::Int: return value->AsInt(name) != 0;
    case ZRPAR::Kind::Long: return value->AsLong(name) != 0;
    default: ThrowWrongKind(name);
    }
}

std::string ConfigFlags::GetString(std::string_view name, const std::string& def) const {
    auto value = LoadFlag(m_product, m_version, m_section, name);
    if (!value) return def;
    if (value->GetKind() != ZRPAR::Kind::String) ThrowWrongKind(name);
    return value->AsString(name);
}

void ConfigFlags::SetUInt(std::string_view name, std::uint32_t value) {
    StoreFlag(m_product, m_version, m_section, name, static_cast<std::int32_t>(value));
}

void ConfigFlags::SetBool(std::string_view name, bool value) {
    StoreFlag(m_product, m_version, m_section, name, value);
}

ConfigFlags CreateConfigFlags(std::string product, std::string version, std::string section) {
    return ConfigFlags(std::move(product), std::move(version), std::move(section));
}

namespace {
ZRPRSS::ConfigFlags ServerFlags() {
    return ZRPRSS::CreateConfigFlags(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "ServerFlags");
}
}  // namespace

std::uint32_t LoadServerFlag(std::string_view name, std::uint32_t def) { return ServerFlags().GetUInt(name, def); }
bool LoadServerFlag(std::string_view name, bool def) { return ServerFlags().GetBool(name, def); }
std::string LoadServerFlagText(std::string_view name, const std::string& def) { return ServerFlags().GetString(name, def); }
void SaveServerFlag(std::string_view name, std::uint32_t value) { ServerFlags().SetUInt(name, value); }
void SaveServerFlag(std::string_view name, bool value) { ServerFlags().SetBool(name, value); }

}  // namespace ZRPRSS
