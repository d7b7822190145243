// The launcher: exit codes and output, time-outs that take the whole group,
// children that die with the process that started them, and the observer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "std/error.h"
#include "std/process.h"

namespace {

ZRSTD::ProcessRun Shell(const std::string& script) {
    ZRSTD::ProcessRun run;
    run.argv = {"/bin/sh", "-c", script};
    run.capture = true;
    return run;
}

// A pid written by a shell into the captured output.
pid_t PidIn(const std::string& output) { return static_cast<pid_t>(std::stol(output)); }

TEST(Launcher, ExitCodesSignalsAndCapturedOutput) {
    struct Case {
        std::string script;
        int exitCode;
        std::string output;
    } cases[] = {
        {"echo out; echo err >&2", 0, "out\nerr\n"},
        {"exit 3", 3, ""},
        {"kill -TERM $$", 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        auto r = ZRSTD::RunProcess(Shell(c.script));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(r.output, c.output) << c.script;
    }
    try {
        ZRSTD::RunProcess({.argv = {"no-such-program-here"}});
        ADD_FAILURE() << "a missing program ran";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Code(), ZRSTD::kErrorNotFound);
    }
}

TEST(Launcher, ATimeOutKillsTheChildAndEverythingItStarted) {
    auto run = Shell("sleep 300 & echo $$; wait");
    run.timeout = std::chrono::seconds(1);
    // The grandchild's pid is printed before the time-out; read it through
    // a file, since a timed-out run returns no result.
    run.capture = false;
    run.output = "/tmp/zr_launcher_timeout.out";
    try {
        ZRSTD::RunProcess(run);
        ADD_FAILURE() << "the run did not time out";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Code(), ZRSTD::kErrorTimeout);
    }
    auto printed = ZRSTD::RunProcess(Shell("cat /tmp/zr_launcher_timeout.out")).output;
    ::unlink("/tmp/zr_launcher_timeout.out");
    ASSERT_FALSE(printed.empty());
    EXPECT_FALSE(ZRSTD::ProcessGroupAlive(PidIn(printed))) << "the sleep outlived the time-out";
}

TEST(Launcher, LeftoversOfAFinishedChildAreEndedWithItsGroup) {
    // The shell's pid is its group's id.
    auto r = ZRSTD::RunProcess(Shell("sleep 300 >/dev/null 2>&1 & echo $$"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(ZRSTD::ProcessGroupAlive(PidIn(r.output))) << "the background sleep outlived its shell";
}

TEST(Launcher, ChildrenDieWithTheProcessThatStartedThem) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::close(pipeFds[0]);
        auto run = Shell("echo $$ >&3; exec sleep 300");
        run.capture = false;
        ::dup2(pipeFds[1], 3);
        // The shell tells its pid on descriptor 3 (inherited: not close-on-exec).
        ZRSTD::RunProcess(run);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buf[32] = {};
    ASSERT_GT(::read(pipeFds[0], buf, sizeof buf - 1), 0);
    ::close(pipeFds[0]);
    const pid_t child = static_cast<pid_t>(std::atol(buf));
    ASSERT_TRUE(ZRSTD::ProcessGroupAlive(child));
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    for (int i = 0; i < 300 && ZRSTD::ProcessGroupAlive(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ZRSTD::ProcessGroupAlive(child)) << "the child outlived the process that started it";
}

TEST(Launcher, TheObserverHearsOfEachGroupStartAndEnd) {
    std::vector<std::pair<pid_t, bool>> heard;
    std::vector<pid_t> alsoHeard;
    {
        ZRSTD::ChildGroupObserverScope listening([&](pid_t g, bool started) { heard.emplace_back(g, started); });
        // Scopes end in any order: each observer hears only while its scope lives.
        auto other = std::make_unique<ZRSTD::ChildGroupObserverScope>([&](pid_t g, bool) { alsoHeard.push_back(g); });
        ZRSTD::RunProcess(Shell("true"));
        other.reset();
        ZRSTD::RunProcess(Shell("true"));
    }
    ZRSTD::RunProcess(Shell("true"));
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0].first, heard[1].first);
    EXPECT_TRUE(heard[0].second);
    EXPECT_FALSE(heard[1].second);
    EXPECT_EQ(alsoHeard.size(), 2u);
}

}  // namespace
