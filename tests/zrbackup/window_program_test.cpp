// The split between the console program and the window program: the
// console loads none of the window's libraries, and it starts only a window
// program that root alone could have put beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "startup/window_program.h"
#include "std/error.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowProgram, TheConsoleProgramLoadsNoWindowLibrary) {
    auto console = zrtest::Run("/usr/bin/ldd", {zrtest::BinaryPath("apps/zrbackup/zrbackup")});
    ASSERT_EQ(console.exitCode, 0) << console.output;
    EXPECT_EQ(console.output.find("libQt"), std::string::npos) << console.output;
    auto window = zrtest::Run("/usr/bin/ldd", {zrtest::BinaryPath("apps/zrbackup/zrbackup-wizard")});
    ASSERT_EQ(window.exitCode, 0) << window.output;
    EXPECT_NE(window.output.find("libQt6Widgets"), std::string::npos) << window.output;
}

// What stands in the window program's place, and whether it is started.
TEST(WindowProgram, OnlyARegularFileThatOnlyRootMayWriteIsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file as root and as another user";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* refusal;  // empty: opened
    };
    auto file = [](unsigned mode, uid_t owner) {
        return [=](const std::string& path) {
            std::ofstream(path) << "#!/bin/true\n";
            ::chmod(path.c_str(), mode);
            if (::chown(path.c_str(), owner, 0) != 0) FAIL() << path;
        };
    };
    const std::vector<Case> cases = {
        {"root's, 0755", file(0755, 0), ""},
        {"root's, 0700", file(0700, 0), ""},
        {"missing", [](const std::string&) {}, "is not installed (package zrbackup-wizard)"},
        {"group may write", file(0775, 0), "must be a regular file owned by root"},
        {"others may write", file(0757, 0), "must be a regular file owned by root"},
        {"another user's", file(0755, 65534), "must be a regular file owned by root"},
        {"a link to root's program", [](const std::string& path) { fs::create_symlink("/bin/true", path); },
         "must be a regular file"},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }, "must be a regular file"},
    };
    for (const auto& c : cases) {
        zrtest::TempDir folder;
        c.make(folder / ZRBK::kWindowProgramName);
        std::string refusal;
        try {
            ZRSTD::UniqueFd fd = ZRBK::OpenWindowProgram(folder.Path());
            EXPECT_TRUE(fd) << c.what;
        } catch (const ZRSTD::Error& err) {
            refusal = err.Message();
        }
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "") << c.what;
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    }
}

// zrbackup without console options becomes the program beside it, with its
// own arguments, the secret values blanked; with -rsltfile, a window
// program that is not there leaves a result.
TEST(WindowProgram, TheConsoleBecomesTheWindowProgramBesideIt) {
    zrtest::TempDir folder;
    fs::copy_file(zrtest::BinaryPath("apps/zrbackup/zrbackup"), folder / "zrbackup");
    auto r = zrtest::Run(folder / "zrbackup", {"-nofirstpage", "-rsltfile", folder / "result.ini"},
                         {.env = {{"ZRSUITE_ROOT", folder.Path()}}});
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_NE(r.output.find("zrbackup: The window program " + folder / "zrbackup-wizard" + " is not installed"),
              std::string::npos)
        << r.output;
    EXPECT_NE(zrtest::ReadAll(folder / "result.ini").find("is not installed"), std::string::npos);

    // echo stands in for the window program and shows what it was given.
    fs::copy_file("/bin/echo", folder / "zrbackup-wizard");
    r = zrtest::Run(folder / "zrbackup", {"-nofirstpage", "-password", "SECRET", "-restore"},
                    {.env = {{"ZRSUITE_ROOT", folder.Path()}}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "-nofirstpage -password  -restore\n");
}

}  // namespace
