// Settings of a sample installation: every section a backup carries, with
// values of every kind, plus values and a section that no backup copies;
// and the "settings" digest over all storages.

#include <cstdio>

#include "command.h"
#include "db/mysql_settings.h"
#include "std/sha256.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "settings/section_tables.h"
#include "std/error.h"
#include "std/guid.h"
#include "std/paths.h"

namespace zrsuite {
namespace {

// The kind of value follows i % 6: string, int32, bool, int64, binary, nested tree. For example,
// i=3 gives 0x100000003, which does not fit in 32 bits. i=2 gives false (2 % 4 != 0), and i=8
// gives true.
ZRPAR::Value SampleValue(const std::string& name, int i) {
    switch (i % 6) {
        case 0: return std::string("value of ") + name;
        case 1: return static_cast<std::int32_t>(1000 + i);
        case 2: return i % 4 == 0;
        case 3: return static_cast<std::int64_t>(0x100000000LL + i);
        // i*7 is narrowed to a byte, so it wraps modulo 256.
        case 4: return ZRPAR::Binary{static_cast<std::uint8_t>(i), 0, 0xFF, static_cast<std::uint8_t>(i * 7)};
        default: {
            auto nested = ZRPAR::Params::Create();
            nested->Replace("port", static_cast<std::int32_t>(13000 + i));
            nested->Replace("hosts", ZRPAR::Array{std::string("a.example"), std::string("b.example")});
            return nested;
        }
    }
}

// A whole section: a handful of values of every kind.
ZRPAR::Params WholeSection(const std::string& section) {
    ZRPAR::Params tree;
    // Names section_V0 to section_V5, one value of each kind.
    for (int i = 0; i < 6; ++i) tree.Replace(section + "_V" + std::to_string(i), SampleValue(section, i));
    return tree;
}

// Creates the storage if it is missing, then writes each row's whole section, extended by the
// names the row lists.
void FillStorage(const std::string& path, std::span<const ZRBK::SectionEntry> rows) {
    auto storage = ZRPRSS::CreateSettingsStorage(path, ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    for (const auto& row : rows) {
        ZRPAR::Params tree = WholeSection(row.section);
        int i = 0;
        // row.values is either null or a null-terminated list of names; the kind counter starts
        // again at 0 for each row.
        for (auto* p = row.values; p && *p; ++p) tree.Replace(*p, SampleValue(*p, i++));
        storage->Update(row.product, row.version, row.section, tree);
    }
    // A section no backup names: a restore must leave it as it finds it.
    const auto& first = rows.front();
    // rows must not be empty, because front() on an empty span is undefined.
    storage->Update(first.product, first.version, "ZRSUITE_UNLISTED", WholeSection("ZRSUITE_UNLISTED"));
}

void CreateSettings(const std::string&, const std::vector<std::string>& args) {
    FillStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3), ZRBK::ServerStorageSections());
    FillStorage(ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion),
                ZRBK::AdmPrivSections());
    FillStorage(ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion),
                ZRBK::NagPrivSections());

    // Reopens the server storage that FillStorage has just filled; the sections added below sit
    // beside the filled ones.
    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    ZRPAR::Params identity;
    identity.Replace("ZRSRV_SP_SERVERID", ZRSTD::CreateGUIDString());
    // The default "zrsrv_db" also appears for ZRDBCON_DB below; both must change together.
    identity.Replace("ZRSRV_DATABASENAME", Option(args, "--db-name", "zrsrv_db"));
    // MySQL by default; "--db-type MSSQLSRV" for a SQL Server (on 1433
    // unless a port is given; a named instance "host\\name" without a port
    // gets none, so the driver asks the server's browser service for it).
    const std::string dbType = Option(args, "--db-type", "MYSQL");
    const std::string host = Option(args, "--db-host", "localhost");
    auto connection = ZRPAR::Params::Create();
    connection->Replace("ZRDBCON_DBTYPE", dbType);
    connection->Replace("ZRDBCON_HOST", host);
    // Default ports, for example: MSSQLSRV with "db\\inst" gives none, so no port value is
    // written; MSSQLSRV with "localhost" gives 1433; MYSQL gives 3306.
    const bool namedInstance = dbType == "MSSQLSRV" && host.find('\\') != std::string::npos;
    if (const std::string port = Option(args, "--db-port", namedInstance ? "" : dbType == "MSSQLSRV" ? "1433" : "3306"); !port.empty())
        connection->Replace("ZRDBCON_PORT", static_cast<std::int32_t>(std::stoi(port)));
    connection->Replace("ZRDBCON_LOGIN", Option(args, "--db-login", "zrsrv"));
    connection->Replace("ZRDBCON_DB", Option(args, "--db-name", "zrsrv_db"));
    if (const std::string password = Option(args, "--db-password"); !password.empty()) {
        connection->Replace("ZRDBCON_PASSWORD", password);
        // The connection tree is replaced by the one WithProtectedPassword returns; without
        // --db-password no password value is written at all.
        connection = ZRDB::WithProtectedPassword(*connection);
    }
    identity.Replace("ZRSRV_CONNECTION_DATA", connection);
    // Values of "87" that no backup copies.
    identity.Replace("ZRSRV_SP_LOCAL_ONLY_STATE", static_cast<std::int32_t>(7));
    server->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87", identity);
    ZRPAR::Params packages;
    packages.Replace("PackagesOtherValue", std::string("kept by a restore"));
    server->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "Packages", packages);
    // An agent-product section in the server storage; the digest reads both products from that
    // storage.
    server->Update(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "ZRNAG_SECTION_SERVERDATA",
                   WholeSection("ZRNAG_SECTION_SERVERDATA"));

    auto agent = ZRPRSS::CreateSettingsStorage(
        ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion), ZRPRSS::kCreateIfMissing,
        ZRPRSS::kAccessReadWrite);
    ZRPAR::Params hostId;
    hostId.Replace("ZRNAG_HOSTID", ZRSTD::CreateGUIDString());
    // A fixed value above 32 bits, so the int64 kind is exercised here too.
    hostId.Replace("ZRNAG_LONGID", static_cast<std::int64_t>(0x1234567890LL));
    agent->Update(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "ZRNAG_HOSTID_SECTION", hostId);

    // The product info storage is not among those that SettingsDigest hashes.
    auto info = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kProductInfo, 3),
                                              ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    ZRPAR::Params modules;
    modules.Replace("zrdb_mysql_version", std::string("15.1.0.5000"));
    modules.Replace("zrdb_mssql_version", std::string("15.1.0.5000"));
    info->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, ZRPRSS::kProductInfoSection, modules);
}

// One line per section of every storage the backup touches: its place and
// a hash of its serialised tree (stable: trees keep their names in order).
std::vector<std::string> SettingsDigest(const std::string&) {
    std::vector<std::string> lines;
    // A named storage, its path, and the product/version pairs whose sections are hashed.
    struct Storage {
        const char* name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> products;
    } storages[] = {
        {"server",
         ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
         {{ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion}, {ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion}}},
        {"private-1093",
         ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion),
         {{ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion}}},
        {"private-1103",
         ZRPRSS::GetPrivateSettingsLocation(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion),
         {{ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion}}},
    };
    // A storage that fails to open with a ZRSTD::Error gives a "NAME missing" line, and the digest
    // goes on with the rest.
    for (const auto& s : storages) {
        ZRPRSS::SettingsStoragePtr storage;
        try {
            storage = ZRPRSS::CreateSettingsStorage(s.path, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        } catch (const ZRSTD::Error&) {
            lines.push_back(std::string(s.name) + " missing");
            continue;
        }
        // Each line reads like "server PRODUCT/VERSION/SECTION HEX", in the order that Sections
        // returns.
        for (const auto& [product, version] : s.products)
            for (const auto& section : storage->Sections(product, version))
                lines.push_back(std::string(s.name) + " " + product + "/" + version + "/" + section + " " +
                                ZRSTD::Sha256Hex(ZRPAR::SerializeToMemory(*storage->Read(product, version, section))));
    }
    return lines;
}

// && stops at the first Register that returns false, so the digest part is registered only after
// the init step.
const bool registered = Register(InitStep{10, "settings", CreateSettings}) &&
                        Register(DigestPart{"settings", SettingsDigest});

}  // namespace
}  // namespace zrsuite
