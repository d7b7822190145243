// What the tests of the SQL Server database step share: the SQL Server model
// of tests/support (reached through the real ODBC driver) holding the
// database "OrvDB", a run record aimed at it with a login that is
// sysadmin, and a backup folder the model reaches under the same path (a
// server on Linux on this computer) unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "mssql/mssql_fixture.h"
#include "prss/storage.h"
#include "record/flow_data.h"
#include "support/sql_server_model.h"

namespace zrtest {

namespace fs = std::filesystem;

class SqlStepTest : public ::testing::Test {
protected:
    SqlStepTest() : m_env("ZRSUITE_ROOT", m_root.Path().c_str()) {
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        fs::create_directories(folder);
        flow.nBackupDbType = flow.nInstalledDbType = ZRBK::kDbSqlServer;
        flow.wstrDbName = "OrvDB";
        Platform(SqlPlatform::Linux);
    }

    // A new model of that platform as the run's database server.
    void Platform(SqlPlatform platform) {
        model = std::make_unique<SqlServerModel>("sql1", platform);
        model->AddDatabase(flow.wstrDbName);
        model->AddLogin("zrsrv", "secret", {"sysadmin"});
        if (platform == SqlPlatform::Linux) model->Mount(folder, folder);
        Connect("zrsrv", "secret");
    }
    // The run's connection settings, as another login; the run connects anew.
    void Connect(const std::string& login, const std::string& password) {
        flow.pConnection.reset();
        flow.pDbStorage.reset();
        flow.pConnectionParams = model->ConnectionParams(login, password, flow.wstrDbName);
    }

    // The program's message an error carries (0 none) and its parameters.
    static int MessageOf(const ZRSTD::Error& err, std::vector<std::string>* params = nullptr) {
        if (params && err.Loc()) *params = err.Loc()->params;
        return err.Loc() && err.Loc()->module == ZRBK::messages::kModule ? err.Loc()->code : 0;
    }

    static void Flag(const char* name, std::uint32_t value) { ZRPRSS::SaveServerFlag(name, value); }

    SqlModelDatabase Db(const std::string& name = "OrvDB") const { return model->Database(name).value_or(SqlModelDatabase{}); }

    TempDir m_root;
    ScopedEnv m_env;
    TempDir m_work;
    std::string folder = m_work / "backup";
    ZRBK::FlowData flow;
    std::unique_ptr<SqlServerModel> model;
    ZRBK::Reporter reporter;
};

}  // namespace zrtest
