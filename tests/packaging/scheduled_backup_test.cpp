// The README's "Install" section run as written, in a minimal Debian
// system (scripts/test-root) booted by systemd in a throwaway container:
// the packages installed with apt-get, a daily backup scheduled and made
// once by its unit, then a restore. Between the lines the test gives the
// commands something to back up: a MariaDB server, a sample installation,
// and the suite's services as systemd units (the service stand-in). It also
// sees a failed backup fail its unit, and the purge take the schedule away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages.h"

namespace {

namespace fs = std::filesystem;
using namespace zrpkgtest;

const std::string kUnit = "zrbackup@var-backups-fd.service";
const std::string kTimer = "zrbackup@var-backups-fd.timer";
const std::vector<std::string> kServices = {"zradminserver", "zrnagent", "osnproxy", "zractprx", "zrwebsrv", "zrupdater"};

// The code blocks (lines indented by four blanks) of the README's "Install"
// section, without the indentation.
std::vector<std::vector<std::string>> InstallBlocks() {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/README.md");
    std::vector<std::vector<std::string>> blocks;
    bool inSection = false, inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Install";
        if (!inSection) continue;
        const bool code = line.rfind("    ", 0) == 0;
        if (code && !inBlock) blocks.emplace_back();
        if (code) blocks.back().push_back(line.substr(4));
        inBlock = code || (inBlock && line.empty());
    }
    return blocks;
}

class ScheduledBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
        system.Boot();
    }

    // Lines of the README as one bash script, in the project's folder. A
    // build folder elsewhere than build/ stands in for it.
    zrtest::RunResult Bash(const std::vector<std::string>& lines, const std::string& input = {}) {
        std::string script = "set -euo pipefail\ncd '" + std::string(ZR_SOURCE_DIR) + "'\n";
        for (std::string line : lines) {
            if (line.rfind("scripts/", 0) == 0) continue;  // built by packaging.Build already
            for (size_t at; (at = line.find("./build/")) != std::string::npos;)
                line.replace(at, 8, std::string(ZR_BINARY_DIR) + "/");
            script += line + "\n";
        }
        return system.Exec({"bash", "-c", script}, {.env = {{"DEBIAN_FRONTEND", "noninteractive"}}, .input = input});
    }
    std::string Show(const std::string& unit, const std::string& properties) {
        return system.Exec({"systemctl", "show", unit, "--property=" + properties}).output;
    }
    // The unit's journal entries of `priority` or more urgent, as (identifier, message).
    std::vector<std::pair<std::string, std::string>> Journal(const std::string& priority) {
        auto r = system.Exec({"journalctl", "--unit=" + kUnit, "--priority=" + priority, "--output=json",
                              "--output-fields=MESSAGE,SYSLOG_IDENTIFIER"});
        std::vector<std::pair<std::string, std::string>> entries;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry["MESSAGE"].is_string())
                entries.emplace_back(entry.value("SYSLOG_IDENTIFIER", ""), entry["MESSAGE"].get<std::string>());
        }
        return entries;
    }
    static bool Has(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& text) {
        for (const auto& [id, message] : entries)
            if (id == "zrbackup" && message.find(text) != std::string::npos) return true;
        return false;
    }

    // A MariaDB server, a sample installation with its database, and the
    // suite's services as units that systemd runs.
    void Provision() {
        auto r = system.Exec({"systemctl", "start", "mariadb"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = system.Exec({"zrsuite", "init", "--root", kRoot, "--db-socket", "/run/mysqld/mysqld.sock"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const auto& name : kServices)
            std::ofstream(system.Path() + "/etc/systemd/system/" + name + ".service")
                << "[Service]\nEnvironment=ZRSUITE_ROOT=" << kRoot
                << "\nExecStart=/usr/libexec/zrsuite/zrsrvd --service " << name << "\n";
        std::vector<std::string> start{"systemctl", "start"};
        start.insert(start.end(), kServices.begin(), kServices.end());
        ASSERT_EQ(system.Exec({"systemctl", "daemon-reload"}).exitCode, 0);
        r = system.Exec(start);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    void ExpectServicesRun() {
        for (const auto& name : kServices) EXPECT_EQ(system.Exec({"systemctl", "is-active", name}).output, "active\n") << name;
    }

    zrtest::ThrowawaySystem system;
};

TEST_F(ScheduledBackupTest, TheReadmeWorksAsWrittenUnderSystemd) {
    const auto blocks = InstallBlocks();
    ASSERT_EQ(blocks.size(), 3u) << "install, schedule, restore";

    auto r = Bash(blocks[0]);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    Provision();

    // Scheduled, and one backup made at once by the unit.
    r = Bash(blocks[1], "a backup password\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(system.Exec({"systemctl", "is-enabled", kTimer}).output, "enabled\n");
    EXPECT_EQ(system.Exec({"systemctl", "is-active", kTimer}).output, "active\n");
    // "daily", as systemd writes it out.
    EXPECT_NE(Show(kTimer, "TimersCalendar").find("OnCalendar=*-*-* 00:00:00 ;"), std::string::npos)
        << Show(kTimer, "TimersCalendar");
    EXPECT_EQ(Show(kUnit, "Result,ExecMainStatus"), "Result=success\nExecMainStatus=0\n");
    EXPECT_EQ(zrtest::ThrowawaySystem::ReadAll(system.Path() + "/var/lib/zrbackup/var-backups-fd.result"),
              "[result]\r\ncode=0\r\nname=OK\r\n");
    size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(system.Path() + "/var/backups/fd"))
        backups += entry.path().filename().string().rfind("zrbackup", 0) == 0;
    EXPECT_EQ(backups, 1u);
    ExpectServicesRun();
    // The password was in a file: neither the command line nor the environment had it.
    EXPECT_EQ(Show(kUnit, "Environment"), "Environment=\n");
    // Progress lines and the event reach the journal under the program's name.
    const auto info = Journal("info");
    EXPECT_TRUE(Has(info, "Checking arguments...OK"));
    EXPECT_TRUE(Has(info, "Zrbackup: backing up Administration Server data to the '/var/backups/fd' folder"));
    EXPECT_TRUE(Journal("err").empty());

    // A backup that fails fails its unit with the run's exit status, and
    // says why at priority err.
    ASSERT_EQ(system.Exec({"systemctl", "stop", "mariadb"}).exitCode, 0);
    r = system.Exec({"systemctl", "start", kUnit});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(system.Exec({"systemctl", "is-failed", kUnit}).output, "failed\n");
    const std::string result = zrtest::ThrowawaySystem::ReadAll(system.Path() + "/var/lib/zrbackup/var-backups-fd.result");
    const size_t at = result.find("code=");
    ASSERT_NE(at, std::string::npos) << result;
    const long code = std::stol(result.substr(at + 5));
    EXPECT_NE(code, 0);
    const std::string status = std::to_string(code >= 1 && code <= 14 ? code : 1);  // docs/console.md, exit codes
    EXPECT_EQ(Show(kUnit, "Result,ExecMainStatus"), "Result=exit-code\nExecMainStatus=" + status + "\n");
    EXPECT_NE(system.Exec({"systemctl", "status", kUnit}).output.find("status=" + status + "/"), std::string::npos);
    const auto errors = Journal("err");
    EXPECT_TRUE(Has(errors, "FAILED - ")) << r.output;
    EXPECT_TRUE(Has(errors, "Zrbackup: backing up server data failed."));

    // The restore of the newest backup, as the README writes it. (The
    // server's stand-ins end when their database goes: they start again
    // first.) The restore stops and starts the services through systemd.
    ASSERT_EQ(system.Exec({"systemctl", "start", "mariadb"}).exitCode, 0);
    std::vector<std::string> restart{"systemctl", "restart"};
    restart.insert(restart.end(), kServices.begin(), kServices.end());
    ASSERT_EQ(system.Exec(restart).exitCode, 0);
    r = Bash(blocks[2]);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectServicesRun();
    const std::string services = zrtest::ThrowawaySystem::ReadAll(system.Path() + kRoot + "/log/zrsrvd.journal");
    EXPECT_NE(services.find(" stop zradminserver "), std::string::npos) << services;

    // Purged under systemd: the schedule and the password go, the installation stays.
    r = system.Exec({"dpkg", "--purge", "zrbackup-wizard", "zrbackup", "zrsuite-tools"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(system.Exec({"systemctl", "list-timers", "--all", "--no-legend", "zrbackup@*"}).output, "");
    for (const char* path : {"/etc/systemd/system/timers.target.wants/zrbackup@var-backups-fd.timer", "/etc/zrbackup",
                             "/var/lib/zrbackup"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(system.Path() + path))) << path;
    EXPECT_TRUE(fs::exists(system.Path() + kRoot + "/etc/ss_srv.sqlite"));
}

}  // namespace
