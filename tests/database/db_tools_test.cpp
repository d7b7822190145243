// The suite's dump and load tools (zrsqldmp, zrcmdbrs) on a provisioned
// installation whose database lives on a private MariaDB server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "database/mariadb_server.h"
#include "db/dump_check.h"
#include "db/tool_params.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"

namespace {

namespace fs = std::filesystem;

class DbTools : public zrtest::DbInstallationTest {
protected:
    ZRPAR::ParamsPtr ConnectionData() {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return storage->Read("1093", "1.0.0.0", "87")->GetParams("ZRSRV_CONNECTION_DATA");
    }

    // Runs a tool with its option files in a folder of this test, so the
    // test can see that none is left behind.
    zrtest::RunResult Tool(const char* name, const std::vector<std::string>& args) {
        fs::create_directories(m_tmp);
        return zrtest::Run(zrtest::BinaryPath(std::string("apps/zrbackup/") + name), args,
                           {.env = {{"TMPDIR", m_tmp}}});
    }

    zrtest::TempDir m_work;
    std::string m_tmp = m_work / "tmp";
};

TEST_F(DbTools, DumpAndLoadGiveBackTheSameDatabase) {
    const std::string before = m_installation->Digest();
    const std::string dump = m_work / "orvsqldb.bkp";
    auto r = Tool("zrsqldmp", {"-tl", "4", "-o", dump, "-a", ZRDB::EncodeToolParams(*ConnectionData())});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("zrsqldmp: done"), std::string::npos) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the dump holds the whole database
    EXPECT_FALSE(fs::exists(dump + ".partial"));
    const std::string text(reinterpret_cast<const char*>(ZRSTD::ReadFile(dump).data()), st.st_size);
    for (const char* part : {"CREATE TABLE `hosts`", "TRIGGER", "PROCEDURE `zqsrv_fixdb`", "VIEW `v_host_activity`"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("CREATE DATABASE"), std::string::npos);  // loads into a database of any name
    EXPECT_NO_THROW(ZRDB::CheckDumpComplete(dump));

    // Damage the database, re-create it empty, load the dump.
    m_server.Admin("DROP DATABASE zrsrv_db");
    EXPECT_NE(m_installation->Digest(), before);
    m_server.Admin("CREATE DATABASE zrsrv_db DEFAULT CHARACTER SET ascii COLLATE ascii_general_ci");
    r = Tool("zrcmdbrs", {"-tl", "4", "-i", dump});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("zrcmdbrs: done"), std::string::npos) << r.output;
    EXPECT_EQ(m_installation->Digest(), before);
    EXPECT_TRUE(fs::is_empty(m_tmp)) << "an option file was left behind";
    // The password never shows in a log.
    for (const auto& log : {std::string("zrsqldmp"), std::string("zrcmdbrs")}) {
        auto bytes = ZRSTD::ReadFile(*m_installation / ("log/" + log + ".trace.log"));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("#\"';\\ ="), std::string::npos) << log;
    }
}

TEST_F(DbTools, FailuresExitNonZeroAndLeaveNoFile) {
    const std::string dump = m_work / "orvsqldb.bkp";
    // A database that does not exist: the dump tool fails and writes nothing.
    auto params = ConnectionData();
    params->Replace("ZRDBCON_DB", std::string("no_such_db"));
    auto r = Tool("zrsqldmp", {"-o", dump, "-a", ZRDB::EncodeToolParams(*params)});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_FALSE(fs::exists(dump + ".partial"));

    struct Case {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"zrsqldmp", {"-o", dump, "-a", "not base64"}},
        {"zrsqldmp", {"-o", dump}},
        {"zrsqldmp", {"-o", m_work / "missing/folder/dump", "-a", ZRDB::EncodeToolParams(*ConnectionData())}},
        {"zrcmdbrs", {"-i", m_work / "missing.bkp"}},
        {"zrcmdbrs", {}},
    };
    for (const auto& c : cases) {
        r = Tool(c.tool, c.args);
        EXPECT_NE(r.exitCode, 0) << c.tool << " " << r.output;
    }
    EXPECT_TRUE(fs::is_empty(m_tmp));

    // A damaged dump: the load stops with a failure.
    r = Tool("zrsqldmp", {"-o", dump, "-a", ZRDB::EncodeToolParams(*ConnectionData())});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    fs::resize_file(dump, fs::file_size(dump) / 2);
    EXPECT_THROW(ZRDB::CheckDumpComplete(dump), ZRERR::Error) << "a dump cut in half passes as complete";
    std::ofstream(dump, std::ios::app) << "\nTHIS IS NOT SQL;\n";
    r = Tool("zrcmdbrs", {"-i", dump});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
}

}  // namespace
