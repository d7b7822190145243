// A private MariaDB server for a test program (scripts/mariadb in a fresh
// temporary folder, stopped and removed at the end) and a provisioned
// installation that uses it. Other test folders may include this header.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db/db_connection.h"
#include "par/params.h"
#include "support/owned.h"
#include "support/run.h"

namespace zrtest {

inline bool MariaDbInstalled() {
    return ::access("/usr/sbin/mariadbd", X_OK) == 0 || ::access("/usr/bin/mariadbd", X_OK) == 0;
}

// Skips the current test when there is no server program to start.
#define ZR_REQUIRE_MARIADB()                                                                            \
    do {                                                                                                \
        if (!zrtest::MariaDbInstalled())                                                                \
            GTEST_SKIP() << "mariadbd is not installed (scripts/setup installs mariadb-server)";         \
    } while (0)

class MariaDbServer {
public:
    MariaDbServer() {
        auto r = Run(Script(), {"start", m_dir.Path()});
        m_started = r.exitCode == 0;
        if (!m_started) ADD_FAILURE() << "scripts/mariadb start failed:\n" << r.output;
    }
    ~MariaDbServer() {
        if (m_started) Run(Script(), {"stop", m_dir.Path()});
    }
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    bool Started() const { return m_started; }
    std::string Socket() const { return m_dir / "mysqld.sock"; }

    // Connection settings of the administrator (root through the socket).
    ZRPAR::ParamsPtr AdminParams() const {
        auto p = ZRPAR::Params::Create();
        p->Replace("ZRDBCON_DBTYPE", std::string("MYSQL"));
        p->Replace("ZRDBCON_SOCKET", Socket());
        p->Replace("ZRDBCON_LOGIN", std::string("root"));
        return p;
    }

    // Runs statements as the administrator.
    void Admin(const std::string& sql) const {
        auto storage = ZRDB_CreateDbConnStorageSingle(*AdminParams());
        storage->GetConnection()->ExecuteStatement(sql);
    }

    // Adds the table `name` (e.g. "zrsrv_db.bulk") of `megabytes` of rows of
    // 64 KB, so that a dump or a load takes long enough to be watched. The
    // server's size of a table just filled is an old estimate until its
    // statistics are renewed, which is done here, as a server does in time.
    void AddBulkTable(const std::string& name, unsigned megabytes) const {
        const std::string database = name.substr(0, name.find('.'));
        Admin("CREATE TABLE " + name + " (id INT PRIMARY KEY, v LONGBLOB) ENGINE=InnoDB");
        Admin("INSERT INTO " + name + " SELECT seq, REPEAT(MD5(seq), 2048) FROM " + database + ".seq_1_to_" +
              std::to_string(megabytes * 16));
        Admin("ANALYZE TABLE " + name);
    }

private:
    static std::string Script() { return std::string(ZR_SOURCE_DIR) + "/scripts/mariadb"; }
    TempDir m_dir;
    Owned m_owned{"stop mariadb " + m_dir.Path()};
    bool m_started = false;
};

// An installation under `root` (empty: a fresh temporary folder) whose
// server database lives on `server` (zrsuite init --db-socket). Sets
// ZRSUITE_ROOT for this process.
class DbInstallation {
public:
    explicit DbInstallation(const MariaDbServer& server, std::string root = {})
        : m_root(root.empty() ? m_temp.Path() : std::move(root)) {
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        auto r = Run(BinaryPath("tools/zrsuite/zrsuite"), {"init", "--root", m_root, "--db-socket", server.Socket()});
        m_ready = r.exitCode == 0;
        if (!m_ready) ADD_FAILURE() << "zrsuite init failed:\n" << r.output;
    }
    bool Ready() const { return m_ready; }
    const std::string& Root() const { return m_root; }
    std::string operator/(const std::string& name) const { return m_root + "/" + name; }

    // The "database" digest lines of the installation.
    std::string Digest() const {
        auto r = Run(BinaryPath("tools/zrsuite/zrsuite"), {"digest", "--root", m_root, "--part", "database", "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }

private:
    TempDir m_temp;
    std::string m_root;
    bool m_ready = false;
};

// A test with its own MariaDB server and an installation whose database
// lives there; skipped when the machine has no server program.
class DbInstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_MARIADB();
        ASSERT_TRUE(m_server.Started());
        m_installation = std::make_unique<DbInstallation>(m_server, InstallationRoot());
        ASSERT_TRUE(m_installation->Ready());
    }
    // Where the installation goes; empty: a fresh temporary folder.
    virtual std::string InstallationRoot() { return {}; }
    // True when SetUp skipped or failed: a derived SetUp stops then.
    bool NotReady() const { return IsSkipped() || HasFatalFailure(); }

    MariaDbServer m_server;
    std::unique_ptr<DbInstallation> m_installation;
};

}  // namespace zrtest
