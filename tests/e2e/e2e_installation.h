// The installation of the end-to-end tests: a provisioned installation whose
// services run under their own supervisord and whose database lives on a
// private MariaDB server, and zrbackup run as an administrator would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/progress.h"
#include "database/mariadb_server.h"
#include "support/owned.h"
#include "prss/storage.h"
#include "std/paths.h"

namespace zrtest {

namespace fs = std::filesystem;

inline const std::string kPassword = "backup pass \xC3\xA4";

// zrbackup run as an administrator would on an installation under
// `m_root` whose services run under their own supervisord (started by the
// fixture that provides the installation).
class InstallationRuns {
protected:
    void StartServices() {
        m_servicesStarted = true;
        m_servicesOwned.emplace("stop services " + m_root);
        auto r = zrtest::Run(Script("services"), {"start", m_root, BinaryPath("tools/zrsrvd/zrsrvd")});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // A fixture whose installation folder is its own member calls this in
    // its destructor: its members are gone before this base's destructor runs.
    void StopServices() {
        if (m_servicesStarted) zrtest::Run(Script("services"), {"stop", m_root});
        m_servicesStarted = false;
        m_servicesOwned.reset();
    }
    ~InstallationRuns() { StopServices(); }

    static std::string Script(const char* name) { return std::string(ZR_SOURCE_DIR) + "/scripts/" + name; }
    static std::string Program() { return BinaryPath("apps/zrbackup/zrbackup"); }

    // A console run succeeded: exit status 0, the success line, no failure.
    static bool Succeeded(const RunResult& r) {
        return r.exitCode == 0 && r.output.find("Operation completed successfully !") != std::string::npos &&
               r.output.find("FAILED") == std::string::npos;
    }

    RunResult Zrbackup(std::vector<std::string> args) {
        args.insert(args.end(), {"-tl", "4", "-tf", m_work / "trace.log"});
        return zrtest::Run(Program(), args);
    }

    // For runs in this process: the program starts the suite's tools from
    // its own folder, here this test program's.
    static void PlaceToolsBesideThisProgram() {
        for (const char* tool : {"zrsqldmp", "zrcmdbrs"}) {
            std::error_code ec;
            fs::create_symlink(BinaryPath(std::string("apps/zrbackup/") + tool),
                               ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), tool), ec);
        }
    }

    // The one time-stamped backup below `m_backups`.
    std::string OnlyBackup() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(m_backups)) found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found[0];
    }

    std::string Backup() {
        auto r = Zrbackup({"-path", m_backups, "-use_ts", "-password", kPassword});
        EXPECT_TRUE(Succeeded(r)) << r.output;
        const std::string folder = OnlyBackup();
        EXPECT_TRUE(fs::exists(folder + "/orvsqldb.bkp"));
        return folder;
    }

    // A backup with -seal (and `more`) into `into`: the one folder there.
    std::string SealedBackup(const std::string& into, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"-path", into, "-use_ts", "-seal", "-password", kPassword});
        auto r = Zrbackup(more);
        EXPECT_TRUE(Succeeded(r)) << r.output;
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(into)) found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found[0];
    }

    // Names and values of the sample installation's database and settings,
    // which no byte of a sealed backup may show.
    static std::vector<std::string> SampleTexts() {
        return {"host_events", "srv_settings", "v_host_activity", "CREATE TABLE", "corp.example",
                "Ereignis",    "package 1",    "it's \"quoted\"", "ZRSRV_DATABASENAME"};
    }

    // Those of `texts` that some file below `folder` shows, as `strings`
    // would read it.
    static std::vector<std::string> ReadableIn(const std::string& folder, const std::vector<std::string>& texts) {
        std::string everything;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) everything += ReadText(e.path());
        std::vector<std::string> found;
        for (const auto& text : texts)
            if (everything.find(text) != std::string::npos) found.push_back(text);
        return found;
    }

    // The plain copy a restore of a sealed backup reads is gone.
    bool NoCheckedCopyLeft() { return !fs::exists(m_root + "/checked"); }

    // The installation's database, secrets and data folders: a restore
    // stamps the settings it writes, which a digest of them would show.
    std::string RestoredDigest() {
        std::istringstream in(FullDigest());
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("settings:")) kept += line + "\n";
        return kept;
    }

    ZRPRSS::SettingsStoragePtr Server() {
        return ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                             ZRPRSS::kOpenExisting, ZRPRSS::kAccessReadWrite);
    }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The whole installation's digest, less what the running service
    // stand-ins keep stamping (their section, their state files).
    std::string FullDigest() {
        auto r = zrtest::Run(BinaryPath("tools/zrsuite/zrsuite"), {"digest", "--root", m_root, "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::istringstream in(r.output);
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            if (line.find("ZRSRV_CONSRVINIT") != std::string::npos || line.find("ZRSRVD_STATE") != std::string::npos ||
                line.find("zrsrvd/") != std::string::npos || line.find(':') == std::string::npos)
                continue;
            kept += line + "\n";
        }
        return kept;
    }

    // The lines in which two digests differ ("" when they are equal), so
    // that a failure shows what changed and not two whole digests.
    static std::string DigestDifference(const std::string& a, const std::string& b) {
        std::istringstream ia(a), ib(b);
        std::vector<std::string> la, lb;
        for (std::string l; std::getline(ia, l);) la.push_back(l);
        for (std::string l; std::getline(ib, l);) lb.push_back(l);
        std::string diff;
        for (const auto& l : la)
            if (std::find(lb.begin(), lb.end(), l) == lb.end()) diff += "- " + l + "\n";
        for (const auto& l : lb)
            if (std::find(la.begin(), la.end(), l) == la.end()) diff += "+ " + l + "\n";
        return diff.substr(0, 4000);
    }

    // The installation's unfinished-restore flag.
    std::uint32_t UnfinishedRestoreFlag() {
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        return ZRPRSS::LoadServerFlag("SrvUpSt", std::uint32_t{0});
    }

    // The supervisord of the installation says the server runs.
    bool ServerRunning() {
        auto status = zrtest::Run("/usr/bin/supervisorctl", {"-c", m_root + "/run/supervisord.conf", "status", "zradminserver"});
        return status.output.find("RUNNING") != std::string::npos;
    }

    std::string m_root;
    bool m_servicesStarted = false;
    std::optional<Owned> m_servicesOwned;
    TempDir m_work;
    std::string m_backups = m_work / "backups";
    // Runs in this process report here: their lines go to the trace.
    ZRBK::Reporter m_reporter;
};

class DatabaseE2E : public DbInstallationTest, protected InstallationRuns {
protected:
    void SetUp() override {
        DbInstallationTest::SetUp();
        if (NotReady()) return;
        m_root = m_installation->Root();
        StartServices();
    }

    // The schemas a restore's safety copy moved the database's tables into,
    // each with the number of tables it holds.
    std::map<std::string, int> RollbackSchemas() {
        auto storage = ZRDB_CreateDbConnStorageSingle(*m_server.AdminParams());
        std::map<std::string, int> schemas;
        for (auto rs = storage->GetConnection()->ExecuteQuery(
                 "SELECT s.SCHEMA_NAME, COUNT(t.TABLE_NAME) FROM information_schema.SCHEMATA s LEFT JOIN "
                 "information_schema.TABLES t ON t.TABLE_SCHEMA = s.SCHEMA_NAME "
                 "WHERE s.SCHEMA_NAME LIKE 'zrbackup\\_rollback\\_%' GROUP BY s.SCHEMA_NAME");
             !rs->IsEOF(); rs->MoveNext())
            schemas[rs->GetField(0).value_or("")] = std::stoi(rs->GetField(1).value_or("0"));
        return schemas;
    }

    // Damages the installation where a restore would put it back.
    void DamageInstallation() {
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
        m_server.Admin("UPDATE zrsrv_db.srv_settings SET value = 'damaged'");
        fs::remove_all(m_root + "/data/gsyn");
    }
};

}  // namespace zrtest
