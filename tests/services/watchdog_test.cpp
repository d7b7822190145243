// A run that dies while it holds the services must not leave the server
// down: the guards' watchdog brings the services back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_installation.h"
#include "services/guards.h"

namespace {

using namespace zrsvctest;

class WatchdogTest : public ::testing::TestWithParam<bool> {
protected:
    ServicedInstallation inst;
};

TEST_P(WatchdogTest, AKilledRunDoesNotLeaveTheServerDown) {
    const bool stop = GetParam();
    auto before = inst.Statuses();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t run = ::fork();
    if (run == 0) {
        // The run: takes the services and waits to be killed.
        ::close(ready[0]);
        try {
            bool recoveryError = false;
            zrsvctest::HeldGuard guard(recoveryError, stop);
            if (::write(ready[1], "!", 1) == 1) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char note = 0;
    ASSERT_EQ(::read(ready[0], &note, 1), 1) << "the run could not take the services";
    ::close(ready[0]);
    if (stop) {
        EXPECT_EQ(inst.Status("zradminserver").state, "STOPPED");
    } else {
        EXPECT_EQ(ProcessState(before["zradminserver"].pid), 'T');
        EXPECT_EQ(ProcessState(before["zrnagent"].pid), 'T');
    }
    EXPECT_EQ(ProcessState(before["zrupdater"].pid), 'T');

    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    auto killed = std::chrono::steady_clock::now();
    // Back means running again: started (the supervisor may still count it
    // as starting) or resumed.
    auto back = [&] {
        auto all = inst.Statuses();
        for (const auto& s : {"zradminserver", "zrnagent", "osnproxy", "zractprx", "zrwebsrv", "zrupdater"}) {
            const ServiceStatus& st = all[s];
            bool running = st.state == "RUNNING" && ProcessState(st.pid) != 'T';
            if (!running && st.state != "STARTING") return false;
        }
        return true;
    };
    EXPECT_TRUE(WaitFor(back, std::chrono::seconds(5)));
    std::printf("services back %lld ms after the run was killed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed).count()));
    EXPECT_TRUE(WaitFor([&] { return inst.AllRunning(kFiveServices); }, std::chrono::seconds(5)));
    if (!stop) {
        EXPECT_EQ(inst.Status("zradminserver").pid, before["zradminserver"].pid);  // resumed in place
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, WatchdogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DuringAStop" : "DuringAPause"; });

}  // namespace
