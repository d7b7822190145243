// Online backups of installations on loop-mounted btrfs, XFS and ext4
// images, with the real MariaDB and the service stand-ins writing all the
// while (settings, a state file, a folder whose files appear, grow, are
// renamed and deleted, a database row): every backup holds one moment; the
// services are held only for the moment (a btrfs snapshot, or the second
// pass of a two-pass copy) and the database and settings, never for the
// key of the password or the bulk of the data folders; a run killed while
// it copies (from its snapshot, or in either pass) leaves nothing that
// passes for a backup and the services running, and the next run cleans
// up; a restore brings the installation back, from the copy it checked
// (cloned on btrfs and XFS) even when the backup changes after the check;
// and data folders on two volumes are refused before any service is
// touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/unique_fd.h"
#include "support/killed_run.h"
#include "support/generations.h"
#include "support/installation_volume.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

// An installation whose whole root lies on a file system of its own.
class OnlineVolumeE2E : public zrtest::DatabaseE2E {
protected:
    virtual std::string Type() const = 0;

    void SetUp() override {
        m_volume.Mount(Type(), m_work / "volume", Type() == "xfs" ? 320 : 256);
        if (IsSkipped() || HasFatalFailure()) return;
        DatabaseE2E::SetUp();
        PlaceToolsBesideThisProgram();
    }
    std::string InstallationRoot() override { return Root(); }
    std::string Root() const { return m_volume.Root(); }
    bool SnapshotsLeft() const { return m_volume.SnapshotsLeft(); }

    std::string Trace() { return ReadText(m_work / "trace.log"); }

    // An online backup into `m_backups`, for runs in this process.
    ZRBK::RunInput OnlineRequest() const {
        ZRBK::RunInput request;
        request.wstrBackupPath = m_backups;
        request.bUseTs = true;
        request.bOnline = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        return request;
    }

    zrtest::InstallationVolume m_volume;
};

class OnlineE2E : public OnlineVolumeE2E, public ::testing::WithParamInterface<const char*> {
protected:
    std::string Type() const override { return GetParam(); }
    bool Btrfs() const { return Type() == "btrfs"; }

    // The backup holds one moment of the stand-ins' writing: the same
    // generation in the settings, the data folders and the database. The
    // services were held (paused) for the database, the settings and the
    // moment of the data folders only: the key of the password was made
    // before, and the bulk of the data folders copied before (two-pass) or
    // after (from a btrfs snapshot).
    void ExpectOneMoment(const std::string& backup, const std::string& output) {
        const long long generation = zrtest::SettingsGeneration(backup);
        EXPECT_GT(generation, 0);
        EXPECT_EQ(zrtest::FileGeneration(backup), generation);
        EXPECT_EQ(zrtest::ChurnGeneration(backup), generation);
        EXPECT_EQ(zrtest::DumpGeneration(backup), generation);
        EXPECT_NE(output.find("The Administration Server's services were held for "), std::string::npos) << output;
        const std::string trace = Trace();
        const size_t held = trace.rfind("Services held (paused)");
        ASSERT_NE(held, std::string::npos);
        const size_t released = trace.find("Services released, held for", held);
        ASSERT_NE(released, std::string::npos);
        const size_t key = trace.rfind("<- DerivePasswordKey", held);
        EXPECT_NE(key, std::string::npos) << "the password's key was not made before the services were held";
        EXPECT_EQ(trace.find("DerivePasswordKey", held), std::string::npos);
        if (Btrfs()) {
            EXPECT_LT(released, trace.find("using volume snapshot", held));
        } else {
            const size_t first = trace.rfind("First pass of", held);
            EXPECT_NE(first, std::string::npos);
            EXPECT_GT(first, key == std::string::npos ? 0 : key);
            const size_t second = trace.find("Second pass:", held);
            EXPECT_LT(second, released);
            EXPECT_EQ(trace.find("Copy '", released), std::string::npos) << "a folder was copied after the moment";
        }
        EXPECT_FALSE(SnapshotsLeft());
    }

    // The server runs: not suspended, and its generations move on.
    bool ServerWorks() {
        const std::string state = Root() + "/data/dat/zrsrvd/zradminserver/state.txt";
        auto generation = [&] {
            long long g = -1;
            std::istringstream(ReadText(state)).ignore(11) >> g;
            return g;
        };
        const long long before = generation();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (generation() > before) return ServerRunning();
        }
        return false;
    }

    // A restore gives the server a new identity (a new server id, the
    // agent's server data dropped): those two sections are expected to
    // differ.
    static std::string WithoutNewIdentity(const std::string& digest) {
        std::istringstream in(digest);
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.find("server 1093/1.0.0.0/87 ") == std::string::npos &&
                line.find("ZRNAG_SECTION_SERVERDATA") == std::string::npos)
                kept += line + "\n";
        return kept;
    }

    // Where a run is killed: the `nth` copy of a file into the run's data
    // folders whose path ends with `ending`.
    struct KillPoint {
        const char* what;
        const char* ending;
        int nth;
    };
    std::vector<KillPoint> KillPoints() const {
        // Copied once in each pass of a two-pass copy (it always changes).
        const char* state = "/Internal/zrsrvd/zradminserver/state.txt";
        if (Btrfs()) return {{"while it copies from its snapshot", "", 1}};
        return {{"in the first pass", "", 1}, {"in the second pass, with the services held", state, 2}};
    }

    // Runs an online backup into `m_backups` in a child of this process and
    // kills it (SIGKILL) at `point`. Returns the killed run's folder.
    std::string KillAt(const KillPoint& point) {
        std::set<std::string> before;
        if (fs::exists(m_backups))
            for (const auto& e : fs::directory_iterator(m_backups)) before.insert(e.path().string());
        const std::string folders = m_backups + "/";
        int seen = 0;
        const bool reached = zrtest::KillRunAt(
            [&](ZRSTD::IoOp op, const std::string& path) {
                return op == ZRSTD::IoOp::kCopy && path.starts_with(folders) &&
                       path.find("/prts-") == std::string::npos && path.ends_with(point.ending) && ++seen == point.nth;
            },
            [&] {
                ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
                ZRBK::RunInput request = OnlineRequest();
                ZRBK::Process(m_reporter, request);
            });
        EXPECT_TRUE(reached) << "the run ended before it was killed " << point.what;
        std::string killed;
        for (const auto& e : fs::directory_iterator(m_backups))
            if (!before.count(e.path().string())) killed = e.path().string();
        return killed;
    }
};

TEST_P(OnlineE2E, BackupsUnderLoadHoldOneMomentSurviveAKilledRunAndRestore) {
    const std::string before = FullDigest();
    const std::vector<std::string> online = {"-path", m_backups, "-use_ts", "-online", "-password", kPassword};
    auto r = Zrbackup(online);
    ASSERT_TRUE(Succeeded(r)) << r.output;
    const std::string first = OnlyBackup();
    ExpectOneMoment(first, r.output);

    // A killed run leaves an unfinished folder, which no check takes for a
    // backup, and the services running; on btrfs also its snapshot.
    for (const auto& point : KillPoints()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a time-stamped folder of its own
        const std::string killed = KillAt(point);
        if (HasFailure()) return;
        ASSERT_FALSE(killed.empty()) << point.what;
        auto verify = Zrbackup({"-verify", "-path", killed, "-password", kPassword});
        EXPECT_NE(verify.exitCode, 0) << "a run killed " << point.what << " passed for a backup:\n" << verify.output;
        EXPECT_TRUE(ServerWorks()) << "killed " << point.what;
        EXPECT_EQ(SnapshotsLeft(), Btrfs()) << "killed " << point.what;
    }

    // The next run removes a snapshot left; keeping one backup, it removes
    // the first and the killed runs' folders, which never finished and are
    // older than the backup kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto args = online;
    args.insert(args.end(), {"-numbackups", "1"});
    r = Zrbackup(args);
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_FALSE(SnapshotsLeft());
    if (Btrfs()) {
        EXPECT_NE(Trace().find("left by a run that ended without deleting it"), std::string::npos);
    }
    const std::string last = OnlyBackup();
    EXPECT_NE(last, first);
    ExpectOneMoment(last, r.output);

    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    ZRSTD::DeletePath(Root() + "/data/gsyn");
    ZRSTD::DeletePath(Root() + "/data/share/Packages");
    ASSERT_NE(DigestDifference(before, FullDigest()), "");
    r = Zrbackup({"-restore", "-path", last, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(WithoutNewIdentity(before), WithoutNewIdentity(FullDigest())), "");
    EXPECT_TRUE(ServerRunning());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnlineE2E, ::testing::Values("btrfs", "xfs", "ext4"));

// A sealed online backup, taken from a snapshot (btrfs) or in two passes
// (XFS) while the services write: its bytes show nothing of the
// installation, and its restore brings the installation back.
class OnlineSealedE2E : public OnlineE2E {};

TEST_P(OnlineSealedE2E, RestoresTheInstallationAndShowsNothingOfIt) {
    const std::string before = FullDigest();
    const std::string backup = SealedBackup(m_backups, {"-online"});
    ASSERT_FALSE(backup.empty());
    EXPECT_NE(ReadText(backup + "/zrbackup.manifest").find("\nform sealed\n"), std::string::npos);
    EXPECT_EQ(ReadableIn(backup, SampleTexts()), std::vector<std::string>{});
    EXPECT_FALSE(SnapshotsLeft());

    DamageInstallation();
    ASSERT_NE(DigestDifference(before, FullDigest()), "");
    auto r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(WithoutNewIdentity(before), WithoutNewIdentity(FullDigest())), "");
    EXPECT_TRUE(NoCheckedCopyLeft());
    EXPECT_TRUE(ServerRunning());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnlineSealedE2E, ::testing::Values("btrfs", "xfs"));

// A plain restore reads the whole backup from its checked copy, each file
// hashed as it went in (cloned on btrfs and XFS, so that the copy takes no
// room): a data file or the database file of the backup changed once the
// checks passed never reaches the installation.
class CheckedCopyE2E : public OnlineE2E {
protected:
    // Some extent of `file` is shared with another file: it was cloned.
    static bool SharesExtents(const std::string& file) {
        ZRSTD::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        constexpr unsigned kExtents = 32;
        std::vector<std::uint64_t> buffer((sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)) / 8 + 1);
        auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
        map->fm_length = FIEMAP_MAX_OFFSET;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (!fd || ::ioctl(fd.Get(), FS_IOC_FIEMAP, map) != 0) return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return true;
        return false;
    }
};

TEST_P(CheckedCopyE2E, APlainRestoreTakesTheBytesItChecked) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    const std::string installed = Root() + "/data/dat/checked.bin";
    {
        std::ofstream out(installed, std::ios::binary);
        std::string bytes(1 << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        out << bytes;
    }
    // The backup lies on the installation's volume, where it can be cloned.
    m_backups = (fs::path(Root()).parent_path() / "backups").string();
    const std::string backup = Backup();
    ASSERT_FALSE(backup.empty());
    const std::string expected = RestoredDigest();
    const std::string original = ReadText(installed);
    DamageInstallation();
    fs::remove(installed);
    // A sound backup of the damaged database: its dump is swapped in below.
    const std::string other = (fs::path(Root()).parent_path() / "other").string();
    const auto made = Zrbackup({"-path", other, "-password", kPassword});
    ASSERT_TRUE(Succeeded(made)) << made.output;

    bool changed = false;
    bool cloned = false;
    const std::string rollback = Root() + "/rollback";
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp, const std::string& path) {
        if (changed || !path.starts_with(rollback)) return 0;
        // The checks passed and the services are stopped; the safety copy
        // begins. The backup's data file and database file change now.
        changed = true;
        std::error_code none;
        for (const auto& copy : fs::directory_iterator(Root() + "/checked", none))
            cloned = SharesExtents(copy.path() / "Internal/checked.bin");
        std::fstream f(backup + "/Internal/checked.bin", std::ios::in | std::ios::out | std::ios::binary);
        f << "changed after the check";
        fs::copy_file(other + "/orvsqldb.bkp", backup + "/orvsqldb.bkp", fs::copy_options::overwrite_existing);
        return 0;
    });
    struct NoInjector {
        ~NoInjector() { ZRSTD::SetIoFaultInjector(nullptr); }
    } reset;
    ZRBK::RunInput request;
    request.wstrBackupPath = backup;
    request.bRestore = true;
    request.wstrSaveCertPswd = kPassword.c_str();
    ASSERT_NO_THROW(ZRBK::Process(m_reporter, request));
    EXPECT_TRUE(changed) << "the safety copy never began";
    EXPECT_EQ(cloned, Type() != "ext4") << "the checked copy's file shares its data with the backup's";
    EXPECT_TRUE(ReadText(installed) == original) << "the bytes changed after the check were restored";
    EXPECT_EQ(DigestDifference(expected, RestoredDigest()), "");
    EXPECT_TRUE(NoCheckedCopyLeft());
    EXPECT_TRUE(ServerRunning());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CheckedCopyE2E, ::testing::Values("btrfs", "xfs", "ext4"));

class OnlineLostProcessE2E : public OnlineVolumeE2E {
protected:
    std::string Type() const override { return "btrfs"; }

    // The agent's process id, from the installation's supervisord.
    int AgentPid() {
        auto r = zrtest::Run("/usr/bin/supervisorctl",
                             {"-c", Root() + "/run/supervisord.conf", "status", "zrnagent"});
        const size_t at = r.output.find(" pid ");
        return at == std::string::npos ? 0 : std::atoi(r.output.c_str() + at + 5);
    }
};

// The agent dies while it is paused for the database dump: once the
// services are back the run fails with message 43 before it copies the
// data folders, its folder and its snapshot gone, the server running.
TEST_F(OnlineLostProcessE2E, AProcessLostWhileHeldFailsTheRunWithMessage43) {
    ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    const int agent = AgentPid();
    ASSERT_GT(agent, 0);
    bool killed = false;
    int copiedFromSnapshot = 0;
    const std::string folders = m_backups + "/";
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
        if (op == ZRSTD::IoOp::kLaunch && path.ends_with("/zrsqldmp") && !killed) {
            killed = true;
            ::kill(agent, SIGKILL);
        }
        if (op == ZRSTD::IoOp::kCopy && path.starts_with(folders) && path.find("/prts-") == std::string::npos)
            ++copiedFromSnapshot;
        return 0;
    });
    struct NoInjector {
        ~NoInjector() { ZRSTD::SetIoFaultInjector(nullptr); }
    } reset;
    ZRBK::RunInput request = OnlineRequest();
    try {
        ZRBK::Process(m_reporter, request);
        ADD_FAILURE() << "a run that lost a process succeeded";
    } catch (const ZRSTD::Error& e) {
        ASSERT_TRUE(e.Loc()) << e.what();
        EXPECT_EQ(e.Loc()->code, 43) << e.what();
    }
    EXPECT_TRUE(killed) << "the database dump was never started";
    EXPECT_EQ(copiedFromSnapshot, 0) << "the run went on to copy the data folders";
    EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "the failed run left its folder";
    EXPECT_FALSE(SnapshotsLeft());
    EXPECT_TRUE(ServerRunning());
}

class OnlineOnTwoVolumesE2E : public OnlineVolumeE2E {
protected:
    std::string Type() const override { return "ext4"; }
};

// A data folder on a volume of its own could not be taken at the same
// moment as the others: refused while the server runs undisturbed.
TEST_F(OnlineOnTwoVolumesE2E, IsRefusedBeforeAnyServiceIsTouched) {
    zrtest::LoopVolume second("ext4", Root() + "/data/gsyn", 64);
    ZR_MOUNT_OR_SKIP(second);
    const std::string journal = Root() + "/log/zrsrvd.journal";
    const std::string started = ReadText(journal);
    const std::string result = m_work / "result.ini";
    auto r = Zrbackup({"-path", m_backups, "-use_ts", "-online", "-password", kPassword, "-rsltfile", result});
    EXPECT_EQ(r.exitCode, ZRBK::kResultFolders) << r.output;
    EXPECT_NE(r.output.find("FAILED - This path content places on defferent volumes"), std::string::npos) << r.output;
    EXPECT_NE(ReadText(result).find("code=14\r\n"), std::string::npos) << ReadText(result);
    EXPECT_EQ(r.output.find("Opening SCM..."), std::string::npos) << r.output;
    EXPECT_EQ(Trace().find("Services held"), std::string::npos);
    EXPECT_EQ(ReadText(journal), started) << "no service was stopped or started";
    EXPECT_TRUE(ServerRunning());
    EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "the refused run left its folder";
    EXPECT_FALSE(SnapshotsLeft());
}

}  // namespace
