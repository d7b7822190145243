// Faults injected through the file and process seam into a whole run, in
// this process, on the real installation: a run that meets one failing
// operation reports it with the right code and leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "support/run_processes.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/paths.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

class FaultsE2E : public zrtest::DatabaseE2E {
protected:
    void SetUp() override {
        DatabaseE2E::SetUp();
        if (NotReady()) return;
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        PlaceToolsBesideThisProgram();
    }
    void TearDown() override {
        ZRSTD::SetIoFaultInjector(nullptr);
        DatabaseE2E::TearDown();
    }

    // A restore of `backup`, as the console asks for one.
    static ZRBK::RunInput RestoreRequest(const std::string& backup) {
        ZRBK::RunInput request;
        request.wstrBackupPath = backup;
        request.bRestore = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        return request;
    }

    // Fails the `nth` operation of kind `op` below `under` with `err`.
    static void FailNth(ZRSTD::IoOp op, int nth, int err, const std::string& under) {
        auto count = std::make_shared<int>(0);
        ZRSTD::SetIoFaultInjector([=](ZRSTD::IoOp seen, const std::string& path) {
            if (seen != op || path.rfind(under, 0) != 0) return 0;
            return ++*count == nth ? err : 0;
        });
    }
};

TEST_F(FaultsE2E, ABackupThatMeetsAFullDiskReportsCode12AndLeavesNothing) {
    const std::string result = m_work / "result.ini";
    struct Case {
        const char* what;
        ZRSTD::IoOp op;
        int nth;
        int err;
        std::string code;
    } cases[] = {
        {"the 20th file of the data folders", ZRSTD::IoOp::kCopy, 20, ENOSPC, "code=12"},
        {"the server-info file", ZRSTD::IoOp::kSync, 2, ENOSPC, "code=12"},
        {"the manifest", ZRSTD::IoOp::kRename, 3, EIO, "code=-536412155"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZRBK::RunInput request;
        request.wstrBackupPath = m_backups;
        request.bUseTs = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        request.wstrResultFile = result;
        FailNth(c.op, c.nth, c.err, m_backups);
        EXPECT_THROW(ZRBK::Process(m_reporter, request), ZRSTD::Error);
        ZRSTD::SetIoFaultInjector(nullptr);
        EXPECT_NE(ReadText(result).find(c.code + "\r\n"), std::string::npos) << ReadText(result);
        EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "a failed backup left a folder";
        EXPECT_TRUE(ServerRunning());
    }
}

// A restore whose safety copy cannot move the second of the folders it
// replaces puts the first back and restores nothing.
TEST_F(FaultsE2E, ASafetyCopyThatCannotMoveAFolderMovesBackWhatItMovedAndRestoresNothing) {
    const std::string backup = Backup();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
    const std::string before = FullDigest();
    ZRBK::RunInput request = RestoreRequest(backup);
    FailNth(ZRSTD::IoOp::kRename, 2, EIO, m_installation->Root() + "/data/");
    try {
        ZRBK::Process(m_reporter, request);
        ADD_FAILURE() << "the restore went on";
    } catch (const ZRSTD::Error& e) {
        EXPECT_NE(ZRBK::FailedLine(e).find("The safety copy of the installation could not be made"), std::string::npos)
            << ZRBK::FailedLine(e);
    }
    ZRSTD::SetIoFaultInjector(nullptr);
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    const std::string copies = m_installation->Root() + "/rollback";
    EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies)) << "the incomplete copy went";
    EXPECT_TRUE(ServerRunning());
}

// A safety copy whose move of the database's tables into their rollback
// schema fails puts back what it dropped and refuses the restore; a restore
// that fails at its first operation after the move puts the tables back.
// Either way the database is as it was (tables, rows, view, trigger and
// procedure) and no schema is left.
TEST_F(FaultsE2E, TheTablesMovedIntoTheRollbackSchemaComeBackWhereverTheRunFails) {
    const std::string backup = Backup();
    for (const bool atTheMove : {true, false}) {
        SCOPED_TRACE(atTheMove ? "the move fails" : "the first operation after the move fails");
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = " + std::to_string(atTheMove));
        const std::string before = FullDigest();
        auto moved = std::make_shared<bool>(false);
        auto seen = std::make_shared<std::map<std::string, int>>();
        ZRSTD::SetIoFaultInjector([=, this](ZRSTD::IoOp op, const std::string& path) {
            const bool move = op == ZRSTD::IoOp::kRename && path.starts_with("database ");
            if (*moved || (move && atTheMove)) {
                *moved = false;
                *seen = RollbackSchemas();
                return EIO;
            }
            *moved = move;
            return 0;
        });
        try {
            ZRBK::Process(m_reporter, RestoreRequest(backup));
            ADD_FAILURE() << "the restore went on";
        } catch (const ZRSTD::Error& e) {
            if (atTheMove) {
                EXPECT_NE(ZRBK::FailedLine(e).find("The safety copy of the installation could not be made"), std::string::npos)
                    << ZRBK::FailedLine(e);
            }
        }
        ZRSTD::SetIoFaultInjector(nullptr);
        ASSERT_EQ(seen->size(), 1u) << "the run failed where it should";
        EXPECT_EQ(seen->begin()->second > 0, !atTheMove) << "the tables had moved";
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
        EXPECT_TRUE(RollbackSchemas().empty());
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(ServerRunning());
    }
}

// A restore whose database load fails, and whose rollback fails the same
// way, reports the load's failure and its code, not the rollback's.
TEST_F(FaultsE2E, ARollbackThatFailsTooLeavesTheRunsOwnFailureAndCode) {
    const std::string backup = Backup();
    const std::string result = m_work / "result.ini";
    ZRBK::RunInput request;
    request.wstrBackupPath = backup;
    request.bRestore = true;
    request.wstrSaveCertPswd = kPassword.c_str();
    request.wstrResultFile = result;
    ZRSTD::SetIoFaultInjector([](ZRSTD::IoOp op, const std::string& path) {
        return op == ZRSTD::IoOp::kLaunch && path.find("zrcmdbrs") != std::string::npos ? EIO : 0;
    });
    try {
        ZRBK::Process(m_reporter, request);
        ADD_FAILURE() << "the restore went on";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.ResultCode(), ZRBK::kResultDatabase);
        EXPECT_EQ(e.SystemCode(), EIO) << ZRBK::FailedLine(e);
    }
    ZRSTD::SetIoFaultInjector(nullptr);
    EXPECT_EQ(ReadText(result).rfind("[result]\r\ncode=8\r\nname=DATABASE\r\n", 0), 0u) << ReadText(result);
    // The rollback did fail: the installation says a restore is unfinished.
    EXPECT_EQ(UnfinishedRestoreFlag(), 1u);
}

}  // namespace

namespace {

// Counts the seam's operations of a run (or fails the `fail`th one).
struct Counter {
    std::shared_ptr<int> seen = std::make_shared<int>(0);
    void Install(int fail, int err) {
        auto count = seen;
        *count = 0;
        ZRSTD::SetIoFaultInjector([=](ZRSTD::IoOp, const std::string&) { return ++*count == fail ? err : 0; });
    }
};

// Which operations a sweep fails: all of them with ZR_FAULT_SWEEP=all (a
// long run, scripts/fault-sweep), else a spread sample.
std::vector<int> Sample(int total) {
    std::vector<int> picks;
    const char* all = std::getenv("ZR_FAULT_SWEEP");
    const int step = all && std::string(all) == "all" ? 1 : std::max(1, total / 6);
    for (int n = 1; n <= total; n += step) picks.push_back(n);
    return picks;
}

TEST_F(FaultsE2E, EveryFailingOperationOfABackupOrARestoreLeavesTheServerWhole) {
    const std::string result = m_work / "result.ini";
    auto backupRequest = [&] {
        ZRBK::RunInput request;
        request.wstrBackupPath = m_backups;
        request.bUseTs = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        request.wstrResultFile = result;
        return request;
    };
    Counter counter;
    counter.Install(0, 0);
    auto clean = backupRequest();
    ZRBK::Process(m_reporter, clean);
    const int backupOps = *counter.seen;
    const std::string backup = OnlyBackup();
    ASSERT_GT(backupOps, 10);

    int failed = 0;
    for (int n : Sample(backupOps)) {
        SCOPED_TRACE("backup, operation " + std::to_string(n) + " of " + std::to_string(backupOps));
        counter.Install(n, n % 2 ? ENOSPC : EIO);
        auto request = backupRequest();
        try {
            ZRBK::Process(m_reporter, request);
        } catch (const ZRSTD::Error&) {
            ++failed;
            EXPECT_EQ(ReadText(result).find("code=0\r\n"), std::string::npos) << ReadText(result);
        }
        ZRSTD::SetIoFaultInjector(nullptr);
        // Whatever happened, the only backup folders are complete ones.
        for (const auto& e : fs::directory_iterator(m_backups)) {
            if (e.path() == backup || e.path() == request.wstrBackupPath) continue;
            ADD_FAILURE() << "a failed backup left " << e.path();
        }
        const bool own = request.wstrBackupPath != m_backups && request.wstrBackupPath != backup;
        if (own && fs::exists(request.wstrBackupPath)) {
            auto verify = Zrbackup({"-verify", "-path", request.wstrBackupPath, "-password", kPassword});
            EXPECT_EQ(verify.exitCode, 0) << "a folder that stayed must be a sound backup:\n" << verify.output;
            fs::remove_all(request.wstrBackupPath);
        }
        EXPECT_TRUE(ServerRunning());
    }
    EXPECT_GT(failed, 0);

    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
    const std::string damaged = FullDigest();
    auto restoreRequest = [&] {
        ZRBK::RunInput request;
        request.wstrBackupPath = backup;
        request.bRestore = true;
        request.wstrSaveCertPswd = kPassword.c_str();
        return request;
    };
    counter.Install(0, 0);
    {
        auto probe = restoreRequest();
        ZRBK::Process(m_reporter, probe);
    }
    const int restoreOps = *counter.seen;
    const std::string restored = FullDigest();
    // Back to the damaged state for the sweep, through the safety copy.
    ASSERT_TRUE(Succeeded(Zrbackup({"-rollback"})));
    ASSERT_EQ(DigestDifference(damaged, FullDigest()), "");

    for (int n : Sample(restoreOps)) {
        SCOPED_TRACE("restore, operation " + std::to_string(n) + " of " + std::to_string(restoreOps));
        counter.Install(n, n % 2 ? ENOSPC : EIO);
        auto request = restoreRequest();
        bool finished = true;
        try {
            ZRBK::Process(m_reporter, request);
        } catch (const ZRSTD::Error&) {
            finished = false;
        }
        ZRSTD::SetIoFaultInjector(nullptr);
        // As it was, or as the backup: never half of each.
        const std::string now = FullDigest();
        if (finished) {
            EXPECT_EQ(DigestDifference(restored, now).find("database:"), std::string::npos);
            ASSERT_TRUE(Succeeded(Zrbackup({"-rollback"})));
        } else {
            EXPECT_EQ(DigestDifference(damaged, now), "");
        }
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(ServerRunning());
    }
    std::printf("fault sweep: failed %zu of %d operations of a backup, %zu of %d of a restore, one at a time\n",
                Sample(backupOps).size(), backupOps, Sample(restoreOps).size(), restoreOps);
}

// The steps of a console run: each line of its output up to its "...",
// without the time stamp, in order and once each.
std::vector<std::string> StepsOf(const std::string& output) {
    std::vector<std::string> steps;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (auto tab = line.rfind('\t'); tab != std::string::npos) line = line.substr(tab + 1);
        if (auto dots = line.find("..."); dots != std::string::npos) line = line.substr(0, dots + 3);
        if (line.size() < 4 || line.starts_with("Operation completed")) continue;
        if (std::find(steps.begin(), steps.end(), line) == steps.end()) steps.push_back(line);
    }
    return steps;
}

// kill -9 as each step shows on the console: the watchdog brings the
// services back and ends what the run started, a killed backup leaves no
// folder that passes for a backup, and a killed restore is either not yet
// begun, finished, or undone by -rollback.
TEST_F(FaultsE2E, ARunKilledAtAnyStepLeavesTheServerWhole) {
    using namespace zrtest::processes;
    // Kills the run once `step` shows; false when the run never showed it.
    auto killAt = [&](const std::vector<std::string>& args, const std::string& step) {
        std::vector<pid_t> processes;
        {
            BackgroundRun run(Program(), args);
            if (!run.WaitFor(step)) return false;
            processes = Descendants(run.Pid());
            run.Kill();
        }
        for (int i = 0; i < 600 && std::any_of(processes.begin(), processes.end(), Alive); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t pid : processes) EXPECT_FALSE(Alive(pid)) << CommandOf(pid);
        for (int i = 0; i < 100 && !ServerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(ServerRunning());
        return true;
    };

    const std::string killed = m_work / "killed";
    const std::vector<std::string> backupArgs{"-path", killed, "-password", kPassword};
    auto clean = Zrbackup(backupArgs);
    ASSERT_TRUE(Succeeded(clean)) << clean.output;
    fs::remove_all(killed);
    const auto backupSteps = StepsOf(clean.output);
    for (int n : Sample(static_cast<int>(backupSteps.size()))) {
        const std::string& step = backupSteps[n - 1];
        // From here on the backup is complete; the run only brings the
        // services back and reports.
        if (step.starts_with("Starting the Administration Server's services")) break;
        SCOPED_TRACE("backup killed at '" + step + "'");
        if (!killAt(backupArgs, step)) continue;  // a step too short to catch
        if (fs::exists(killed)) {
            auto verify = Zrbackup({"-verify", "-path", killed, "-password", kPassword});
            EXPECT_NE(verify.exitCode, 0) << "a killed backup passed for a sound one:\n" << verify.output;
            fs::remove_all(killed);
        }
    }

    const std::string backup = Backup();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
    const std::string damaged = FullDigest();
    const std::vector<std::string> restoreArgs{"-restore", "-path", backup, "-password", kPassword};
    auto restore = Zrbackup(restoreArgs);
    ASSERT_TRUE(Succeeded(restore)) << restore.output;
    const std::string restored = FullDigest();
    ASSERT_TRUE(Succeeded(Zrbackup({"-rollback"})));
    const auto restoreSteps = StepsOf(restore.output);
    for (int n : Sample(static_cast<int>(restoreSteps.size()))) {
        const std::string& step = restoreSteps[n - 1];
        SCOPED_TRACE("restore killed at '" + step + "'");
        if (!killAt(restoreArgs, step)) continue;
        if (UnfinishedRestoreFlag() != 0) {
            auto r = Zrbackup({"-rollback"});
            EXPECT_TRUE(Succeeded(r)) << r.output;
            EXPECT_EQ(DigestDifference(damaged, FullDigest()), "");
        } else if (DigestDifference(damaged, FullDigest()) != "") {
            // Killed after it had finished: the backup's database is there.
            EXPECT_EQ(DigestDifference(restored, FullDigest()).find("database:"), std::string::npos);
            ASSERT_TRUE(Succeeded(Zrbackup({"-rollback"})));
        }
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(ServerRunning());
    }
    std::printf("kill sweep: killed a backup at %zu of its %zu steps, a restore at %zu of its %zu steps\n",
                Sample(static_cast<int>(backupSteps.size())).size(), backupSteps.size(),
                Sample(static_cast<int>(restoreSteps.size())).size(), restoreSteps.size());
}

}  // namespace
