// The service guards with the zrsrvd stand-ins running under supervisord.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/messages.h"
#include "service_installation.h"
#include "services/guards.h"
#include "std/error.h"
#include "svc/settings.h"

namespace {

using namespace zrsvctest;
using ZRBK::BackupAutoStopServerServices;
using ZRBK::BackupCleverAutoStopServerServices;

// The pids of the server and the agent as the supervisor sees them.
struct Pids {
    int server, agent, updater;
};

class GuardsTest : public ::testing::Test {
protected:
    Pids CurrentPids() const {
        auto all = inst.Statuses();
        return {all["zradminserver"].pid, all["zrnagent"].pid, all["zrupdater"].pid};
    }

    // The journal's lines from `from` on, as "stop NAME" / "start NAME",
    // once there are `count` of them (a service writes its line a moment
    // after the supervisor has started it) or a few seconds have passed.
    std::vector<std::string> Events(size_t from, size_t count = 0) const {
        std::vector<std::string> events;
        WaitFor(
            [&] {
                events.clear();
                auto lines = inst.Journal();
                for (size_t i = from; i < lines.size(); ++i) events.push_back(lines[i].event + " " + lines[i].service);
                return events.size() >= count;
            },
            std::chrono::seconds(5));
        return events;
    }

    static std::vector<std::string> Each(const std::string& event, const std::vector<std::string>& services) {
        std::vector<std::string> out;
        for (const auto& s : services) out.push_back(event + " " + s);
        return out;
    }

    static std::vector<std::string> StopsThenStarts(const std::vector<std::string>& services) {
        auto out = Each("stop", services);
        auto starts = Each("start", services);
        out.insert(out.end(), starts.begin(), starts.end());
        return out;
    }

    void SetServiceSetting(const char* name, ZRPAR::Value value) {
        ZRPAR::Params values;
        values.Replace(name, std::move(value));
        ZRPRSS::CreateSettingsStorage(inst.Root() + "/etc/registry.sqlite", ZRPRSS::kCreateIfMissing,
                                      ZRPRSS::kAccessReadWrite)
            ->Update("1093", "1.0.0.0", ZRSTDSVC::kServicesSection, values);
    }

    void SetServerStartTime(std::int64_t unixSeconds) {
        ZRPAR::Params values;
        values.Replace(ZRSTDSVC::kLastStartTime, ZRPAR::DateTime{unixSeconds * 1000});
        ZRPRCI_SetRuntimeInfo(ServicedInstallation::RuntimeLocation(), kServerId, values);
    }

    ServicedInstallation inst;
};

TEST_F(GuardsTest, PauseSuspendsServerAgentAndUpdaterAndTheyChangeNothing) {
    Pids pids = CurrentPids();
    ZRPRSS::Set_DirectReadAccess(false);
    bool recoveryError = true;
    {
        zrsvctest::HeldGuard guard(recoveryError, false);
        EXPECT_FALSE(recoveryError);
        EXPECT_TRUE(ZRPRSS::Get_DirectReadAccess());
        for (int pid : {pids.server, pids.agent, pids.updater}) EXPECT_EQ(ProcessState(pid), 'T') << pid;
        long long server = inst.SettingsGeneration("1093"), agent = inst.SettingsGeneration("1103");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(inst.SettingsGeneration("1093"), server);
        EXPECT_EQ(inst.SettingsGeneration("1103"), agent);
        EXPECT_EQ(inst.FileGeneration("zradminserver"), server);
        EXPECT_EQ(inst.FileGeneration("zrnagent"), agent);
        EXPECT_EQ(inst.Status("zrwebsrv").state, "RUNNING");  // nothing stopped
    }
    EXPECT_FALSE(recoveryError);
    EXPECT_FALSE(ZRPRSS::Get_DirectReadAccess());
    EXPECT_TRUE(WaitFor([&] { return inst.AllRunning(kFiveServices); }, std::chrono::seconds(2)));
    Pids after = CurrentPids();
    EXPECT_EQ(after.server, pids.server);  // resumed, not restarted
    EXPECT_EQ(after.agent, pids.agent);
    EXPECT_NE(ProcessState(pids.updater), 'T');
}

// Wherever a pause lands, the stand-ins have the same generation in the
// settings and in their files: a suspend never splits a change.
TEST_F(GuardsTest, APausedInstallationIsInOneConsistentState) {
    auto server = ZRSTDSVC::Instantiate(kServerId, true);
    auto agent = ZRSTDSVC::Instantiate(kNagentId, true);
    bool killServer = false, killAgent = false;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            ZRBK::BackupAutoPauseServerServices pause(server, agent, &killServer, &killAgent);
            EXPECT_EQ(inst.SettingsGeneration("1093"), inst.FileGeneration("zradminserver"));
            EXPECT_EQ(inst.SettingsGeneration("1103"), inst.FileGeneration("zrnagent"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + round % 13));
    }
    EXPECT_FALSE(killServer || killAgent);
}

struct StopCase {
    const char* name;
    bool pauseDisabled;
    bool restore;
};

class StopGuardTest : public GuardsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopGuardTest, StopsTheFiveInOrderAndStartsThemInTheSameOrder) {
    if (GetParam().pauseDisabled) ZRPRSS::SaveServerFlag("SrvOnlinePauseBackupDisable", true);
    Pids pids = CurrentPids();
    size_t from = inst.Journal().size();
    bool recoveryError = true;
    {
        zrsvctest::HeldGuard guard(recoveryError, GetParam().restore);
        auto all = inst.Statuses();
        for (const auto& s : kFiveServices) EXPECT_EQ(all[s].state, "STOPPED") << s;
        EXPECT_EQ(ProcessState(pids.updater), 'T');  // the updater is paused in either case
        EXPECT_EQ(Events(from), Each("stop", kFiveServices));
    }
    EXPECT_FALSE(recoveryError);
    EXPECT_EQ(Events(from, 10), StopsThenStarts(kFiveServices));
    EXPECT_TRUE(inst.AllRunning(kFiveServices));
    EXPECT_NE(CurrentPids().server, pids.server);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopGuardTest,
                         ::testing::Values(StopCase{"PauseDisabled", true, false},
                                           StopCase{"Restore", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuardsTest, ServicesNotInstalledOrNotRunningAreLeftAsTheyWere) {
    inst.Supervisorctl({"stop", "osnproxy"});
    inst.Supervisorctl({"remove", "osnproxy"});  // no longer installed
    inst.Supervisorctl({"stop", "zractprx"});    // stopped before the run
    size_t from = inst.Journal().size();
    {
        BackupAutoStopServerServices guard;
        EXPECT_EQ(Events(from), Each("stop", {"zradminserver", "zrnagent", "zrwebsrv"}));
    }
    EXPECT_EQ(Events(from, 6), StopsThenStarts({"zradminserver", "zrnagent", "zrwebsrv"}));
    EXPECT_EQ(inst.Status("osnproxy").state, "");
    EXPECT_EQ(inst.Status("zractprx").state, "STOPPED");
}

// It is tried again a few times, and the run learns that it stayed down.
TEST_F(GuardsTest, AServiceThatFailsToStartDoesNotKeepTheOthersDown) {
    size_t from = inst.Journal().size();
    {
        BackupAutoStopServerServices guard;
        // The agent will find a file where its data folder should be when it starts again.
        std::string folder = inst.Root() + "/data/dat/zrsrvd/zrnagent";
        std::filesystem::remove_all(folder);
        std::ofstream(folder) << "in the way\n";
        guard.Release();
        EXPECT_TRUE(guard.RecoveryFailed());
    }
    // (the service manager makes its own attempts within each of ours)
    std::vector<std::string> events = Events(from, 21);
    std::vector<std::string> expected = Each("stop", kFiveServices);
    expected.push_back("start zradminserver");
    for (size_t i = expected.size(); i < events.size() && events[i].ends_with("zrnagent"); i += 2)
        for (const char* e : {"start zrnagent", "fail zrnagent"}) expected.push_back(e);
    for (const char* e : {"start osnproxy", "start zractprx", "start zrwebsrv"}) expected.push_back(e);
    EXPECT_EQ(events, expected);
    EXPECT_GE(expected.size(), 5 + 1 + 3 * 2 + 3u) << "three attempts at least";
    EXPECT_EQ(inst.Status("zrnagent").state, "FATAL");
    EXPECT_TRUE(inst.AllRunning({"zradminserver", "osnproxy", "zractprx", "zrwebsrv"}));
}

// A process that cannot be resumed at the end (it died, or something set it
// going during the backup) is killed, and the caller learns of it.
class LostProcessTest : public GuardsTest, public ::testing::WithParamInterface<int> {};

TEST_P(LostProcessTest, IsKilledAndSetsTheRecoveryFlag) {
    Pids pids = CurrentPids();
    bool recoveryError = false;
    {
        zrsvctest::HeldGuard guard(recoveryError, false);
        ASSERT_EQ(ProcessState(pids.agent), 'T');
        ::kill(pids.agent, GetParam());
    }
    EXPECT_TRUE(recoveryError);
    EXPECT_TRUE(WaitFor([&] { return ProcessState(pids.agent) == 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(CurrentPids().server, pids.server);  // the server was resumed
    EXPECT_NE(ProcessState(pids.server), 'T');
    // The supervisor brings the killed agent back.
    EXPECT_TRUE(WaitFor([&] { return inst.AllRunning(kFiveServices); }, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Signals, LostProcessTest, ::testing::Values(SIGKILL, SIGCONT),
                         [](const auto& info) { return info.param == SIGKILL ? "Died" : "SetGoing"; });

// The agent cannot be suspended (it stays inside a change longer than a
// suspend waits): the server is resumed and the services are stopped
// instead; if the server cannot be resumed either, it is killed and the
// run fails with message 43.
class AgentNotSuspendedTest : public GuardsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AgentNotSuspendedTest, FallsBackToStoppingOrFailsWithMessage43) {
    const bool serverDies = GetParam();
    Pids pids = CurrentPids();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((inst.Root() + "/run/change.1103.1.0.0.0.86.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        if (::write(ready[1], "!", 1) == 1) ::sleep(12);  // longer than a suspend waits
        ::_exit(0);
    }
    char note;
    ASSERT_EQ(::read(ready[0], &note, 1), 1);
    std::thread killer;
    if (serverDies) {
        killer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            ::kill(pids.server, SIGKILL);
        });
    }
    size_t from = inst.Journal().size();
    bool recoveryError = false;
    try {
        zrsvctest::HeldGuard guard(recoveryError, false);
        EXPECT_FALSE(serverDies) << "the guard was made with a lost server";
        EXPECT_EQ(ProcessState(pids.server), 0);  // stopped, not paused
        EXPECT_EQ(Events(from, 5), Each("stop", kFiveServices));
    } catch (const ZRSTD::Error& e) {
        EXPECT_TRUE(serverDies) << e.what();
        ASSERT_TRUE(e.Loc());
        EXPECT_EQ(e.Loc()->module, "ZRBCKP");
        EXPECT_EQ(e.Loc()->code, 43);
    }
    if (killer.joinable()) killer.join();
    ::waitpid(holder, nullptr, 0);
    EXPECT_FALSE(recoveryError);
    EXPECT_NE(ProcessState(pids.agent), 'T');
    EXPECT_TRUE(WaitFor([&] { return inst.AllRunning(kFiveServices); }, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Server, AgentNotSuspendedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dies" : "Resumes"; });

TEST(RunsLongerThan, TheDurationRule) {
    const std::int64_t now = 1'800'000'000;
    const std::int64_t thirtyDays = 720 * 3600;
    struct Row {
        std::int64_t start;
        std::uint32_t hours;
        bool longer;
    } rows[] = {
        {now - thirtyDays - 1, 720, true},
        {now - thirtyDays, 720, false},
        {now - 60, 720, false},
        {now - 3601, 1, true},
        {now, 0, false},
        {now - 1, 0, true},
        // 1193047 h = 4294969200 s, which wraps to 1904 s as an unsigned 32-bit product.
        {now - 1905, 1193047, true},
        {now - 1904, 1193047, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ZRBK::RunsLongerThan(row.start, row.hours, now), row.longer)
            << "start now-" << now - row.start << " hours " << row.hours;
    }
}

TEST_F(GuardsTest, AServerRunningTooLongIsRestartedAfterThePause) {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    SetServerStartTime(now - 720 * 3600 - 1);
    Pids pids = CurrentPids();
    size_t from = inst.Journal().size();
    bool recoveryError = true;
    {
        zrsvctest::HeldGuard guard(recoveryError, false);
        EXPECT_EQ(ProcessState(pids.server), 'T');  // paused, not stopped
        EXPECT_TRUE(Events(from).empty());
    }
    EXPECT_FALSE(recoveryError);  // a restart is no lost process
    EXPECT_EQ(Events(from, 10), StopsThenStarts(kFiveServices));
    EXPECT_NE(CurrentPids().server, pids.server);
    EXPECT_TRUE(inst.AllRunning(kFiveServices));
}

TEST_F(GuardsTest, AServerWithoutStartTimeIsStoppedNotPaused) {
    ZRPRSS::CreateSettingsStorage(ServicedInstallation::RuntimeLocation(), ZRPRSS::kOpenExisting,
                                  ZRPRSS::kAccessReadWrite)
        ->DeleteValues("1093", "1.0.0.0", "87#1093-87", [] {
            ZRPAR::Params names;
            names.Replace(ZRSTDSVC::kLastStartTime, true);
            return names;
        }());
    size_t from = inst.Journal().size();
    bool recoveryError = true;
    {
        zrsvctest::HeldGuard guard(recoveryError, false);
        EXPECT_EQ(Events(from), Each("stop", kFiveServices));
    }
    EXPECT_FALSE(recoveryError);
}

TEST_F(GuardsTest, ProcessLockNotReleasedUndoesTheStops) {
    // Another process holds the server's lock, as a server that does not go away would.
    std::string lockPath = inst.Root() + "/run/svc.1093.1.0.0.0.zradminserver.lock";
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(WaitFor([&] { return ProcessState(holder) == 'S'; }, std::chrono::seconds(2)));

    // The production program has no switch that skips the lock (the
    // environment included).
    ::setenv("ZRCM_UNIT_TEST", "1", 1);
    size_t from = inst.Journal().size();
    try {
        BackupAutoStopServerServices guard;
        ADD_FAILURE() << "the guard was made without the lock";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Module(), "ZRSTD");
        EXPECT_EQ(e.Code(), 1197);
    }
    EXPECT_EQ(Events(from, 10), StopsThenStarts(kFiveServices));
    ::unsetenv("ZRCM_UNIT_TEST");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(GuardsTest, OnAClusterNodeOnlyTheGroupIsTakenOffline) {
    // Pacemaker cannot run here: its control program is a script that
    // records what it is asked and takes the group's services down and up.
    std::string log = inst.Root() + "/pcs.log";
    std::string tool = inst.Root() + "/pcs";
    std::string ctl = "supervisorctl -c '" + inst.Root() + "/run/supervisord.conf'";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << log << "'\n"
                        << "case \"$2\" in\n"
                        << "disable) " << ctl << " stop zradminserver zrnagent osnproxy zractprx zrwebsrv ;;\n"
                        << "enable) " << ctl << " start zradminserver zrnagent osnproxy zractprx zrwebsrv ;;\n"
                        << "esac >/dev/null\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    SetServiceSetting(ZRSTDSVC::kClusterNode, true);
    SetServiceSetting(ZRSTDSVC::kClusterGroup, std::string("zrsrv-group"));
    SetServiceSetting(ZRSTDSVC::kClusterControl, tool);
    Pids pids = CurrentPids();
    bool recoveryError = true;
    {
        zrsvctest::HeldGuard guard(recoveryError, false);  // no pause on a cluster
        EXPECT_EQ(inst.Status("zradminserver").state, "STOPPED");
        EXPECT_EQ(ProcessState(pids.updater), 'T');
    }
    std::ifstream in(log);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls,
              "resource status zrsrv-group\n"
              "resource disable zrsrv-group --wait=300\n"
              "resource enable zrsrv-group --wait=300\n");
    EXPECT_TRUE(inst.AllRunning(kFiveServices));
    EXPECT_FALSE(recoveryError);
}

}  // namespace
