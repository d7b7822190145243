// A settings-only backup and restore on a provisioned installation: the
// section pass, the server-info file and the identity steps, without the
// rest of the flow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "database/db_info.h"
#include "identity/identity.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "settings/sections.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "database/mariadb_server.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The fixture runs one MariaDB server for the whole suite and gives each test a fresh
// DbInstallation, whose root holds the storage files under etc and a backup folder. Backup and
// Restore run the settings steps in a fixed order and share one FlowData. A backup opens storage,
// prepares the server-info file, runs the database-info, SPL, id and section passes, and writes
// srvinfo.dat last. A restore reads and applies srvinfo.dat before it opens storage, so a bad file
// throws before any storage is touched. Digest gives one hash per settings section, and
// StorageBytes snapshots every storage file so a test can show that a refused restore changed
// nothing.
class SettingsRoundTrip : public ::testing::Test {
protected:
    // One database server for the whole suite: the settings steps only ask
    // it for its version.
    static void SetUpTestSuite() {
        // s_db stays null when MariaDB is not installed. SetUp checks ZR_REQUIRE_MARIADB before it
        // dereferences s_db.
        if (zrtest::MariaDbInstalled()) s_db = std::make_unique<zrtest::MariaDbServer>();
    }
    static void TearDownTestSuite() { s_db.reset(); }

    void SetUp() override {
        ZR_REQUIRE_MARIADB();
        ASSERT_TRUE(s_db->Started());
        m_installation = std::make_unique<zrtest::DbInstallation>(*s_db);
        ASSERT_TRUE(m_installation->Ready());
        m_root = m_installation->Root();
        m_backup = m_root + "/backup";
        fs::create_directories(m_backup);
    }

    std::map<std::string, std::string> Digest() {
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"),
                             {"digest", "--root", m_root, "--part", "settings", "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::map<std::string, std::string> sections;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            // The last space separates the name from its hash. A line with no space is skipped,
            // even when it has the prefix.
            auto hash = line.rfind(' ');
            if (line.rfind("settings: ", 0) == 0 && hash != std::string::npos)
                sections[line.substr(10, hash - 10)] = line.substr(hash + 1);
        }
        return sections;
    }

    // The server-info file is prepared before the passes and written by the Apply step only after
    // all of them have run on the same flow.
    void Backup() {
        ZRBK::BackupPlace place;
        place.folder = m_backup;
        ZRBK::FlowData flow;
        auto storage = ZRBK::OpenSettingsStorage(flow);
        ZRBK::BackupSrvInfoToFilePrepare(place, flow);
        ZRBK::GetDatabaseInfo(place, flow, *storage);
        ZRBK::ProcessSpl(place, flow);
        ZRBK::ProcessServerIdAndHostId(place, flow);
        ZRBK::ProcessSections(place, flow);
        ZRBK::BackupSrvInfoToFileApply(place, flow);
    }

    // The server-info file is read and applied before OpenSettingsStorage is called. A refused or
    // unreadable file therefore throws before any storage is opened, which the refusal tests check
    // with StorageBytes.
    void Restore() {
        ZRBK::BackupPlace place;
        place.restore = true;
        place.folder = m_backup;
        ZRBK::FlowData flow;
        ZRBK::RestoreSrvInfoFromFilePrepare(place, flow);
        ZRBK::RestoreSrvInfoFromFileApply(place, flow);
        auto storage = ZRBK::OpenSettingsStorage(flow);
        ZRBK::GetDatabaseInfo(place, flow, *storage);
        ZRBK::ProcessSpl(place, flow);
        ZRBK::ProcessServerIdAndHostId(place, flow);
        ZRBK::ProcessSections(place, flow);
    }

    // Opens the existing server storage (location 0) read-write. Each call opens a new handle.
    ZRPRSS::SettingsStoragePtr Server() {
        return ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                             ZRPRSS::kOpenExisting, ZRPRSS::kAccessReadWrite);
    }

    std::string SrvInfoPath() const { return m_backup + "/srvinfo.dat"; }

    // Every byte of every storage file, to show a refused restore wrote nothing.
    std::map<std::string, std::vector<std::uint8_t>> StorageBytes() {
        std::map<std::string, std::vector<std::uint8_t>> files;
        // Walks etc recursively and keys regular files by their full path, so a new, removed or
        // changed file each make two snapshots differ.
        for (auto& e : fs::recursive_directory_iterator(m_root + "/etc"))
            if (e.is_regular_file()) files[e.path().string()] = ZRSTD::ReadFile(e.path().string());
        return files;
    }

    // Rewrites srvinfo.dat in the backup folder after passing it through `edit`.
    void EditSrvInfo(const std::function<void(ZRPAR::Params&)>& edit) {
        auto info = ZRPAR::DeserializeFromFile(SrvInfoPath());
        edit(*info);
        ZRPAR::SerializeToFile(SrvInfoPath(), *info);
    }

    // Inline and static, so every test in the suite shares the one server started in
    // SetUpTestSuite.
    static inline std::unique_ptr<zrtest::MariaDbServer> s_db;
    std::unique_ptr<zrtest::DbInstallation> m_installation;
    std::string m_root;
    std::string m_backup;
};

TEST_F(SettingsRoundTrip, RestoreBringsBackEverySectionWithAFreshServerId) {
    const auto before = Digest();
    const std::string serverIdBefore = Server()->Read("1093", "1.0.0.0", "87")->GetString("ZRSRV_SP_SERVERID");
    Backup();

    // Damage the installation the way an administrator or a failure might.
    auto server = Server();
    // Damages the installation in five ways: a section removed, a listed value of "87" changed,
    // both Packages values changed, a stray value added to Notification, and a leftover folder
    // under .working/storages.
    server->Delete("1093", "1.0.0.0", "CISCO_NAC");
    ZRPAR::Params changed;
    changed.Replace("ZRSRV_SP_REMOTE_CONNECT_TIMEOUT", std::int32_t{1});
    server->Update("1093", "1.0.0.0", "87", changed);
    ZRPAR::Params packagesChange;
    packagesChange.Replace("PackagesCstmHttpFqdn", std::string("wrong.example"));
    packagesChange.Replace("PackagesOtherValue", std::string("changed after the backup"));
    server->Update("1093", "1.0.0.0", "Packages", packagesChange);
    ZRPAR::Params stray;
    stray.Replace("STRAY", std::string("must go"));
    server->Update("1093", "1.0.0.0", "Notification", stray);
    // Drops this handle before Restore opens the storage through its own steps.
    server.reset();
    fs::create_directories(m_root + "/data/.working/storages/old");

    Restore();
    auto after = Digest();

    // A restored server gets a new identity and loses the agent's server data.
    const std::string serverIdAfter = Server()->Read("1093", "1.0.0.0", "87")->GetString("ZRSRV_SP_SERVERID");
    // The server id written by the restore must differ from the one backed up.
    EXPECT_NE(serverIdAfter, serverIdBefore);
    EXPECT_EQ(after.count("server 1103/1.0.0.0/ZRNAG_SECTION_SERVERDATA"), 0u);
    EXPECT_EQ(before.count("server 1103/1.0.0.0/ZRNAG_SECTION_SERVERDATA"), 1u);
    auto packages = Server()->Read("1093", "1.0.0.0", "Packages");
    EXPECT_EQ(packages->GetString("PackagesCstmHttpFqdn"), "value of PackagesCstmHttpFqdn");
    // "Packages" is copied value by value: its other values stay as they are.
    EXPECT_EQ(packages->GetString("PackagesOtherValue"), "changed after the backup");

    // Every section from before must hash as it did. Three are left out: "87" has a new server id,
    // Packages is copied value by value, and the agent's server data is dropped.
    for (const auto& [section, hash] : before) {
        if (section == "server 1093/1.0.0.0/87" || section == "server 1093/1.0.0.0/Packages" ||
            section == "server 1103/1.0.0.0/ZRNAG_SECTION_SERVERDATA")
            continue;
        EXPECT_EQ(after[section], hash) << section;
    }
    auto s87 = Server()->Read("1093", "1.0.0.0", "87");
    EXPECT_EQ(s87->GetString("ZRSRV_SP_REMOTE_CONNECT_TIMEOUT"), "value of ZRSRV_SP_REMOTE_CONNECT_TIMEOUT")
        << "a listed value comes back";
    // The leftover "old" folder is removed, but .working/storages itself stays, empty.
    EXPECT_TRUE(fs::is_directory(m_root + "/data/.working/storages"));
    EXPECT_TRUE(fs::is_empty(m_root + "/data/.working/storages"));

    // The host id loaded after the restore must equal ZRNAG_HOSTID in the backup's srvinfo.dat.
    auto host = ZRBK::LoadHostId();
    auto info = ZRPAR::DeserializeFromFile(SrvInfoPath());
    EXPECT_EQ(host.hostId, info->GetString("ZRNAG_HOSTID"));
    EXPECT_EQ(host.longId, 0x1234567890u);
}

// Each case edits a fresh clone of the backup's srvinfo.dat, so edits never pile up. The storage
// snapshot taken before the restore must equal the one taken after the refusal. The old-form case
// has no schema version and a higher ProdVersion, the schema case sets 2^62, and the cloud case
// sets B2B mode.
TEST_F(SettingsRoundTrip, RefusedBackupsTouchNoStorage) {
    Backup();
    const auto original = ZRPAR::DeserializeFromFile(SrvInfoPath());
    struct Case {
        const char* name;
        std::function<void(ZRPAR::Params&)> edit;
        int code;  // 1199 for the program's message 12, else the mode errors
    } cases[] = {
        {"newer product in old form",
         [](ZRPAR::Params& p) {
             p.Delete("ZRBKP_VAL_DBSCHEMA_VERSION");
             p.Replace("ProdVersion", std::string("99.0.0.0"));
         },
         ZRSTD::kErrorLocalized},
        {"newer schema", [](ZRPAR::Params& p) { p.Replace("ZRBKP_VAL_DBSCHEMA_VERSION", std::int64_t{1} << 62); },
         ZRSTD::kErrorLocalized},
        {"b2b cloud backup", [](ZRPAR::Params& p) { p.Replace("ZRBKP_VAL_B2B_CLOUD_MODE", true); },
         ZRSTD::kErrorRequiredModes},
    };
    for (const auto& c : cases) {
        auto edited = original->Clone();
        c.edit(*edited);
        ZRPAR::SerializeToFile(SrvInfoPath(), *edited);
        const auto bytes = StorageBytes();
        try {
            Restore();
            ADD_FAILURE() << c.name << ": restore was not refused";
        } catch (const ZRSTD::Error& e) {
            EXPECT_EQ(e.Code(), c.code) << c.name << ": " << e.what();
            // Localized refusals must carry message code 12 as well as kErrorLocalized.
            if (c.code == ZRSTD::kErrorLocalized) {
                EXPECT_EQ(e.Loc()->code, 12) << c.name;
            }
        }
        EXPECT_EQ(StorageBytes(), bytes) << c.name;
    }
}

// The backup writes the highest ProdVersion, all four parts 65535, and the restore still goes
// through. Unlike the refused "old form" case, this file keeps its schema version.
TEST_F(SettingsRoundTrip, SameSchemaIsAcceptedWhateverProdVersionSays) {
    Backup();
    auto info = ZRPAR::DeserializeFromFile(SrvInfoPath());
    EXPECT_EQ(info->GetString("ProdVersion"), "65535.65535.65535.65535");
    EXPECT_NO_THROW(Restore());
}

// A file cut to half its size fails in the ZRPAR parser, and a missing file fails with
// kErrorSystem. Neither attempt may change any storage byte.
TEST_F(SettingsRoundTrip, DamagedOrMissingServerInfoFailsBeforeAnyWrite) {
    Backup();
    auto bytes = ZRSTD::ReadFile(SrvInfoPath());
    const auto storages = StorageBytes();
    bytes.resize(bytes.size() / 2);
    ZRSTD::WriteFileAtomically(SrvInfoPath(), bytes);
    try {
        Restore();
        ADD_FAILURE() << "a truncated srvinfo.dat was accepted";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Module(), "ZRPAR");
    }
    fs::remove(SrvInfoPath());
    try {
        Restore();
        ADD_FAILURE() << "a missing srvinfo.dat was accepted";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Code(), ZRSTD::kErrorSystem);
    }
    EXPECT_EQ(StorageBytes(), storages);
}

// A srvinfo.dat without ZRNAG_LONGID still restores, and the long id then reads as 0.
TEST_F(SettingsRoundTrip, MissingLongIdRestoresAsZero) {
    Backup();
    EditSrvInfo([](ZRPAR::Params& p) { p.Delete("ZRNAG_LONGID"); });
    Restore();
    EXPECT_EQ(ZRBK::LoadHostId().longId, 0u);
}

}  // namespace
