// Runs of the built program that the flow refuses before it stops a
// service or touches the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "prss/storage.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh installation made by zrsuite init under a temporary root, runs the built
// zrbackup against it, and then reads back its result file, its events log or its trace.
class FlowRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"), {"init", "--root", m_root / "inst"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // Appends the password, -task and the result-file path to the caller's arguments, so every
    // refused run leaves result.ini to check. The child finds the installation through
    // ZRSUITE_ROOT.
    zrtest::RunResult Backup(std::vector<std::string> args) {
        args.insert(args.end(), {"-password", "pw", "-task", "-rsltfile", m_root / "result.ini"});
        return zrtest::Run(zrtest::BinaryPath("apps/zrbackup/zrbackup"), args,
                           {.env = {{"ZRSUITE_ROOT", m_root / "inst"}}});
    }

    // Reads in binary so the CRLF line ends survive. The tests compare the first 17 bytes,
    // "[result]\r\ncode=N\r", which fits only a one-digit code.
    std::string ResultFile() {
        std::ifstream in(m_root / "result.ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The flag is saved by this process, not by a child run, so ZRSUITE_ROOT must point at the
    // installation here first.
    void SetServerFlag(const char* name, std::uint32_t value) {
        ::setenv("ZRSUITE_ROOT", (m_root / "inst").c_str(), 1);
        ZRPRSS::SaveServerFlag(name, value);
    }

    zrtest::TempDir m_root;
};

TEST_F(FlowRefusals, NonEmptyFolderIsRefusedAndKeepsItsContents) {
    const std::string folder = m_root / "backups";
    fs::create_directories(folder + "/old");
    std::ofstream(folder + "/keep.txt") << "precious";
    auto r = Backup({"-path", folder});
    EXPECT_NE(r.output.find("FAILED - Directory '" + folder + "' must be empty"), std::string::npos) << r.output;
    // Code 7 goes with the "must be empty" refusal, and both files are left in place.
    EXPECT_EQ(ResultFile().substr(0, 17), "[result]\r\ncode=7\r");
    EXPECT_TRUE(fs::exists(folder + "/keep.txt"));
    EXPECT_TRUE(fs::is_directory(folder + "/old"));
}

TEST_F(FlowRefusals, RestoreFromMissingFolderNamesIt) {
    const std::string folder = m_root / "nowhere";
    auto r = Backup({"-restore", "-path", folder});
    EXPECT_NE(r.output.find("FAILED - Directory '" + folder + "' must exist."), std::string::npos) << r.output;
    // A missing folder gives code 6, and the refusal does not create the folder.
    EXPECT_EQ(ResultFile().substr(0, 17), "[result]\r\ncode=6\r");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FlowRefusals, UnfinishedRestoreBlocksEveryRun) {
    // With this flag at 1, the runs below must be refused before they create the backup folder.
    SetServerFlag("SrvUpSt", 1);
    // Both a backup and a restore are refused the same way.
    for (bool restore : {false, true}) {
        std::vector<std::string> args{"-path", m_root / "backups"};
        if (restore) args.push_back("-restore");
        auto r = Backup(args);
        EXPECT_NE(r.output.find("An earlier restore did not finish, so the installation is incomplete. Run 'zrbackup -rollback'"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(m_root / "backups")) << "nothing may run before the refusal";
    }
    std::ifstream events(m_root / "inst/log/events.jsonl");
    std::string all((std::istreambuf_iterator<char>(events)), {});
    EXPECT_NE(all.find("Installation of Administration Server has completed with error"), std::string::npos);
}

TEST_F(FlowRefusals, TimeStampedFolderIsNamedAfterLocalTime) {
    const std::string folder = m_root / "backups";
    // The run fails later (no database here); the folder name is decided first
    // and the failed run removes the folder it made.
    auto r = zrtest::Run(zrtest::BinaryPath("apps/zrbackup/zrbackup"),
                         {"-path", folder, "-use_ts", "-password", "pw", "-tl", "4", "-tf", m_root / "trace.log"},
                         {.env = {{"ZRSUITE_ROOT", m_root / "inst"}, {"TZ", "UTC"}}});
    // The trace is the only place where the partial folder's path shows, because the failed run
    // removes that folder.
    std::ifstream trace(m_root / "trace.log");
    std::string all((std::istreambuf_iterator<char>(trace)), {});
    // Written under its partial name until it is complete.
    auto at = all.find(folder + "/.zrbackup");
    ASSERT_NE(at, std::string::npos) << all;
    // Skips the folder and "/." to land on "zrbackup". The 27 characters are "zrbackup" (8), the
    // date (10), "#" (1) and the time (8).
    std::string name = all.substr(at + folder.size() + 2, 27);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(zrbackup\d{4}-\d\d-\d\d#\d\d-\d\d-\d\d)"))) << name;
    EXPECT_TRUE(fs::is_empty(folder)) << "a failed run leaves no half-written backup behind";
}

}  // namespace
