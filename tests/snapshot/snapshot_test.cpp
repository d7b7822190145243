// Volume snapshots on real file systems: loop-mounted btrfs and XFS images
// hold an installation's data while a file changes during the snapshot;
// ext4 has no snapshots and says so; the single-volume check; the snapshot
// user; and where a source path lies inside a snapshot.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/messages.h"
#include "common/result_code.h"
#include "folders/snapshot_copy.h"
#include "loc/localization.h"
#include "pwd/local_protection.h"
#include "snapshot/loop_volume.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Rewrites one file again and again the way a careful service does, each
// version whole (written beside it, synced, renamed over it), and counts
// the versions begun and finished. (A snapshot, like a crash, holds data
// that was written but not yet synced only when the system happened to
// write it out already.)
class Writer {
public:
    explicit Writer(std::string path) : m_path(std::move(path)), m_thread([this] { Run(); }) {
        while (m_done < 3) std::this_thread::yield();
    }
    ~Writer() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    long Begun() const { return m_begun; }
    long Done() const { return m_done; }
    static std::string Text(long version) { return "version " + std::to_string(version) + "\n" + std::string(4000, 'v'); }

private:
    void Run() {
        for (long v = 1; !m_stop; ++v) {
            m_begun = v;
            ZRSTD::WriteFileAtomically(m_path, Text(v));
            m_done = v;
        }
    }
    std::string m_path;
    std::atomic<long> m_begun{0}, m_done{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An installation made by "zrsuite init" whose whole root is a loop-mounted
// file system of `type`; on btrfs the data root is a subvolume of its own.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZRERR::InitModuleLocalizationDefaults(ZRBCKP::kModule, ZRBCKP::AllTexts());
        ZRBK_SetResultCode(0);
    }
    void TearDown() override {
        ZRERR::DeinitModuleLocalizationDefaults(ZRBCKP::kModule);
        ZRBK_SetResultCode(0);
        ::unsetenv("ZRSUITE_ROOT");
    }

    // Fills the installation; returns its folder list for a backup into
    // `backup`.
    ZRBK::CopiedPaths Install(const std::string& type) {
        const std::string root = volume->MountPoint();
        if (type == "btrfs") {
            auto r = zrtest::Run("/usr/bin/btrfs", {"subvolume", "create", root + "/data"});
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), {"init", "--root", root});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
        ZRBK::RunRequest request;
        request.wstrBackupPath = backup;
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return ZRBK::GetCopiedPathsVector(ZRBK::PlaceOf(request), *storage);
    }

    void Mount(const std::string& type) { volume.emplace(type, dir / "vol", type == "xfs" ? 320 : 256); }

    zrtest::TempDir dir;
    const std::string backup = dir / "backup";
    std::optional<zrtest::LoopVolume> volume;
};

class SnapshotOfVolume : public SnapshotTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnapshotOfVolume, CopyHoldsTheStateAtSnapshotTime) {
    Mount(GetParam());
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install(GetParam());
    const std::string data = ZRSTD::GetDefaultDataRoot();
    ZRBK::CheckOneVolume(list);

    std::optional<Writer> writer(std::in_place, data + "/dat/live.txt");
    const long before = writer->Done();
    auto job = ZRBK::ProcessCreateSnapshot(list, {});
    auto snapshot = job->Wait();
    const long atEnd = writer->Begun();
    writer.reset();

    // Changes after the snapshot must not reach the backup.
    Write(data + "/dat/live.txt", "after the snapshot");
    ZRSTD::DeletePath(data + "/dat/odd/with space.txt");
    Write(data + "/gsyn/made-after.txt", "new");

    const std::string device = snapshot->DevicePath();
    ZRSTD::CreateDirectories(backup, 0700);
    ZRBK::CopyFromSnapshot(list, false, *snapshot);

    const std::string copied = Read(backup + "/Internal/live.txt");
    long version = 0;
    ASSERT_EQ(std::sscanf(copied.c_str(), "version %ld", &version), 1) << copied.substr(0, 40);
    EXPECT_EQ(copied, Writer::Text(version));
    EXPECT_GE(version, before);
    EXPECT_LE(version, atEnd);
    EXPECT_EQ(Read(backup + "/Internal/odd/with space.txt"), "odd name: with space.txt\n");
    EXPECT_FALSE(ZRSTD::IfExists(backup + "/Gsyn/made-after.txt"));
    // The rest came whole: the large images and a deep small file.
    EXPECT_EQ(Read(backup + "/OsImages/base.img"), Read(data + "/share/OsImages/base.img"));
    EXPECT_EQ(std::filesystem::read_symlink(backup + "/Internal/links/outside"), "/etc");
    EXPECT_TRUE(ZRSTD::IsDirectory(backup + "/Updates"));
    EXPECT_TRUE(ZRSTD::IsDirectoryEmpty(backup + "/Updates"));

    // Deleted, and its staging folder with it.
    EXPECT_FALSE(ZRSTD::IfExists(device));
    EXPECT_FALSE(ZRSTD::IfExists(std::filesystem::path(device).parent_path().string()));
    EXPECT_EQ(ZRBK::GetResultCode(), 0);
}

// A run killed while it holds a snapshot leaves it; the next run removes
// it, and never the snapshot of a process still at work.
TEST_P(SnapshotOfVolume, OnlySnapshotsOfEndedProcessesAreRemovedAsStale) {
    Mount(GetParam());
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install(GetParam());
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            auto left = ZRBK::CreateSnapshot(list, {});
            ::_exit(left ? 0 : 1);  // ends without deleting it
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto live = ZRBK::CreateSnapshot(list, {});
    const std::filesystem::path staging = std::filesystem::path(live->DevicePath()).parent_path();
    auto snapshots = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(staging))
            if (e.is_directory()) names.push_back(e.path().string());
        return names;
    };
    ASSERT_EQ(snapshots().size(), 2u);
    ZRBK::RemoveStaleSnapshots(list);
    EXPECT_EQ(snapshots(), std::vector<std::string>{live->DevicePath()});
    const std::string file = ZRSTD::GetDefaultDataRoot() + "/dat/odd/with space.txt";
    EXPECT_EQ(Read(ZRBK::MapIntoSnapshot(file, *live)), Read(file));
    live.reset();
    EXPECT_FALSE(ZRSTD::IfExists(staging.string()));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotOfVolume, ::testing::Values("btrfs", "xfs"));

TEST_F(SnapshotTest, Ext4HasNoSnapshotAndTheRunFailsWithoutCopyingLiveData) {
    Mount("ext4");
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install("ext4");
    ZRBK::CheckOneVolume(list);
    auto job = ZRBK::ProcessCreateSnapshot(list, {});
    try {
        job->Wait();
        FAIL() << "a snapshot on ext4";
    } catch (const ZRERR::Error& e) {
        EXPECT_EQ(e.Module(), "ZRSTD");
        EXPECT_EQ(e.Code(), ZRSTD::kErrorGeneral);
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("Error 95 ('Operation not supported: the ext2/ext3/ext4 file system of '")) << text;
        EXPECT_NE(text.find("has neither subvolume snapshots nor reflink clones') occurred while creating shadow copy "
                            "for drive '" + volume->MountPoint() + "/data/taskstorage/srv'"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(ZRBK::GetResultCode(), 9);
    EXPECT_FALSE(ZRSTD::IfExists(volume->MountPoint() + "/.zrbackup-snapshots"));
    EXPECT_FALSE(ZRSTD::IfExists(backup));
}

TEST_F(SnapshotTest, FoldersOnSeveralVolumesFailTheCheck) {
    // The volume is mounted inside a data folder of an installation on the
    // machine's own disk.
    ::setenv("ZRSUITE_ROOT", (dir / "root").c_str(), 1);
    const std::string data = ZRSTD::GetDefaultDataRoot();
    ZRSTD::CreateDirectories(data + "/dat");
    ZRSTD::CreateDirectories(data + "/gsyn");
    volume.emplace("ext4", data + "/dat/mounted", 64);
    ZR_MOUNT_OR_SKIP(*volume);
    ZRSTD::CreateDirectories(data + "/elsewhere");

    struct Case {
        const char* what;
        std::vector<std::string> sources;
        int message;
    } cases[] = {
        {"a mount point inside a folder", {data + "/gsyn", data + "/dat"}, 41},
        {"two volumes", {data + "/gsyn", data + "/dat/mounted"}, 41},
        {"one volume", {data + "/gsyn", data + "/elsewhere", data + "/not-there"}, 0},
    };
    for (const auto& c : cases) {
        ZRBK_SetResultCode(0);
        ZRBK::CopiedPaths list;
        for (const auto& s : c.sources) list.push_back({ZRBK::kCopyMerge, s, backup});
        try {
            ZRBK::CheckOneVolume(list);
            EXPECT_EQ(c.message, 0) << c.what;
            EXPECT_EQ(ZRBK::GetResultCode(), 0) << c.what;
        } catch (const ZRERR::Error& e) {
            ASSERT_TRUE(e.Loc()) << c.what << ": " << e.what();
            EXPECT_EQ(e.Loc()->code, c.message) << c.what;
            EXPECT_EQ(std::string(e.what()), "This path content places on defferent volumes") << c.what;
            EXPECT_EQ(ZRBK::GetResultCode(), ZRBK::kResultFolders) << c.what;
        }
    }
    try {
        ZRBACKUP::IsOneDrive({data + "/not-there"});
        ADD_FAILURE() << "a missing path passed";
    } catch (const ZRERR::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Error 2 ('No such file or directory') occured while analizing path '" + data +
                                             "/not-there'");
    }
}

TEST_F(SnapshotTest, TheSnapshotIsReadAsTheSnapshotUser) {
    Mount("btrfs");
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install("btrfs");
    const std::string data = ZRSTD::GetDefaultDataRoot();
    const ZRSTD::FsIdentity nobody = ZRSTD::LookupFsIdentity("nobody");
    ZRSTD::CreateDirectories(backup);
    ASSERT_EQ(::chmod(backup.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    // The installation's private file is unreadable to the snapshot user.
    ::setenv("ZRSRV_TP_BACKUP_SNAPSHOT_LOGIN", "nobody", 1);
    const std::string password = "sn\xC3\xA4pshot";
    ::setenv("ZRSRV_TP_BACKUP_SNAPSHOT_PASS", ZRCMPWD::Hex(ZRCMPWD::ProtectLocally(password)).c_str(), 1);
    ZRBK::SnapshotUser user = ZRBK::GetSnapshotUser();
    ::unsetenv("ZRSRV_TP_BACKUP_SNAPSHOT_LOGIN");
    ::unsetenv("ZRSRV_TP_BACKUP_SNAPSHOT_PASS");
    EXPECT_EQ(user.login, "nobody");
    EXPECT_EQ(std::string(user.password.begin(), user.password.end()), password);

    auto snapshot = ZRBK::ProcessCreateSnapshot(list, user)->Wait();
    ASSERT_TRUE(snapshot->AccessToken());
    EXPECT_EQ(*snapshot->AccessToken(), nobody);
    try {
        ZRBK::CopyFromSnapshot(list, false, *snapshot);
        FAIL() << "nobody read a private file";
    } catch (const ZRERR::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(snapshot->DevicePath()), std::string::npos) << e.what();
    }
    EXPECT_EQ(ZRSTD::CurrentFsIdentity(), std::nullopt);

    // Without private files the copy goes through, made by that user.
    ZRSTD::DeletePath(backup + "/Internal");
    ZRSTD::DeletePath(backup + "/SrvTsk");
    ZRBK::CopiedPaths readable = {list[6]};
    ZRSTD::DeletePath(data + "/dat/private");
    ZRSTD::DeletePath(data + "/dat/secret.key");
    auto second = ZRBK::ProcessCreateSnapshot(readable, user)->Wait();
    ZRBK::CopyFromSnapshot(readable, false, *second);
    struct stat st {};
    ASSERT_EQ(::stat((backup + "/Internal/readonly.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);

    // An account that does not exist.
    try {
        ZRBK::ProcessCreateSnapshot(list, {"no-such-user-zr", {}})->Wait();
        FAIL() << "a snapshot for an unknown user";
    } catch (const ZRERR::Error& e) {
        EXPECT_EQ(std::string(e.what()), "'Access denied' error occurred while creating shadow copy. Check account "
                                         "permissions");
    }
    snapshot.reset();
    EXPECT_FALSE(ZRSTD::IfExists(data + "/.zrbackup-snapshots"));
}

// A snapshot that only says where it is, for the mapping of paths into it.
class FakeSnapshot : public ZRBACKUP::VolumeSnapshot {
public:
    FakeSnapshot(std::string origin, std::string device) : m_origin(std::move(origin)), m_device(std::move(device)) {}
    std::optional<ZRSTD::FsIdentity> AccessToken() const override { return std::nullopt; }
    const std::string& DevicePath() const override { return m_device; }
    const std::string& Origin() const override { return m_origin; }
    void Delete() override {}

private:
    std::string m_origin, m_device;
};

TEST(MapIntoSnapshot, KeepsThePlaceBelowTheOrigin) {
    zrtest::TempDir dir;
    ZRSTD::CreateDirectories(dir / "vol/data/dat");
    ASSERT_EQ(::symlink("vol/data", (dir / "link").c_str()), 0);
    const FakeSnapshot snapshot(dir / "vol", "/snap/s1");
    const FakeSnapshot whole("/", "/snap/s2");
    struct Case {
        std::string source;
        const FakeSnapshot& snapshot;
        std::string mapped;  // empty: refused
    } cases[] = {
        {dir / "vol/data/dat", snapshot, "/snap/s1/data/dat"},
        {dir / "vol/data/dat/", snapshot, "/snap/s1/data/dat"},
        {dir / "vol/data/not-yet", snapshot, "/snap/s1/data/not-yet"},
        {dir / "vol", snapshot, "/snap/s1"},
        {dir / "link/dat", snapshot, "/snap/s1/data/dat"},  // through a link to the real place
        {dir / "volume2/data", snapshot, ""},                // a name that only starts alike
        {"/etc", snapshot, ""},
        {dir / "vol/data", whole, "/snap/s2" + dir / "vol/data"},
    };
    for (const auto& c : cases) {
        if (c.mapped.empty()) {
            EXPECT_THROW(ZRBK::MapIntoSnapshot(c.source, c.snapshot), ZRERR::Error) << c.source;
        } else {
            EXPECT_EQ(ZRBK::MapIntoSnapshot(c.source, c.snapshot), c.mapped) << c.source;
        }
    }
}

}  // namespace
