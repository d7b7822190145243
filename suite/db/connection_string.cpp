/*
 * Builds the OLE DB connection string from the server settings, or takes a complete one stored in
 * them, and parses such strings back into lowercase keys. QuoteConnectionValue quotes values on
 * the way out and ParseConnectionString unquotes them on the way in, with the same doubled-quote
 * rule. The provider and encryption switches come from the server flags or the environment.
 */
#include "db/connection_string.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "db/db_error.h"
#include "db/setting_values.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "std/paths.h"
#include "std/trace.h"
#include "svc/settings.h"
#include "std/ascii.h"

namespace ZRDB {
namespace {

constexpr const char* kTrace = "ZRDBADO";
constexpr const char* kConnectionString = "ZRSRV_CONNECTION_STRING";

bool SwitchOn(const char* name) {
    // A nonzero server flag wins; otherwise only an environment value of exactly "1" turns the
    // switch on, so "true" or "yes" leave it off.
    if (ZRPRSS::LoadServerFlag(name, std::uint32_t{0}) != 0) return true;
    const char* env = std::getenv(name);
    return env && std::string_view(env) == "1";
}

// The complete string kept in the settings.
std::string StoredConnectionString(const ZRPAR::Value& value) {
    // Text is returned as it is. Bytes are unprotected locally, copied into the string, and the
    // plain buffer is released through ZRCMPWD::Free; any other kind raises.
    if (value.GetKind() == ZRPAR::Kind::String) return value.AsString();
    if (value.GetKind() != ZRPAR::Kind::Binary) ThrowLayerError("The connection setting ZRSRV_CONNECTION_STRING is not a connection string.");
    ZRCMPWD::Bytes plain = ZRCMPWD::UnprotectData(value.AsBinary());
    std::string text(plain.begin(), plain.end());
    ZRCMPWD::Free(plain);
    return text;
}

void Append(std::string& out, const char* key, std::string_view value) {
    out += key;
    out += '=';
    out += QuoteConnectionValue(value);
    out += ';';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

bool UseMsOleDbSql() { return SwitchOn("ZRDBADO_UseMSOLEDBSQL"); }
bool UseEnctyption() { return SwitchOn("ZRDBADO_UseEncryption"); }

std::string QuoteConnectionValue(std::string_view value) {
    if (value.empty()) return "\"\"";
    // Example: the value a"b c holds a blank and a quote, so it comes out as "a""b c"; the value
    // abc stays as it is.
    if (value.find_first_of(" ;'\"=") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string GetShortExeName() {
    static std::once_flag once;
    static std::string name;
    // call_once computes the name on the first call from any thread; a failed read of the
    // /proc/self/exe link leaves an empty path, so the name is empty.
    std::call_once(once, [] {
        std::error_code ec;
        name = std::filesystem::read_symlink("/proc/self/exe", ec).stem().string();
    });
    return name;
}

std::string GetDbConnectionStringI(bool useMsOleDbSql, std::string& databaseName, const ZRPAR::Params& settings) {
    if (const ZRPAR::Value* stored = settings.Find(kConnectionString)) {
        std::string result = StoredConnectionString(*stored);
        if (result.empty()) ZRSTD::ThrowGeneral("Assertion failed: !wstrResult.empty()");
        return result;
    }
    ZRSTD::Trace(4, kTrace, "GetDbConnectionStringI: bUse_MSOLEDBSQL={}", useMsOleDbSql ? 1 : 0);
    const std::string host = ReadTextSetting(settings, "ZRDBCON_HOST");
    const std::string database = ReadTextSetting(settings, "ZRDBCON_DB");
    const std::string login = ReadTextSetting(settings, "ZRDBCON_LOGIN");
    const std::string partner = ReadTextSetting(settings, "ZRDBCON_FAILOVERPARTNER");
    std::string password;
    ReadPasswordSetting(settings, "ZRDBCON_PASSWORD", password);

    // The pieces follow a fixed order: provider, catalog, security, optional encryption, data
    // source, optional failover partner, then application name.
    std::string result = useMsOleDbSql ? "Provider=MSOLEDBSQL;Use FMTONLY=true;" : "Provider=SQLOLEDB.1;";
    // An empty database names master in the string, while databaseName still receives the empty
    // setting.
    if (database.empty()) result += "Initial Catalog=master;";
    else Append(result, "Initial Catalog", database);
    // Without a login the string asks for integrated security, and no password is written even
    // when one is set.
    if (login.empty()) {
        result += "Integrated Security=SSPI;Persist Security Info=False;";
    } else {
        result += "Persist Security Info=False;";
        Append(result, "User ID", login);
        if (!password.empty()) Append(result, "Password", password);
    }
    // The local copy is cleansed once it has been appended; the copy inside result is not.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    const bool encrypt = UseEnctyption();
    ZRSTD::Trace(4, kTrace, "GetDbConnectionStringI: ZRDBADO_UseEncryption = {}", encrypt ? "True" : "False");
    if (encrypt) result += "Use Encryption for Data=True;";
    Append(result, "Data Source", host);
    if (!partner.empty()) Append(result, "Failover Partner", partner);
    Append(result, "Application Name", GetShortExeName() + ZRSTDSVC::GetSuffix());
    databaseName = database;
    return result;
}

void GenerateConnectionString(std::string& connectionString, std::string& databaseName, const ZRPAR::Params& settings) {
    ZRSTD::Measure measure(kTrace, "ZRDB::GenerateConnectionString");
    // The string goes to the suite's own tool, which reads either provider
    // name; no provider can be missing, so the switch alone decides.
    connectionString = GetDbConnectionStringI(UseMsOleDbSql(), databaseName, settings);
}

// Example: " A = 1 ; b='x''y' " gives a = 1 and b = x'y; an empty text gives an empty map.
std::map<std::string, std::string> ParseConnectionString(std::string_view text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t eq = text.find('=', i);
        const size_t semi = text.find(';', i);
        // No '=' before the next ';' means the part has no key, and it must then be blank:
        // "a=1;;b=2" and a trailing ';' pass, while "x;a=1" raises.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            // A part without a key: only blanks may stand between separators.
            const size_t end = semi == std::string_view::npos ? text.size() : semi;
            if (!Trim(text.substr(i, end - i)).empty()) ThrowLayerError("The connection string has a part without a value.");
            i = end + 1;
            continue;
        }
        const std::string key = ZRSTD::AsciiLower(Trim(text.substr(i, eq - i)));
        if (key.empty()) ThrowLayerError("The connection string has a value without a key.");
        // Only spaces, not tabs, are skipped before the value, so an opening quote can be seen.
        i = eq + 1;
        while (i < text.size() && text[i] == ' ') ++i;
        std::string value;
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i++];
            for (;;) {
                if (i >= text.size()) ThrowLayerError("The connection string has a value without its closing quote.");
                if (text[i] == quote) {
                    // A doubled quote inside stands for one quote character and does not close the
                    // value.
                    if (i + 1 < text.size() && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            while (i < text.size() && text[i] == ' ') ++i;
            // After the closing quote only spaces may come before ';' or the end of the text.
            if (i < text.size() && text[i] != ';') ThrowLayerError("The connection string has text after a quoted value.");
        } else {
            const size_t end = std::min(text.find(';', i), text.size());
            value = std::string(Trim(text.substr(i, end - i)));
            i = end;
        }
        // Steps over the ';' or past the end; a repeated key keeps its last value.
        ++i;
        out[key] = std::move(value);
    }
    return out;
}

}  // namespace ZRDB
