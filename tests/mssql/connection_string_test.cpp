// The connection string for the export tool: built from the connection
// settings with the switches of the server's flags, and read back.
#include <gtest/gtest.h>

#include "db/connection_string.h"
#include "db/mssql_settings.h"
#include "mssql/mssql_fixture.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"

namespace {

using zrtest::ErrorOf;
using zrtest::ScopedEnv;

// Login and password are stored only when non-empty, so the "machine account" case has neither
// key. The password is kept as UTF-8 turned into UTF-16LE bytes and then locally protected.
ZRPAR::ParamsPtr Settings(const std::string& host, const std::string& db, const std::string& login, const std::string& password) {
    auto p = ZRPAR::Params::Create();
    p->Replace("ZRDBCON_HOST", host);
    p->Replace("ZRDBCON_DB", db);
    if (!login.empty()) p->Replace("ZRDBCON_LOGIN", login);
    if (!password.empty()) p->Replace("ZRDBCON_PASSWORD", ZRCMPWD::ProtectDataLocally(ZRCMPWD::ToUtf16LeBytes(ZRCMPWD::Utf8ToUtf16(password))));
    return p;
}

class ConnectionString : public zrtest::SqlServerTest {};

TEST_F(ConnectionString, BuiltFromTheSettings) {
    const std::string app = "Application Name=zr_mssql_tests;";
    struct Case {
        const char* name;
        ZRPAR::ParamsPtr settings;
        const char* msOleDbSql;  // the environment switches, null when unset
        const char* encryption;
        std::string expected;
        std::string databaseName;
    };
    // A failover partner is set, and also an empty one, which must add no "Failover Partner" key.
    auto partner = Settings("db1\\INST", "OrvDB", "sa", "secret");
    partner->Replace("ZRDBCON_FAILOVERPARTNER", std::string("db2\\INST"));
    auto noPartner = Settings("db1", "OrvDB", "sa", "secret");
    noPartner->Replace("ZRDBCON_FAILOVERPARTNER", std::string(""));
    // A stored connection string wins over the separate settings. The host "ignored" never shows
    // up, the switches set to "1" change nothing, and the string is returned unchanged.
    auto stored = ZRPAR::Params::Create();
    stored->Replace("ZRSRV_CONNECTION_STRING", std::string("Provider=SQLOLEDB.1;Data Source=old;Initial Catalog=olddb;"));
    stored->Replace("ZRDBCON_HOST", std::string("ignored"));
    // A locally sealed stored string comes back unsealed, quotes included.
    auto sealed = ZRPAR::Params::Create();
    sealed->Replace("ZRSRV_CONNECTION_STRING", ZRCMPWD::ProtectLocally("Data Source=sealed;Password=\"a;b\";"));
    // Keys come in a fixed order: Provider, Use FMTONLY for the newer provider, Initial Catalog,
    // Integrated Security when there is no login, Persist Security Info, User ID, Password, Use
    // Encryption for Data, Data Source, Failover Partner, then the application name. A value with
    // a blank, quote, ";" or "=" is put in double quotes, and inner quotes are doubled: p"a;ss
    // becomes "p""a;ss". An empty database gives Initial Catalog=master but hands back an empty
    // database name.
    const std::vector<Case> cases = {
        {"plain", Settings("db1\\INST", "OrvDB", "sa", "secret"), nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Password=secret;Data Source=db1\\INST;" + app, "OrvDB"},
        {"quoted values", Settings("db 1", "Orv DB", "o'neil=x", "p\"a;ss"), nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=\"Orv DB\";Persist Security Info=False;User ID=\"o'neil=x\";"
         "Password=\"p\"\"a;ss\";Data Source=\"db 1\";" + app, "Orv DB"},
        {"no database", Settings("db1", "", "sa", "secret"), nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=master;Persist Security Info=False;User ID=sa;Password=secret;Data Source=db1;" + app, ""},
        {"machine account", Settings("db1", "OrvDB", "", ""), nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Integrated Security=SSPI;Persist Security Info=False;Data Source=db1;" + app, "OrvDB"},
        {"login without password", Settings("db1", "OrvDB", "sa", ""), nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Data Source=db1;" + app, "OrvDB"},
        {"newer provider and encryption", Settings("db1", "OrvDB", "sa", "secret"), "1", "1",
         "Provider=MSOLEDBSQL;Use FMTONLY=true;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Password=secret;"
         "Use Encryption for Data=True;Data Source=db1;" + app, "OrvDB"},
        {"switches count only as \"1\"", Settings("db1", "OrvDB", "sa", "secret"), "yes", "true",
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Password=secret;Data Source=db1;" + app, "OrvDB"},
        {"failover partner", partner, nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Password=secret;Data Source=db1\\INST;"
         "Failover Partner=db2\\INST;" + app, "OrvDB"},
        {"empty failover partner", noPartner, nullptr, nullptr,
         "Provider=SQLOLEDB.1;Initial Catalog=OrvDB;Persist Security Info=False;User ID=sa;Password=secret;Data Source=db1;" + app, "OrvDB"},
        {"stored string", stored, "1", "1", "Provider=SQLOLEDB.1;Data Source=old;Initial Catalog=olddb;", "kept"},
        {"sealed string", sealed, nullptr, nullptr, "Data Source=sealed;Password=\"a;b\";", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each ScopedEnv is made only for a non-null switch and ends with the loop body, so no
        // case's environment leaks into the next one.
        std::optional<ScopedEnv> msOleDbSql, encryption;
        if (c.msOleDbSql) msOleDbSql.emplace("ZRDBADO_UseMSOLEDBSQL", c.msOleDbSql);
        if (c.encryption) encryption.emplace("ZRDBADO_UseEncryption", c.encryption);
        // The database starts as "kept". The stored-string cases expect it unchanged, which shows
        // they do not write it.
        std::string text, database = "kept";
        ZRDB::GenerateConnectionString(text, database, *c.settings);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(database, c.databaseName);
    }

    // The server's flag turns a switch on as the environment does.
    ZRPRSS::SaveServerFlag("ZRDBADO_UseMSOLEDBSQL", std::uint32_t{1});
    // The flag is saved only after the loop. Saved earlier, it would turn on the newer provider
    // for cases that expect SQLOLEDB.1.
    std::string text, database;
    ZRDB::GenerateConnectionString(text, database, *Settings("db1", "OrvDB", "sa", "secret"));
    // rfind at position 0 is a prefix check.
    EXPECT_EQ(text.rfind("Provider=MSOLEDBSQL;", 0), 0u);
}

TEST_F(ConnectionString, ReadBackAsWritten) {
    // The value holds every character that needs quoting (a double quote, ";", "'", a blank, "="
    // and braces) plus a non-ASCII letter in UTF-8, so writing and parsing must agree on escaping.
    const std::string hostile = "p\"a;s's w=o{r}d \xC3\xA4";
    std::string text, database;
    ZRDB::GenerateConnectionString(text, database, *Settings("db1\\INST,1500", hostile, hostile, hostile));
    // The parsed keys are looked up in lower case.
    auto keys = ZRDB::ParseConnectionString(text);
    EXPECT_EQ(keys["initial catalog"], hostile);
    EXPECT_EQ(keys["user id"], hostile);
    EXPECT_EQ(keys["password"], hostile);

    auto stored = ZRPAR::Params::Create();
    stored->Replace("ZRSRV_CONNECTION_STRING", text);
    ZRDB::SqlServerSettings settings;
    // Reading the stored string splits "db1\INST,1500" into host, instance and port.
    ZRDB::ReadSqlServerSettings(*stored, settings);
    EXPECT_EQ(settings.server.host, "db1");
    EXPECT_EQ(settings.server.instance, "INST");
    EXPECT_EQ(settings.server.port, 1500u);
    EXPECT_EQ(settings.password, hostile);
    EXPECT_EQ(settings.login, hostile);

    // A stored string's encryption in the words of each driver.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"True", true}, {"yes", true}, {"Mandatory", true}, {"strict", true}, {"Optional", false}, {"False", false}}) {
        stored->Replace("ZRSRV_CONNECTION_STRING", "Data Source=db1;Encrypt=" + value + ";");
        ZRDB::SqlServerSettings read;
        ZRDB::ReadSqlServerSettings(*stored, read);
        EXPECT_EQ(read.encrypt, on) << value;
    }

    // Blanks around keys and values are trimmed, a single-quoted value undoubles '' (so 'a''b'
    // becomes a'b), and an empty segment is skipped.
    EXPECT_EQ(ZRDB::ParseConnectionString(" Data Source = 'a''b' ; ;Initial Catalog=x")["data source"], "a'b");
    // The bad strings are an unclosed quote, an empty key, text after a closing quote, and a key
    // without "=". Each raises kErrorDbFailure, and the message must not quote the offending
    // value.
    for (const char* bad : {"Password=\"se;cret", "=x;", "Password=\"se\"cret\";", "orphan;Password=x"}) {
        auto e = ErrorOf([&] { ZRDB::ParseConnectionString(bad); });
        EXPECT_EQ(e.Code(), ZRSTD::kErrorDbFailure) << bad;
        EXPECT_EQ(std::string(e.what()).find("cret"), std::string::npos);
    }
}

}  // namespace
