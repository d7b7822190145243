#include "database/db_info.h"

#include "common/messages.h"
#include "common/product_version.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {
namespace {
constexpr const char* kDbVersionKey = "ZRBKP_VAL_DB_VERSION";
}

int ConvertDbType(const ZRPAR::Params& tree) {
    const ZRPAR::Params* where = &tree;
    if (const ZRPAR::Value* sub = tree.Find("ZRSRV_CONNECTION_DATA"); sub && sub->GetKind() == ZRPAR::Kind::Params)
        where = sub->AsParams().get();
    std::string type;
    try {
        type = where->GetString("ZRDBCON_DBTYPE");
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(5, e, "ZRBACKUP", "ConvertDbType");
    }
    if (type.empty() || type == "MSSQLSRV") return kDbSqlServer;
    if (type == "MYSQL") return kDbMySql;
    return kDbUnknown;
}

const char* DbTypeText(int type) {
    switch (type) {
        case kDbSqlServer: return "MSSQLSRV";
        case kDbMySql: return "MYSQL";
        default: return nullptr;
    }
}

std::uint64_t AcquireDbVersion(FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "AcquireDbVersion");
    flow.CheckConStorage();
    auto version = flow.pDbStorage->GetServerVersion();
    if (!version) ZRSTD::ThrowGeneral("Assertion failed: pDbSrvVer");
    const std::uint64_t result = version->GetVersion();
    ZRSTD::Trace(4, "ZRBACKUP", "AcquireDbVersion: 0x{:X}", result);
    return result;
}

std::uint64_t AcquireDbSchemaVersion() {
    ZRSTD::Measure measure("ZRBACKUP", "AcquireDbSchemaVersion");
    auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                 ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    const int type = ConvertDbType(*storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87"));
    const char* module = type == kDbSqlServer ? "zrdb_mssql" : type == kDbMySql ? "zrdb_mysql" : nullptr;
    if (!module) ZRSTD::ThrowGeneral("Assertion failed: szwModuleName");
    ZRSTD::Trace(4, "ZRBACKUP", "AcquireDbSchemaVersion: wstrModule={}", module);
    // The suite records the version of each installed database module in
    // its product information, as a dotted version.
    const std::uint64_t version =
        ParseProductVersion(ZRPRSS::GetProductInfo(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion)
                                ->GetString(std::string(module) + "_version"));
    ZRSTD::Trace(4, "ZRBACKUP", "AcquireDbSchemaVersion: qwFileVer=0x{:X}", version);
    return version;
}

ZRPAR::ParamsPtr ConnectionParamsOf(const ZRPAR::Params& serverSection) {
    ZRPAR::ParamsPtr params;
    if (const ZRPAR::Value* cs = serverSection.Find("ZRSRV_CONNECTION_STRING")) {
        params = ZRPAR::Params::Create();
        params->Replace("ZRSRV_CONNECTION_STRING", cs->Clone());
    } else if (const ZRPAR::Value* data = serverSection.Find("ZRSRV_CONNECTION_DATA")) {
        params = data->AsParams("ZRSRV_CONNECTION_DATA")->Clone();
    } else {
        ZRSTD::ThrowGeneral("Assertion failed: No database settings");
    }
    return params;
}

void GetDatabaseInfo(const BackupPlace& place, FlowData& flow, const ZRPRSS::SettingsStorage& storage) {
    ZRSTD::Measure measure("ZRBACKUP", "GetDatabaseInfo");
    auto settings = storage.Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
    flow.nInstalledDbType = ConvertDbType(*settings);
    if (!place.restore) {
        flow.nBackupDbType = flow.nInstalledDbType;
        const char* text = DbTypeText(flow.nBackupDbType);
        if (!text) ZRSTD::ThrowGeneral("Assertion failed: Unknown database type");
        if (!flow.pSrvInfo) flow.pSrvInfo = ZRPAR::Params::Create();
        flow.pSrvInfo->Replace("ZRDBCON_DBTYPE", std::string(text));
    } else {
        flow.nBackupDbType = ConvertDbType(*flow.pSrvInfo);
        if (flow.nBackupDbType != flow.nInstalledDbType) ThrowLocalizedError(ZRBK::kTextIncompatibleDbServers);
    }

    flow.pConnectionParams = ConnectionParamsOf(*settings);
    flow.wstrDbName = settings->GetString("ZRSRV_DATABASENAME");
    ZRSTD::Trace(4, "ZRBACKUP", "SQL Server database: '{}'", flow.wstrDbName);

    if (place.restore) {
        // A backup made before versions were recorded counts as version 1.0.
        std::uint64_t backedUp = 0x0000000100000000ull;
        if (const ZRPAR::Value* v = flow.pSrvInfo->Find(kDbVersionKey); v && v->GetKind() == ZRPAR::Kind::Long)
            backedUp = static_cast<std::uint64_t>(v->AsLong());
        if (backedUp != 0) {
            const std::uint64_t current = AcquireDbVersion(flow);
            if (current < backedUp) {
                ZRSTD::Trace(1, "ZRBACKUP", "GetDatabaseInfo: database server 0x{:X} is older than the backup's 0x{:X}",
                             current, backedUp);
                ThrowLocalizedError(ZRBK::kTextIncompatibleDbServers);
            }
        }
    } else {
        flow.pSrvInfo->Replace(kDbVersionKey, static_cast<std::int64_t>(AcquireDbVersion(flow)));
    }
}

}  // namespace ZRBK
