// The data folders of a backup: the folder list from the server's
// settings, the copy of each folder by its kind with its progress lines,
// the task storages, and a whole installation's folders through a backup
// and a restore.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "folders/copy_folder.h"
#include "folders/task_storages.h"
#include "std/fs_identity.h"
#include "loc/localization.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"

namespace {

// Creates the parent folders first, so a test can write at any depth in one call. The chmod after
// writing sets exactly the given mode, whatever the umask did when the stream created the file.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ZRSTD::CreateDirectories(std::filesystem::path(path).parent_path().string());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Reads the whole file as bytes. A file that cannot be opened yields no characters, so it reads as
// an empty string rather than throwing.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) { return ZRSTD::IfExists(path); }

// The first line where two multi-line texts differ, or "" when equal.
std::string FirstDifference(const std::string& a, const std::string& b) {
    // Compares the two texts line by line. When one text runs out first, its side shows as
    // "<end>", so "a\nb" against "a" gives "'b' vs '<end>'".
    std::istringstream x(a), y(b);
    std::string lx, ly;
    for (;;) {
        bool hx = static_cast<bool>(std::getline(x, lx)), hy = static_cast<bool>(std::getline(y, ly));
        if (!hx && !hy) return "";
        if (!hx || !hy || lx != ly) return "'" + (hx ? lx : "<end>") + "' vs '" + (hy ? ly : "<end>") + "'";
    }
}

// Keeps every message text in arrival order and drops progress percentages, so tests can count the
// lines and match them exactly.
class CaptureSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string& text, bool) override { lines.push_back(text); }
    void OnProgress(int) override {}
    std::vector<std::string> lines;
};

// An installation root of its own, the program's messages and a reporter
// whose sink keeps the progress lines.
class FoldersTest : public ::testing::Test {
protected:
    // Pointing ZRSUITE_ROOT at the temporary root keeps each test's installation apart. The
    // registered message texts give the reporter its "Copy '...'..." lines. TearDown undoes both
    // steps in reverse.
    void SetUp() override {
        ::setenv("ZRSUITE_ROOT", root.Path().c_str(), 1);
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    }
    void TearDown() override {
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
        ::unsetenv("ZRSUITE_ROOT");
    }

    // Opens the server's settings storage anew on each call, creating it if missing. A List after
    // any Set or DeleteValues therefore reads the settings as last written.
    ZRPRSS::SettingsStoragePtr Storage() {
        return ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                             ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    }
    // The tree passed to Update holds only the named value, under product version 1.0.0.0.
    void Set(const char* product, const char* section, const char* name, ZRPAR::Value value) {
        ZRPAR::Params tree;
        tree.Replace(name, std::move(value));
        Storage()->Update(product, "1.0.0.0", section, tree);
    }
    void SetUsualSettings() {
        Set("1093", "85", "TaskStoragePath", "/srv/zr/tasks");
        Set("1103", "85", "TaskStoragePath", "/srv/zr/nagent/tasks/");
        Set("1093", "Packages", "LocalPackagesRoot", "/srv/zr/share");
        Set("1093", "Packages", "NetworkPackagesRoot", "//host/share");
    }
    // The restore flag and backup folder decide which side of each entry is the backup. The tests
    // below show source and destination swapping between the two directions.
    ZRBK::CopiedPaths List(bool restore, const std::string& backup = "/backups/b1") {
        ZRBK::BackupPlace place;
        place.restore = restore;
        place.folder = backup;
        return ZRBK::GetCopiedPathsVector(place, *Storage());
    }

    zrtest::TempDir root;
    // Shared, so the reporter writes into the same line list the tests inspect.
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    ZRBK::Reporter reporter{sink};
};

// Server paths come from the settings. Task paths are taken as stored, so NagTsk keeps its
// trailing slash. Package-like folders go under LocalPackagesRoot, and Internal, Gsyn and
// GsynSuper go under the installation's data folder. For example, at backup Packages runs from
// /srv/zr/share/Packages to /backups/b1/Packages, and at restore the two swap.
TEST_F(FoldersTest, ListHasTheTenFoldersInTableOrder) {
    SetUsualSettings();
    const std::string data = root / "data";
    struct Row {
        const char* name;
        ZRBK::CopyKind kind;
        std::string server;
    } rows[] = {
        {"SrvTsk", ZRBK::kCopyMerge, "/srv/zr/tasks"},
        {"NagTsk", ZRBK::kCopyMerge, "/srv/zr/nagent/tasks/"},
        {"Packages", ZRBK::kCopyMerge, "/srv/zr/share/Packages"},
        {"OsImages", ZRBK::kCopyMerge, "/srv/zr/share/OsImages"},
        {"Uninstall", ZRBK::kCopyMerge, "/srv/zr/share/Uninstall"},
        {"MST", ZRBK::kCopyMerge, "/srv/zr/share/MST"},
        {"Internal", ZRBK::kCopyReplace, data + "/dat"},
        {"Gsyn", ZRBK::kCopyReplace, data + "/gsyn"},
        {"Updates", ZRBK::kCopyCreateOnly, "/srv/zr/share/Updates"},
        {"GsynSuper", ZRBK::kCopyReplace, data + "/GsynSuper"},
    };
    // The same table has to hold in both directions, with the same order and kinds.
    for (bool restore : {false, true}) {
        auto list = List(restore);
        ASSERT_EQ(list.size(), std::size(rows));
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string backup = std::string("/backups/b1/") + rows[i].name;
            EXPECT_EQ(list[i].kind, rows[i].kind) << rows[i].name;
            EXPECT_EQ(list[i].wstrSource, restore ? backup : rows[i].server) << rows[i].name;
            EXPECT_EQ(list[i].wstrDestination, restore ? rows[i].server : backup) << rows[i].name;
        }
    }
}

TEST_F(FoldersTest, EmptyLocalPackagesRootFallsBackToTheNetworkRoot) {
    SetUsualSettings();
    Set("1093", "Packages", "LocalPackagesRoot", "");
    // Index 2 is Packages and index 8 is Updates in the table order. An empty local root and a
    // deleted local root both fall back to the network root.
    EXPECT_EQ(List(false)[2].wstrSource, "//host/share/Packages");
    // A names tree marks the values to delete. Its values only mark which names are meant.
    Storage()->DeleteValues("1093", "1.0.0.0", "Packages", [] {
        ZRPAR::Params names;
        names.Replace("LocalPackagesRoot", true);
        return names;
    }());
    EXPECT_EQ(List(false)[8].wstrSource, "//host/share/Updates");
}

TEST_F(FoldersTest, BadFolderSettingsFailNamingTheValue) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* module;
        int code;
        const char* named;
    } cases[] = {
        {"task storage path of another kind", [&] { Set("1103", "85", "TaskStoragePath", std::int32_t{5}); }, "ZRPAR",
         ZRPAR::kErrorWrongKind, "TaskStoragePath"},
        {"missing task storage path",
         [&] {
             ZRPAR::Params names;
             names.Replace("TaskStoragePath", true);
             Storage()->DeleteValues("1093", "1.0.0.0", "85", names);
         },
         "ZRPAR", ZRPAR::kErrorNotFound, "TaskStoragePath"},
        {"local packages root of another kind", [&] { Set("1093", "Packages", "LocalPackagesRoot", true); }, "ZRPAR",
         ZRPAR::kErrorWrongKind, "LocalPackagesRoot"},
        {"no packages root at all",
         [&] {
             Set("1093", "Packages", "LocalPackagesRoot", "");
             ZRPAR::Params names;
             names.Replace("NetworkPackagesRoot", true);
             Storage()->DeleteValues("1093", "1.0.0.0", "Packages", names);
         },
         "ZRPAR", ZRPAR::kErrorNotFound, "NetworkPackagesRoot"},
        // Both roots empty would leave "Packages" relative to wherever the
        // program runs; so would any relative path.
        {"empty packages roots",
         [&] {
             Set("1093", "Packages", "LocalPackagesRoot", "");
             Set("1093", "Packages", "NetworkPackagesRoot", "");
         },
         "ZRSTD", ZRSTD::kErrorInvalidArg, "'Packages'"},
        {"relative task storage path", [&] { Set("1093", "85", "TaskStoragePath", "tasks"); }, "ZRSTD",
         ZRSTD::kErrorInvalidArg, "'tasks'"},
    };
    // Each case starts again from the usual settings, because Set writes all four values back.
    // That also undoes the previous case's change or deletion.
    for (const auto& c : cases) {
        SetUsualSettings();
        c.spoil();
        try {
            List(false);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run after one that raised
            // nothing.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ZRSTD::Error& e) {
            EXPECT_EQ(e.Module(), c.module) << c.what;
            EXPECT_EQ(e.Code(), c.code) << c.what;
            // For the invalid-path cases the expected text includes quotes, so the message must
            // quote the offending path.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST_F(FoldersTest, CopyReportsNameAndSizeAndMakesMissingSourcesEmpty) {
    // 3 << 20 is 3145728 bytes, which the result line shows as " 3.00 MB". So the unit here is
    // 2^20 bytes, printed with two decimals.
    Write(root / "server/Packages/installer.bin", std::string(3 << 20, 'x'));
    // The trailing slash is ignored when naming: "server/Packages/" is shown as 'Packages'.
    ZRBK::CopyFolder(reporter, root / "server/Packages/", root / "backup/Packages", ZRBK::kCopyMerge, false);
    // A source that does not exist still succeeds. It reports 0.00 MB and leaves an empty
    // destination folder.
    ZRBK::CopyFolder(reporter, root / "server/missing", root / "backup/missing", ZRBK::kCopyMerge, false);
    // At a restore the name shown is the server's folder.
    ZRBK::CopyFolder(reporter, root / "backup/Packages", root / "restored/Pkgs/", ZRBK::kCopyMerge, true);

    // Each copy writes two lines, a heading and a result, so three copies give six.
    ASSERT_EQ(sink->lines.size(), 6u);
    EXPECT_EQ(sink->lines[0], "Copy 'Packages'...");
    EXPECT_TRUE(sink->lines[1].starts_with(" 3.00 MB: OK (")) << sink->lines[1];
    EXPECT_TRUE(sink->lines[1].ends_with(")\n")) << sink->lines[1];
    EXPECT_EQ(sink->lines[2], "Copy 'missing'...");
    EXPECT_TRUE(sink->lines[3].starts_with(" 0.00 MB: OK (")) << sink->lines[3];
    EXPECT_EQ(sink->lines[4], "Copy 'Pkgs'...");
    EXPECT_TRUE(ZRSTD::IsDirectory(root / "backup/missing"));
    EXPECT_TRUE(ZRSTD::IsDirectoryEmpty(root / "backup/missing"));
    EXPECT_EQ(Read(root / "restored/Pkgs/installer.bin").size(), 3u << 20);
}

// A backup folder may have been written by anyone: what it says about
// modes is not taken as it is. A restored entry is never writable by group
// or others and never set-id.
TEST_F(FoldersTest, ARestoreDropsWriteForOthersAndSetIdBits) {
    // Every entry must come out as 0755. 0777 loses group and other write, 04755 loses setuid, and
    // 02775 loses setgid and group write. The folder is covered as well as the files.
    const std::pair<const char*, mode_t> entries[] = {
        {"open.sh", 0777}, {"setuid.bin", 04755}, {"setgid.bin", 02775}, {"sub", 0777}};
    for (const auto& [name, mode] : entries) {
        const std::string path = root / (std::string("backup/Pkgs/") + name);
        if (std::string(name) == "sub") ZRSTD::CreateDirectories(path);
        else Write(path, "x");
        // Needed for the folder, which CreateDirectories makes with the umask's mode, and to set
        // the set-id bits on the files.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    ZRBK::CopyFolder(reporter, root / "backup/Pkgs", root / "restored/Pkgs", ZRBK::kCopyMerge, true);
    for (const auto& [name, mode] : entries) {
        struct stat st {};
        // lstat checks the restored entry itself.
        ASSERT_EQ(::lstat((root / (std::string("restored/Pkgs/") + name)).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
}

// The stale file exists only in restore cases. In the create-only backup case, neither it nor the
// copied files may appear; the destination folder only has to exist.
TEST_F(FoldersTest, EachKindAtBackupAndRestore) {
    struct Case {
        ZRBK::CopyKind kind;
        bool restore;
        bool staleKept, newCopied;
    } cases[] = {
        {ZRBK::kCopyReplace, true, false, true},  // the server's folder is deleted first
        {ZRBK::kCopyMerge, true, true, true},     // copied over what is there
        {ZRBK::kCopyCreateOnly, true, true, false},  // "Updates": only made sure to exist
        {ZRBK::kCopyCreateOnly, false, false, false},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps one case's files out of the next.
        zrtest::TempDir dir;
        Write(dir / "from/new.txt", "new");
        Write(dir / "from/sub/deep.txt", "deep");
        if (c.restore) Write(dir / "to/stale.txt", "stale");
        ZRBK::CopyFolder(reporter, dir / "from", dir / "to", c.kind, c.restore);
        const std::string what = "kind " + std::to_string(c.kind) + (c.restore ? " restore" : " backup");
        EXPECT_TRUE(ZRSTD::IsDirectory(dir / "to")) << what;
        EXPECT_EQ(Exists(dir / "to/stale.txt"), c.staleKept) << what;
        EXPECT_EQ(Exists(dir / "to/new.txt"), c.newCopied) << what;
        EXPECT_EQ(Exists(dir / "to/sub/deep.txt"), c.newCopied) << what;
    }
}

// CopyFolders cannot copy a named pipe. It raises an error that names the pipe's path and carries
// the folders phase's result code.
TEST_F(FoldersTest, AnEntryThatCannotBeCopiedFailsThePhaseWithResultCode14) {
    Write(root / "server/dat/ok.txt", "fine");
    ASSERT_EQ(::mkfifo((root / "server/dat/service.pipe").c_str(), 0600), 0);
    // One entry as {kind, source, destination}.
    ZRBK::CopiedPaths list = {{ZRBK::kCopyReplace, root / "server/dat", root / "backup/Internal"}};
    try {
        ZRBK::CopyFolders(reporter, list, false);
        FAIL() << "no error";
    } catch (const ZRSTD::Error& e) {
        EXPECT_NE(std::string(e.what()).find(root / "server/dat/service.pipe"), std::string::npos) << e.what();
        EXPECT_EQ(e.ResultCode(), ZRBK::kResultFolders);
    }
}

// Root reads any file, so the unreadable file is made by copying as
// "nobody" in a child process; the child reports the result code as its
// exit status and the error text through a pipe.
TEST_F(FoldersTest, AnUnreadableFileFailsThePhaseWithAClearError) {
    const ZRSTD::FsIdentity nobody = ZRSTD::LookupFsIdentity("nobody");
    // Lets "nobody" pass through the root, so the child can reach the readable file and meet the
    // locked one.
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    Write(root / "server/tasks/a/readable.txt", "anyone");
    Write(root / "server/tasks/a/locked.bin", "root only", 0600);
    ZRSTD::CreateDirectories(root / "backup");
    // World-writable, so "nobody" can create SrvTsk inside it.
    ASSERT_EQ(::chmod((root / "backup").c_str(), 0777), 0);
    ZRBK::CopiedPaths list = {{ZRBK::kCopyMerge, root / "server/tasks", root / "backup/SrvTsk"}};

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    // Only the file-system identity changes, and that is the identity file access checks use. The
    // child therefore fails on locked.bin exactly as a copy run by that user would.
    if (pid == 0) {
        ::close(out[0]);
        ::setfsgid(nobody.gid);
        ::setfsuid(nobody.uid);
        std::string text = "no error";
        int code = 0;
        try {
            ZRBK::CopyFolders(reporter, list, false);
        } catch (const ZRSTD::Error& e) {
            text = e.what();
            code = e.ResultCode();
        }
        ssize_t ignored = ::write(out[1], text.data(), text.size());
        (void)ignored;
        ::_exit(code);
    }
    ::close(out[1]);
    std::string text;
    char buf[1024];
    // End of file arrives only because the parent closed its own write end first. Otherwise this
    // loop would wait forever once the child exited.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Guards against a child killed by a signal, whose status would hold no exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ZRBK::kResultFolders);
    EXPECT_NE(text.find(root / "server/tasks/a/locked.bin"), std::string::npos) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
}

TEST_F(FoldersTest, TaskStoragesGoBothWaysAndOneFailureSparesTheOther) {
    // The task storage folders of products 1093 and 1103. In a backup they land under
    // prts-<product>.
    const std::string srv = ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", "1093", "1.0.0.0"));
    const std::string nag = ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", "1103", "1.0.0.0"));
    Write(srv + "/task1.sqlite", "server task");
    Write(nag + "/task9.sqlite", "agent task");
    ZRBK::BackupPlace place;
    place.folder = root / "backup";
    ZRBK::CopyTaskStorages(place);
    EXPECT_EQ(Read(root / "backup/prts-1093/task1.sqlite"), "server task");
    EXPECT_EQ(Read(root / "backup/prts-1103/task9.sqlite"), "agent task");

    // A restore makes the server's storages what the backup holds.
    Write(srv + "/added-later.sqlite", "gone after the restore");
    Write(nag + "/task9.sqlite", "changed");
    place.restore = true;
    ZRBK::CopyTaskStorages(place);
    // A restore replaces the storage rather than merging. A file added after the backup is gone,
    // and a changed file is back to its backed-up content.
    EXPECT_FALSE(Exists(srv + "/added-later.sqlite"));
    EXPECT_EQ(Read(srv + "/task1.sqlite"), "server task");
    EXPECT_EQ(Read(nag + "/task9.sqlite"), "agent task");

    // The server's storage cannot be read: traced, and the agent's still goes.
    ZRSTD::DeletePath(srv);
    // A named pipe where the server's storage folder was makes that storage unreadable.
    ASSERT_EQ(::mkfifo(srv.c_str(), 0600), 0);
    place.restore = false;
    place.folder = root / "backup2";
    // The failure is traced, not raised, so the agent's storage is still copied.
    EXPECT_NO_THROW(ZRBK::CopyTaskStorages(place));
    EXPECT_EQ(Read(root / "backup2/prts-1103/task9.sqlite"), "agent task");
}

// A whole installation made by zrsuite: its folders and task storages go
// into a backup, the data is wiped, and the restore brings back the same
// digest.
TEST_F(FoldersTest, BackupThenRestoreIntoAWipedInstallationGivesTheSameDigest) {
    const std::string zrsuite = zrtest::BinaryPath("tools/zrsuite/zrsuite");
    // init builds a sample installation under the temporary root. digest then prints the folders
    // part in verbose form.
    auto init = zrtest::Run(zrsuite, {"init", "--root", root.Path()});
    ASSERT_EQ(init.exitCode, 0) << init.output;
    auto digest = [&] {
        auto r = zrtest::Run(zrsuite, {"digest", "--root", root.Path(), "--part", "folders", "--verbose"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    };
    const std::string before = digest();
    // The digest is compared line by line, so a large line count shows the sample exercises many
    // entries.
    ASSERT_GT(std::count(before.begin(), before.end(), '\n'), 2500) << "the sample is too small to show much";

    const std::string backup = root / "backup";
    ZRSTD::CreateDirectories(backup, 0700);
    ZRBK::BackupPlace place;
    place.folder = backup;
    // The backup is taken from the settings in the installation's storage.
    ZRBK::CopyFolders(reporter, List(false, backup), false);
    ZRBK::CopyTaskStorages(place);

    // Wipes the installation's data folder, where Internal, Gsyn and GsynSuper live according to
    // the table test.
    ZRSTD::DeletePath(root / "data");
    place.restore = true;
    ZRBK::CopyFolders(reporter, List(true, backup), true);
    ZRBK::CopyTaskStorages(place);
    // FirstDifference keeps a failure message to the first differing line instead of two long
    // texts.
    EXPECT_EQ(FirstDifference(digest(), before), "");

    // The digest does see a change.
    Write(root / "data/dat/odd/with space.txt", "changed");
    EXPECT_NE(FirstDifference(digest(), before), "");
}

}  // namespace
