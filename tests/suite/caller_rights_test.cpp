// What the program does on behalf of a user who ran it through sudo: the
// user's identity for what the user names, the folder a backup claims, the
// result file that keeps another file's owner, and text escaped before it
// reaches a log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "fs/tree_walk.h"
#include "std/error.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/text_escape.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

TEST(EscapeControl, WritesControlCharactersOutAndKeepsText) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"/home/a/b", "/home/a/b"},
        {"a\nevil::0:0::/root:/bin/bash\n", "a\\nevil::0:0::/root:/bin/bash\\n"},
        {"x\r\ty", "x\\r\\ty"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"esc\x1b[31mred\x7f", "esc\\x1B[31mred\\x7F"},
        {"quote ' and \"", "quote ' and \""},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 stays
        {"next\xc2\x85line \xc2\x9b", "next\\u0085line \\u009B"},                          // C1 controls
        {"\xc2\xa0", "\xc2\xa0"},                                                          // no-break space
        {"trail\xc2", "trail\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZRSTD::EscapeControl(c.text), c.escaped) << c.text;
    EXPECT_EQ(ZRSTD::EscapeControl("a\tb\nc", "\t"), "a\tb\\nc");
}

TEST(EscapeControl, AnOutputLineKeepsItsOwnLineEndsAndTabs) {
    EXPECT_EQ(ZRSTD::EscapeOutputLine("12:00:00 \tChecking paths..."), "12:00:00 \tChecking paths...");
    EXPECT_EQ(ZRSTD::EscapeOutputLine("\nFAILED - '/a\nroot::0:0'\n\n"), "\nFAILED - '/a\\nroot::0:0'\n\n");
    EXPECT_EQ(ZRSTD::EscapeOutputLine("\n"), "\n");
    EXPECT_EQ(ZRSTD::EscapeOutputLine(""), "");
}

// Sets SUDO_UID and SUDO_GID for the test and takes them away again.
class SudoEnvironment {
public:
    SudoEnvironment(const char* uid, const char* gid) {
        ::setenv("SUDO_UID", uid, 1);
        if (gid) ::setenv("SUDO_GID", gid, 1);
        else ::unsetenv("SUDO_GID");
    }
    ~SudoEnvironment() {
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
    }
};

class CallerRightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        nobody = ZRSTD::LookupFsIdentity("nobody");
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    }
    void Write(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static int OpenError(const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    static std::vector<gid_t> Groups() {
        std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
        ::getgroups(static_cast<int>(groups.size()), groups.data());
        return groups;
    }

    zrtest::TempDir dir;
    ZRSTD::FsIdentity nobody;
};

TEST_F(CallerRightsTest, TheInvokingUserIsTheOneSudoNames) {
    ::unsetenv("SUDO_UID");
    EXPECT_EQ(ZRSTD::InvokingUser(), std::nullopt);  // root's own run
    const std::string uid = std::to_string(nobody.uid), gid = std::to_string(nobody.gid);
    {
        SudoEnvironment sudo(uid.c_str(), gid.c_str());
        EXPECT_EQ(ZRSTD::InvokingUser(), nobody);
    }
    {
        SudoEnvironment sudo(uid.c_str(), nullptr);  // the account's own primary group
        EXPECT_EQ(ZRSTD::InvokingUser(), nobody);
    }
    {
        SudoEnvironment sudo("0", "0");  // root ran sudo
        EXPECT_EQ(ZRSTD::InvokingUser(), std::nullopt);
    }
    // Never root's rights for a caller the program cannot name.
    for (const char* bad : {"", "12x", "-1", "4000000000"}) {
        SudoEnvironment sudo(bad, nullptr);
        EXPECT_THROW(ZRSTD::InvokingUser(), ZRSTD::Error) << bad;
    }
}

TEST_F(CallerRightsTest, TheIdentityHoldsForItsThreadAndScopeOnly) {
    const std::string secret = dir / "root-only";
    Write(secret, "secret", 0600);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const auto groupsBefore = Groups();
    // A thread that was there before (a new one starts with its creator's identity).
    std::promise<void> go;
    std::future<int> other = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
        ready.wait();
        return OpenError(secret, O_RDONLY);
    });
    {
        ZRSTD::ScopedFsIdentity as(nobody);
        EXPECT_EQ(OpenError(secret, O_RDONLY), EACCES);
        EXPECT_EQ(OpenError(dir / "made-by-nobody", O_WRONLY | O_CREAT), 0);
        EXPECT_EQ(Groups(), nobody.groups);
        go.set_value();
        EXPECT_EQ(other.get(), 0);  // keeps root's rights meanwhile
    }
    EXPECT_EQ(OpenError(secret, O_RDONLY), 0);
    EXPECT_EQ(Groups(), groupsBefore);
    EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made-by-nobody").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
}

// A file of a group the user is a member of is reached through that
// membership, and through nothing else.
TEST_F(CallerRightsTest, SupplementaryGroupsAreTheUsers) {
    const gid_t group = 54321;  // needs no name
    const std::string shared = dir / "group-readable";
    Write(shared, "for the group", 0640);
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    ZRSTD::FsIdentity member = nobody;
    member.groups = {group};
    {
        ZRSTD::ScopedFsIdentity as(member);
        EXPECT_EQ(OpenError(shared, O_RDONLY), 0);
    }
    ZRSTD::FsIdentity outsider = nobody;
    outsider.groups = {};
    ZRSTD::ScopedFsIdentity as(outsider);
    EXPECT_EQ(OpenError(shared, O_RDONLY), EACCES);
}

TEST_F(CallerRightsTest, AClaimedFolderBecomesRootsAndOnlyItIsDeleted) {
    const std::string home = dir / "home";
    ZRSTD::CreateDirectories(home);
    ASSERT_EQ(::chown(home.c_str(), nobody.uid, nobody.gid), 0);
    const std::string folder = home + "/backup";
    const std::string uid = std::to_string(nobody.uid);
    SudoEnvironment sudo(uid.c_str(), nullptr);
    const auto caller = ZRSTD::InvokingUser();
    {
        ZRSTD::ScopedFsIdentity as(*caller);
        ZRSTD::CreateDirectories(folder, 0700);
    }
    const auto id = ZRSTD::ClaimEmptyFolder(folder, caller);
    ASSERT_TRUE(id.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    {
        ZRSTD::ScopedFsIdentity as(*caller);
        EXPECT_EQ(OpenError(folder + "/planted", O_WRONLY | O_CREAT), EACCES);
    }

    // Swapped for a link to another folder: the run deletes nothing there.
    const std::string elsewhere = dir / "elsewhere";
    ZRSTD::CreateDirectories(elsewhere + "/keep");
    ASSERT_EQ(::rename(folder.c_str(), (home + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    EXPECT_THROW(ZRSTD::DeleteClaimedFolder(folder, *id), ZRSTD::Error);
    // A folder above swapped for a link: the same.
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::rename((home + "/moved").c_str(), folder.c_str()), 0);
    ZRSTD::CreateDirectories(folder + "/data/sub");
    const std::string above = dir / "above";
    ZRSTD::CreateDirectories(above + "/backup/keep");
    struct stat other {};
    ASSERT_EQ(::stat((above + "/backup").c_str(), &other), 0);
    EXPECT_THROW(ZRSTD::DeleteClaimedFolder(above + "/backup", *id), ZRSTD::Error);
    EXPECT_TRUE(fs::exists(above + "/backup/keep"));
    EXPECT_TRUE(fs::exists(elsewhere + "/keep"));

    ZRSTD::DeleteClaimedFolder(folder, *id);
    EXPECT_FALSE(fs::exists(folder));
}

// A finished backup goes to the user who ran it; a link inside it gives
// nothing away, and a folder that is no longer the run's changes no hands.
TEST_F(CallerRightsTest, AFinishedBackupIsGivenToItsUserAndNothingElse) {
    const std::string folder = dir / "backup";
    ZRSTD::CreateDirectories(folder + "/data/sub", 0700);
    Write(folder + "/data/sub/file", "x", 0600);
    const std::string target = dir / "roots-file";
    Write(target, "root's", 0600);
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/link").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const ZRSTD::FileId id{st.st_dev, st.st_ino};

    const std::string other = dir / "other";
    ZRSTD::CreateDirectories(other + "/keep");
    EXPECT_THROW(ZRSTD::GiveTreeTo(other, id, nobody), ZRSTD::Error);
    ASSERT_EQ(::stat((other + "/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    ZRSTD::GiveTreeTo(folder, id, nobody);
    for (const char* entry : {"", "/data", "/data/sub", "/data/sub/file", "/link"}) {
        ASSERT_EQ(::lstat((folder + entry).c_str(), &st), 0) << entry;
        EXPECT_EQ(st.st_uid, nobody.uid) << entry;
        EXPECT_EQ(st.st_gid, nobody.gid) << entry;
    }
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Root's own run may name its backup place through a link: the folder the
// link names is filled and, after a failure, emptied; the link stays.
TEST_F(CallerRightsTest, RootsOwnRunMayNameItsFolderThroughALink) {
    const std::string target = dir / "disk/backup";
    ZRSTD::CreateDirectories(target);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "backup").c_str()), 0);
    const auto id = ZRSTD::ClaimEmptyFolder(dir / "backup", std::nullopt);
    ASSERT_TRUE(id.has_value());
    ZRSTD::CreateDirectories(target + "/data");
    Write(target + "/data/file", "x", 0600);
    ZRSTD::DeleteClaimedFolder(dir / "backup", *id);
    EXPECT_TRUE(fs::is_symlink(dir / "backup"));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    // A caller's folder is never reached through a link.
    const std::string uid = std::to_string(nobody.uid);
    SudoEnvironment sudo(uid.c_str(), nullptr);
    EXPECT_THROW(ZRSTD::ClaimEmptyFolder(dir / "backup", ZRSTD::InvokingUser()), ZRSTD::Error);
}

TEST_F(CallerRightsTest, AFolderThatIsNotTheCallersOrNotEmptyIsLeftAsItWas) {
    const std::string uid = std::to_string(nobody.uid);
    SudoEnvironment sudo(uid.c_str(), nullptr);
    const auto caller = ZRSTD::InvokingUser();
    // Root's own folder, even one the caller may write.
    const std::string roots = dir / "roots";
    ZRSTD::CreateDirectories(roots);
    ASSERT_EQ(::chmod(roots.c_str(), 0777), 0);
    EXPECT_THROW(ZRSTD::ClaimEmptyFolder(roots, caller), ZRSTD::Error);
    struct stat st {};
    ASSERT_EQ(::lstat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // A root-only folder is not even opened.
    const std::string hidden = dir / "hidden";
    ZRSTD::CreateDirectories(hidden + "/inside");
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
    EXPECT_THROW(ZRSTD::ClaimEmptyFolder(hidden + "/inside", caller), ZRSTD::Error);
    // The caller's own folder with something in it stays the caller's.
    const std::string full = dir / "full";
    ZRSTD::CreateDirectories(full);
    Write(full + "/x", "x", 0644);
    ASSERT_EQ(::chown(full.c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(::chmod(full.c_str(), 0750), 0);
    EXPECT_EQ(ZRSTD::ClaimEmptyFolder(full, caller), std::nullopt);
    ASSERT_EQ(::lstat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(CallerRightsTest, AReplacedFileKeepsItsOwnerAndMode) {
    const std::string result = dir / "result";
    Write(result, "old", 0600);
    ASSERT_EQ(::chown(result.c_str(), nobody.uid, 0), 0);
    ZRSTD::WriteFileAtomically(result, std::string("new"), 0644, true);
    struct stat st {};
    ASSERT_EQ(::lstat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A user cannot give a file to another: root's file is not replaced.
    const std::string roots = dir / "roots-result";
    Write(roots, "root's", 0666);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    {
        ZRSTD::ScopedFsIdentity as(nobody);
        EXPECT_THROW(ZRSTD::WriteFileAtomically(roots, std::string("mine"), 0644, true), ZRSTD::Error);
    }
    ASSERT_EQ(::lstat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::ifstream in(roots);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's");
}

TEST_F(CallerRightsTest, ATreeIsReadableOnlyWhenEveryFolderAndFileIs) {
    const std::string tree = dir / "tree";
    ZRSTD::CreateDirectories(tree + "/a/b", 0755);
    Write(tree + "/a/b/file", "x", 0644);
    ZRSTD::CheckTreeReadableAs(nobody, tree);
    ZRSTD::CheckTreeReadableAs(std::nullopt, tree);
    Write(tree + "/a/locked", "x", 0600);
    try {
        ZRSTD::CheckTreeReadableAs(nobody, tree);
        ADD_FAILURE() << "a root-only file passed";
    } catch (const ZRSTD::Error& e) {
        EXPECT_NE(std::string(e.what()).find("a/locked"), std::string::npos) << e.what();
    }
    ASSERT_EQ(::unlink((tree + "/a/locked").c_str()), 0);
    ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0700), 0);
    EXPECT_THROW(ZRSTD::CheckTreeReadableAs(nobody, tree), ZRSTD::Error);
}

}  // namespace
