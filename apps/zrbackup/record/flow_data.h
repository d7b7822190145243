// The record that the steps of one run share.
#pragma once

#include <cstdint>
#include <string>

#include "db/db_connection.h"
#include "metadata/bkp_metadata.h"
#include "par/params.h"

namespace ZRBK {

enum DbType : int { kDbUnknown = 0, kDbSqlServer = 1, kDbMySql = 2 };

struct FlowData {
    std::string wstrSettingsStoragePath;  // the server's settings storage, set by OpenSettingsStorage
    std::string wstrDbNameForIdentity;    // database name for the identity step's "use"
    ZRPAR::ParamsPtr pSrvInfo;            // the server-info tree ("srvinfo.dat")
    ZRPAR::ParamsPtr pConnectionParams;   // the server's database connection settings
    int nBackupDbType = kDbUnknown;       // backup: installed type; restore: the backup's
    int nInstalledDbType = kDbUnknown;
    std::string wstrDbName;               // the server's database ("ZRSRV_DATABASENAME")
    // The string owner is declared before the lists that point into it, so
    // the lists go first when the record ends.
    ZRBK::CMetaData metadata;
    ZRBK::SectionList sectionsSs;       // kind 0: the server's settings storage
    ZRBK::SectionList sectionsAdmPriv;  // kind 1: private storage of "1093"
    ZRBK::SectionList sectionsNagPriv;  // kind 2: private storage of "1103"
    std::uint64_t backedUpServerVersion = 0;   // set at restore from "srvinfo.dat"

    // The database layer, built on first use. Declared last so that they end
    // first: the cached connection, then the storage (which closes its
    // connection), then the literal maker.
    std::shared_ptr<ZRDB::DbLiterals> pLiterals;
    ZRDB::DbConnStoragePtr pDbStorage;
    ZRDB::DbConnectionPtr pConnection;

    // Builds the connection storage from pConnectionParams unless it exists.
    void CheckConStorage();
};

// The run's connection to the server's database, opened on first use and
// kept until the record ends.
ZRDB::DbConnectionPtr GetConnection(FlowData& flow);
// The storage's literal maker, cached in the record on first use.
ZRDB::DbLiterals& GetLiterals(FlowData& flow);

}  // namespace ZRBK
