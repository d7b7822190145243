// Moving a local backup into the cloud, in this process as the wizard runs
// it: the database file, an archive of the rest and the manifest go up, and
// the run restores the installation from there.
#include <gtest/gtest.h>

#include "cloud/archive/zip_archive.h"
#include "cloudflow/cloud_installation.h"
#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "std/error.h"
#include "std/paths.h"
#include "support/crafted_backups.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

// Builds on CloudE2E so each test runs against the real database with the installation's cloud
// settings pointing at the s3rver and azurite peers, and calls ZRBK::Process in this process as
// the wizard does.
class Migration : public zrtest::CloudE2E {
protected:
    // The base SetUp may mark the test not ready, so the return after it keeps the message
    // defaults and tool links from being set up for a test that will not run.
    void SetUp() override {
        CloudE2E::SetUp();
        if (NotReady()) return;
        // ErrorText formats errors through LocFormatErrorString, so the module's texts must be
        // registered before a refusal can be compared with its message.
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        // The program starts its tools from its own folder: here, this test's.
        for (const char* tool : {"zrsqldmp", "zrcmdbrs"}) {
            // The error_code overload of create_symlink does not throw, so a link that already
            // exists beside the binary does not fail the setup.
            std::error_code ec;
            fs::create_symlink(zrtest::BinaryPath(std::string("apps/zrbackup/") + tool),
                               ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), tool), ec);
        }
    }

    // Builds a restore request from a migration source into the cloud path "migrated". S3 takes
    // the bucket, the access key id and the protected S3Secret. Azure takes the account, a
    // placeholder login and password, and the real account key as the storage key, the same way
    // CloudOptions gives them.
    ZRBK::RunInput MigrationRequest(const std::string& source, ZRBK::CloudType type) {
        ZRBK::RunInput request;
        request.bRestore = true;
        request.wstrMigrationSource = source;
        request.wstrS3StoragePath = "migrated";
        request.wstrSaveCertPswd = kPassword.c_str();
        request.cloudType = type;
        if (type == ZRBK::kCloudAmazonS3) {
            request.wstrS3StorageName = zrtest::kBucket;
            request.wstrS3StorageLogin = zrtest::kS3KeyId;
            request.wstrS3StorageProtectedHexPass = ZRSTD::SecureString(zrtest::ProtectedHex(S3Secret()));
        } else {
            request.wstrS3StorageName = Peers().azure.Account();
            request.wstrS3StorageLogin = "subscription";
            request.wstrS3StorageProtectedHexPass = ZRSTD::SecureString(zrtest::ProtectedHex("unused"));
            request.wstrS3StorageStorKey = AzureKey().c_str();
        }
        return request;
    }

    // Turns a ZRSTD::Error thrown by `run` into its localized text, or "no error" when `run`
    // returns, so that one EXPECT_EQ covers both outcomes. Other exception types pass through.
    static std::string ErrorText(const std::function<void()>& run) {
        try {
            run();
        } catch (const ZRSTD::Error& err) {
            return ZRSTD::LocFormatErrorString(err);
        }
        return "no error";
    }
};

TEST_F(Migration, ALocalBackupGoesUpWithoutItsDatabaseFileInTheArchiveAndIsRestored) {
    // The digest is taken before anything changes, so the restore below must bring the
    // installation back to this state.
    const std::string before = FullDigest();
    const std::string folder = Backup();

    // A store of the other kind needs the other database file.
    const std::string packaged = m_work / "packaged";
    // The packaged folder has the Azure form: srvinfo.dat and the database file renamed to
    // .bacpac. S3 refuses this folder and Azure refuses the standard one.
    fs::create_directories(packaged);
    fs::copy(folder + "/srvinfo.dat", packaged);
    fs::copy(folder + "/orvsqldb.bkp", packaged + "/orvsqldb.bacpac");
    const struct {
        std::string source;
        ZRBK::CloudType type;
        std::string message;
    } refusals[] = {
        {packaged, ZRBK::kCloudAmazonS3, "Migrating process need standard backup format with .bkp file"},
        {folder, ZRBK::kCloudAzure, "Azure migrating process need specific backup format with .bacpac file"},
    };
    // Each refusal must come before any upload, leaving nothing under "migrated/" on that peer and
    // the server still running.
    for (const auto& refusal : refusals) {
        auto request = MigrationRequest(refusal.source, refusal.type);
        EXPECT_EQ(ErrorText([&] { ZRBK::Process(m_reporter, request); }), refusal.message);
        EXPECT_TRUE(Keys(refusal.type == ZRBK::kCloudAzure ? "azure" : "s3", "migrated/").empty());
        EXPECT_TRUE(ServerRunning());
    }

    // Deleting the even ids and removing data/gsyn gives the restore two changes to undo before
    // the digests can match again.
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    fs::remove_all(m_installation->Root() + "/data/gsyn");
    auto request = MigrationRequest(folder, ZRBK::kCloudAmazonS3);
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, request));
    EXPECT_EQ(RestoredDifference(before, FullDigest()), "");
    EXPECT_EQ(request.wstrS3StoragePath, "migrated") << "the request is given back as it came";

    // On S3 the backups lie under the backups folder plus "/", so the three keys are listed with
    // that prefix. The database file, the manifest and the archive are listed in key order.
    const std::string at = Root("s3") + "migrated/";
    EXPECT_EQ(Keys("s3", "migrated/"),
              (std::vector<std::string>{at + "orvsqldb.bkp", at + "zrbackup.manifest", at + "zrbackup.zip"}));
    // The archive is downloaded to a file and closed before ExtractZip opens the same path.
    ZRCLOUD::FileSink zip(m_work / "down.zip");
    PeerStore("s3")->Get(at + "zrbackup.zip", zip);
    zip.Close();
    fs::create_directories(m_work / "unpacked");
    ZRCLOUD::ExtractZip(m_work / "down.zip", m_work / "unpacked");
    // The archive holds the rest of the backup folder, but not the database file or the manifest,
    // which go up as objects of their own.
    EXPECT_TRUE(fs::exists(m_work / "unpacked/srvinfo.dat"));
    EXPECT_TRUE(fs::exists(m_work / "unpacked/certinfo.dat"));
    EXPECT_FALSE(fs::exists(m_work / "unpacked/orvsqldb.bkp"));
    EXPECT_FALSE(fs::exists(m_work / "unpacked/zrbackup.manifest"));
}

// A restore from a cloud storage follows the same rule as one from a
// folder: a backup without a manifest (here a local one of an older form,
// moved up) is refused unless the run allows it.
TEST_F(Migration, AnUnsignedBackupIsRestoredFromTheCloudOnlyWhenAllowed) {
    // `original` is the state the allowed restore must return to. `before` includes the deleted
    // rows, and the refused run must leave that state unchanged.
    const std::string original = FullDigest();
    const std::string folder = Backup();
    zrtest::crafted::Unsigned(folder);
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    const std::string before = FullDigest();

    auto request = MigrationRequest(folder, ZRBK::kCloudAmazonS3);
    EXPECT_NE(ErrorText([&] { ZRBK::Process(m_reporter, request); }).find("is unsigned: it has no manifest"),
              std::string::npos);
    // The plain DigestDifference is used here, not RestoredDifference, because a refused run
    // restores nothing and must not even give the server a fresh id.
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_TRUE(ServerRunning());

    // A new request is built for the second run, and only bAllowUnsigned differs from the refused
    // one.
    request = MigrationRequest(folder, ZRBK::kCloudAmazonS3);
    request.bAllowUnsigned = true;
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, request));
    EXPECT_EQ(RestoredDifference(original, FullDigest()), "");
    EXPECT_TRUE(ServerRunning());
}

}  // namespace
