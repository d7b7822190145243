#include "db/mssql_settings.h"

#include <openssl/crypto.h>

#include <charconv>

#include "db/connection_string.h"
#include "db/db_error.h"
#include "db/setting_values.h"
#include "std/ascii.h"
#include "prss/storage.h"

#include <cstdlib>

namespace ZRDB {
namespace {

constexpr const char* kTrusted = "\x01trusted";  // marks "no check" until the CA file is decided

// A server flag, else the environment variable of that name.
std::string FlagOrEnvironment(const char* name) {
    std::string value = ZRPRSS::LoadServerFlagText(name, "");
    if (value.empty()) {
        if (const char* env = std::getenv(name)) value = env;
    }
    return value;
}

// "Encrypt" of a stored string: the drivers' words for on (Mandatory and
// Strict are the newer drivers' names of it); anything else is off.
bool EncryptionOn(const std::string& value) {
    const std::string lower = ZRSTD::AsciiLower(value);
    return lower == "true" || lower == "yes" || lower == "mandatory" || lower == "strict";
}

// The value of the first key present.
const std::string* FindAny(const std::map<std::string, std::string>& keys, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto it = keys.find(name); it != keys.end()) return &it->second;
    }
    return nullptr;
}

void ReadConnectionString(const ZRPAR::Params& params, SqlServerSettings& out) {
    std::string ignoredName;
    std::string text = GetDbConnectionStringI(false, ignoredName, params);
    auto keys = ParseConnectionString(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (const std::string* v = FindAny(keys, {"data source", "server", "address", "addr"})) out.server = ParseSqlServerAddress(*v);
    if (const std::string* v = FindAny(keys, {"failover partner"})) out.failoverPartner = *v;
    if (const std::string* v = FindAny(keys, {"initial catalog", "database"})) out.database = *v;
    if (const std::string* v = FindAny(keys, {"user id", "uid"})) out.login = *v;
    if (const std::string* v = FindAny(keys, {"password", "pwd"})) out.password = *v;
    if (const std::string* v = FindAny(keys, {"use encryption for data", "encrypt"})) out.encrypt = EncryptionOn(*v);
    if (const std::string* v = FindAny(keys, {"trustservercertificate", "trust server certificate"}); v && EncryptionOn(*v))
        out.caFile = kTrusted;
    for (auto& [key, value] : keys) OPENSSL_cleanse(value.data(), value.size());
}

}  // namespace

SqlServerAddress ParseSqlServerAddress(std::string_view text) {
    SqlServerAddress out;
    if (text.size() >= 4 && (text.substr(0, 4) == "tcp:" || text.substr(0, 4) == "TCP:")) text.remove_prefix(4);
    if (size_t comma = text.rfind(','); comma != std::string_view::npos) {
        std::string_view port = text.substr(comma + 1);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
            ThrowLayerError("The database server's port is not a port number.");
        out.port = n;
        text = text.substr(0, comma);
    }
    if (size_t slash = text.find('\\'); slash != std::string_view::npos) {
        out.instance = std::string(text.substr(slash + 1));
        text = text.substr(0, slash);
    }
    out.host = std::string(text);
    return out;
}

SqlServerSettings::~SqlServerSettings() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

void ReadSqlServerSettings(const ZRPAR::Params& params, SqlServerSettings& out) {
    if (params.Has("ZRSRV_CONNECTION_STRING")) {
        ReadConnectionString(params, out);
    } else {
        out.server = ParseSqlServerAddress(ReadTextSetting(params, "ZRDBCON_HOST"));
        if (unsigned port = ReadPortSetting(params, "ZRDBCON_PORT")) out.server.port = port;
        out.failoverPartner = ReadTextSetting(params, "ZRDBCON_FAILOVERPARTNER");
        out.database = ReadTextSetting(params, "ZRDBCON_DB");
        out.login = ReadTextSetting(params, "ZRDBCON_LOGIN");
        ReadPasswordSetting(params, "ZRDBCON_PASSWORD", out.password);
        out.encrypt = FlagOrEnvironment("ZRDBADO_UseEncryption") != "0";
        out.caFile = ReadTextSetting(params, "ZRDBCON_CAFILE");
    }
    if (out.server.host.empty()) ThrowLayerError("The connection settings name no database server.");
    if (out.caFile == kTrusted || FlagOrEnvironment("ZRDBADO_TrustServerCertificate") == "1") {
        out.caFile.clear();
    } else if (out.caFile.empty()) {
        out.caFile = FlagOrEnvironment("ZRDBADO_CaFile");
        if (out.caFile.empty()) out.caFile = "system";
    }
}

}  // namespace ZRDB
