// The systemd back end of the service control manager against a real
// systemd. Where systemd is not this machine's service manager, each test
// boots a minimal Debian system (scripts/test-root) in a throwaway
// container and runs itself there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "scm_conformance.h"
#include "std/error.h"
#include "support/throwaway_system.h"
#include "svc/scm.h"

namespace {

// The code ExpectStateQueryConforms also expects for a service that is not installed.
constexpr int kNotInstalled = 1205;

// Reruns only the current test inside the booted system, by running this same binary with a
// --gtest_filter for that one test. The outer test passes only if that run exits 0 and reports
// exactly one passed test, so a skip or a filter that matches nothing inside counts as a failure.
void RunThisTestUnderSystemd() {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    zrtest::ThrowawaySystem system;
    system.Boot();
    auto r = system.Exec({std::filesystem::read_symlink("/proc/self/exe").string(),
                          std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

class SystemdScmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Off systemd, scm stays null. Every test therefore has to return through
        // RunThisTestUnderSystemd before it touches scm.
        if (!zrtest::RunsUnderSystemd()) return;
        // An installation without its own supervisord: systemd is the manager.
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
    }

    static void WriteUnit(const std::string& name, const std::string& service) {
        // Units are written under /run/systemd/system. daemon-reload makes systemd see the new
        // file before any start. A failed reload ends only this helper, not the calling test.
        std::ofstream("/run/systemd/system/" + name + ".service") << "[Service]\n" << service;
        ASSERT_EQ(Systemctl({"daemon-reload"}).exitCode, 0);
    }
    static zrtest::RunResult Systemctl(std::vector<std::string> args) {
        return zrtest::Run(zrtest::SystemTool("systemctl"), args);
    }
    // is-active prints the state with a trailing newline, which is why the checks compare against
    // "active\n".
    static std::string State(const std::string& name) { return Systemctl({"is-active", name}).output; }

    // Same as the plain ErrorCode, but it also hands back the error's message when text is given.
    static int ErrorCode(const std::function<void()>& f, std::string* text = nullptr) {
        try {
            f();
        } catch (const ZRSTD::Error& e) {
            if (text) *text = e.Message();
            return e.Code();
        }
        return 0;
    }

    zrtest::TempDir m_root;
    ZRSTDSVC::ScmPtr scm;
};

TEST_F(SystemdScmTest, StopsAndStartsUnitsAndTellsWhetherItStoppedOne) {
    if (!zrtest::RunsUnderSystemd()) return RunThisTestUnderSystemd();
    EXPECT_STREQ(scm->Manager(), "systemd");
    WriteUnit("zrtest-svc", "ExecStart=/bin/sleep infinity\n");
    ASSERT_EQ(Systemctl({"start", "zrtest-svc"}).exitCode, 0);

    // StopService returns true only when this call stopped a running unit.
    EXPECT_TRUE(scm->StopService("zrtest-svc", ZRSTDSVC::kWaitUntilDone));
    EXPECT_EQ(State("zrtest-svc"), "inactive\n");
    EXPECT_FALSE(scm->StopService("zrtest-svc", ZRSTDSVC::kWaitUntilDone));  // not stopped by this call
    scm->StartService("zrtest-svc", ZRSTDSVC::kWaitUntilDone);
    scm->StartService("zrtest-svc", ZRSTDSVC::kWaitUntilDone);  // starting a running unit is fine
    EXPECT_EQ(State("zrtest-svc"), "active\n");

    // The watchdog starts a service with this command, without the object.
    ASSERT_EQ(Systemctl({"stop", "zrtest-svc"}).exitCode, 0);
    // StartCommand gives an argv that begins with an absolute path. Run on its own, with no Scm
    // object involved, it must start the unit.
    auto argv = scm->StartCommand("zrtest-svc");
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0].front(), '/');
    EXPECT_EQ(zrtest::Run(argv[0], {argv.begin() + 1, argv.end()}).exitCode, 0);
    EXPECT_EQ(State("zrtest-svc"), "active\n");
}

TEST_F(SystemdScmTest, QueryTellsTheStateAndChangesNothing) {
    if (!zrtest::RunsUnderSystemd()) return RunThisTestUnderSystemd();
    WriteUnit("zrtest-svc", "ExecStart=/bin/sleep infinity\n");
    // zrtest-idle is installed but never started, so it serves as the stopped case.
    WriteUnit("zrtest-idle", "ExecStart=/bin/sleep infinity\n");
    ASSERT_EQ(Systemctl({"start", "zrtest-svc"}).exitCode, 0);
    zrsvctest::ExpectStateQueryConforms(*scm, "zrtest-svc", "zrtest-idle");
    EXPECT_EQ(State("zrtest-svc"), "active\n");
    EXPECT_EQ(State("zrtest-idle"), "inactive\n");
}

TEST_F(SystemdScmTest, UnknownUnitsAreNotInstalledAndAFailedStartSaysWhy) {
    if (!zrtest::RunsUnderSystemd()) return RunThisTestUnderSystemd();
    EXPECT_EQ(ErrorCode([&] { scm->StopService("zrtest-nosuch", ZRSTDSVC::kWaitUntilDone); }), kNotInstalled);
    EXPECT_EQ(ErrorCode([&] { scm->StartService("zrtest-nosuch", ZRSTDSVC::kWaitUntilDone); }), kNotInstalled);

    // A oneshot unit whose ExecStart exits nonzero fails its start. The error must differ from
    // not-installed, name the unit in its message, and leave the unit in the failed state.
    WriteUnit("zrtest-fails", "Type=oneshot\nExecStart=/bin/false\n");
    std::string text;
    const int code = ErrorCode([&] { scm->StartService("zrtest-fails", ZRSTDSVC::kWaitUntilDone); }, &text);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, kNotInstalled);
    EXPECT_NE(text.find("Start of service 'zrtest-fails' failed"), std::string::npos) << text;
    EXPECT_EQ(State("zrtest-fails"), "failed\n");
    // A failed unit is neither running nor stopped to the query, so it reports kOther.
    EXPECT_EQ(scm->QueryService("zrtest-fails"), ZRSTDSVC::ServiceState::kOther);
    // A failed unit is not running: stopping it stops nothing.
    EXPECT_FALSE(scm->StopService("zrtest-fails", ZRSTDSVC::kWaitUntilDone));
}

}  // namespace
