// Main paths of a backup and a restore that the other end-to-end tests pass
// by without looking: the certificate-only run, the server flags a restore
// leaves for the server's next start, a cluster node's copy of them, the
// check of the settings storages before a backup, the security-policy
// data a backup may carry, and the bar a whole run moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/messages.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "flow/progress_points.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "prss/security_policy.h"
#include "prss/storage.h"
#include "prss/suite_settings.h"
#include "pwd/kdf.h"
#include "std/error.h"
#include "std/paths.h"
#include "svc/settings.h"

namespace {

namespace fs = std::filesystem;
using zrtest::DatabaseE2E;
using zrtest::kPassword;

class MainPathsE2E : public DatabaseE2E {
protected:
    std::string Digest(const char* part) {
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"),
                             {"digest", "--root", m_root, "--part", part, "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
    void Restore(const std::string& folder) {
        auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
        ASSERT_TRUE(Succeeded(r)) << r.output;
    }
    static const ZRPAR::Value* ServerFlag(const ZRPAR::Params& flags, const char* name) { return flags.Find(name); }
    static ZRPAR::ParamsPtr ServerFlags() {
        return ZRPRSS::SaveRegKey(ZRPRSS::StGetProductKey("1093", "1.0.0.0") + "\\ServerFlags");
    }
};

TEST_F(MainPathsE2E, CertificateOnlyRunBacksUpAndRestoresTheCertificatesAlone) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    const std::string secrets = Digest("secrets");
    ZRBK::RunInput backup;
    backup.wstrBackupPath = m_backups;
    backup.bUseTs = true;
    backup.bCertOnly = true;
    backup.wstrSaveCertPswd = kPassword.c_str();
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, backup));
    const std::string folder = OnlyBackup();
    EXPECT_FALSE(fs::exists(folder + "/orvsqldb.bkp")) << "a certificate-only backup holds no database";

    // The certificates go; the database changes too, and stays as it is.
    const std::string cert = m_root + "/data/cert";
    ASSERT_TRUE(fs::is_directory(cert));
    for (const auto& e : fs::directory_iterator(cert)) fs::remove_all(e.path());
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    const std::string database = m_installation->Digest();
    ASSERT_NE(Digest("secrets"), secrets);

    ZRBK::RunInput restore;
    restore.wstrBackupPath = folder;
    restore.bRestore = true;
    restore.bCertOnly = true;
    restore.wstrSaveCertPswd = kPassword.c_str();
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, restore));
    EXPECT_EQ(Digest("secrets"), secrets);
    EXPECT_EQ(m_installation->Digest(), database);
    EXPECT_TRUE(ServerRunning());
}

// The percentages a run's bar was given, from whatever thread.
class PercentSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string&, bool) override {}
    void OnProgress(int percent) override {
        std::lock_guard guard(m_lock);
        m_percents.push_back(percent);
    }
    std::vector<int> Percents() {
        std::lock_guard guard(m_lock);
        return m_percents;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_percents;
};

// A whole backup and its restore move the bar through every point of the
// flow's table in its order, never back, and end it full; the long steps
// move it only within their shares.
TEST_F(MainPathsE2E, AWholeBackupAndRestoreMoveTheBarThroughTheFlowsPointsInOrder) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    PlaceToolsBesideThisProgram();
    namespace points = ZRBK::points;
    const std::vector<int> table = {points::kStarted,      points::kPrepared,       points::kDatabaseChecked,
                                    points::kServicesHeld, points::kSettingsCopied, points::kDatabaseCopied,
                                    points::kBodyDone,     points::kDone};
    ZRBK::RunInput backup;
    backup.wstrBackupPath = m_backups;
    backup.bUseTs = true;
    backup.wstrSaveCertPswd = kPassword.c_str();
    ZRBK::RunInput restore;
    restore.bRestore = true;
    restore.wstrSaveCertPswd = kPassword.c_str();
    for (ZRBK::RunInput* input : {&backup, &restore}) {
        SCOPED_TRACE(input->bRestore ? "restore" : "backup");
        if (input->bRestore) restore.wstrBackupPath = OnlyBackup();
        auto sink = std::make_shared<PercentSink>();
        ZRBK::Reporter reporter(sink);
        ASSERT_NO_THROW(ZRBK::Process(reporter, *input));
        const std::vector<int> seen = sink->Percents();
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
        auto at = seen.begin();
        for (int point : table) {
            at = std::find(at, seen.end(), point);
            ASSERT_NE(at, seen.end()) << point << " missing or out of order in " << ::testing::PrintToString(seen);
        }
        EXPECT_EQ(seen.back(), points::kDone);
    }
    EXPECT_TRUE(ServerRunning());
}

TEST_F(MainPathsE2E, RestoreLeavesTheServerItsFlagsForTheNextStartAndAClusterNodeACopy) {
    // The suite's core key, which a cluster node copies beside the flags.
    {
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        ZRPAR::Params node;
        node.Replace("NodeName", std::string("node-a"));
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update(".core", ".independent", "ClusterNode", node);
    }
    const std::string folder = Backup();
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    for (const char* name : {"AfterRestore", "UpgdAfterRestore", "SrvRestoreDoneLl"}) ZRPRSS::SaveServerFlag(name, std::uint32_t{0});
    ZRPRSS::SaveServerFlag("UpgdFixRecoveryMode", std::uint32_t{7});
    // A cluster node: the cluster takes the server's services down and up
    // (Pacemaker cannot run here; its control program is a stand-in that
    // does that through the installation's supervisord).
    {
        const std::string pcs = m_root + "/pcs";
        const std::string ctl = "/usr/bin/supervisorctl -c '" + m_root + "/run/supervisord.conf'";
        std::ofstream(pcs) << "#!/bin/sh\n"
                           << "case \"$2\" in\n"
                           << "disable) " << ctl << " stop zradminserver zrnagent osnproxy zractprx zrwebsrv ;;\n"
                           << "enable) " << ctl << " start zradminserver zrnagent osnproxy zractprx zrwebsrv ;;\n"
                           << "esac >/dev/null\n";
        fs::permissions(pcs, fs::perms::owner_all);
        ZRPAR::Params services;
        services.Replace(ZRSTDSVC::kClusterNode, true);
        services.Replace(ZRSTDSVC::kClusterGroup, std::string("zrsrv-group"));
        services.Replace(ZRSTDSVC::kClusterControl, pcs);
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, ZRSTDSVC::kServicesSection, services);
    }
    const std::string foc = ZRSTD::GetSettingsDir() + "/1093/foc_ss.dat";
    ASSERT_FALSE(fs::exists(foc));

    Restore(folder);
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    for (auto [name, value] : {std::pair{"AfterRestore", 1u}, {"UpgdAfterRestore", 1u}, {"SrvRestoreDoneLl", 1u},
                               {"NeedUpgrade", 2u}, {"UpgdFixRecoveryMode", 0u}, {"SrvLegacyHstStatCRC", 0u},
                               {"UpgdOldSrvPolDone", 0u}})
        EXPECT_EQ(ZRPRSS::LoadServerFlag(name, std::uint32_t{99}), value) << name;
    EXPECT_FALSE(ZRPRSS::LoadServerFlag("AlterDb2", true));
    // Backed up by this version: the first start after the restore upgrades nothing old.
    EXPECT_EQ(ZRPRSS::LoadServerFlag("UpgdFirstStart", std::uint32_t{0}), 4u);

    // The cluster's other node learns the flags from the copy on the shared settings.
    ASSERT_TRUE(fs::exists(foc));
    auto copy = ZRPRSS::CreateSettingsStorage(foc, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    auto copiedFlags = copy->Read(".core", ".independent", "ZRNAG_FOC_SRVFLAGS_SECTION");
    auto flags = ServerFlags();
    for (const char* name : {"AfterRestore", "NeedUpgrade", "UpgdFirstStart"}) {
        ASSERT_NE(ServerFlag(*copiedFlags, name), nullptr) << name;
        EXPECT_EQ(*ServerFlag(*copiedFlags, name), *ServerFlag(*flags, name)) << name;
    }
    auto copiedCore = copy->Read(".core", ".independent", "ZRNAG_FOC_KEY_SECTION");
    EXPECT_EQ(*copiedCore, *ZRPRSS::SaveRegKey(ZRPRSS::StGetProductKey(".core", ".independent")));
    ASSERT_TRUE(copiedCore->Find("ClusterNode"));
    EXPECT_EQ(copiedCore->GetParams("ClusterNode")->GetString("NodeName"), "node-a");
}

TEST_F(MainPathsE2E, RestoreOnAServerThatIsNoClusterNodeWritesNoCopy) {
    const std::string folder = Backup();
    Restore(folder);
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    EXPECT_FALSE(fs::exists(ZRSTD::GetSettingsDir() + "/1093/foc_ss.dat"));
}

TEST_F(MainPathsE2E, BackupOfADamagedSettingsStorageFailsWithCode11AndNamesIt) {
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    // The server's private storage: the run reads nothing from it before the check.
    const std::string storage = ZRPRSS::GetPrivateSettingsLocation("1093", "1.0.0.0");
    ASSERT_TRUE(fs::exists(storage));
    {
        // A header that is no SQLite's: nothing the check can mend.
        std::fstream file(storage, std::ios::in | std::ios::out | std::ios::binary);
        file.write("this is no database", 19);
    }
    const std::string result = m_work / "result.ini";
    auto r = Zrbackup({"-path", m_backups, "-use_ts", "-password", kPassword, "-rsltfile", result});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("Checking storages..."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("One or more storages are corrupt: " + storage), std::string::npos) << r.output;
    EXPECT_NE(ReadText(result).find("code=11\r\n"), std::string::npos) << ReadText(result);
    EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "the created folder was left behind";
    EXPECT_TRUE(ServerRunning());
}

TEST_F(MainPathsE2E, RestoreHandsTheSecurityPolicyDataOfTheBackupToThePolicy) {
    const std::string folder = Backup();
    // This version writes no policy data; a backup that carries some gets it restored.
    const ZRPAR::Binary policy{0x50, 0x4f, 0x4c, 0x00, 0xff, 0x01};
    auto info = ZRPAR::DeserializeFromFile(folder + "/srvinfo.dat");
    auto extra = ZRPAR::Params::Create();
    extra->Replace("ZRBQP_SplData", policy);
    info->Replace("ZRBQP_ExtraData", extra);
    ZRPAR::SerializeToFile(folder + "/srvinfo.dat", *info);
    ZRCMPWD::RunKeys keys;
    ZRBK::WriteManifest(folder, kPassword, keys);
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    ASSERT_TRUE(ZRPRSS::GetSecurityPolicy2()->GetPolicyData().empty());

    Restore(folder);
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    EXPECT_EQ(ZRPRSS::GetSecurityPolicy2()->GetPolicyData(), policy);

    // A backup without it leaves the policy alone.
    fs::remove_all(m_backups);
    const std::string plain = Backup();
    Restore(plain);
    ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    EXPECT_EQ(ZRPRSS::GetSecurityPolicy2()->GetPolicyData(), policy);
}

}  // namespace
