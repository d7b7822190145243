// The program's database step for MySQL (dump and load through the suite's
// tools) and the database facts of a run, on a provisioned installation
// whose database lives on a private MariaDB server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/messages.h"
#include "common/result_code.h"
#include "database/db_info.h"
#include "database/mariadb_server.h"
#include "database/process_sql.h"
#include "settings/srv_info.h"
#include "std/file.h"
#include "std/paths.h"

namespace {

namespace fs = std::filesystem;

class ProcessSql : public zrtest::DbInstallationTest {
protected:
    void SetUp() override {
        DbInstallationTest::SetUp();
        if (NotReady()) return;
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        // The program starts its tools from its own folder: here, the folder
        // of this test program.
        for (const char* tool : {"zrsqldmp", "zrcmdbrs"}) {
            std::error_code ec;
            fs::create_symlink(zrtest::BinaryPath(std::string("apps/zrbackup/") + tool),
                               ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), tool), ec);
        }
        fs::create_directories(m_backup);
    }

    // A run's record as the flow fills it before the database step.
    std::unique_ptr<ZRBK::FlowData> Prepare(const ZRBK::BackupPlace& place) {
        auto flow = std::make_unique<ZRBK::FlowData>();
        if (place.restore) flow->pSrvInfo = m_srvInfo;
        auto storage = ZRBK::OpenSettingsStorage(*flow);
        ZRBK::GetDatabaseInfo(place, *flow, *storage);
        if (!place.restore) m_srvInfo = flow->pSrvInfo;
        return flow;
    }

    ZRBK::BackupPlace Place(bool restore) {
        ZRBK::BackupPlace place;
        place.restore = restore;
        place.folder = m_backup;
        return place;
    }

    void Run(bool restore) {
        auto place = Place(restore);
        auto flow = Prepare(place);
        ZRBK::ProcessSQL(m_reporter, place, false, *flow);
    }

    // The localisation of a program message that an error carries (0: none).
    static int MessageOf(const std::function<void()>& action, std::vector<std::string>* params = nullptr,
                         int* resultCode = nullptr) {
        try {
            action();
        } catch (const ZRSTD::Error& e) {
            if (resultCode) *resultCode = e.ResultCode();
            if (!e.Loc() || e.Loc()->module != ZRBK::messages::kModule) {
                ADD_FAILURE() << ZRSTD::MakeUpFullErrorDescription(e);
                return 0;
            }
            if (params) *params = e.Loc()->params;
            return e.Loc()->code;
        }
        ADD_FAILURE() << "no error was raised";
        return 0;
    }

    static std::string Log(const char* name) {
        auto bytes = ZRSTD::ReadFile(ZRBK::ToolLogPath(name));
        return std::string(bytes.begin(), bytes.end());
    }

    zrtest::TempDir m_work;
    std::string m_backup = m_work / "backup";
    ZRPAR::ParamsPtr m_srvInfo;
    ZRBK::Reporter m_reporter;
};

// One test for every use of the tools: they share their log files in the
// installation's log folder.
TEST_F(ProcessSql, BackupAndRestoreThroughTheSuitesTools) {
    const std::string before = m_installation->Digest();
    const std::string dumpLog = ZRBK::ToolLogPath("~zrsqldmp.log");
    const std::string loadLog = ZRBK::ToolLogPath("~zrcmdbrs.log");
    {
        SCOPED_TRACE("backup");
        std::ofstream(dumpLog) << "LEFTOVER of an earlier run\n";
        Run(false);
        EXPECT_TRUE(fs::exists(m_backup + "/orvsqldb.bkp"));
        EXPECT_EQ(Log("~zrsqldmp.log").find("LEFTOVER"), std::string::npos);
        EXPECT_NE(Log("~zrsqldmp.log").find("zrsqldmp: done"), std::string::npos) << Log("~zrsqldmp.log");
        // The password is never on the tool's command line in the clear.
        EXPECT_EQ(Log("~zrsqldmp.log").find("#\"';"), std::string::npos);
    }
    {
        SCOPED_TRACE("restore over a damaged database");
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
        m_server.Admin("DROP TABLE zrsrv_db.srv_settings");
        m_server.Admin("CREATE TABLE zrsrv_db.intruder (id INT)");
        ASSERT_NE(m_installation->Digest(), before);
        Run(true);
        EXPECT_EQ(m_installation->Digest(), before);
        EXPECT_NE(Log("~zrcmdbrs.log").find("zrcmdbrs: done"), std::string::npos) << Log("~zrcmdbrs.log");
    }
    {
        SCOPED_TRACE("restore after the database was dropped");
        m_server.Admin("DROP DATABASE zrsrv_db");
        Run(true);
        EXPECT_EQ(m_installation->Digest(), before);
    }
    {
        SCOPED_TRACE("dump tool fails: message 8, result code 8");
        auto place = Place(false);
        auto flow = Prepare(place);
        place.folder = m_work / "no/such/folder";
        std::vector<std::string> params;
        int code = 0;
        EXPECT_EQ(MessageOf([&] { ZRBK::ProcessSQL(m_reporter, place, false, *flow); }, &params, &code), 8);
        EXPECT_EQ(params, (std::vector<std::string>{place.folder, dumpLog}));
        EXPECT_EQ(code, 8);
        EXPECT_NE(Log("~zrsqldmp.log").find("FAILED"), std::string::npos) << Log("~zrsqldmp.log");
    }
    {
        SCOPED_TRACE("load tool fails: message 9, result code 8");
        fs::resize_file(m_backup + "/orvsqldb.bkp", fs::file_size(m_backup + "/orvsqldb.bkp") / 2);
        std::ofstream(m_backup + "/orvsqldb.bkp", std::ios::app) << "\nTHIS IS NOT SQL;\n";
        std::vector<std::string> params;
        int code = 0;
        EXPECT_EQ(MessageOf([&] { Run(true); }, &params, &code), 9);
        EXPECT_EQ(params, (std::vector<std::string>{m_backup, loadLog}));
        EXPECT_EQ(code, 8);
    }
    {
        SCOPED_TRACE("a database failure comes before the tool runs");
        auto place = Place(true);
        ZRBK::FlowData flow;
        flow.nBackupDbType = ZRBK::kDbMySql;
        flow.wstrDbName = "zrsrv_db";
        flow.pConnectionParams = Prepare(place)->pConnectionParams;
        flow.pConnectionParams->Replace("ZRDBCON_PASSWORD", std::string("wrong"));
        ::unlink(loadLog.c_str());
        const std::string now = m_installation->Digest();
        try {
            ZRBK::ProcessSQL(m_reporter, place, false, flow);
            ADD_FAILURE() << "no error";
        } catch (const ZRSTD::Error& e) {
            EXPECT_EQ(e.Module(), "ZRDB");
            EXPECT_EQ(e.Code(), 1963);
            EXPECT_EQ(e.ResultCode(), 8);
        }
        EXPECT_FALSE(fs::exists(loadLog));
        EXPECT_EQ(m_installation->Digest(), now);
    }
}

TEST_F(ProcessSql, EngineAndFormatChoices) {
    auto place = Place(false);
    auto flow = Prepare(place);
    const bool azureFormat = true;
    EXPECT_EQ(MessageOf([&] { ZRBK::ProcessSQL(m_reporter, place, azureFormat, *flow); }), 47);
    // SQL Server's database goes out as a package of the export tool,
    // which this installation does not have.
    flow->nBackupDbType = ZRBK::kDbSqlServer;
    EXPECT_EQ(MessageOf([&] { ZRBK::ProcessSQL(m_reporter, place, azureFormat, *flow); }), 48);
    flow->nBackupDbType = ZRBK::kDbUnknown;
    ZRBK::ProcessSQL(m_reporter, place, azureFormat, *flow);  // nothing to do
    EXPECT_TRUE(fs::is_empty(m_backup));
}

TEST_F(ProcessSql, RestoreRefusesABackupFromANewerDatabaseServer) {
    auto backup = Place(false);
    auto flow = Prepare(backup);
    const auto current = static_cast<std::uint64_t>(m_srvInfo->GetLong("ZRBKP_VAL_DB_VERSION"));
    EXPECT_EQ(current, flow->pDbStorage->GetServerVersion()->GetVersion());
    EXPECT_EQ(current >> 48, 10u);  // MariaDB 10.x

    struct Case {
        const char* name;
        std::optional<std::uint64_t> recorded;  // none: a backup made before versions were recorded
        bool refused;
    } cases[] = {
        {"same version", current, false},
        {"older source", current - (1ull << 16), false},
        {"no version recorded", std::nullopt, false},
        {"version 0", 0, false},
        {"newer patch level", current + (1ull << 16), true},
        {"newer major", current + (1ull << 48), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto restore = Place(true);
        if (c.recorded) m_srvInfo->Replace("ZRBKP_VAL_DB_VERSION", static_cast<std::int64_t>(*c.recorded));
        else m_srvInfo->Delete("ZRBKP_VAL_DB_VERSION");
        if (c.refused) EXPECT_EQ(MessageOf([&] { Prepare(restore); }), 13);
        else EXPECT_NO_THROW(Prepare(restore));
    }
}

}  // namespace
