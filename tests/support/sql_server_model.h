// A SQL Server as a model with state, the test peer of the program's SQL
// Server steps. It listens through the scripted TDS server (tds_server.h)
// and so is reached through the program's real unixODBC and FreeTDS stack;
// every statement is read with the grammar of sql_grammar.h and answered
// from the model's state as the server documents it:
//
// - databases with their files, recovery model, state (ONLINE, RESTORING),
//   user access (MULTI_USER, SINGLE_USER), owner, procedures, whether a
//   check finds them damaged, and their log as numbers (log sequence);
// - sessions: the program's connections and other clients' sessions on a
//   database, which come back after KILL as often as the test says
//   (clients reconnect) — a database in use refuses RESTORE with 3101;
// - logins with their server roles and permissions: a statement that needs
//   a right the login lacks is refused (262, 297, 3110, 5011, 6102,
//   15151, 15247), catalog views show only what the login may see
//   (sys.master_files, sys.sysprocesses), HAS_PERMS_BY_NAME and
//   IS_SRVROLEMEMBER answer from the same rights;
// - a platform (Windows or Linux) and its path rules: a path the platform
//   cannot open is 3201 for a backup device and 5133 for a database file;
//   backup devices are real files in folders of this computer that the
//   test mounts under the server's names; a backup is appended to a device
//   unless WITH INIT, and a restore reads the device's first backup set;
// - backups with their log chain: BACKUP LOG needs FULL recovery (4208)
//   and a full backup since (4214); RESTORE LOG needs a database restored
//   WITH NORECOVERY whose point the log covers (4305, 4326);
// - availability groups and mirroring pairs between models of one
//   network: a secondary or mirror joins only when restored WITH
//   NORECOVERY from the primary's backups up to its last log backup
//   (1478); ADD DATABASE needs FULL recovery and a full backup; a
//   witness address must be given (an empty one is refused).
//
// Anything outside the grammar is a syntax error (102). What the model does
// not know a real server does differently is in docs/database.md.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sql_grammar.h"
#include "support/tds_server.h"

namespace zrtest {

enum class SqlPlatform { Windows, Linux };

struct SqlModelFile {
    std::string name, physical, type;  // type: ROWS or LOG
    bool operator==(const SqlModelFile&) const = default;
};

struct SqlModelDatabase {
    std::vector<SqlModelFile> files;
    std::string recovery = "SIMPLE";   // FULL, SIMPLE, BULK_LOGGED
    std::string state = "ONLINE";      // ONLINE, RESTORING
    std::string access = "MULTI_USER"; // MULTI_USER, SINGLE_USER
    std::string owner = "sa";          // the login that owns it
    std::set<std::string> procedures;  // procedures in its dbo schema (upper case)
    bool damaged = false;              // DBCC CHECKDB finds errors
    bool repairable = true;            // its repair procedure mends it
    int repairs = 0, shrinks = 0;      // repair procedure runs, DBCC SHRINKDATABASE runs
    std::string content = "original";  // stands for the data: backups carry it
    // The log: its current end, where the last log backup ended, whether a
    // full backup began the chain since the recovery model became FULL.
    long logEnd = 10;
    long logBackedUp = 0;
    bool chainStarted = false;
    long restoredTo = 0;               // while RESTORING: the point reached
    bool logRestored = false;          // while RESTORING: a log backup applied
    std::string lineage = "L0";        // which backups can continue it
    std::string group;                 // the availability group it is joined to
    std::string partner, witness;      // mirroring: the partner's and witness's addresses
};

struct SqlModelLogin {
    std::string password;
    std::set<std::string> roles;        // sysadmin, dbcreator
    std::set<std::string> permissions;  // server permissions, e.g. VIEW SERVER STATE
};

class SqlServerModel;

// The models that reach each other (replicas, partners), by endpoint and
// by instance name; they share one lock.
struct SqlNetwork {
    std::mutex lock;
    std::map<std::string, SqlServerModel*> byEndpoint, byInstance;
    struct Group {
        std::string primary;                 // instance name
        std::vector<std::string> replicas;   // instance names, the primary too
        std::set<std::string> databases;     // added on the primary
    };
    std::map<std::string, Group> groups;
};

class SqlServerModel {
public:
    using Db = SqlModelDatabase;

    explicit SqlServerModel(std::string name, SqlPlatform platform = SqlPlatform::Windows,
                            std::shared_ptr<SqlNetwork> network = std::make_shared<SqlNetwork>())
        : m_name(std::move(name)), m_platform(platform), m_net(std::move(network)) {
        m_logins["sa"] = {"sa-password", {"sysadmin"}, {}};
        std::lock_guard guard(m_net->lock);
        m_net->byEndpoint[Endpoint()] = this;
        m_net->byInstance[Instance()] = this;
        m_tds.OnLogin([this](const TdsLogin& login) { return Login(login); });
        m_tds.OnOther([this](std::uint16_t session, const std::string& sql) { return Execute(session, sql); });
        m_tds.OnSessionEnd([this](std::uint16_t session) {
            std::lock_guard g(m_net->lock);
            m_sessions.erase(session);
        });
    }
    ~SqlServerModel() {
        std::lock_guard guard(m_net->lock);
        m_net->byEndpoint.erase(Endpoint());
        m_net->byInstance.erase(Instance());
    }
    SqlServerModel(const SqlServerModel&) = delete;
    SqlServerModel& operator=(const SqlServerModel&) = delete;

    // How the program reaches it, and how partners name its endpoint.
    std::string Instance() const { return "127.0.0.1," + std::to_string(m_tds.Port()); }
    int Port() const { return m_tds.Port(); }
    std::string Endpoint() const { return "TCP://" + m_name + ".corp:5022"; }
    const std::shared_ptr<SqlNetwork>& Network() const { return m_net; }
    TdsServer& Tds() { return m_tds; }
    ZRPAR::ParamsPtr ConnectionParams(const std::string& login, const std::string& password, const std::string& db) const {
        return m_tds.ConnectionParams(login, password, db);
    }

    // --- the test's setup ---

    // A database with a data and a log file in the platform's data folder.
    Db& AddDatabase(const std::string& name) {
        std::lock_guard guard(m_net->lock);
        Db& db = m_dbs[name];
        const std::string dir = m_platform == SqlPlatform::Windows ? "C:\\Data\\" : "/var/opt/mssql/data/";
        db.files = {{name, dir + name + ".mdf", "ROWS"}, {name + "_log", dir + name + "_log.ldf", "LOG"}};
        return db;
    }
    void AddLogin(const std::string& name, const std::string& password, std::set<std::string> roles,
                  std::set<std::string> permissions = {}) {
        std::lock_guard guard(m_net->lock);
        m_logins[name] = {password, std::move(roles), std::move(permissions)};
    }
    // The server names `serverFolder` (and what is below it) for what is in
    // `localFolder` of this computer.
    void Mount(const std::string& serverFolder, const std::string& localFolder) {
        std::lock_guard guard(m_net->lock);
        m_mounts.emplace_back(serverFolder, localFolder);
    }
    // Another client's session on a database; after KILL or ROLLBACK
    // IMMEDIATE it connects again `reconnects` times.
    void AddClient(const std::string& db, int reconnects = 0) {
        std::lock_guard guard(m_net->lock);
        m_clients.push_back({m_nextClient++, db, reconnects});
    }
    // Models of one network in an availability group, the first its primary,
    // with the database joined on each (a copy of the primary's).
    static void MakeGroup(const std::string& group, const std::string& dbName, const std::vector<SqlServerModel*>& replicas) {
        std::lock_guard guard(replicas.front()->m_net->lock);
        SqlNetwork::Group& g = replicas.front()->m_net->groups[group];
        g.primary = replicas.front()->Instance();
        for (SqlServerModel* r : replicas) {
            g.replicas.push_back(r->Instance());
            Db& db = r->m_dbs[dbName];
            db.group = group;
            db.recovery = "FULL";
            db.chainStarted = true;
            if (r != replicas.front()) {
                db.files = replicas.front()->m_dbs[dbName].files;
                db.state = "SYNCHRONIZING";
            }
        }
        g.databases.insert(dbName);
    }
    // Two models of one network as a mirroring pair (the first the
    // principal), with a witness address or none.
    static void MakeMirror(const std::string& dbName, SqlServerModel& principal, SqlServerModel& mirror,
                           const std::string& witness) {
        std::lock_guard guard(principal.m_net->lock);
        Db& p = principal.m_dbs[dbName];
        Db& m = mirror.m_dbs[dbName];
        m.files = p.files;
        p.recovery = m.recovery = "FULL";
        p.chainStarted = true;
        p.partner = mirror.Endpoint();
        m.partner = principal.Endpoint();
        p.witness = m.witness = witness;
        m.state = "RESTORING";
    }

    // The Windows a server on Windows runs on, as @@VERSION names it.
    void Windows(const std::string& name, unsigned build) {
        std::lock_guard guard(m_net->lock);
        m_windowsName = name;
        m_windowsBuild = build;
    }
    // SERVERPROPERTY('EngineEdition'): 3 a server, 5 and 8 the cloud's.
    void Edition(const std::string& edition) {
        std::lock_guard guard(m_net->lock);
        m_edition = edition;
    }
    // Changes a database's state in place (damage, owner, procedures...).
    template <typename Change>
    void Alter(const std::string& name, Change change) {
        std::lock_guard guard(m_net->lock);
        change(m_dbs[name]);
    }

    // --- what the test looks at ---

    std::optional<Db> Database(const std::string& name) const {
        std::lock_guard guard(m_net->lock);
        auto it = m_dbs.find(name);
        return it == m_dbs.end() ? std::nullopt : std::optional<Db>(it->second);
    }
    std::optional<SqlNetwork::Group> Group(const std::string& name) const {
        std::lock_guard guard(m_net->lock);
        auto it = m_net->groups.find(name);
        return it == m_net->groups.end() ? std::nullopt : std::optional<SqlNetwork::Group>(it->second);
    }
    bool HasLogin(const std::string& name) const {
        std::lock_guard guard(m_net->lock);
        return m_logins.count(name) > 0;
    }
    size_t ClientsOn(const std::string& db) const {
        std::lock_guard guard(m_net->lock);
        return static_cast<size_t>(std::count_if(m_clients.begin(), m_clients.end(), [&](const Client& c) { return c.db == db; }));
    }
    // The statements the model refused, as "first error number: statement".
    std::vector<std::string> Refusals() const {
        std::lock_guard guard(m_net->lock);
        return m_refusals;
    }
    // The server path of a backup device, as a file of this computer.
    std::string LocalOf(const std::string& serverPath) const {
        std::lock_guard guard(m_net->lock);
        return MapPath(serverPath).value_or("");
    }
    // A backup device of the model's own format holding one full backup of
    // `db` (for a restore's tests), written at a server path.
    void WriteBackup(const std::string& serverPath, const std::string& db, const std::string& content,
                     std::vector<SqlModelFile> files = {}, const std::string& recovery = "SIMPLE") {
        std::lock_guard guard(m_net->lock);
        Db copy;
        copy.content = content;
        copy.recovery = recovery;
        copy.files = files.empty() ? std::vector<SqlModelFile>{{db, "D:\\Old\\" + db + ".mdf", "ROWS"},
                                                                {db + "_log", "D:\\Old\\" + db + "_log.ldf", "LOG"}}
                                   : std::move(files);
        std::ofstream(*MapPath(serverPath), std::ios::binary | std::ios::trunc) << SetText({"FULL", db, copy, 5, 5, "LB" + content});
    }

private:
    struct Client {
        int id;
        std::string db;
        int reconnects;
    };
    struct Session {
        std::string login, db;
    };
    struct BackupSet {
        std::string kind, dbName;
        Db db;  // files, recovery model, content
        long first = 0, last = 0;
        std::string lineage;
    };

    // --- the wire ---

    std::optional<TdsReply> Login(const TdsLogin& login) {
        std::lock_guard guard(m_net->lock);
        auto it = m_logins.find(login.user);
        if (it == m_logins.end() || it->second.password != login.password)
            return TdsReply().Error(18456, "Login failed for user '" + login.user + "'.", 14);
        const std::string db = login.database.empty() ? "master" : login.database;
        if (db != "master" && (!m_dbs.count(db) || m_dbs[db].state != "ONLINE" || !MayUse(login.user, db)))
            return TdsReply().Error(4060, "Cannot open database \"" + db + "\" requested by the login. The login failed.", 11);
        m_sessions[login.session] = {login.user, db};
        return std::nullopt;
    }

    TdsReply Execute(std::uint16_t session, const std::string& sql) {
        std::lock_guard guard(m_net->lock);
        auto s = m_sessions.find(session);
        if (s == m_sessions.end()) return TdsReply().Error(18456, "Login failed.", 14);
        TdsReply reply = Dispatch(s->second, session, sql);
        if (const auto errors = reply.Errors(); !errors.empty()) m_refusals.push_back(std::to_string(errors.front()) + ": " + sql);
        return reply;
    }

    TdsReply Syntax(const std::string& near) {
        return TdsReply().Error(102, "Incorrect syntax near '" + near + "'.", 15);
    }

    using Tokens = std::vector<tsql::Token>;

    TdsReply Dispatch(Session& s, std::uint16_t id, const std::string& sql) {
        const auto tokens = tsql::Tokenise(sql);
        if (!tokens) return TdsReply().Error(105, "Unclosed quotation mark after the character string.", 15);
        const TdsColumn text{""}, number{"", TdsType::Int};
        auto is = [&](const char* form) { return tsql::MatchForm(*tokens, form); };
        if (auto m = is("SELECT @@VERSION")) return TdsReply().Rows({text}, {{Version()}});
        if (auto m = is("SELECT @@VERSION, CAST(SERVERPROPERTY('ComputerNamePhysicalNetBIOS') AS nvarchar(128))"))
            return TdsReply().Rows({text, text}, {{Version(), Upper(m_name)}});
        if (auto m = is("SELECT 0")) return TdsReply().Rows({number}, {{"0"}});
        if (auto m = is("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('EngineEdition') AS int)"))
            return TdsReply().Rows({text, number}, {{m_platform == SqlPlatform::Linux ? "16.0.1000.6" : "15.0.2000.5", m_edition}});
        if (auto m = is("SELECT state_desc FROM sys.databases WHERE name = $str")) {
            if (!m_dbs.count(m->values[0])) return TdsReply().Rows({text}, {});
            return TdsReply().Rows({text}, {{StateDesc(m_dbs[m->values[0]])}});
        }
        if (auto m = is("SELECT name FROM sys.databases WHERE name = $str")) {
            return TdsReply().Rows({text}, m_dbs.count(m->values[0]) ? std::vector<TdsRow>{{m->values[0]}} : std::vector<TdsRow>{});
        }
        if (auto m = is("SELECT DB_NAME(), CAST(DATABASEPROPERTYEX(DB_NAME(), 'Status') AS nvarchar(60))"))
            return TdsReply().Rows({text, text}, {{s.db, s.db == "master" ? "ONLINE" : StateDesc(m_dbs[s.db])}});
        if (auto m = is("SELECT DB_NAME() AS Name")) return TdsReply().Rows({text}, {{s.db}});
        if (auto m = is("USE $id")) {
            if (m->values[0] != "master" && !m_dbs.count(m->values[0]))
                return TdsReply().Error(911, "Database '" + m->values[0] + "' does not exist.", 16);
            if (m->values[0] != "master" && !MayUse(s.login, m->values[0]))
                return TdsReply().Error(916, "The server principal \"" + s.login + "\" is not able to access the database.", 14);
            if (m->values[0] != "master" && InUseByOthers(m->values[0], id) && m_dbs[m->values[0]].access == "SINGLE_USER")
                return TdsReply().Error(924, "Database '" + m->values[0] + "' is already open and can only have one user at a time.", 14);
            s.db = m->values[0];
            return {};
        }
        if (auto m = is("DBCC CHECKDB($str) WITH NO_INFOMSGS")) {
            if (!m_dbs.count(m->values[0])) return TdsReply().Error(2520, "Could not find database '" + m->values[0] + "'.", 16);
            if (!DbRight(s.login, m->values[0], "CONTROL")) return Denied(262, "DBCC CHECKDB", m->values[0]);
            if (m_dbs[m->values[0]].damaged)
                return TdsReply().Error(8939, "Table error: Object ID 5, index ID 1, page (1:153). Test failed.", 16);
            return {};
        }
        if (auto m = is("DBCC SHRINKDATABASE(0) WITH NO_INFOMSGS")) {
            if (s.db != "master") ++m_dbs[s.db].shrinks;
            return {};
        }
        if (auto m = is("EXEC $id")) {
            std::string name = Upper(m->values[0]);
            if (s.db == "master" || !m_dbs[s.db].procedures.count(name))
                return TdsReply().Error(2812, "Could not find stored procedure '" + m->values[0] + "'.", 16);
            // the product's repair procedure
            ++m_dbs[s.db].repairs;
            if (m_dbs[s.db].repairable) m_dbs[s.db].damaged = false;
            return {};
        }
        if (auto m = is("IF SERVERPROPERTY('IsHadrEnabled') = 1 SELECT COUNT(*) FROM sys.dm_hadr_database_replica_states "
                        "WHERE database_id = DB_ID($db) AND is_local = 1 ELSE SELECT 0")) {
            const Db* db = Find(Name(s, m->values[0]));
            return TdsReply().Rows({number}, {{db && !db->group.empty() ? "1" : "0"}});
        }
        if (auto m = is("SELECT COUNT(*) FROM sys.database_mirroring WHERE database_id = DB_ID($db) AND mirroring_guid IS NOT NULL")) {
            const Db* db = Find(Name(s, m->values[0]));
            return TdsReply().Rows({number}, {{db && !db->partner.empty() ? "1" : "0"}});
        }
        if (auto m = is("SELECT DISTINCT p.spid FROM sys.sysprocesses AS p INNER JOIN sys.dm_exec_sessions AS s ON "
                        "s.session_id = p.spid WHERE p.dbid = DB_ID($str) AND p.spid <> @@SPID AND s.is_user_process = 1")) {
            // Without VIEW SERVER STATE a login sees its own session only.
            std::vector<TdsRow> rows;
            if (Right(s.login, "VIEW SERVER STATE"))
                for (const Client& c : m_clients)
                    if (c.db == m->values[0]) rows.push_back({std::to_string(c.id)});
            return TdsReply().Rows({{"spid", TdsType::Int}}, rows);
        }
        if (auto m = is("KILL $num")) {
            if (!Right(s.login, "ALTER ANY CONNECTION"))
                return TdsReply().Error(6102, "User does not have permission to use the KILL statement.", 14);
            const int victim = std::atoi(m->values[0].c_str());
            auto it = std::find_if(m_clients.begin(), m_clients.end(), [&](const Client& c) { return c.id == victim; });
            if (it == m_clients.end()) return TdsReply().Error(6106, "Process ID " + m->values[0] + " is not an active process ID.", 16);
            EndClient(it);
            return {};
        }
        if (auto m = is("SELECT i2.name, i2.physical_name, i2.type_desc FROM sys.databases AS i1 INNER JOIN sys.master_files "
                        "AS i2 ON i1.database_id = i2.database_id WHERE i1.name = $str")) {
            std::vector<TdsRow> rows;
            // The rows show only to a login with CREATE DATABASE, ALTER ANY
            // DATABASE or VIEW ANY DEFINITION.
            if (m_dbs.count(m->values[0]) && (Right(s.login, "CREATE ANY DATABASE") || Right(s.login, "ALTER ANY DATABASE") ||
                                              Right(s.login, "VIEW ANY DEFINITION")))
                for (const auto& f : m_dbs[m->values[0]].files) rows.push_back({f.name, f.physical, f.type});
            return TdsReply().Rows({{"name"}, {"physical_name"}, {"type_desc"}}, rows);
        }
        if (auto m = is("RESTORE FILELISTONLY FROM DISK = $str")) {
            auto set = ReadSet(m->values[0]);
            if (!set.second.empty()) return set.second.back();
            std::vector<TdsRow> rows;
            for (const auto& f : set.first.db.files) rows.push_back({f.name, f.physical, f.type == "LOG" ? "L" : "D"});
            return TdsReply().Rows({{"LogicalName"}, {"PhysicalName"}, {"Type"}}, rows);
        }
        if (auto m = is("BACKUP DATABASE $id TO DISK = $str ...")) return BackupDatabase(s, m->values[0], m->values[1], m->rest);
        if (auto m = is("BACKUP LOG $id TO DISK = $str ...")) return BackupLog(s, m->values[0], m->values[1], m->rest);
        if (auto m = is("RESTORE DATABASE $id FROM DISK = $str ...")) return RestoreDatabase(s, id, m->values[0], m->values[1], m->rest);
        if (auto m = is("RESTORE LOG $id FROM DISK = $str ...")) return RestoreLog(s, m->values[0], m->values[1], m->rest);
        if (auto m = is("ALTER DATABASE $id SET SINGLE_USER WITH ROLLBACK IMMEDIATE")) return SetAccess(s, id, m->values[0], "SINGLE_USER");
        if (auto m = is("ALTER DATABASE $id SET MULTI_USER")) return SetAccess(s, id, m->values[0], "MULTI_USER");
        if (auto m = is("ALTER DATABASE $id SET RECOVERY $id")) return SetRecovery(s, m->values[0], Upper(m->values[1]));
        if (auto m = is("ALTER DATABASE $id SET PARTNER OFF")) return PartnerOff(s, m->values[0]);
        if (auto m = is("ALTER DATABASE $id SET PARTNER = $str")) return SetPartner(s, m->values[0], m->values[1]);
        if (auto m = is("ALTER DATABASE $id SET WITNESS = $str")) return SetWitness(s, m->values[0], m->values[1]);
        if (auto m = is("ALTER DATABASE $id SET HADR AVAILABILITY GROUP = $id")) return JoinGroup(s, m->values[0], m->values[1]);
        if (auto m = is("ALTER AVAILABILITY GROUP $id REMOVE DATABASE $id")) return GroupDatabase(s, m->values[0], m->values[1], false);
        if (auto m = is("ALTER AVAILABILITY GROUP $id ADD DATABASE $id")) return GroupDatabase(s, m->values[0], m->values[1], true);
        if (auto m = is("SELECT DISTINCT name, primary_replica, replica_server_name from sys.availability_replicas as I1 "
                        "inner join sys.dm_hadr_availability_group_states as I2 ON I1.group_id = I2.group_id "
                        "inner join sys.availability_groups as I3 ON I1.group_id = I3.group_id "
                        "inner join sys.dm_hadr_database_replica_cluster_states as I4 ON I1.replica_id = I4.replica_id "
                        "WHERE database_name = $str")) {
            std::vector<TdsRow> rows;
            for (const auto& [name, g] : m_net->groups)
                if (g.databases.count(m->values[0]))
                    for (const auto& r : g.replicas) rows.push_back({name, g.primary, r});
            return TdsReply().Rows({text, text, text}, rows);
        }
        if (auto m = is("SELECT mirroring_partner_name, mirroring_partner_instance, mirroring_witness_name FROM "
                        "sys.database_mirroring WHERE DB_NAME(database_id) = $str")) {
            const Db* db = Find(m->values[0]);
            if (!db || db->partner.empty()) return TdsReply().Rows({text, text, text}, {});
            SqlServerModel* other = m_net->byEndpoint.count(db->partner) ? m_net->byEndpoint[db->partner] : nullptr;
            return TdsReply().Rows({text, text, text}, {{db->partner, other ? other->Instance() : "", db->witness}});
        }
        if (auto m = ReadRights(*tokens, s)) return *m;
        if (auto r = Access(*tokens, s)) return *r;
        return Syntax(tokens->empty() ? std::string() : tokens->front().text);
    }

    // --- rights ---

    bool Role(const std::string& login, const std::string& role) const {
        auto it = m_logins.find(login);
        return it != m_logins.end() && (it->second.roles.count("sysadmin") || it->second.roles.count(role));
    }
    bool Right(const std::string& login, const std::string& permission) const {
        auto it = m_logins.find(login);
        if (it == m_logins.end()) return false;
        if (it->second.roles.count("sysadmin")) return true;
        // dbcreator holds CREATE ANY DATABASE and may alter and restore any database.
        if (it->second.roles.count("dbcreator") && (permission == "CREATE ANY DATABASE" || permission == "ALTER ANY DATABASE"))
            return true;
        return it->second.permissions.count(permission) > 0;
    }
    // A database permission: the owner (dbo) holds all of them.
    bool DbRight(const std::string& login, const std::string& db, const std::string& permission) const {
        if (Right(login, "CONTROL SERVER") || Role(login, "sysadmin")) return true;
        auto it = m_dbs.find(db);
        if (it != m_dbs.end() && it->second.owner == login) return true;
        if (permission == "ALTER" && Right(login, "ALTER ANY DATABASE")) return true;
        return false;
    }
    bool MayUse(const std::string& login, const std::string& db) const { return DbRight(login, db, "CONNECT"); }
    TdsReply Denied(int number, const std::string& what, const std::string& db) {
        return TdsReply().Error(number, what + " permission denied in database '" + db + "'.", 14);
    }

    // SELECT IS_SRVROLEMEMBER(...), HAS_PERMS_BY_NAME(...), ...
    std::optional<TdsReply> ReadRights(const Tokens& t, const Session& s) {
        if (t.empty() || !tsql::SameWord(t[0].text, "SELECT")) return std::nullopt;
        std::vector<TdsColumn> columns;
        TdsRow row;
        size_t at = 1;
        auto arg = [&](size_t i) -> std::optional<std::string> {
            if (i >= t.size()) return std::nullopt;
            if (t[i].kind == tsql::Token::kString) return t[i].text;
            if (t[i].kind == tsql::Token::kWord && tsql::SameWord(t[i].text, "NULL")) return std::string();
            return std::nullopt;
        };
        while (at < t.size()) {
            if (t[at].kind != tsql::Token::kWord || at + 1 >= t.size() || t[at + 1].text != "(") return std::nullopt;
            const std::string fn = Upper(t[at].text);
            std::vector<std::string> args;
            size_t i = at + 2;
            for (;;) {
                auto a = arg(i);
                if (!a) return std::nullopt;
                args.push_back(*a);
                if (i + 1 < t.size() && t[i + 1].text == ",") { i += 2; continue; }
                if (i + 1 < t.size() && t[i + 1].text == ")") { i += 2; break; }
                return std::nullopt;
            }
            // NULL for a database that does not exist or is not online.
            std::optional<std::string> value;
            if (fn == "IS_SRVROLEMEMBER" && args.size() == 1) value = Role(s.login, args[0]) ? "1" : "0";
            else if (fn == "HAS_PERMS_BY_NAME" && args.size() == 3 && args[1].empty()) value = Right(s.login, Upper(args[2])) ? "1" : "0";
            else if (fn == "HAS_PERMS_BY_NAME" && args.size() == 3 && Upper(args[1]) == "DATABASE") {
                if (m_dbs.count(args[0]) && m_dbs[args[0]].state == "ONLINE") value = DbRight(s.login, args[0], Upper(args[2])) ? "1" : "0";
            } else {
                return std::nullopt;
            }
            columns.push_back({"", TdsType::Int});
            row.push_back(value);
            at = i;
            if (at < t.size() && t[at].text == ",") ++at;
            else if (at < t.size() && !(t[at].text == ";" && at + 1 == t.size())) return std::nullopt;
            else break;
        }
        if (columns.empty()) return std::nullopt;
        return TdsReply().Rows(columns, {row});
    }

    // The statements that give the server's service account the restored database.
    std::optional<TdsReply> Access(const Tokens& t, const Session& s) {
        if (auto m = tsql::MatchForm(t, "IF EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = $str AND sid <> $num) "
                                        "BEGIN ALTER AUTHORIZATION ON DATABASE::$id TO [sa];DROP LOGIN $id;END")) {
            auto it = m_windowsSids.find(m->values[0]);
            if (m_logins.count(m->values[0]) && it != m_windowsSids.end() && it->second != m->values[1]) {
                if (!Right(s.login, "ALTER ANY LOGIN")) return TdsReply().Error(15247, "User does not have permission to perform this action.", 16);
                m_dbs[m->values[2]].owner = "sa";
                m_logins.erase(m->values[0]);
            }
            return TdsReply();
        }
        if (auto m = tsql::MatchForm(t, "IF EXISTS (SELECT * FROM sys.database_principals WHERE name = $str) DROP USER $id"))
            return TdsReply();
        if (auto m = tsql::MatchForm(t, "IF NOT EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = $str) "
                                        "CREATE LOGIN $id FROM WINDOWS WITH DEFAULT_DATABASE=[master]")) {
            if (m_logins.count(m->values[0])) return TdsReply();
            if (!Right(s.login, "ALTER ANY LOGIN")) return TdsReply().Error(15247, "User does not have permission to perform this action.", 16);
            m_logins[m->values[1]] = {"", {}, {}};
            return TdsReply();
        }
        if (auto m = tsql::MatchForm(t, "ALTER AUTHORIZATION ON DATABASE::$id TO $id")) {
            if (!m_dbs.count(m->values[0])) return TdsReply().Error(911, "Database '" + m->values[0] + "' does not exist.", 16);
            if (!m_logins.count(m->values[1]))
                return TdsReply().Error(15151, "Cannot find the principal '" + m->values[1] + "', because it does not exist or you do not have permission.", 16);
            if (!Right(s.login, "ALTER ANY LOGIN") && !Role(s.login, "sysadmin"))
                return TdsReply().Error(15247, "User does not have permission to perform this action.", 16);
            m_dbs[m->values[0]].owner = m->values[1];
            return TdsReply();
        }
        return std::nullopt;
    }

public:
    // A Windows login the model knows by SID (for the access statements).
    void AddWindowsLogin(const std::string& name, const std::string& sidHex) {
        std::lock_guard guard(m_net->lock);
        m_logins[name] = {"", {}, {}};
        m_windowsSids[name] = sidHex;
    }

private:
    // --- paths and devices ---

    bool PlatformPath(const std::string& path) const {
        if (m_platform == SqlPlatform::Linux) return !path.empty() && path[0] == '/';
        const bool drive = path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\';
        return drive || path.rfind("\\\\", 0) == 0;
    }
    std::optional<std::string> MapPath(const std::string& path) const {
        if (!PlatformPath(path)) return std::nullopt;
        for (const auto& [server, local] : m_mounts) {
            const bool windows = m_platform == SqlPlatform::Windows;
            if (path.size() < server.size()) continue;
            const std::string head = path.substr(0, server.size());
            if (windows ? !tsql::SameWord(head, server) : head != server) continue;
            std::string rest = path.substr(server.size());
            if (!rest.empty() && rest[0] != (windows ? '\\' : '/')) continue;
            if (windows) std::replace(rest.begin(), rest.end(), '\\', '/');
            if (rest.find("/../") != std::string::npos || rest.find("/./") != std::string::npos) return std::nullopt;
            return local + rest;
        }
        return std::nullopt;
    }
    TdsReply CannotOpen(const std::string& path, const std::string& statement) {
        return TdsReply()
            .Error(3201, "Cannot open backup device '" + path + "'. Operating system error 3(The system cannot find the path specified.).", 16)
            .Error(3013, statement + " is terminating abnormally.", 16);
    }

    static std::string SetText(const BackupSet& b) {
        std::ostringstream out;
        out << "ZRTEST-MSSQL-BACKUP\n" << b.kind << '\n' << b.dbName << '\n' << b.db.recovery << '\n' << b.first << '\n'
            << b.last << '\n' << b.lineage << '\n' << b.db.content << '\n' << b.db.files.size() << '\n';
        for (const auto& f : b.db.files) out << f.name << '\t' << f.physical << '\t' << f.type << '\n';
        return out.str();
    }
    // The first backup set of a device, or the errors of reading it.
    std::pair<BackupSet, std::vector<TdsReply>> ReadSet(const std::string& path) {
        BackupSet b;
        auto local = MapPath(path);
        std::ifstream in(local ? *local : std::string());
        if (!local || !in) return {b, {CannotOpen(path, "RESTORE DATABASE")}};
        std::string magic, files, line;
        std::getline(in, magic);
        std::getline(in, b.kind);
        std::getline(in, b.dbName);
        std::getline(in, b.db.recovery);
        in >> b.first >> b.last;
        std::getline(in, line);
        std::getline(in, b.lineage);
        std::getline(in, b.db.content);
        std::getline(in, files);
        size_t n = 0;
        try {
            n = std::stoul(files);
        } catch (...) {
            n = 0, magic.clear();
        }
        for (size_t i = 0; i < n && std::getline(in, line); ++i) {
            SqlModelFile f;
            std::istringstream fields(line);
            std::getline(fields, f.name, '\t');
            std::getline(fields, f.physical, '\t');
            std::getline(fields, f.type, '\t');
            b.db.files.push_back(f);
        }
        if (magic != "ZRTEST-MSSQL-BACKUP" || b.db.files.size() != n || n == 0)
            return {b, {TdsReply()
                            .Error(3241, "The media family on device '" + path + "' is incorrectly formed. SQL Server cannot process this media family.", 16)
                            .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16)}};
        return {b, {}};
    }
    // Appends a backup set to a device, or starts it anew WITH INIT.
    bool WriteSet(const std::string& path, const BackupSet& b, bool init) {
        if (path == "NUL:" || path == "NUL") return true;
        auto local = MapPath(path);
        if (!local) return false;
        std::ofstream out(*local, std::ios::binary | (init ? std::ios::trunc : std::ios::app));
        out << SetText(b);
        return static_cast<bool>(out);
    }

    // --- backup and restore ---

    static bool HasOption(const std::vector<tsql::Option>& options, const std::string& name) {
        return std::any_of(options.begin(), options.end(), [&](const tsql::Option& o) { return o.name == name; });
    }

    TdsReply BackupDatabase(Session& s, const std::string& name, const std::string& path, const Tokens& rest) {
        auto options = tsql::WithOptions(rest);
        if (!options) return Syntax(rest.empty() ? "" : rest[0].text);
        for (const auto& o : *options)
            if (o.name != "INIT" && o.name != "COPY_ONLY" && o.name != "FORMAT") return Syntax(o.name);
        Db* db = Find(name);
        if (!db) return TdsReply().Error(911, "Database '" + name + "' does not exist.", 16);
        if (db->state != "ONLINE") return TdsReply().Error(954, "The database \"" + name + "\" cannot be opened. It is acting as the mirror database.", 14);
        if (!DbRight(s.login, name, "BACKUP DATABASE")) return Denied(262, "BACKUP DATABASE", name);
        BackupSet b{"FULL", name, *db, db->logEnd, db->logEnd, db->lineage};
        if (!WriteSet(path, b, HasOption(*options, "INIT") || HasOption(*options, "FORMAT"))) return CannotOpen(path, "BACKUP DATABASE");
        if (!HasOption(*options, "COPY_ONLY") && db->recovery != "SIMPLE") db->chainStarted = true;
        if (!HasOption(*options, "COPY_ONLY") && db->logBackedUp == 0) db->logBackedUp = db->logEnd;
        ++db->logEnd;
        return TdsReply().Info(3014, "BACKUP DATABASE successfully processed 400 pages in 0.100 seconds (31.250 MB/sec).");
    }

    TdsReply BackupLog(Session& s, const std::string& name, const std::string& path, const Tokens& rest) {
        auto options = tsql::WithOptions(rest);
        if (!options) return Syntax(rest.empty() ? "" : rest[0].text);
        Db* db = Find(name);
        if (!db) return TdsReply().Error(911, "Database '" + name + "' does not exist.", 16);
        if (!DbRight(s.login, name, "BACKUP LOG")) return Denied(262, "BACKUP LOG", name);
        if (db->recovery == "SIMPLE")
            return TdsReply().Error(4208, "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP DATABASE or change the recovery model using ALTER DATABASE.", 16)
                             .Error(3013, "BACKUP LOG is terminating abnormally.", 16);
        if (!db->chainStarted)
            return TdsReply().Error(4214, "BACKUP LOG cannot be performed because there is no current database backup.", 16)
                             .Error(3013, "BACKUP LOG is terminating abnormally.", 16);
        BackupSet b{"LOG", name, *db, db->logBackedUp, db->logEnd, db->lineage};
        if (!WriteSet(path, b, HasOption(*options, "INIT") || HasOption(*options, "FORMAT"))) return CannotOpen(path, "BACKUP LOG");
        db->logBackedUp = db->logEnd++;
        return TdsReply().Info(3014, "BACKUP LOG successfully processed 2 pages in 0.010 seconds (1.562 MB/sec).");
    }

    static TdsReply InUse(const std::string& statement) {
        return TdsReply().Error(3101, "Exclusive access could not be obtained because the database is in use.", 16)
                             .Error(3013, statement + " is terminating abnormally.", 16);
    }

    TdsReply RestoreDatabase(Session& s, std::uint16_t self, const std::string& name, const std::string& path, const Tokens& rest) {
        auto options = tsql::WithOptions(rest);
        if (!options) return Syntax(rest.empty() ? "" : rest[0].text);
        std::map<std::string, std::string> moves;
        for (const auto& o : *options) {
            if (o.name == "MOVE" && o.values.size() == 2) moves[o.values[0]] = o.values[1];
            else if (o.name != "REPLACE" && o.name != "NORECOVERY" && o.name != "RECOVERY") return Syntax(o.name);
        }
        Db* existing = Find(name);
        const bool mayRestore = Role(s.login, "dbcreator") || (existing && DbRight(s.login, name, "CONTROL"));
        if (!mayRestore)
            return TdsReply().Error(3110, "User does not have permission to RESTORE database '" + name + "'.", 14)
                             .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
        auto [set, errors] = ReadSet(path);
        if (!errors.empty()) return errors.back();
        if (set.kind != "FULL")
            return TdsReply().Error(3135, "The backup set in file '" + path + "' was created by BACKUP LOG and cannot be used for this restore operation.", 16)
                             .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
        if (existing) {
            if (InUseByOthers(name, self)) return InUse("RESTORE DATABASE");
            if (!existing->group.empty())
                return TdsReply().Error(1834, "The database '" + name + "' is joined to an availability group; remove it first.", 16)
                                 .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
            if (!existing->partner.empty())
                return TdsReply().Error(3104, "RESTORE cannot operate on database '" + name + "' because it is configured for database mirroring.", 16)
                                 .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
            if (!HasOption(*options, "REPLACE") && set.dbName != name)
                return TdsReply().Error(3154, "The backup set holds a backup of a database other than the existing '" + name + "' database.", 16)
                                 .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
        }
        Db restored = set.db;
        restored.owner = existing ? existing->owner : s.login;
        restored.procedures = existing ? existing->procedures : std::set<std::string>{};
        for (SqlModelFile& f : restored.files) {
            if (auto m = moves.find(f.name); m != moves.end()) f.physical = m->second;
            if (!PlatformPath(f.physical))
                return TdsReply().Error(5133, "Directory lookup for the file \"" + f.physical + "\" failed with the operating system error 3(The system cannot find the path specified.).", 16)
                                 .Error(3156, "File '" + f.name + "' cannot be restored to '" + f.physical + "'. Use WITH MOVE to identify a valid location for the file.", 16)
                                 .Error(3013, "RESTORE DATABASE is terminating abnormally.", 16);
            f.type = f.type == "L" || f.type == "LOG" ? "LOG" : "ROWS";
        }
        restored.lineage = set.lineage;
        restored.restoredTo = set.last;
        restored.logRestored = false;
        restored.access = "MULTI_USER";
        restored.damaged = false;
        restored.group.clear();
        restored.partner.clear();
        restored.witness.clear();
        restored.chainStarted = false;
        restored.logBackedUp = set.last;
        restored.logEnd = set.last + 1;
        restored.state = HasOption(*options, "NORECOVERY") ? "RESTORING" : "ONLINE";
        m_dbs[name] = restored;
        return TdsReply().Info(3014, "RESTORE DATABASE successfully processed 400 pages in 0.100 seconds (31.250 MB/sec).");
    }

    TdsReply RestoreLog(Session& s, const std::string& name, const std::string& path, const Tokens& rest) {
        auto options = tsql::WithOptions(rest);
        if (!options) return Syntax(rest.empty() ? "" : rest[0].text);
        Db* db = Find(name);
        if (!db) return TdsReply().Error(911, "Database '" + name + "' does not exist.", 16);
        if (!Role(s.login, "dbcreator") && !DbRight(s.login, name, "CONTROL"))
            return TdsReply().Error(3110, "User does not have permission to RESTORE database '" + name + "'.", 14);
        auto [set, errors] = ReadSet(path);
        if (!errors.empty()) return errors.back();
        if (db->state != "RESTORING")
            return TdsReply().Error(3117, "The log or differential backup cannot be restored because no files are ready to rollforward.", 16)
                             .Error(3013, "RESTORE LOG is terminating abnormally.", 16);
        if (set.kind != "LOG" || set.lineage != db->lineage || set.first > db->restoredTo)
            return TdsReply().Error(4305, "The log in this backup set begins at LSN " + std::to_string(set.first) +
                                              ", which is too recent to apply to the database.", 16)
                             .Error(3013, "RESTORE LOG is terminating abnormally.", 16);
        if (set.last < db->restoredTo)
            return TdsReply().Error(4326, "The log in this backup set terminates at LSN " + std::to_string(set.last) +
                                              ", which is too early to apply to the database.", 16)
                             .Error(3013, "RESTORE LOG is terminating abnormally.", 16);
        db->restoredTo = set.last;
        db->logRestored = true;
        db->recovery = set.db.recovery;
        if (!HasOption(*options, "NORECOVERY")) db->state = "ONLINE";
        return TdsReply().Info(3014, "RESTORE LOG successfully processed 2 pages in 0.010 seconds (1.562 MB/sec).");
    }

    // --- database options ---

    TdsReply SetAccess(Session& s, std::uint16_t self, const std::string& name, const std::string& access) {
        Db* db = Find(name);
        if (!db || !DbRight(s.login, name, "ALTER"))
            return TdsReply().Error(5011, "User does not have permission to alter database '" + name + "', the database does not exist, or the database is not in a state that allows access checks.", 14)
                             .Error(5069, "ALTER DATABASE statement failed.", 16);
        if (db->state != "ONLINE")
            return TdsReply().Error(5052, "ALTER DATABASE is not permitted while a database is in the " + StateDesc(*db) + " state.", 16)
                             .Error(5069, "ALTER DATABASE statement failed.", 16);
        if (access == "SINGLE_USER") {
            // ROLLBACK IMMEDIATE ends every other session on the database.
            for (auto it = m_clients.begin(); it != m_clients.end();) {
                if (it->db == name) it = EndClient(it);
                else ++it;
            }
            for (auto& [id, other] : m_sessions)
                if (id != self && other.db == name) other.db = "master";
        }
        db->access = access;
        return {};
    }

    TdsReply SetRecovery(Session& s, const std::string& name, const std::string& model) {
        Db* db = Find(name);
        if (!db || !DbRight(s.login, name, "ALTER"))
            return TdsReply().Error(5011, "User does not have permission to alter database '" + name + "'.", 14);
        if (model != "FULL" && model != "SIMPLE" && model != "BULK_LOGGED") return Syntax(model);
        if (db->state != "ONLINE")
            return TdsReply().Error(5052, "ALTER DATABASE is not permitted while a database is in the " + StateDesc(*db) + " state.", 16);
        // Coming from SIMPLE the log chain starts only with the next full backup.
        if (db->recovery == "SIMPLE" && model != "SIMPLE") db->chainStarted = false;
        db->recovery = model;
        return {};
    }

    SqlServerModel* Peer(const std::string& endpoint) {
        for (auto& [name, model] : m_net->byEndpoint)
            if (tsql::SameWord(name, endpoint)) return model;
        return nullptr;
    }

    TdsReply PartnerOff(Session& s, const std::string& name) {
        Db* db = Find(name);
        if (!db || !DbRight(s.login, name, "ALTER")) return TdsReply().Error(5011, "User does not have permission to alter database '" + name + "'.", 14);
        if (db->partner.empty()) return TdsReply().Error(1416, "Database \"" + name + "\" is not configured for database mirroring.", 16);
        if (SqlServerModel* other = Peer(db->partner); other && other->m_dbs.count(name)) {
            other->m_dbs[name].partner.clear();
            other->m_dbs[name].witness.clear();
        }
        db->partner.clear();
        db->witness.clear();
        return {};
    }

    TdsReply SetPartner(Session& s, const std::string& name, const std::string& endpoint) {
        Db* db = Find(name);
        if (!db || !DbRight(s.login, name, "ALTER")) return TdsReply().Error(5011, "User does not have permission to alter database '" + name + "'.", 14);
        SqlServerModel* other = Peer(endpoint);
        if (!other) return TdsReply().Error(1418, "The server network address \"" + endpoint + "\" can not be reached or does not exist.", 16);
        if (db->state == "RESTORING") {
            // On the mirror: the principal's copy must go on from its log.
            Db* principal = other->Find(name);
            if (!principal || principal->lineage != db->lineage || !db->logRestored || db->restoredTo < principal->logBackedUp)
                return TdsReply().Error(1478, "The mirror database, \"" + name + "\", has insufficient transaction log data to preserve the log backup chain of the principal database. This may happen if a log backup from the principal database has not been taken or has not been restored on the mirror database.", 16);
            db->partner = endpoint;
            return {};
        }
        // On the principal: the mirror must be waiting for it.
        Db* mirror = other->Find(name);
        if (!mirror || mirror->partner != Endpoint())
            return TdsReply().Error(1416, "Database \"" + name + "\" is not configured for database mirroring on the partner.", 16);
        if (db->recovery != "FULL")
            return TdsReply().Error(1465, "Database \"" + name + "\" database is not in full recovery mode on each of the server instances.", 16);
        db->partner = endpoint;
        return {};
    }

    TdsReply SetWitness(Session& s, const std::string& name, const std::string& endpoint) {
        Db* db = Find(name);
        if (!db || !DbRight(s.login, name, "ALTER")) return TdsReply().Error(5011, "User does not have permission to alter database '" + name + "'.", 14);
        if (endpoint.empty()) return Syntax("");
        if (db->partner.empty()) return TdsReply().Error(1416, "Database \"" + name + "\" is not configured for database mirroring.", 16);
        db->witness = endpoint;
        if (SqlServerModel* other = Peer(db->partner); other && other->m_dbs.count(name)) other->m_dbs[name].witness = endpoint;
        return {};
    }

    TdsReply GroupDatabase(Session& s, const std::string& group, const std::string& name, bool add) {
        auto g = m_net->groups.find(group);
        if (g == m_net->groups.end() || !Right(s.login, "ALTER ANY AVAILABILITY GROUP"))
            return TdsReply().Error(15151, "Cannot alter the availability group '" + group + "', because it does not exist or you do not have permission.", 16);
        if (g->second.primary != Instance())
            return TdsReply().Error(41190, "Availability group '" + group + "' failed to process the ADD or REMOVE DATABASE command: this replica is not the primary.", 16);
        Db* db = Find(name);
        if (!db) return TdsReply().Error(911, "Database '" + name + "' does not exist.", 16);
        if (!add) {
            g->second.databases.erase(name);
            db->group.clear();
            // The secondaries' copies leave too and wait, restoring.
            for (const auto& r : g->second.replicas) {
                SqlServerModel* m = m_net->byInstance.count(r) ? m_net->byInstance[r] : nullptr;
                if (!m || m == this || !m->m_dbs.count(name)) continue;
                // It keeps its place in the log and may join again as it is.
                Db& copy = m->m_dbs[name];
                copy.group.clear();
                copy.state = "RESTORING";
                copy.lineage = db->lineage;
                copy.logRestored = true;
                copy.restoredTo = db->logBackedUp;
            }
            return {};
        }
        if (db->recovery != "FULL" || !db->chainStarted)
            return TdsReply().Error(1475, "Database \"" + name + "\" might contain bulk logged changes that have not been backed up: it must be in the FULL recovery model and have a full backup before it joins an availability group.", 16);
        g->second.databases.insert(name);
        db->group = group;
        return {};
    }

    TdsReply JoinGroup(Session& s, const std::string& name, const std::string& group) {
        auto g = m_net->groups.find(group);
        if (g == m_net->groups.end() || !Right(s.login, "ALTER ANY AVAILABILITY GROUP"))
            return TdsReply().Error(15151, "Cannot alter the availability group '" + group + "', because it does not exist or you do not have permission.", 16);
        Db* db = Find(name);
        if (!db) return TdsReply().Error(911, "Database '" + name + "' does not exist.", 16);
        if (!g->second.databases.count(name))
            return TdsReply().Error(35242, "Cannot complete this ALTER DATABASE SET HADR operation on database '" + name + "'. The database is not joined to an availability group.", 16);
        SqlServerModel* primary = m_net->byInstance.count(g->second.primary) ? m_net->byInstance[g->second.primary] : nullptr;
        Db* p = primary ? primary->Find(name) : nullptr;
        if (db->state != "RESTORING" || !p || p->lineage != db->lineage || !db->logRestored || db->restoredTo < p->logBackedUp)
            return TdsReply().Error(1478, "The mirror database, \"" + name + "\", has insufficient transaction log data to preserve the log backup chain of the principal database. This may happen if a log backup from the principal database has not been taken or has not been restored on the mirror database.", 16);
        db->group = group;
        db->state = "SYNCHRONIZING";
        return {};
    }

    // --- helpers ---

    std::vector<Client>::iterator EndClient(std::vector<Client>::iterator it) {
        if (it->reconnects > 0) {
            // The client connects again at once, with a new session.
            --it->reconnects;
            it->id = m_nextClient++;
            return ++it;
        }
        return m_clients.erase(it);
    }
    bool InUseByOthers(const std::string& db, std::uint16_t self) const {
        for (const Client& c : m_clients)
            if (c.db == db) return true;
        for (const auto& [id, session] : m_sessions)
            if (id != self && session.db == db) return true;
        return false;
    }
    Db* Find(const std::string& name) {
        auto it = m_dbs.find(name);
        return it == m_dbs.end() ? nullptr : &it->second;
    }
    static std::string Name(const Session& s, const std::string& value) { return value == "DB_NAME()" ? s.db : value; }
    static std::string StateDesc(const Db& db) { return db.state == "SYNCHRONIZING" ? "ONLINE" : db.state; }
    static std::string Upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    std::string Version() const {
        return m_platform == SqlPlatform::Linux
                   ? "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) Developer Edition (64-bit) on Linux (Ubuntu 22.04.4 LTS) <X64>"
                   : "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019 13:48:23 \n\tCopyright (C) 2019 "
                     "Microsoft Corporation\n\tStandard Edition (64-bit) on " + m_windowsName + " 10.0 <X64> (Build " +
                         std::to_string(m_windowsBuild) + ": ) (Hypervisor)\n";
    }

    std::string m_name;
    SqlPlatform m_platform;
    std::shared_ptr<SqlNetwork> m_net;
    std::map<std::string, Db> m_dbs;
    std::map<std::string, SqlModelLogin> m_logins;
    std::map<std::string, std::string> m_windowsSids;
    std::map<std::uint16_t, Session> m_sessions;
    std::vector<Client> m_clients;
    int m_nextClient = 200;
    std::string m_edition = "3";
    std::string m_windowsName = "Windows Server 2019 Standard";
    unsigned m_windowsBuild = 17763;
    std::vector<std::pair<std::string, std::string>> m_mounts;
    std::vector<std::string> m_refusals;
    TdsServer m_tds;  // last: its sessions end before the model's state goes
};

}  // namespace zrtest
