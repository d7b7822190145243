// The suite's service pieces against real services under supervisord.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "scm_conformance.h"
#include "service_installation.h"
#include "std/error.h"
#include "svc/process_control.h"
#include "svc/service_lock.h"

namespace {

using namespace zrsvctest;

// Runs f and returns the code of the ZRSTD::Error it throws, or 0 when f returns normally. Any
// other exception is not caught and goes on to the test, so 0 means only that f ended without a
// ZRSTD::Error.
int ErrorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZRSTD::Error& e) {
        return e.Code();
    }
    return 0;
}

class SvcTest : public ::testing::Test {
protected:
    ServicedInstallation inst;
};

TEST_F(SvcTest, StopsAndStartsByNameAndKnowsWhatIsNotInstalled) {
    // The empty host asks for the local manager; control access is requested as well as query,
    // since the test stops and starts services.
    auto scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
    EXPECT_STREQ(scm->Manager(), "supervisord");  // the installation's own supervisord
    EXPECT_TRUE(scm->StopService("zrwebsrv", ZRSTDSVC::kWaitUntilDone));
    EXPECT_EQ(inst.Status("zrwebsrv").state, "STOPPED");
    EXPECT_FALSE(scm->StopService("zrwebsrv", ZRSTDSVC::kWaitUntilDone));  // not stopped by this call
    scm->StartService("zrwebsrv", ZRSTDSVC::kWaitUntilDone);
    scm->StartService("zrwebsrv", ZRSTDSVC::kWaitUntilDone);  // starting a running service is fine
    EXPECT_EQ(inst.Status("zrwebsrv").state, "RUNNING");

    // 1205 is the not-installed code that ExpectStateQueryConforms also expects. A stop and a
    // start of an unknown name both raise it.
    EXPECT_EQ(ErrorCode([&] { scm->StopService("zrnosuch", ZRSTDSVC::kWaitUntilDone); }), 1205);
    EXPECT_EQ(ErrorCode([&] { scm->StartService("zrnosuch", ZRSTDSVC::kWaitUntilDone); }), 1205);
}

TEST_F(SvcTest, QueryTellsTheStateAndChangesNothing) {
    auto scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
    // The service is stopped with supervisorctl itself, not through scm, so the query has to read
    // a state it did not set.
    inst.Supervisorctl({"stop", "zrwebsrv"});
    ExpectStateQueryConforms(*scm, "zractprx", "zrwebsrv");
    EXPECT_EQ(inst.Status("zractprx").state, "RUNNING");
    EXPECT_EQ(inst.Status("zrwebsrv").state, "STOPPED");
}

TEST_F(SvcTest, NamesThatCouldChangeACommandAreRefused) {
    auto scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
    // Each name holds something supervisorctl or a shell could take as an option, a group, a
    // separator, a space or a substitution. A stop and a query must both refuse it with the same
    // code.
    for (std::string bad : {"", "-c", "all", "zr websrv", "zr;rm", "a/b", "grp:*", "x\ny", "$(id)"}) {
        SCOPED_TRACE(bad);
        // ("all" would be every program to supervisorctl.)
        EXPECT_EQ(ErrorCode([&] { scm->StopService(bad, ZRSTDSVC::kWaitUntilDone); }), 1186);
        EXPECT_EQ(ErrorCode([&] { scm->QueryService(bad); }), 1186);
    }
    // None of the refused calls reached supervisord: all five services still run, and none is left
    // in the stopped state T.
    EXPECT_TRUE(inst.AllRunning(kFiveServices));
    // A host other than the local one is refused with the same code as a bad name. Asking for
    // query access alone gives a different code.
    EXPECT_EQ(ErrorCode([] { ZRSTDSVC::ConnectScm("otherhost", 5); }), 1186);
    EXPECT_EQ(ErrorCode([] { ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery); }), 1197);
}

TEST_F(SvcTest, ServiceLockIsHeldByTheRunningServer) {
    auto lock = ZRSTDSVC::AcquireLockForService("1093", "1.0.0.0", "zradminserver");
    // While zradminserver runs it holds the lock, so Wait(300) times out and returns false. Once
    // the server is stopped, Wait succeeds within 2 s.
    EXPECT_FALSE(lock->Wait(300));
    inst.Supervisorctl({"stop", "zradminserver"});
    EXPECT_TRUE(lock->Wait(2000));
    // The lock belongs to the process: a second holder here shares it.
    auto second = ZRSTDSVC::AcquireLockForService("1093", "1.0.0.0", "zradminserver");
    EXPECT_TRUE(second->Wait(0));

    // A server started while the lock is held waits before it changes anything.
    long long before = inst.SettingsGeneration("1093");
    inst.Supervisorctl({"start", "zradminserver"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(inst.SettingsGeneration("1093"), before);
    lock.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(inst.SettingsGeneration("1093"), before);  // still held by `second`
    second.reset();
    // Only after both holders are gone does the waiting server go on and raise the generation,
    // checked for up to 5 s.
    EXPECT_TRUE(WaitFor([&] { return inst.SettingsGeneration("1093") > before; }, std::chrono::seconds(5)));
}

TEST_F(SvcTest, ProxySuspendsEveryThreadAndResumes) {
    // Instantiate finds the component through its published runtime information, so its pid has to
    // match the one supervisorctl reports. With true, a component that does not run throws instead
    // of returning null, as the next test shows.
    auto proxy = ZRSTDSVC::Instantiate(kServerId, true);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->Pid(), inst.Status("zradminserver").pid);
    EXPECT_FALSE(proxy->IsResumable());  // running, not suspended
    proxy->Suspend();
    EXPECT_EQ(ProcessState(proxy->Pid()), 'T');
    EXPECT_TRUE(proxy->IsResumable());
    // While suspended, the server does not advance its generation for 200 ms. After Resume, both
    // its process state and its generation have to move on.
    long long generation = inst.SettingsGeneration("1093");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(inst.SettingsGeneration("1093"), generation);
    proxy->Resume();
    EXPECT_TRUE(WaitFor([&] { return ProcessState(proxy->Pid()) != 'T'; }, std::chrono::seconds(2)));
    EXPECT_TRUE(WaitFor([&] { return inst.SettingsGeneration("1093") > generation; }, std::chrono::seconds(2)));
    EXPECT_FALSE(proxy->IsResumable());
}

TEST_F(SvcTest, ProxyOfAComponentThatDoesNotRun) {
    // A pid that ended, and a live pid that is not the process that
    // published the information: neither is taken for the component.
    pid_t ended = ::fork();
    // The child exits at once and is reaped, so the pid written below belongs to no live process.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    ZRPAR::Params stale;
    stale.Replace(ZRSTDSVC::kPid, static_cast<std::int32_t>(ended));
    ZRSTDSVC::ComponentId ghost{"1093", "1.0.0.0", "ghost", ""};
    ZRPRCI_SetRuntimeInfo(ServicedInstallation::RuntimeLocation(), ghost, stale);
    // The same ended pid raises 1182 when the second argument is true, and gives nullptr when it
    // is false.
    EXPECT_EQ(ErrorCode([&] { ZRSTDSVC::Instantiate(ghost, true); }), 1182);
    EXPECT_EQ(ZRSTDSVC::Instantiate(ghost, false), nullptr);

    // Here the pid is live (this test's own), but the recorded start ticks are one more than the
    // real ones. That is enough for the lookup to refuse it as the publisher.
    stale.Replace(ZRSTDSVC::kPid, static_cast<std::int32_t>(::getpid()));
    stale.Replace(ZRSTDSVC::kProcStart, static_cast<std::int64_t>(ZRSTDSVC::ProcessStartTicks(::getpid()) + 1));
    ZRPRCI_SetRuntimeInfo(ServicedInstallation::RuntimeLocation(), ghost, stale);
    EXPECT_EQ(ZRSTDSVC::Instantiate(ghost, false), nullptr);

    // An instance that never published runtime information also gives nullptr.
    EXPECT_EQ(ZRSTDSVC::Instantiate({"1103", "1.0.0.0", "none", ""}, false), nullptr);
}

}  // namespace
