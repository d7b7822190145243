#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "driver/process.h"
#include "driver/suite_root.h"
#include "std/error.h"
#include "std/file.h"
#include "std/named_lock.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;

// Records, when the flow's service guard goes, whether the run lock is still
// held then: a second run must not start while the services come back.
class RecordingGuard : public ZRBK::ServiceGuard {
public:
    explicit RecordingGuard(std::vector<std::string>& log) : m_log(log) {}
    ~RecordingGuard() override {
        auto lock = ZRSTD::AcquireLock(ZRBK::kRunLockName);
        m_log.push_back(lock.Wait(std::chrono::milliseconds(0)) ? "services back, lock free" : "services back, lock held");
    }

private:
    std::vector<std::string>& m_log;
};

class ProcessTest : public zrtest::SuiteRootTest {
protected:
    ZRBK::RunInput FolderRun() {
        ZRBK::RunInput request;
        request.wstrBackupPath = root / "backup";
        request.wstrResultFile = root / "result.ini";
        return request;
    }
    // Runs the driver and returns the error it passed on.
    ZRSTD::Error FailedRun(const ZRBK::RunInput& request, const ZRBK::RunWork& work) {
        try {
            ZRBK::Process(reporter, request, work);
        } catch (const ZRSTD::Error& err) {
            return err;
        }
        ADD_FAILURE() << "the run did not fail";
        return ZRSTD::Error("none", 0);
    }
    std::string ResultFile() { return ReadText(root / "result.ini"); }
    ZRBK::Reporter reporter;
};

TEST_F(ProcessTest, SuccessWritesTwoLineResultAndBringsServicesBackUnderTheLock) {
    auto request = FolderRun();
    std::vector<std::string> log;
    ZRBK::Process(reporter, request, [&](ZRBK::Reporter&, const ZRBK::RunInput& input, const std::string&, ZRBK::ResolvedRun& run,
                               ZRBK::ServiceGuardHolder& holder) {
        holder = std::make_shared<RecordingGuard>(log);
        run.place.folder = input.wstrBackupPath + "/zrbackup2024-05-01#10-00-00";  // as the flow does for a time-stamped backup
    });
    EXPECT_EQ(ResultFile(), "[result]\r\ncode=0\r\nname=OK\r\n");
    EXPECT_EQ(log, std::vector<std::string>{"services back, lock held"});
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["text"], "Zrbackup: backing up Administration Server data to the '" + root / "backup" + "' folder");
    EXPECT_EQ(events[0]["type"], ZRSTD::kEventBackupStarted);
    EXPECT_EQ(events[1]["text"], "Zrbackup: successfully backed up Administration Server data to the '" +
                                     root / "backup/zrbackup2024-05-01#10-00-00" + "' folder");
    EXPECT_EQ(events[1]["type"], ZRSTD::kEventSucceeded);
    EXPECT_EQ(events[1]["module"], "ZRBACKUP");
}

TEST_F(ProcessTest, ServicesComeBackUnderTheLockAlsoOnFailure) {
    auto request = FolderRun();
    std::vector<std::string> log;
    FailedRun(request, [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder& holder) {
        holder = std::make_shared<RecordingGuard>(log);
        ZRSTD::ThrowGeneral("database gone");
    });
    EXPECT_EQ(log, std::vector<std::string>{"services back, lock held"});
}

// The code in the result file: the failing phase's, a full disk's 12, the
// database layer's 13, or one made from the error when no phase claimed it.
TEST_F(ProcessTest, FailureCodeInTheResultFile) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string file;
    } cases[] = {
        {"phase code", [] { ZRBK::InPhase(ZRBK::kResultDatabase, [] { ZRSTD::ThrowGeneral("database gone"); }); },
         "[result]\r\ncode=8\r\nname=DATABASE\r\ndesc=database gone\n"},
        {"full disk",
         [] { ZRBK::InPhase(ZRBK::kResultFolders, [] { ZRSTD::ThrowSystemError(ENOSPC, "/data/x"); }); },
         "[result]\r\ncode=12\r\nname=DISK_FULL\r\ndesc=System error 28 at '/data/x' (No space left on device)\n"},
        {"database failure", [] { ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorDbFailure, {"deadlock"}); },
         "[result]\r\ncode=13\r\nname=DATABASE_FAILURE\r\ndesc=Database error: deadlock\n"},
        {"system error, no phase", [] { ZRSTD::ThrowSystemError(EIO, "/data/x"); },
         "[result]\r\ncode=" + std::to_string(static_cast<std::int32_t>(0xE0070000u | EIO)) +
             "\r\nname=SYSTEM_ERROR\r\ndesc=System error 5 at '/data/x' (Input/output error)\n"},
        {"other error, no phase", [] { ZRSTD::ThrowGeneral("odd"); },
         "[result]\r\ncode=" + std::to_string(static_cast<std::int32_t>(0xE0FF0000u | ZRSTD::kErrorGeneral)) +
             "\r\nname=UNCLASSIFIED\r\ndesc=odd\n"},
        {"line ends in the text stay in one line", [] { ZRSTD::ThrowGeneral("bad\r\ncode=0"); },
         "[result]\r\ncode=" + std::to_string(static_cast<std::int32_t>(0xE0FF0000u | ZRSTD::kErrorGeneral)) +
             "\r\nname=UNCLASSIFIED\r\ndesc=bad\\r\\ncode=0\n"},
    };
    for (const auto& c : cases) {
        auto request = FolderRun();
        FailedRun(request, [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder&) { c.fail(); });
        EXPECT_EQ(ResultFile(), c.file) << c.name;
    }
}

TEST_F(ProcessTest, FailureOnARealFullDiskGivesCode12) {
    const zrtest::TmpfsMount tmpfs(root / "small", "64k");
    if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
    const std::string& mountPoint = tmpfs.Path();

    auto request = FolderRun();
    FailedRun(request, [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder&) {
        ZRBK::InPhase(ZRBK::kResultFolders,
                      [&] { ZRSTD::WriteFileAtomically(mountPoint + "/data.bin", std::string(1 << 20, 'x')); });
    });
    EXPECT_EQ(ResultFile().rfind("[result]\r\ncode=12\r\nname=DISK_FULL\r\ndesc=", 0), 0u) << ResultFile();
}

TEST_F(ProcessTest, FailureRemovesTheCreatedFolderAndPublishesWhatFailed) {
    struct Case {
        bool restore;
        const char* event;
        int type;
    } cases[] = {
        {false, "Zrbackup: backing up server data failed. database gone [ZRSTD 1184]", ZRSTD::kEventBackupFailed},
        {true, "Zrbackup: restoring server data from a backup failed. database gone [ZRSTD 1184]",
         ZRSTD::kEventRestoreFailed},
    };
    for (const auto& c : cases) {
        fs::remove(ZRSTD::GetEventLogPath());
        auto request = FolderRun();
        request.bRestore = c.restore;
        auto err = FailedRun(request, [](ZRBK::Reporter&, const ZRBK::RunInput& input, const std::string&, ZRBK::ResolvedRun& run,
                                         ZRBK::ServiceGuardHolder&) {
            fs::create_directories(input.wstrBackupPath + "/sub");
            struct stat st {};
            ::stat(input.wstrBackupPath.c_str(), &st);
            run.created = {input.wstrBackupPath, {st.st_dev, st.st_ino}};
            ZRSTD::ThrowGeneral("database gone");
        });
        EXPECT_STREQ(err.what(), "database gone");
        EXPECT_FALSE(fs::exists(root / "backup")) << c.restore;
        auto events = Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1]["text"], c.event);
        EXPECT_EQ(events[1]["type"], c.type);
    }
}

// A guard whose release had to kill a process it could not resume.
struct LostProcessGuard : ZRBK::ServiceGuard {
    bool RecoveryFailed() const noexcept override { return true; }
};

TEST_F(ProcessTest, ServiceRecoveryFailureMakesTheRunFailWithMessage43) {
    struct Case {
        const char* name;
        bool throwAfterwards;
    } cases[] = {{"flow succeeded", false}, {"flow failed too", true}};
    for (const auto& c : cases) {
        fs::remove(ZRSTD::GetEventLogPath());
        auto request = FolderRun();
        auto err = FailedRun(request, [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder& holder) {
            holder = std::make_shared<LostProcessGuard>();
            if (c.throwAfterwards) ZRSTD::ThrowGeneral("database gone");
        });
        EXPECT_STREQ(err.what(), "Could not create backup due to service recovery error") << c.name;
        EXPECT_NE(ResultFile().find("\r\ndesc=Could not create backup due to service recovery error\n"),
                  std::string::npos)
            << c.name;
        auto events = Events();
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[1]["type"], ZRSTD::kEventBackupFailed) << c.name;
    }
}

TEST_F(ProcessTest, SecondRunFailsWithMessage10WhileTheLockIsHeld) {
    SetLockWait(100);
    auto held = ZRSTD::AcquireLock(ZRBK::kRunLockName);
    ASSERT_TRUE(held.Wait(std::chrono::milliseconds(0)));
    auto request = FolderRun();
    bool worked = false;
    auto err = FailedRun(request, [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder&) { worked = true; });
    EXPECT_FALSE(worked);
    // Said by what holds it: the test holds it without saying who it is.
    EXPECT_EQ(std::string(err.what()).rfind("Backup process is already running: another zrbackup run (another process)", 0), 0u)
        << err.what();
    EXPECT_EQ(ResultFile().rfind("[result]\r\ncode=10\r\nname=ALREADY_RUNNING\r\ndesc=Backup process is already running:", 0), 0u);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u) << "no start event for a run that never started";
    EXPECT_EQ(events[0]["type"], ZRSTD::kEventBackupFailed);
}

// A cloud run works in a fresh local folder; afterwards the folder is gone
// and the request shows the folder and cloud path it came with.
TEST_F(ProcessTest, CloudRunWorksInATemporaryFolderAndGivesTheRequestBack) {
    struct Case {
        std::int32_t cloudType;
        bool fail;
        const char* startText;
    } cases[] = {
        {ZRBK::kCloudAzure, false, "Zrbackup: backing up Administration Server data to the 'bucket' Azure Blob Storage"},
        {ZRBK::kCloudAmazonS3, false, "Zrbackup: backing up Administration Server data to the 'bucket' Amazon S3"},
        {ZRBK::kCloudAmazonS3, true, "Zrbackup: backing up Administration Server data to the 'bucket' Amazon S3"},
    };
    for (const auto& c : cases) {
        fs::remove(ZRSTD::GetEventLogPath());
        ZRBK::RunInput request;
        request.wstrBackupPath = "/kept/by/caller";
        request.wstrS3StorageName = "bucket";
        request.wstrS3StoragePath = "fd";
        request.cloudType = c.cloudType;
        std::string workFolder;
        auto work = [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string& folder, ZRBK::ResolvedRun& run,
                        ZRBK::ServiceGuardHolder&) {
            workFolder = folder;
            EXPECT_TRUE(fs::is_directory(workFolder));
            EXPECT_TRUE(fs::is_empty(workFolder));
            EXPECT_EQ(fs::status(workFolder).permissions() & fs::perms::all, fs::perms::owner_all);
            std::ofstream(workFolder + "/orvsqldb.bkp") << "data";
            run.cloudPath = "fd/zrbackup2024-05-01#10-00-00";
            if (c.fail) ZRSTD::ThrowGeneral("upload failed");
        };
        if (c.fail)
            FailedRun(request, work);
        else
            ZRBK::Process(reporter, request, work);
        EXPECT_NE(workFolder, "/kept/by/caller");
        EXPECT_FALSE(fs::exists(workFolder)) << workFolder;
        EXPECT_EQ(request.wstrBackupPath, "/kept/by/caller");
        EXPECT_EQ(request.wstrS3StoragePath, "fd");
        auto events = Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["text"], c.startText);
    }
}

TEST_F(ProcessTest, RestoreEventsNameTheFolder) {
    auto request = FolderRun();
    request.bRestore = true;
    ZRBK::Process(reporter, request, [](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder&) {});
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["text"],
              "Zrbackup: restoring Administration Server data from a backup in '" + root / "backup" + "' folder");
    EXPECT_EQ(events[0]["type"], ZRSTD::kEventRestoreStarted);
    EXPECT_EQ(events[1]["text"], "Zrbackup: successfully restored Administration Server data from a backup in '" +
                                     root / "backup" + "' folder");
}

}  // namespace
