// The server's database in a sample installation ("init" step with
// --db-socket PATH, on a MariaDB server whose administrator logs in through
// that socket) and its "database" digest part.
//
// The step creates the server's login with a random password, stores the
// password locally protected in the server's connection settings, and fills
// the database as the server would: several tables with UTF-8 text and
// binary data, a view, a trigger and a procedure, all created by the
// server's login (so a restore by that login can re-create them).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "command.h"
#include "std/sha256.h"
#include "db/db_connection.h"
#include "db/mysql_settings.h"
#include "prss/storage.h"
#include "std/error.h"

namespace zrsuite {
namespace {

// Opens the server's settings storage read-only, which must already exist, and returns its section
// "87". Both the init step and the digest read the login, the connection data and the database
// name from it.
ZRPAR::ParamsPtr ServerSection() {
    auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                 ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    return storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
}

// Eighteen random bytes encode to exactly 24 base64 characters with no padding, so text[25] holds
// them plus a terminator. A failing random source throws.
std::string RandomPassword() {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) ZRSTD::ThrowGeneral("No random bytes.");
    char text[25] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), bytes, sizeof bytes);
    // Characters that option files and SQL literals treat specially, so the
    // whole path of the password is exercised by every installation.
    return std::string(text) + "#\"';\\ =";
}

// Bytes become a hexadecimal literal with two upper-case digits per byte, high nibble first: 0x00
// 0xA7 gives X'00A7', and an empty string gives X''.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "'";
}

// Deterministic sample data: the same installation every time.
class Sample {
public:
    // Makes one generator draw per byte and keeps its low eight bits, so a call advances the
    // shared sequence by exactly n.
    std::string Bytes(std::size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>(m_random() & 0xFF);
        return out;
    }
    // The result lies in 0..below-1, and below must be positive. Bytes and Number share one
    // generator, so the data depends on the order of every call into a Sample.
    int Number(int below) { return static_cast<int>(m_random() % static_cast<unsigned>(below)); }
    // Picks one of five names by i % 5 and appends i, so i = 7 gives the third name followed by "
    // 7". It makes no draw. The names mix scripts, a four-byte UTF-8 character, and quotes,
    // backslashes and comment marks that must arrive as plain text.
    std::string DisplayName(int i) {
        static const char* const kinds[] = {"Рабочая станция", "工作站", "Büro-PC", "\xF0\x9F\x92\xBB lab",
                                            "O'Brien's \\ \"laptop\" ;-- DROP TABLE hosts"};
        return std::string(kinds[i % 5]) + " " + std::to_string(i);
    }

private:
    // The fixed seed makes every run produce the same rows, so two fresh installations digest
    // alike.
    std::mt19937 m_random{20240305};
};

void Exec(ZRDB::DbConnection& db, const std::string& sql) { db.ExecuteStatement(sql); }

// Tables name utf8mb4 explicitly because the database's default is ASCII. hosts comes before
// host_events for its foreign key, and all tables come before the view, trigger and procedure that
// use them.
void CreateSchema(ZRDB::DbConnection& db) {
    const char* table = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
    Exec(db, std::string("CREATE TABLE hosts (id INT PRIMARY KEY, name VARCHAR(255) NOT NULL, "
                         "display_name VARCHAR(255) NOT NULL, ip VARCHAR(45), last_seen DATETIME(3), "
                         "status TINYINT NOT NULL, event_count INT NOT NULL DEFAULT 0, UNIQUE KEY (name))") + table);
    Exec(db, std::string("CREATE TABLE host_events (id BIGINT AUTO_INCREMENT PRIMARY KEY, host_id INT NOT NULL, "
                         "kind SMALLINT NOT NULL, body MEDIUMTEXT, payload BLOB, created DATETIME NOT NULL, "
                         "FOREIGN KEY (host_id) REFERENCES hosts (id))") + table);
    Exec(db, std::string("CREATE TABLE packages (id INT PRIMARY KEY, name VARCHAR(255) NOT NULL, "
                         "content LONGBLOB NOT NULL)") + table);
    Exec(db, std::string("CREATE TABLE srv_settings (name VARCHAR(190) PRIMARY KEY, value TEXT)") + table);
    Exec(db, "CREATE VIEW v_host_activity AS SELECT h.id, h.name, COUNT(e.id) AS events "
             "FROM hosts h LEFT JOIN host_events e ON e.host_id = h.id GROUP BY h.id, h.name");
    // Each inserted event raises its host's event_count, so the host rows must exist before any
    // events go in.
    Exec(db, "CREATE TRIGGER trg_host_events_ai AFTER INSERT ON host_events FOR EACH ROW "
             "UPDATE hosts SET event_count = event_count + 1 WHERE id = NEW.host_id");
    Exec(db, "CREATE PROCEDURE zqsrv_fixdb() BEGIN "
             "UPDATE hosts h SET event_count = (SELECT COUNT(*) FROM host_events e WHERE e.host_id = h.id); END");
}

// Rows go in as multi-row statements: 1500 hosts in six statements of 250, then 3000 events in
// fifteen statements of 200.
void FillData(ZRDB::DbConnection& db, Sample& sample) {
    const int hosts = 1500, events = 3000, packages = 12;
    for (int first = 0; first < hosts; first += 250) {
        std::string sql = "INSERT INTO hosts (id, name, display_name, ip, last_seen, status) VALUES ";
        for (int i = first; i < first + 250 && i < hosts; ++i) {
            // Host i gets id and name suffix i + 1 and the address 10.1.(i / 250).(i % 250), so i
            // = 1499 gives 10.1.5.249. last_seen steps 37 seconds per host, and status is 0..3.
            sql += (i == first ? "(" : ",(") + std::to_string(i + 1) + ",'host-" + std::to_string(i + 1) +
                   ".corp.example'," + db.MakeStringLiteral(sample.DisplayName(i), true) + ",'10.1." +
                   std::to_string(i / 250) + "." + std::to_string(i % 250) + "',TIMESTAMP'2024-03-05 07:08:09.123' + "
                   "INTERVAL " + std::to_string(i * 37) + " SECOND," + std::to_string(sample.Number(4)) + ")";
        }
        Exec(db, sql);
    }
    for (int first = 0; first < events; first += 200) {
        std::string sql = "INSERT INTO host_events (host_id, kind, body, payload, created) VALUES ";
        for (int i = first; i < first + 200 && i < events; ++i) {
            const std::string body = "Ereignis \xE2\x84\x96" + std::to_string(i) + ": " + sample.DisplayName(i) +
                                     "\n\ttab, 'quote', \\backslash\\ and \"double\"";
            // host_id falls in 1..1500, always an existing host, and kind falls in 0..39. When i %
            // 10 == 0 the payload is NULL; otherwise it is 0 to 1999 random bytes. created
            // advances one minute per event.
            sql += (i == first ? "(" : ",(") + std::to_string(sample.Number(hosts) + 1) + "," +
                   std::to_string(sample.Number(40)) + "," + db.MakeStringLiteral(body, true) + "," +
                   (i % 10 == 0 ? std::string("NULL") : Hex(sample.Bytes(static_cast<std::size_t>(sample.Number(2000))))) +
                   ",'2024-03-05 00:00:00' + INTERVAL " + std::to_string(i) + " MINUTE)";
        }
        Exec(db, sql);
    }
    // Package i + 1 holds 65536 + 1000 * i random bytes, so the twelfth holds 76536 bytes, sent as
    // 153072 hex digits. Each package goes in its own statement.
    for (int i = 0; i < packages; ++i)
        Exec(db, "INSERT INTO packages VALUES (" + std::to_string(i + 1) + ",'package " + std::to_string(i + 1) +
                     "'," + Hex(sample.Bytes(65536 + static_cast<std::size_t>(i) * 1000)) + ")");
    // sizeof counts the whole array, so sizeof control - 1 keeps every byte past the embedded NUL
    // and drops only the terminator. Building the string from the plain pointer would stop at the
    // NUL.
    static const char control[] = "nul\0inside, \x1A and \r\n";
    const std::string values[][2] = {
        {"quotes", "it's \"quoted\" `and` back\\slashed\\"},
        {"control", std::string(control, sizeof control - 1)},
        {"unicode", "Grüße – 你好 – \xF0\x9F\x94\x92"},
        {"empty", ""},
    };
    // The four settings cover quotes and backslashes, control bytes, multilingual text and an
    // empty value, each passed through MakeStringLiteral.
    for (const auto& [name, value] : values)
        Exec(db, "INSERT INTO srv_settings VALUES (" + db.MakeStringLiteral(name, true) + "," +
                     db.MakeStringLiteral(value, true) + ")");
}

// Without --db-socket the step does nothing. Otherwise it reads the login and database name from
// the settings and prepares both as administrator. It then fills the database as the login, and
// only after that writes the connection data back.
void CreateDatabase(const std::string&, const std::vector<std::string>& args) {
    const std::string socket = Option(args, "--db-socket");
    if (socket.empty()) return;
    auto section = ServerSection();
    // A clone, edited below and written back to the settings at the end.
    auto connection = section->GetParams("ZRSRV_CONNECTION_DATA")->Clone();
    const std::string login = connection->GetString("ZRDBCON_LOGIN");
    const std::string database = section->GetString("ZRSRV_DATABASENAME");
    const std::string password = RandomPassword();

    {
        // The administrator: root through the socket, by operating-system account.
        ZRPAR::Params admin;
        admin.Replace("ZRDBCON_DBTYPE", std::string("MYSQL"));
        admin.Replace("ZRDBCON_SOCKET", socket);
        admin.Replace("ZRDBCON_LOGIN", std::string("root"));
        auto storage = ZRDB_CreateDbConnStorageSingle(admin);
        auto db = storage->GetConnection();
        const std::string user = db->MakeStringLiteral(login, true) + "@'localhost'";
        // IF NOT EXISTS followed by a separate ALTER USER lets init run again: an existing login
        // raises no error and still gets this run's password.
        Exec(*db, "CREATE USER IF NOT EXISTS " + user);
        Exec(*db, "ALTER USER " + user + " IDENTIFIED BY " + db->MakeStringLiteral(password, true));
        // What the server does with its database, backup and restore
        // included (it drops and re-creates the database); no administration.
        Exec(*db, "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER, CREATE TEMPORARY TABLES, "
                  "LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE, ALTER ROUTINE, EVENT, TRIGGER "
                  "ON *.* TO " + user);
        // Dropping first gives every init an empty database.
        Exec(*db, "DROP DATABASE IF EXISTS " + db->MakeIdentifier(database));
        Exec(*db, "CREATE DATABASE " + db->MakeIdentifier(database) +
                      " DEFAULT CHARACTER SET `ascii` COLLATE `ascii_general_ci`");
    }

    connection->Replace("ZRDBCON_SOCKET", socket);
    connection->Replace("ZRDBCON_DB", database);
    connection->Replace("ZRDBCON_PASSWORD", password);
    // The fill below connects with this protected form, which shows that the stored connection
    // data can log in.
    connection = ZRDB::WithProtectedPassword(*connection);
    {
        auto storage = ZRDB_CreateDbConnStorageSingle(*connection);
        auto db = storage->GetConnection();
        Sample sample;
        CreateSchema(*db);
        FillData(*db, sample);
    }
    // Reached only when the fill succeeded, so a failed fill leaves the stored connection data as
    // it was.
    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                ZRPRSS::kOpenExisting, ZRPRSS::kAccessReadWrite);
    ZRPAR::Params update;
    update.Replace("ZRSRV_CONNECTION_DATA", connection);
    server->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87", update);
}

// Each row becomes its fields as text in column order; a NULL field reads as the text NULL.
std::vector<std::vector<std::string>> Rows(ZRDB::DbConnection& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    for (auto rs = db.ExecuteQuery(sql); !rs->IsEOF(); rs->MoveNext()) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < rs->GetFieldCount(); ++c) row.push_back(rs->GetField(c).value_or("NULL"));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The database's content without its name, so a restore into a database of
// another name digests the same: table checksums, and the definitions of
// views, triggers and routines.
std::vector<std::string> DatabaseDigest(const std::string&) {
    // Any ZRSTD error while reading the settings or connecting gives the single line "server not
    // reachable" instead of failing the whole digest. An engine other than MYSQL gives no lines at
    // all.
    ZRPAR::ParamsPtr section;
    ZRDB::DbConnStoragePtr storage;
    ZRDB::DbConnectionPtr db;
    std::string database;
    try {
        section = ServerSection();
        database = section->GetString("ZRSRV_DATABASENAME");
        auto connection = section->GetParams("ZRSRV_CONNECTION_DATA");
        if (ZRDB::EngineOf(*connection) != "MYSQL") return {};
        storage = ZRDB_CreateDbConnStorageSingle(*connection);
        db = storage->GetConnection();
    } catch (const ZRSTD::Error&) {
        return {"server not reachable"};
    }
    const std::string name = db->MakeStringLiteral(database, true);
    // No matching schema gives "database missing". Otherwise the first line records the default
    // character set and collation.
    auto schema = Rows(*db, "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                            "WHERE SCHEMA_NAME = " + name);
    if (schema.empty()) return {"database missing"};
    std::vector<std::string> lines{"charset " + schema[0][0] + " " + schema[0][1]};
    const std::string qualifier = db->MakeIdentifier(database) + ".";
    // Removes every quoted database name followed by a dot, so definitions that carry the
    // qualifier hash alike after a restore under another name. After an erase the search resumes
    // at the same position, where the following text now sits.
    auto strip = [&](std::string text) {
        for (auto at = text.find(qualifier); at != std::string::npos; at = text.find(qualifier, at))
            text.erase(at, qualifier.size());
        return text;
    };
    // Base tables come in name order, so the lines come out in a stable order.
    for (const auto& t : Rows(*db, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + name +
                                       " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME")) {
        // The service stand-ins stamp this table while they run: it is their
        // heartbeat, not the installation's data.
        if (t[0] == "zrsrvd_state") continue;
        // CHECKSUM TABLE returns the table name and the checksum, so column 1 is the checksum.
        // Together with the count, a line reads "table hosts rows 1500 checksum N".
        auto sum = Rows(*db, "CHECKSUM TABLE " + qualifier + db->MakeIdentifier(t[0]) + " EXTENDED");
        auto count = Rows(*db, "SELECT COUNT(*) FROM " + qualifier + db->MakeIdentifier(t[0]));
        lines.push_back("table " + t[0] + " rows " + count[0][0] + " checksum " + sum[0][1]);
    }
    // Views, triggers and routines are listed by name, with their bodies hashed after strip.
    for (const auto& v : Rows(*db, "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS "
                                   "WHERE TABLE_SCHEMA = " + name + " ORDER BY TABLE_NAME"))
        lines.push_back("view " + v[0] + " " + ZRSTD::Sha256Hex(strip(v[1])));
    for (const auto& t : Rows(*db, "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
                                   "ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + name +
                                   " ORDER BY TRIGGER_NAME"))
        lines.push_back("trigger " + t[0] + " " + t[1] + " " + t[2] + " " + t[3] + " " + ZRSTD::Sha256Hex(strip(t[4])));
    for (const auto& r : Rows(*db, "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION FROM information_schema.ROUTINES "
                                   "WHERE ROUTINE_SCHEMA = " + name + " ORDER BY ROUTINE_NAME"))
        lines.push_back("routine " + r[0] + " " + r[1] + " " + ZRSTD::Sha256Hex(strip(r[2])));
    return lines;
}

// The bool only forces both registrations to happen during static initialisation.
const bool registered = Register(InitStep{50, "database", CreateDatabase}) &&
                        Register(DigestPart{"database", DatabaseDigest});

}  // namespace
}  // namespace zrsuite
