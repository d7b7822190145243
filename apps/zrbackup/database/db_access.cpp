#include "common/module.h"
#include "database/db_access.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "db/db_connection.h"
#include "db/mssql_settings.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "std/error.h"
#include "std/file.h"
#include "std/process.h"
#include "std/trace.h"
#include "std/ascii.h"

namespace ZRBK {
namespace {

constexpr const char* kTrace = "DBINST";

bool IsHex(const std::string& text) {
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// "S-1-5-21-...": revision, authority and sub-authorities, as the binary
// form lays them out (authority big-endian, sub-authorities little-endian).
std::optional<std::vector<std::uint8_t>> SidFromText(const std::string& text) {
    if (text.rfind("S-1-", 0) != 0) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (size_t at = 4; at <= text.size();) {
        size_t end = text.find('-', at);
        if (end == std::string::npos) end = text.size();
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, n);
        if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
        parts.push_back(n);
        at = end + 1;
    }
    if (parts.empty() || parts.size() > 16 || parts[0] >= (1ull << 48)) return std::nullopt;
    std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(parts.size() - 1)};
    for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(parts[0] >> shift));
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
        for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(parts[i] >> shift));
    }
    return sid;
}

std::optional<std::string> SidToText(const std::vector<std::uint8_t>& sid) {
    if (sid.size() < 8 || sid[0] != 1 || sid.size() != 8u + 4u * sid[1]) return std::nullopt;
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (size_t at = 8; at < sid.size(); at += 4)
        text += "-" + std::to_string(sid[at] | sid[at + 1] << 8 | sid[at + 2] << 16 | static_cast<std::uint32_t>(sid[at + 3]) << 24);
    return text;
}

// Asks winbind; nothing when it is not installed or does not know the name
// (this computer is then in no domain, or the name is not a domain's).
std::optional<std::string> Winbind(const std::string& option, const std::string& value) {
    try {
        ZRSTD::ProcessRun run;
        run.argv = {"wbinfo", option, value};
        run.capture = true;
        run.timeout = std::chrono::seconds(60);
        auto result = ZRSTD::RunProcess(run);
        if (result.exitCode == 0) {
            std::string out = result.output;
            out.erase(out.find_last_not_of(" \r\n") + 1);
            return out;
        }
        ZRSTD::Trace(4, kTrace, "wbinfo {} '{}': exit {} ({})", option, value, result.exitCode, result.output);
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(4, err, kTrace, "Winbind");
    }
    return std::nullopt;
}

// "DOMAIN\user" with the domain in upper case; other forms as they are.
std::string NormaliseAccount(const std::string& account) {
    const size_t slash = account.find('\\');
    if (slash == std::string::npos || account.find('\\', slash + 1) != std::string::npos) return account;
    return ZRSTD::AsciiUpper(std::string_view(account).substr(0, slash)) + account.substr(slash);
}

std::string CurrentDatabase(ZRDB::DbConnection& connection) {
    auto rs = connection.ExecuteQuery("SELECT DB_NAME() AS Name");
    const std::string name = rs->IsEOF() ? std::string() : rs->GetField(0).value_or("");
    if (name.empty()) ZRSTD::ThrowGeneral("Assertion failed: wstrDbName");
    return name;
}

}  // namespace

std::optional<std::string> LookupAccountSidHex(const std::string& account) {
    auto answer = Winbind("--name-to-sid", account);
    if (!answer) return std::nullopt;
    auto sid = SidFromText(answer->substr(0, answer->find(' ')));
    if (!sid) ZRSTD::ThrowGeneral("winbind answered with something that is no SID for '" + account + "'.");
    return ZRCMPWD::Hex(*sid);
}

void DoSetupDbAccess(ZRDB::DbConnection* connection, const ZRPAR::Params& settings, const std::string& account,
                     const AccountSidLookup& lookup) {
    if (!connection) ZRSTD::ThrowGeneral("Assertion failed: pCon");
    if (ZRDB::EngineOf(settings) != "MSSQLSRV") return;
    ZRDB::AutoUnlock lock(*connection);
    const std::uint32_t flags = connection->GetServerFlags();
    std::string login;
    {
        ZRDB::SqlServerSettings server;
        ZRDB::ReadSqlServerSettings(settings, server);
        login = server.login;
    }
    ZRSTD::Trace(4, kTrace, "DoSetupDbAccess: szwAccount='{}', szwLogin='{}', dwFlags=0x{:X}", account, login, flags);
    if (account.empty() || !login.empty() || (flags & ZRDB::kServerCloud)) return;

    ZRSTD::Measure measure(kTrace, "Adjusting DBMS access", 1);
    const std::string name = NormaliseAccount(account);
    const std::optional<std::string> sid = lookup(name);
    if (!sid) {
        ZRSTD::Trace(1, kTrace, "DoSetupDbAccess: '{}' is no account of a domain this computer belongs to; "
                                "access to the database left as restored", name);
        return;
    }
    if (!IsHex(*sid)) ZRSTD::ThrowGeneral("The SID of '" + name + "' is not hexadecimal.");
    const std::string literal = connection->MakeStringLiteral(name, true);
    const std::string principal = connection->MakeIdentifier(name);
    const std::string database = connection->MakeIdentifier(CurrentDatabase(*connection));
    // A login of that name with another SID (an account of the source
    // installation's domain) goes, once the database has been handed to sa.
    connection->ExecuteStatement("IF EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = " + literal +
                                 " AND sid <> 0x" + *sid + ") BEGIN ALTER AUTHORIZATION ON DATABASE::" + database +
                                 " TO [sa];DROP LOGIN " + principal + ";END");
    connection->ExecuteStatement("IF EXISTS (SELECT * FROM sys.database_principals WHERE name = " + literal +
                                 ") DROP USER " + principal + ";");
    connection->ExecuteStatement("IF NOT EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = " + literal +
                                 ") CREATE LOGIN " + principal + " FROM WINDOWS WITH DEFAULT_DATABASE=[master];");
    connection->ExecuteStatement("ALTER AUTHORIZATION ON DATABASE::" + database + " TO " + principal + ";");
}

std::optional<std::string> ServerServiceAccount() {
    const std::string registry = ZRPRSS::GetRegistryLocation();
    std::string hex;
    if (ZRSTD::IfExists(registry)) {
        auto storage = ZRPRSS::CreateSettingsStorage(registry, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        if (storage->Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, kServiceSection))
            hex = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, kServiceSection)
                      ->GetString("servicedata", "");
    }
    if (hex.empty()) {
        ZRSTD::Trace(1, kModule, "No service account of the server is recorded: database access left as restored");
        return std::nullopt;
    }
    ZRCMPWD::Bytes bytes;
    std::optional<std::string> sid;
    if (ZRCMPWD::Unhex(hex, bytes)) sid = ZRBK::SidToText(bytes);
    if (!sid) ZRSTD::ThrowGeneral("The service account recorded for the server (servicedata) is no SID.");
    auto answer = ZRBK::Winbind("--sid-to-name", *sid);
    if (!answer) {
        ZRSTD::Trace(1, kModule, "The service account {} is unknown here (this computer is not joined to a domain): "
                                 "database access left as restored", *sid);
        return std::nullopt;
    }
    // "DOMAIN\name 1": the name, then the kind of account.
    const size_t kind = answer->find_last_of(' ');
    return kind == std::string::npos ? *answer : answer->substr(0, kind);
}

void SetupDbAccessAfterRestore(FlowData& flow) {
    if (flow.nBackupDbType != kDbSqlServer) return;
    ZRSTD::Trace(4, kModule, "Lets set DbAccess");
    const std::optional<std::string> account = ServerServiceAccount();
    if (!account) return;
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    // The database step left the session in master.
    connection->ExecuteStatement("USE " + connection->MakeIdentifier(flow.wstrDbName));
    ZRBK::DoSetupDbAccess(connection.get(), *flow.pConnectionParams, *account);
}

}  // namespace ZRBK
