// What the SQL Server tests share: an installation root of their own (for
// the server flags and the event log the layer writes), a scripted TDS
// server, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "db/db_connection.h"
#include "std/error.h"
#include "std/events.h"
#include "support/run.h"
#include "support/tds_server.h"

namespace zrtest {

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

inline ZRSTD::Error ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ZRSTD::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error was raised";
    return ZRSTD::Error("none", 0);
}

class SqlServerTest : public ::testing::Test {
protected:
    SqlServerTest() : m_env("ZRSUITE_ROOT", m_root.Path().c_str()) {}

    ZRDB::DbConnStoragePtr Storage(const std::string& password = "secret", const std::string& database = "OrvDB") {
        return ZRDB_CreateDbConnStorageSingle(*server.ConnectionParams("zrsrv", password, database));
    }

    // The event log of the installation so far.
    static std::string Events() {
        std::ifstream in(ZRSTD::GetEventLogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir m_root;
    ScopedEnv m_env;
    TdsServer server;
};

}  // namespace zrtest
