#include <map>

#include "db/db_connection.h"
#include "db/db_error.h"
#include "db/mssql_connection.h"
#include "db/mysql_connection.h"
#include "std/trace.h"

namespace ZRDB {
namespace {

struct Drivers {
    std::mutex lock;
    std::map<std::string, DbDriver> byEngine{{"MYSQL", OpenMySqlConnection}, {"MSSQLSRV", OpenSqlServerConnection}};
};

Drivers& TheDrivers() {
    static Drivers drivers;
    return drivers;
}

}  // namespace

void RegisterDbDriver(const std::string& engine, DbDriver driver) {
    auto& drivers = TheDrivers();
    std::lock_guard guard(drivers.lock);
    drivers.byEngine[engine] = std::move(driver);
}

std::string EngineOf(const ZRPAR::Params& connectionParams) {
    if (connectionParams.Has("ZRSRV_CONNECTION_STRING")) return "MSSQLSRV";
    std::string type = connectionParams.GetString("ZRDBCON_DBTYPE", "");
    return type.empty() ? "MSSQLSRV" : type;
}

DbConnStorage::DbConnStorage(ZRPAR::ParamsPtr connectionParams, DbDriver driver)
    : m_params(std::move(connectionParams)), m_driver(std::move(driver)) {}

DbConnStorage::~DbConnStorage() { Close(); }

DbConnectionPtr DbConnStorage::GetConnection() {
    std::lock_guard guard(m_lock);
    if (m_connection && m_connection->IsBroken()) {
        ZRSTD::Trace(1, "ZRDB", "DbConnStorage: the connection broke, opening a new one");
        m_connection->Close();
        m_connection.reset();
    }
    if (!m_connection) m_connection = m_driver(*m_params);
    return m_connection;
}

void DbConnStorage::Close() noexcept {
    std::lock_guard guard(m_lock);
    if (m_connection) m_connection->Close();
    m_connection.reset();
}

}  // namespace ZRDB

ZRDB::DbConnStoragePtr ZRDB_CreateDbConnStorageSingle(const ZRPAR::Params& connectionParams) {
    ZRDB::InitDbTexts();
    const std::string engine = ZRDB::EngineOf(connectionParams);
    ZRDB::DbDriver driver;
    {
        auto& drivers = ZRDB::TheDrivers();
        std::lock_guard guard(drivers.lock);
        if (auto it = drivers.byEngine.find(engine); it != drivers.byEngine.end()) driver = it->second;
    }
    if (!driver) ZRDB::ThrowLayerError("The database engine '" + engine + "' is not supported on this platform.");
    ZRSTD::Trace(4, "ZRDB", "ZRDB_CreateDbConnStorageSingle: engine {}", engine);
    return std::make_shared<ZRDB::DbConnStorage>(connectionParams.Clone(), std::move(driver));
}
