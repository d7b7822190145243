#include "common/module.h"
#include "database/ha_restore.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "database/sql_server_host.h"
#include "db/connection_string.h"
#include "database/mssql_checks.h"
#include "loc/localization.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

void Say(Reporter& reporter, int text, const std::vector<std::string>& params = {}) {
    reporter.ReportMessage(ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(text), params));
}

// The run's connection settings aimed at another server of the group or
// pair, in its master database. The server is named as the group or pair
// lists it (with its instance or port), so the run's own port and failover
// partner do not apply.
ZRPAR::ParamsPtr SettingsForServer(const ZRPAR::Params& run, const std::string& server) {
    ZRPAR::ParamsPtr settings;
    if (run.Has("ZRSRV_CONNECTION_STRING")) {
        std::string ignored;
        std::string text = ZRDB::GetDbConnectionStringI(false, ignored, run);
        auto keys = ZRDB::ParseConnectionString(text);
        OPENSSL_cleanse(text.data(), text.size());
        settings = ZRPAR::Params::Create();
        settings->Replace("ZRDBCON_DBTYPE", std::string("MSSQLSRV"));
        for (const auto& [key, name] : {std::pair{"user id", "ZRDBCON_LOGIN"}, {"uid", "ZRDBCON_LOGIN"},
                                        {"password", "ZRDBCON_PASSWORD"}, {"pwd", "ZRDBCON_PASSWORD"}}) {
            if (auto it = keys.find(key); it != keys.end()) settings->Replace(name, it->second);
        }
        for (auto& [key, value] : keys) OPENSSL_cleanse(value.data(), value.size());
    } else {
        settings = run.Clone();
        settings->Delete("ZRDBCON_PORT");
        settings->Delete("ZRDBCON_FAILOVERPARTNER");
    }
    settings->Replace("ZRDBCON_HOST", server);
    settings->Replace("ZRDBCON_DB", std::string("master"));
    return settings;
}

// A connection to another server of the group or pair. One that cannot be
// opened is traced; using it then raises that failure.
class ServerConnection {
public:
    ServerConnection(Reporter& reporter, const ZRPAR::Params& runSettings, std::string server)
        : m_server(std::move(server)) {
        try {
            m_storage = ZRDB_CreateDbConnStorageSingle(*SettingsForServer(runSettings, m_server));
            m_connection = m_storage->GetConnection();
            Say(reporter, ZRSTD::kTextConnectedTo, {m_server});
        } catch (const ZRSTD::Error& err) {
            ZRSTD::SayFailure2(1, err, kModule, "ServerConnection::ServerConnection");
            m_failure = err;
        }
    }
    ~ServerConnection() {
        if (m_storage) m_storage->Close();
    }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    const std::string& Name() const { return m_server; }
    ZRDB::DbConnection& Get() {
        if (!m_connection) throw *m_failure;
        return *m_connection;
    }

private:
    std::string m_server;
    ZRDB::DbConnStoragePtr m_storage;
    ZRDB::DbConnectionPtr m_connection;
    std::optional<ZRSTD::Error> m_failure;
};
using Servers = std::vector<std::unique_ptr<ServerConnection>>;

std::vector<std::vector<std::string>> Rows(ZRDB::DbConnection& connection, const std::string& query) {
    std::vector<std::vector<std::string>> rows;
    for (auto rs = connection.ExecuteQuery(query); !rs->IsEOF(); rs->MoveNext()) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < rs->GetFieldCount(); ++c) row.push_back(rs->GetField(c).value_or(""));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The restores of the sequence: each failure is traced and the sequence
// goes on, so that the database joins its group or pair again; the first
// failure decides the outcome at the end.
class RestoreSteps {
public:
    template <typename Step>
    void Run(Step step) {
        try {
            step();
        } catch (const ZRSTD::Error& err) {
            ZRSTD::SayFailure2(1, err, kModule, "RestoreSteps");
            if (!m_failure) m_failure = err;
        }
    }
    void ThrowFirstFailure() const {
        if (m_failure) throw *m_failure;
    }

private:
    std::optional<ZRSTD::Error> m_failure;
};

// A failure outside the restores: message 6 naming the folder as the
// current server sees it.
[[noreturn]] void ThrowSequenceError(const ZRSTD::Error& err, ZRDB::DbConnection& current, const ServerBackupFile& file) {
    bool onLinux = false;
    try {
        onLinux = ZRBK::IsLinuxSQL(current);
    } catch (const ZRSTD::Error& e) {
        ZRSTD::SayFailure2(4, e, kModule, "ThrowSequenceError");
    }
    ThrowSqlStepError(ZRBK::kTextServerBackupFailed, err, file.Folder(onLinux));
}

// One mirroring row as the statements use it.
struct Mirror {
    std::string partner;   // the partner's address, as a literal
    std::string instance;  // the partner's instance name
    std::string witness;   // the witness's address, as a literal; empty: none
};

[[noreturn]] void ThrowNotFound(int text) {
    const std::string message = ZRSTD::LocalizeString(text);
    ZRSTD::Error err("ZRSTD", ZRSTD::kErrorInvalidArg, {message});
    err.WithLoc(ZRSTD::LocRecord{"ZRSTD", text, {}});
    throw err;
}

// The seeds of the other replicas or the mirror, in the backup folder
// while the sequence runs: a full and a log backup of the restored
// database, taken after its recovery model is FULL (a replica or mirror
// joins only when it holds the primary's log up to its last log backup).
constexpr const char* kSeedFull = "orvsqldb-seed.bkp";
constexpr const char* kSeedLog = "orvsqldb-seed.trn";

class Seeds {
public:
    explicit Seeds(const ServerBackupFile& file) : full(file.Sibling(kSeedFull)), log(file.Sibling(kSeedLog)) {}
    ~Seeds() {
        for (const char* name : {kSeedFull, kSeedLog}) {
            try {
                ZRSTD::DeletePath(ZRSTD::JoinPath(full.localFolder, name));
            } catch (const ZRSTD::Error& err) {
                ZRSTD::SayFailure2(1, err, kModule, "Seeds");
            }
        }
    }
    Seeds(const Seeds&) = delete;
    Seeds& operator=(const Seeds&) = delete;

    // On the restored primary or principal.
    void Take(FlowData& flow, ZRDB::DbConnection& primary) {
        ZRDB::AutoUnlock lock(primary);
        const bool onLinux = ZRBK::IsLinuxSQL(primary);
        const std::string db = primary.MakeIdentifier(flow.wstrDbName);
        // The restore brought the backup's recovery model; a pair or group needs FULL,
        // and the log chain starts again with a full backup.
        primary.ExecuteStatement("ALTER DATABASE " + db + " SET RECOVERY FULL;");
        primary.ExecuteStatement("BACKUP DATABASE " + db + " TO DISK=" + primary.MakeStringLiteral(full.Path(onLinux), true) + " WITH INIT");
        primary.ExecuteStatement("BACKUP LOG " + db + " TO DISK=" + primary.MakeStringLiteral(log.Path(onLinux), true) + " WITH INIT");
    }
    // On a secondary or the mirror: both, without recovery.
    void Restore(FlowData& flow, ZRDB::DbConnection& other) const {
        RestoreSQLServer(flow, other, full, true);
        RestoreSqlServerLog(flow, other, log);
    }

private:
    ServerBackupFile full, log;
};

// The partners write and read the seeds in the backup folder: a restore
// through the (read-only) share cannot give them one.
void RequireWritableFolder(const ServerBackupFile& file) {
    if (!file.serverMayWrite)
        ZRSTD::ThrowGeneral("A database in an availability group or a mirroring pair is restored with backups its "
                            "servers write into the backup folder, which the temporary share offers read-only: use a "
                            "network folder the database servers may write.");
}

}  // namespace

void RestoreAlwaysOnServer(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& current,
                           const ServerBackupFile& file) {
    ZRSTD::Measure measure(kModule, "RestoreAlwaysOnServer");
    ZRDB::AutoUnlock lock(current);
    Say(reporter, ZRSTD::kTextAlwaysOnRestore);
    Say(reporter, ZRSTD::kTextAlwaysOnGetNames);
    // Names go into the statements quoted: nothing in them can change a statement.
    const std::string db = current.MakeIdentifier(flow.wstrDbName);
    std::string group;
    Servers secondaries;
    RestoreSteps restores;
    Seeds seeds(file);
    try {
        RequireWritableFolder(file);
        std::string primary;
        const auto rows = Rows(current, AvailabilityGroupQuery(current.MakeStringLiteral(flow.wstrDbName, true)));
        for (const auto& row : rows) {
            if (row.size() < 3) continue;
            if (group.empty()) {
                group = row[0];
                primary = row[1];
                Say(reporter, ZRSTD::kTextAlwaysOnFoundGroup, {group});
            }
            if (row[2] == primary) continue;
            Say(reporter, ZRSTD::kTextAlwaysOnFoundSecondary, {row[2]});
            secondaries.push_back(std::make_unique<ServerConnection>(reporter, *flow.pConnectionParams, row[2]));
            ZRSTD::Trace(4, kModule, "Found replica '{}' in AG '{}'", row[2], group);
        }
        if (group.empty()) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {"availability group of " + flow.wstrDbName});
        // Every replica must take its part before the group is changed.
        for (auto& secondary : secondaries)
            RequireSqlServerRights(secondary->Get(), flow.wstrDbName, true, true, true, secondary->Name());
        Say(reporter, ZRSTD::kTextAlwaysOnRemove);
        current.ExecuteStatement("ALTER AVAILABILITY GROUP " + current.MakeIdentifier(group) + " REMOVE DATABASE " + db + ";");
    } catch (const ZRSTD::Error& err) {
        ThrowSequenceError(err, current, file);
    }
    const std::string groupName = current.MakeIdentifier(group);

    Say(reporter, ZRSTD::kTextAlwaysOnRestorePrimary);
    bool seeded = false;
    restores.Run([&] {
        RestoreSQLServer(flow, current, file, false);
        seeds.Take(flow, current);
        seeded = true;
    });
    for (auto& secondary : secondaries) {
        Say(reporter, ZRSTD::kTextAlwaysOnRestoreSecondary, {secondary->Name()});
        if (seeded) restores.Run([&] { seeds.Restore(flow, secondary->Get()); });
    }

    try {
        Say(reporter, ZRSTD::kTextAlwaysOnJoinPrimary);
        current.ExecuteStatement("ALTER AVAILABILITY GROUP " + groupName + " ADD DATABASE " + db + ";");
        for (auto& secondary : secondaries) {
            Say(reporter, ZRSTD::kTextAlwaysOnJoinSecondary, {secondary->Name()});
            ZRDB::DbConnection& connection = secondary->Get();
            ZRDB::AutoUnlock secondaryLock(connection);
            connection.ExecuteStatement("ALTER DATABASE " + db + " SET HADR AVAILABILITY GROUP = " + groupName + ";");
        }
    } catch (const ZRSTD::Error& err) {
        restores.ThrowFirstFailure();
        ThrowSequenceError(err, current, file);
    }
    restores.ThrowFirstFailure();
}

void RestoreMirroringServer(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& current,
                            const ServerBackupFile& file) {
    ZRSTD::Measure measure(kModule, "RestoreMirroringServer");
    ZRDB::AutoUnlock lock(current);
    Say(reporter, ZRSTD::kTextMirroringRestore);
    Say(reporter, ZRSTD::kTextMirroringGetPartner);
    const std::string db = current.MakeIdentifier(flow.wstrDbName);
    const std::string query = MirroringQuery(current.MakeStringLiteral(flow.wstrDbName, true));
    std::optional<Mirror> mirror;
    std::unique_ptr<ServerConnection> partner;
    std::string currentAddress;
    RestoreSteps restores;
    Seeds seeds(file);
    try {
        RequireWritableFolder(file);
        for (const auto& row : Rows(current, query)) {
            if (row.size() < 3) continue;
            mirror = Mirror{current.MakeStringLiteral(row[0], true), row[1],
                            row[2].empty() ? std::string() : current.MakeStringLiteral(row[2], true)};
            Say(reporter, ZRSTD::kTextMirroringFoundPartner, {mirror->partner, mirror->instance, mirror->witness});
            ZRSTD::Trace(4, kModule, "Found partner {} ({}) and witness {}", mirror->partner, mirror->instance,
                         mirror->witness);
            partner = std::make_unique<ServerConnection>(reporter, *flow.pConnectionParams, mirror->instance);
        }
        // Nothing has been changed yet.
        if (!mirror) ThrowNotFound(ZRSTD::kTextMirroringNoPartner);
        RequireSqlServerRights(partner->Get(), flow.wstrDbName, true, true, false, partner->Name());

        Say(reporter, ZRSTD::kTextMirroringGetCurrent);
        {
            ZRDB::DbConnection& connection = partner->Get();
            ZRDB::AutoUnlock partnerLock(connection);
            for (const auto& row : Rows(connection, query)) {
                if (row.empty()) continue;
                currentAddress = current.MakeStringLiteral(row[0], true);
                Say(reporter, ZRSTD::kTextMirroringFoundCurrent, {currentAddress});
                ZRSTD::Trace(4, kModule, "Found current TCP: {}", currentAddress);
            }
        }
        if (currentAddress.empty()) ThrowNotFound(ZRSTD::kTextMirroringNoCurrent);

        Say(reporter, ZRSTD::kTextMirroringRemove);
        current.ExecuteStatement("ALTER DATABASE " + db + " SET PARTNER OFF;");
    } catch (const ZRSTD::Error& err) {
        ThrowSequenceError(err, current, file);
    }

    Say(reporter, ZRSTD::kTextMirroringRestorePrimary);
    bool seeded = false;
    restores.Run([&] {
        RestoreSQLServer(flow, current, file, false);
        Say(reporter, ZRSTD::kTextMirroringFullRecovery);
        seeds.Take(flow, current);
        seeded = true;
    });
    Say(reporter, ZRSTD::kTextMirroringRestoreMirror);
    if (seeded) restores.Run([&] { seeds.Restore(flow, partner->Get()); });

    try {
        Say(reporter, ZRSTD::kTextMirroringJoinMirror);
        {
            ZRDB::DbConnection& connection = partner->Get();
            ZRDB::AutoUnlock partnerLock(connection);
            connection.ExecuteStatement("ALTER DATABASE " + db + " SET PARTNER = " + currentAddress + ";");
        }
        Say(reporter, ZRSTD::kTextMirroringJoinCurrent);
        current.ExecuteStatement("ALTER DATABASE " + db + " SET PARTNER = " + mirror->partner + ";");
        if (!mirror->witness.empty()) {
            Say(reporter, ZRSTD::kTextMirroringWitness);
            current.ExecuteStatement("ALTER DATABASE " + db + " SET WITNESS = " + mirror->witness + ";");
        }
    } catch (const ZRSTD::Error& err) {
        restores.ThrowFirstFailure();
        ThrowSequenceError(err, current, file);
    }
    restores.ThrowFirstFailure();
}

}  // namespace ZRBK
