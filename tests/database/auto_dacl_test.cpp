/*
 * Checks a guard that opens an owner-only backup folder and one file in it to a database server
 * account, and takes that access away again. Each test runs as root. It stores the account name in
 * the settings storage, builds the folder and probes access from a child process that runs as uid
 * and gid 65534. Snapshot records both access lists of the folder and of everything under it, so a
 * test can compare the whole tree before and after the guard lives.
 */
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "database/auto_dacl.h"
#include "driver/suite_root.h"
#include "std/error.h"

namespace {

namespace fs = std::filesystem;

// setgid and setuid both take this value; the tests name the same account "nobody" in SetAccount
// and in the "user:nobody" entry they look for.
constexpr uid_t kNobody = 65534;

// Both access lists of a path as text ("" for a missing default list).
std::string AclText(const std::string& path) {
    std::string text;
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        acl_t acl = acl_get_file(path.c_str(), type);
        if (!acl) continue;  // files have no default list
        // Each list found adds its label and its entries, abbreviated and separated by commas; a
        // plain file therefore yields only the "access:" part, a folder both.
        char* t = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
        text += std::string(type == ACL_TYPE_ACCESS ? "access:" : " default:") + (t ? t : "");
        acl_free(t);
        acl_free(acl);
    }
    return text;
}

// Runs `action` as the account "nobody" in a child process; its answer.
bool AsNobody(const std::function<bool()>& action) {
    pid_t child = ::fork();
    if (child == 0) {
        // The group is set first because once the uid is no longer root the process may not change
        // its group; a failed switch exits 2 and a refused action exits 1.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed or could not switch accounts also counts as false, the same as a
    // refused access.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AutoDaclTest : public zrtest::SuiteRootTest {
protected:
    void SetUp() override {
        SuiteRootTest::SetUp();
        // Acting as another account and reading other files' lists both need root, so without it
        // the test is skipped.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
        // The database server's folder: the test's own, owner-only.
        folder = root / "backup";
        fs::create_directories(folder + "/sub");
        // Modes 0700 on both folders and 0600 on the file keep the account out until the guard
        // grants it; the others-exec bit below lets it pass through the test root.
        fs::permissions(folder, fs::perms::owner_all);
        fs::permissions(folder + "/sub", fs::perms::owner_all);
        std::ofstream(folder + "/orvsqldb.bkp") << "database";
        std::ofstream(folder + "/sub/a.dat") << "data";
        fs::permissions(folder + "/orvsqldb.bkp", fs::perms::owner_read | fs::perms::owner_write);
        // The root folder of the test must be passable for the account.
        fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::others_exec);
    }

    void SetAccount(const std::string& account) {
        // Writes the account name where DatabaseServerAccount reads it, creating the storage if it
        // is missing, as AccountComesFromTheServerFlags shows.
        auto registry = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing,
                                                      ZRPRSS::kAccessReadWrite);
        ZRPAR::Params values;
        values.Replace(ZRBK::kDbServerAccountSetting, account);
        registry->Update("1093", "1.0.0.0", "ServerFlags", values);
    }

    std::map<std::string, std::string> Snapshot() {
        // Keyed by path, so equality covers the folder itself and every entry below it, at any
        // depth.
        std::map<std::string, std::string> lists{{folder, AclText(folder)}};
        for (const auto& entry : fs::recursive_directory_iterator(folder)) lists[entry.path()] = AclText(entry.path());
        return lists;
    }

    // What the database server does: read the database file (a restore),
    // or write a new one into the folder (a backup).
    bool ServerCanRead() {
        // In the forked child a refused open leaves content empty, which makes the answer false.
        return AsNobody([this] {
            std::ifstream in(folder + "/orvsqldb.bkp");
            std::string content;
            in >> content;
            return content == "database";
        });
    }
    bool ServerCanWrite(const std::string& name) {
        return AsNobody([&] {
            std::ofstream out(folder + "/" + name);
            out << "written by the server";
            // good() turns false when the open failed, so a missing write right reads as false.
            return out.good();
        });
    }

    std::string folder;
};

TEST_F(AutoDaclTest, TheAccountReachesTheFolderAndTheFileOnlyWhileTheGuardLives) {
    SetAccount("nobody");
    const auto before = Snapshot();
    const auto modeBefore = fs::status(folder).permissions();
    // Before the guard exists, the owner-only modes refuse the account.
    EXPECT_FALSE(ServerCanRead());
    {
        ZRBK::CAutoDACL guard(folder, folder + "/orvsqldb.bkp");
        EXPECT_TRUE(ServerCanRead());
        EXPECT_TRUE(ServerCanWrite("new.bkp"));
        // Nothing below the folder changes, and nobody else gains anything.
        EXPECT_EQ(AclText(folder + "/sub/a.dat"), before.at(folder + "/sub/a.dat"));
        // Only the others bits are compared: the access must come from an entry for the account,
        // not from opening the mode to everyone.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_all, modeBefore & fs::perms::others_all);
    }
    EXPECT_EQ(fs::status(folder).permissions(), modeBefore);
    auto after = Snapshot();
    // The file the server wrote is the one expected difference, so it is removed from the snapshot
    // before comparing.
    after.erase(folder + "/new.bkp");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(ServerCanRead());
    // Once the guard is gone, no file remains at run/acl-grant under the test root.
    EXPECT_FALSE(fs::exists(root / "run/acl-grant"));
}

TEST_F(AutoDaclTest, TheFileTheServerCreatesLosesTheGrantAfterwards) {
    SetAccount("nobody");
    // The guard gets a path that does not exist yet, and the server creates that file while the
    // guard lives.
    fs::remove(folder + "/orvsqldb.bkp");
    {
        ZRBK::CAutoDACL guard(folder, folder + "/orvsqldb.bkp");
        ASSERT_TRUE(ServerCanWrite("orvsqldb.bkp"));
    }
    // After the guard ends, the created file's lists must not name the account.
    EXPECT_EQ(AclText(folder + "/orvsqldb.bkp").find("user:nobody"), std::string::npos)
        << AclText(folder + "/orvsqldb.bkp");
}

TEST_F(AutoDaclTest, AGrantAKilledRunLeftIsUndoneByTheNextRun) {
    SetAccount("nobody");
    const auto before = Snapshot();
    pid_t child = ::fork();
    if (child == 0) {
        // The child builds the guard and then kills itself with SIGKILL, so no destructor runs and
        // the grant stays in place.
        ZRBK::CAutoDACL guard(folder, folder + "/orvsqldb.bkp");
        ::kill(::getpid(), SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ServerCanRead()) << "the killed run's grant is still there";
    // UndoLeftoverGrant must bring back every list recorded before the killed run.
    ZRBK::UndoLeftoverGrant();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(ServerCanRead());
}

TEST_F(AutoDaclTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    SetAccount("nobody");
    const std::string outside = root / "outside.secret";
    std::ofstream(outside) << "root only";
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
    const std::string outsideAcl = AclText(outside);
    fs::remove(folder + "/orvsqldb.bkp");
    // The file's path now names a link to a root-only file outside the folder.
    fs::create_symlink(outside, folder + "/orvsqldb.bkp");
    // Construction must throw, and the checks below require the link's target to keep its lists
    // and its 0600 mode.
    EXPECT_THROW(ZRBK::CAutoDACL(folder, folder + "/orvsqldb.bkp"), ZRSTD::Error);
    EXPECT_EQ(AclText(outside), outsideAcl);
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AutoDaclTest, AccountComesFromTheServerFlags) {
    // Before this test sets any account, a fixed name comes back.
    EXPECT_EQ(ZRBK::DatabaseServerAccount(), "mssql");
    SetAccount("dbsrv");
    EXPECT_EQ(ZRBK::DatabaseServerAccount(), "dbsrv");
}

TEST_F(AutoDaclTest, AnUnknownAccountChangesNothing) {
    SetAccount("no-such-account-here");
    const auto before = Snapshot();
    try {
        // Construction must fail with a not-found error that names the account, and it must leave
        // every list as it was.
        ZRBK::CAutoDACL guard(folder, folder + "/orvsqldb.bkp");
        ADD_FAILURE() << "an unknown account was accepted";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), ZRSTD::kErrorNotFound);
        EXPECT_NE(std::string(err.what()).find("no-such-account-here"), std::string::npos);
    }
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace
