#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run.h"

namespace {

const std::string kProgram = zrtest::BinaryPath("apps/zrbackup/zrbackup");

TEST(Entry, ProbeExitsWith15AndPrintsNothing) {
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    zrtest::TempDir root;
    auto r = zrtest::Run(kProgram, {"-path", root.Path()},
                         {.env = {{"ZRSUITE_ROOT", root.Path()}}, .uid = 65534});
    EXPECT_EQ(r.exitCode, 255);  // -1
    EXPECT_NE(r.output.find("FAILED - You must be an administrator or a member of ZRAdmins group"), std::string::npos)
        << r.output;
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
    std::string trace(1 << 16, '\0');
    trace.resize(std::fread(trace.data(), 1, trace.size(), f));
    std::fclose(f);
    EXPECT_NE(trace.find("argv: <<"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<<-?>>"), std::string::npos) << trace;
}

}  // namespace
