/*
 * Runs the built zrbackup program as a child process and checks what its entry point does before
 * any real work: its exit codes, the start-up lines it prints, its refusal of users without
 * rights, its trace file, and its result file. Each test gives the program its own temporary
 * ZRSUITE_ROOT, so no run sees another's files. The tests that switch the user skip unless the
 * test itself runs as root.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/run.h"

namespace {

const std::string kProgram = zrtest::BinaryPath("apps/zrbackup/zrbackup");

TEST(Entry, ProbeExitsWith15AndPrintsNothing) {
    // Both spellings must behave alike, so the option is matched without regard to case; the
    // nonexistent -path shows the probe answers before any path is checked.
    for (const char* probe : {"-chk_nofirstpage_mode", "-CHK_NoFirstPage_Mode"}) {
        auto r = zrtest::Run(kProgram, {probe, "-path", "/nonexistent"});
        EXPECT_EQ(r.exitCode, 15) << probe;
        EXPECT_EQ(r.output, "") << probe;
    }
}

TEST(Entry, ConsoleRunPrintsStartLinesInOrder) {
    zrtest::TempDir root;
    auto r = zrtest::Run(kProgram, {"-?"}, {.env = {{"ZRSUITE_ROOT", root.Path()}}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Only the order of the three lines is checked, since text after "OK (" varies from run to
    // run.
    auto starting = r.output.find("Starting zrbackup utility");
    auto dcom = r.output.find("Initializing DCOM...OK (");
    auto libs = r.output.find("Initializing basic libraries...OK (");
    ASSERT_NE(starting, std::string::npos) << r.output;
    ASSERT_NE(dcom, std::string::npos) << r.output;
    ASSERT_NE(libs, std::string::npos) << r.output;
    EXPECT_LT(starting, dcom);
    EXPECT_LT(dcom, libs);
}

TEST(Entry, NonAdministratorIsRefused) {
    // Starting a child under another uid needs root, so an ordinary run skips this test rather
    // than failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    zrtest::TempDir root;
    auto r = zrtest::Run(kProgram, {"-path", root.Path()},
                         {.env = {{"ZRSUITE_ROOT", root.Path()}}, .uid = 65534});
    // An exit status keeps only its low eight bits, so a return of -1 is seen here as 255.
    EXPECT_EQ(r.exitCode, 255);  // -1
    EXPECT_NE(r.output.find("FAILED - You must be an administrator or a member of ZRAdmins group"), std::string::npos)
        << r.output;
    // The refusal comes before the banner, so no start line may appear.
    EXPECT_EQ(r.output.find("Starting zrbackup utility"), std::string::npos);
}

TEST(Entry, WizardRunWithoutWindowFails) {
    zrtest::TempDir root;
    // No display of any kind, whatever the test's own environment has.
    auto r = zrtest::Run(kProgram, {"-nofirstpage"},
                         {.env = {{"ZRSUITE_ROOT", root.Path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("wizard cannot be shown"), std::string::npos) << r.output;
}

TEST(Entry, TraceFileGetsTheCommandLine) {
    zrtest::TempDir root;
    auto r = zrtest::Run(kProgram, {"-?", "-tl", "4", "-tf", root / "trace.log"}, {.env = {{"ZRSUITE_ROOT", root.Path()}}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    FILE* f = std::fopen((root / "trace.log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // At most 64 KiB are read; resize trims the buffer to the bytes fread actually returned.
    std::string trace(1 << 16, '\0');
    trace.resize(std::fread(trace.data(), 1, trace.size(), f));
    std::fclose(f);
    EXPECT_NE(trace.find("argv: <<"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<<-?>>"), std::string::npos) << trace;
}

}  // namespace

namespace {

TEST(Entry, AMemberOfZradminsWhoIsNotRootIsToldToUseSudo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    // With -f, groupadd succeeds when the group already exists, so repeated runs on one machine
    // still work.
    zrtest::Run("/usr/sbin/groupadd", {"-f", "-r", "zradmins"});
    struct group* admins = ::getgrnam("zradmins");
    ASSERT_NE(admins, nullptr);
    zrtest::TempDir root;
    auto r = zrtest::Run(kProgram, {"-path", root.Path()},
                         {.env = {{"ZRSUITE_ROOT", root.Path()}}, .uid = 65534, .groups = {admins->gr_gid}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("run it as root or with sudo"), std::string::npos) << r.output;
    // The member must get the sudo advice, not a raw system failure.
    EXPECT_EQ(r.output.find("System error"), std::string::npos) << r.output;
}

// A run that fails before the driver starts still replaces an older result,
// and never writes through a link or into a device.
TEST(Entry, EveryFailingRunWritesItsResultFileAndOnlyARegularOne) {
    zrtest::TempDir root;
    const std::string result = root / "result.ini";
    // An older result saying success, which the failing run must overwrite.
    std::ofstream(result) << "[result]\r\ncode=0\r\n";
    std::filesystem::create_directories(root / "a-folder");
    // A trace file that cannot be opened fails the start-up.
    auto r = zrtest::Run(kProgram, {"-path", root / "b", "-tl", "4", "-tf", root / "a-folder", "-rsltfile", result},
                         {.env = {{"ZRSUITE_ROOT", root.Path()}}});
    EXPECT_NE(r.exitCode, 0) << r.output;
    std::ifstream in(result);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The old "code=0" must be gone while some code line is present, proving the file was
    // rewritten rather than left or emptied.
    EXPECT_EQ(text.find("code=0"), std::string::npos) << text;
    EXPECT_NE(text.find("code="), std::string::npos) << text;

    const std::string target = root / "not-the-result";
    std::ofstream(target) << "untouched";
    std::filesystem::create_symlink(target, root / "link.ini");
    // The result path is a link to another file; the run must refuse it, leave the target's text
    // as it was, and leave the link itself in place.
    r = zrtest::Run(kProgram, {"-task", "-rsltfile", root / "link.ini", "-cloudname", "x"},
                    {.env = {{"ZRSUITE_ROOT", root.Path()}}});
    std::ifstream kept(target);
    std::string keptText((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(keptText, "untouched");
    EXPECT_TRUE(std::filesystem::is_symlink(root / "link.ini"));
    EXPECT_NE(r.output.find("is not a regular file"), std::string::npos) << r.output;
}

}  // namespace
