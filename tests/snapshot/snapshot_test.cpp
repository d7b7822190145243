// Snapshot providers on real file systems: on loop-mounted btrfs (a
// subvolume snapshot), ext4, XFS and btrfs outside a subvolume (two-pass
// copies) the copy of an installation's data folders holds them as they
// were at the moment, while writers create, grow, rename and delete files
// until it; a user-space file system is refused; stale btrfs snapshots; the
// single-volume check; the snapshot user; and where a source path lies
// inside a snapshot.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "support/tree_digest.h"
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

// Keeps changing a folder the way a busy service does: each round a file
// appears, a log grows, the last round's file is renamed, an older one is
// deleted, and a folder comes and an older one goes. Each change is whole
// when it stops.
class Churn {
public:
    explicit Churn(std::string folder) : m_folder(std::move(folder)) {
        ZRSTD::CreateDirectories(m_folder);
        m_thread = std::thread([this] { Run(); });
        while (m_rounds < 5) std::this_thread::yield();
    }
    ~Churn() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run() {
        for (long i = 0; !m_stop; ++i) {
            const std::string n = std::to_string(i), f = m_folder + "/";
            Write(f + "new-" + n, "round " + n);
            std::ofstream(f + "log", std::ios::app) << "round " << n << "\n";
            if (i >= 1) std::rename((f + "new-" + std::to_string(i - 1)).c_str(), (f + "old-" + std::to_string(i - 1)).c_str());
            if (i >= 3) ::unlink((f + "old-" + std::to_string(i - 3)).c_str());
            ZRSTD::CreateDirectories(f + "dir-" + n);
            Write(f + "dir-" + n + "/inside", n);
            if (i >= 2) std::filesystem::remove_all(f + "dir-" + std::to_string(i - 2));
            m_rounds = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string m_folder;
    std::atomic<long> m_rounds{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A folder of one volume mounted on its own elsewhere (a bind mount, or
// bindfs, a user-space file system); unmounted on every way out.
class ExtraMount {
public:
    ExtraMount(const std::string& program, std::vector<std::string> args, std::string mountPoint)
        : m_mountPoint(std::move(mountPoint)) {
        ZRSTD::CreateDirectories(m_mountPoint);
        args.push_back(m_mountPoint);
        auto r = zrtest::Run(program, args);
        m_mounted = r.exitCode == 0;
        m_error = r.output;
    }
    ~ExtraMount() {
        if (m_mounted && zrtest::Run("/usr/bin/umount", {m_mountPoint}).exitCode != 0)
            zrtest::Run("/usr/bin/umount", {"-l", m_mountPoint});
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_mountPoint;
    bool m_mounted = false;
    std::string m_error;
};

// An installation made by "zrsuite init" whose whole root is a
// loop-mounted file system of `type`; on btrfs the data root is a subvolume
// of its own. "btrfs-bind" is a folder of a btrfs volume bind-mounted on its
// own, where no subvolume root is in reach.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    }
    void TearDown() override {
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
        ::unsetenv("ZRSUITE_ROOT");
    }

    // Mounts the volume and returns the installation root on it (empty when
    // the test cannot go on).
    std::string Mount(const std::string& type) {
        const bool bind = type == "btrfs-bind";
        const std::string fs = bind ? "btrfs" : type;
        volume.emplace(fs, dir / (bind ? "image" : "vol"), fs == "xfs" ? 320 : 256);
        if (!volume->Mounted()) return "";
        root = volume->MountPoint();
        if (bind) {
            ZRSTD::CreateDirectories(root + "/inner");
            extra.emplace("/usr/bin/mount", std::vector<std::string>{"--bind", root + "/inner"}, dir / "vol");
            EXPECT_TRUE(extra->Mounted()) << extra->Error();
            root = dir / "vol";
        }
        return root;
    }

    // Fills the installation; returns its folder list for a backup into
    // `backup`.
    ZRBK::CopiedPaths Install(const std::string& type) {
        if (type == "btrfs") {
            auto r = zrtest::Run("/usr/bin/btrfs", {"subvolume", "create", root + "/data"});
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), {"init", "--root", root});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
        ZRBK::BackupPlace place;
        place.folder = backup;
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return ZRBK::GetCopiedPathsVector(place, *storage);
    }

    // No snapshot, staging folder or lock is left anywhere on the volume.
    bool NothingLeft() const {
        return !ZRSTD::IfExists(volume->MountPoint() + "/.zrbackup-snapshots") &&
               !ZRSTD::IfExists(root + "/.zrbackup-snapshots") &&
               !ZRSTD::IfExists(ZRSTD::GetDefaultDataRoot() + "/.zrbackup-snapshots");
    }

    zrtest::TempDir dir;
    const std::string backup = dir / "backup";
    std::optional<zrtest::LoopVolume> volume;
    std::optional<ExtraMount> extra;
    std::string root;
};

struct ProviderCase {
    const char* volume;
    const char* kind;
};

class SnapshotProviders : public SnapshotTest, public ::testing::WithParamInterface<ProviderCase> {};

// Every provider: writers create, grow, rename and delete files and folders
// until the moment; at the moment they stand still; afterwards they change
// things again. The copy of every folder is the folder as it was at the
// moment, and nothing is left on the volume.
TEST_P(SnapshotProviders, TheCopyHoldsTheFoldersAsTheyWereAtTheMoment) {
    const std::string type = GetParam().volume;
    Mount(type);
    ZR_MOUNT_OR_SKIP(*volume);
    if (HasFailure()) return;
    const auto list = Install(type);
    const std::string data = ZRSTD::GetDefaultDataRoot();
    ZRBK::CheckOneVolume(list);
    auto provider = ZRBK::ChooseProvider(list, {});
    EXPECT_STREQ(provider->Kind(), GetParam().kind);
    ZRSTD::CreateDirectories(backup, 0700);
    ZRBK::Reporter reporter;
    {
        Churn churn(data + "/dat/churn");
        Writer writer(data + "/dat/live.txt");
        ZRBK::CopyBeforeMoment(reporter, *provider, list, {});
        // Between the first pass and the moment.
        ZRSTD::DeletePath(data + "/dat/odd");
        std::rename((data + "/gsyn").c_str(), (data + "/gsyn-moved").c_str());
        ZRSTD::CreateDirectories(data + "/gsyn/new/deeper");
        Write(data + "/gsyn/new/deeper/file", "appeared");
    }
    std::vector<std::string> atTheMoment;
    for (const auto& folder : list)
        atTheMoment.push_back(folder.kind == ZRBK::kCopyCreateOnly || !ZRSTD::IfExists(folder.wstrSource)
                                  ? std::string()
                                  : zrtest::TreeDigest(folder.wstrSource));
    ZRBK::ProcessCreateSnapshot(*provider)->Wait();

    // Changes after the moment must not reach the copy.
    Write(data + "/dat/live.txt", "after the moment");
    Write(data + "/dat/churn/log", "after the moment");
    ZRSTD::DeletePath(data + "/gsyn/new");
    Write(data + "/share/OsImages/made-after.txt", "new");
    ZRBK::CopyAfterMoment(reporter, *provider, list, {});

    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(zrtest::TreeDigest(list[i].wstrDestination), atTheMoment[i]) << list[i].wstrSource;
    EXPECT_NE(Read(backup + "/Internal/churn/log"), "");
    EXPECT_TRUE(ZRSTD::IsDirectoryEmpty(backup + "/Updates"));
    EXPECT_TRUE(NothingLeft());
    provider.reset();
    EXPECT_TRUE(NothingLeft());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotProviders,
                         ::testing::Values(ProviderCase{"btrfs", "btrfs snapshot"},
                                           ProviderCase{"ext4", "two-pass copy"},
                                           ProviderCase{"xfs", "two-pass copy"},
                                           ProviderCase{"btrfs-bind", "two-pass copy"}),
                         [](const auto& info) {
                             std::string name = info.param.volume;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A btrfs snapshot of a run killed while it held it stays; the next run
// removes it, and never the snapshot of a process still at work.
TEST_F(SnapshotTest, OnlySnapshotsOfEndedProcessesAreRemovedAsStale) {
    Mount("btrfs");
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install("btrfs");
    std::vector<std::string> sources;
    for (const auto& folder : list) sources.push_back(folder.wstrSource);
    auto snapshot = [&] { return ZRSNAP::CreateVolumeSnapshotAsUser(sources[0], sources, "", ""); };
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            auto left = snapshot();
            ::_exit(left ? 0 : 1);  // ends without deleting it
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto live = snapshot();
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
    EXPECT_EQ(Read(ZRSNAP::MapIntoSnapshot(file, *live)), Read(file));
    live.reset();
    EXPECT_FALSE(ZRSTD::IfExists(staging.string()));
}

// A user-space file system (here bindfs) is refused before anything is
// made: its folders may change where holding the services does not reach.
TEST_F(SnapshotTest, AUserSpaceFileSystemIsRefused) {
    Mount("ext4");
    ZR_MOUNT_OR_SKIP(*volume);
    if (!ZRSTD::IfExists("/usr/bin/bindfs")) GTEST_SKIP() << "bindfs is not installed (scripts/setup)";
    ZRSTD::CreateDirectories(root + "/data/dat");
    extra.emplace("/usr/bin/bindfs", std::vector<std::string>{root + "/data"}, dir / "fuse");
    ASSERT_TRUE(extra->Mounted()) << extra->Error();
    const std::string fuse = dir / "fuse";
    ZRBK::CopiedPaths list = {{ZRBK::kCopyReplace, fuse + "/dat", backup + "/Internal"}};
    try {
        ZRBK::ChooseProvider(list, {});
        FAIL() << "a provider on a user-space file system";
    } catch (const ZRSTD::Error& e) {
        ASSERT_TRUE(e.Loc()) << e.what();
        EXPECT_EQ(e.Loc()->code, 51);
        EXPECT_NE(std::string(e.what()).find("is a network or user-space file system"), std::string::npos) << e.what();
        EXPECT_EQ(e.ResultCode(), ZRBK::kResultSnapshot);
    }
    EXPECT_FALSE(ZRSTD::IfExists(fuse + "/.zrbackup-snapshots"));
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
        ZRBK::CopiedPaths list;
        for (const auto& s : c.sources) list.push_back({ZRBK::kCopyMerge, s, backup});
        try {
            ZRBK::CheckOneVolume(list);
            EXPECT_EQ(c.message, 0) << c.what;
        } catch (const ZRSTD::Error& e) {
            ASSERT_TRUE(e.Loc()) << c.what << ": " << e.what();
            EXPECT_EQ(e.Loc()->code, c.message) << c.what;
            EXPECT_EQ(std::string(e.what()), "This path content places on defferent volumes") << c.what;
            EXPECT_EQ(e.ResultCode(), ZRBK::kResultFolders) << c.what;
        }
    }
    try {
        ZRSNAP::IsOneDrive({data + "/not-there"});
        ADD_FAILURE() << "a missing path passed";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Error 2 ('No such file or directory') occured while analizing path '" + data +
                                             "/not-there'");
    }
}

// All three steps of a provider, as an online backup makes them.
void TakeWithProvider(const ZRBK::CopiedPaths& list, const ZRBK::SnapshotUser& user) {
    auto provider = ZRBK::ChooseProvider(list, user);
    ZRBK::Reporter reporter;
    ZRBK::CopyBeforeMoment(reporter, *provider, list, {});
    ZRBK::ProcessCreateSnapshot(*provider)->Wait();
    ZRBK::CopyAfterMoment(reporter, *provider, list, {});
}

class SnapshotUserTest : public SnapshotTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnapshotUserTest, TheFoldersAreReadAsTheSnapshotUser) {
    Mount(GetParam());
    ZR_MOUNT_OR_SKIP(*volume);
    const auto list = Install(GetParam());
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

    try {
        TakeWithProvider(list, user);
        FAIL() << "nobody read a private file";
    } catch (const ZRSTD::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ZRSTD::CurrentFsIdentity(), std::nullopt);
    EXPECT_TRUE(NothingLeft());

    // Without private files the copy goes through, made by that user.
    ZRSTD::DeletePath(backup);
    ZRSTD::CreateDirectories(backup);
    ASSERT_EQ(::chmod(backup.c_str(), 0777), 0);
    ZRBK::CopiedPaths readable = {list[6]};
    ZRSTD::DeletePath(data + "/dat/private");
    ZRSTD::DeletePath(data + "/dat/secret.key");
    // The user reads the live folders (a two-pass copy) or the snapshot's
    // (btrfs): either way through the data root.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    TakeWithProvider(readable, user);
    struct stat st {};
    ASSERT_EQ(::stat((backup + "/Internal/readonly.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(ZRSTD::CurrentFsIdentity(), std::nullopt);

    // An account that does not exist.
    try {
        ZRBK::ChooseProvider(list, {"no-such-user-zr", {}});
        FAIL() << "a provider for an unknown user";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(std::string(e.what()), "'Access denied' error occurred while creating shadow copy. Check account "
                                         "permissions");
    }
    EXPECT_TRUE(NothingLeft());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotUserTest, ::testing::Values("btrfs", "ext4"));

// A snapshot that only says where it is, for the mapping of paths into it.
class FakeSnapshot : public ZRSNAP::VolumeSnapshot {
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
            EXPECT_THROW(ZRSNAP::MapIntoSnapshot(c.source, c.snapshot), ZRSTD::Error) << c.source;
        } else {
            EXPECT_EQ(ZRSNAP::MapIntoSnapshot(c.source, c.snapshot), c.mapped) << c.source;
        }
    }
}

}  // namespace
