// The console run of the built program, as a user, a script or the
// server's scheduler starts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "console/pty_run.h"
#include "console/usage.h"
#include "driver/suite_root.h"
#include "std/named_lock.h"

namespace {

// The program under test, run by every test in this file; the path is computed once when the
// file's statics are initialized.
const std::string kProgram = zrtest::BinaryPath("apps/zrbackup/zrbackup");
// The suite tool is used only by ProtectedPasswordFromZrsuiteIsAccepted, to produce a protected
// password the way a user would.
const std::string kZrsuite = zrtest::BinaryPath("tools/zrsuite/zrsuite");

// Every child started here gets ZRSUITE_ROOT set to the fixture's root directory, so results, logs
// and settings of one test stay apart from the others.
class ConsoleRunTest : public zrtest::SuiteRootTest {
protected:
    // Shared by zrtest::Run (through Options) and by PtyRun and EveryCommandLineOf, which take the
    // environment directly.
    std::vector<std::pair<std::string, std::string>> Env() const { return {{"ZRSUITE_ROOT", root.Path()}}; }
    // `input` defaults to empty; only the zrsuite protect run passes text through it.
    zrtest::RunOptions Options(const std::string& input = {}) const {
        zrtest::RunOptions options;
        options.env = Env();
        options.input = input;
        return options;
    }
    // Runs kProgram with the fixture's environment and no input.
    zrtest::RunResult Run(const std::vector<std::string>& args) { return zrtest::Run(kProgram, args, Options()); }

    // Another run holds the machine's run lock; a run started now gives up
    // after `waitMs`.
    ZRSTD::ProcessLock HoldRunLock(unsigned waitMs) {
        // The wait is set before the lock is taken, so the run started afterwards gives up after
        // `waitMs` instead of the default wait.
        SetLockWait(waitMs);
        auto lock = ZRSTD::AcquireLock(ZRBK::kRunLockName);
        // A zero timeout means the lock must be free at once; if some other process held it, the
        // expectation fails instead of the test blocking. The caller keeps the returned object as
        // `lock` for the whole test.
        EXPECT_TRUE(lock.Wait(std::chrono::milliseconds(0)));
        return lock;
    }

    // Never created by these tests: several cases depend on the folder being absent ("must exist",
    // the BACKUP_CHECK case and the exists() checks).
    std::string Backup() const { return root / "backup"; }
    // The -rsltfile target: "[result]", "code=", "name=" and "desc=" lines joined by "\r\n", with
    // only the last line ended by "\n".
    std::string ResultPath() const { return root / "result.ini"; }
};

// -? exits with 0 and prints the whole usage text right after the argument check line and a blank
// line. It shows the listed examples, but the options for scheduled tasks must not appear anywhere
// in the output.
TEST_F(ConsoleRunTest, HelpPrintsTheUsageAfterTheArgumentCheck) {
    auto r = Run({"-?"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("Checking arguments...OK\n\n" + ZRBK::UsageText() + "\n"), std::string::npos) << r.output;
    for (const char* example :
         {"zrbackup -path /var/backups/fd -use_ts", "zrbackup -restore -path /var/backups/fd/",
          "-linux_path=/mnt/backups/fd", "zrbackup -verify -path", "-password_file"})
        EXPECT_NE(r.output.find(example), std::string::npos) << example;
    for (const char* hidden : {"-cloud", "-task", "-pswdenc", "-rsltfile"})
        EXPECT_EQ(r.output.find(hidden), std::string::npos) << hidden;
}

TEST_F(ConsoleRunTest, WrongCommandLinesStopBeforeTheRunAndSayWhy) {
    // `failed` is the text after "FAILED - ", `code` the exit status and `name` the result name: 1
    // for COMMAND_LINE, 2 for PASSWORD_DECODE, 6 for BACKUP_CHECK.
    struct Case {
        std::vector<std::string> args;
        std::string failed;
        int code;
        std::string name;
    } cases[] = {
        {{"-rsltfile", ResultPath(), "-path"}, "Required argument 'BACKUP_PATH' is missing.", 1, "COMMAND_LINE"},
        // The result file is known even when an option before it is wrong.
        {{"-PATH", Backup(), "-rsltfile", ResultPath()},
         "Unexpected argument 'PATH'. Did you mean -path? 'zrbackup -?' lists every option.", 1, "COMMAND_LINE"},
        {{"-path", Backup(), "-restore", "now", "-rsltfile", ResultPath()}, "Unexpected argument 'now'.", 1,
         "COMMAND_LINE"},
        {{"-path", Backup(), "-pswdenc", "C0FFEE", "-rsltfile", ResultPath()}, "Invalid password", 2,
         "PASSWORD_DECODE"},
        {{"-verify", "-path", Backup(), "-password", "pw", "-rsltfile", ResultPath()},
         "Directory '" + Backup() + "' must exist.", 6, "BACKUP_CHECK"},
    };
    for (const auto& c : cases) {
        // Removing the file first keeps a result left by the previous case from satisfying this
        // case's check.
        std::filesystem::remove(ResultPath());
        auto r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.output;
        EXPECT_NE(r.output.find("FAILED - " + c.failed + "\n"), std::string::npos) << r.output;
        // For the third case, for example, the whole file must read
        // "[result]\r\ncode=1\r\nname=COMMAND_LINE\r\ndesc=Unexpected argument 'now'.\n".
        EXPECT_EQ(ReadText(ResultPath()),
                  "[result]\r\ncode=" + std::to_string(c.code) + "\r\nname=" + c.name + "\r\ndesc=" + c.failed + "\n");
    }
    // Each case stops before the run, so no event may be logged; compare
    // SecondRunFailsAfterTheWaitWithMessage10, where a refused run logs exactly one.
    EXPECT_TRUE(Events().empty()) << "no run was started";
}

// -seal under the default password: the run and its checks refuse it
// alike, with the command line's code, and neither makes the folder; the
// checks start no run.
TEST_F(ConsoleRunTest, UnsealableBackupsAreRefusedByTheRunAndItsChecksAlike) {
    // Both cases expect this same text, so the checks prove that the empty -password and a task
    // without a password end up on the same path.
    const std::string noPassword = "A sealed backup needs a password of its own: give one with -password, "
                                   "-password_file or -password_stdin. Nothing was done.";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string failed;
    } cases[] = {
        {"the default password", {"-path", Backup(), "-use_ts", "-seal", "-password", ""}, noPassword},
        {"a task that names no password", {"-task", "-path", Backup(), "-use_ts", "-seal"}, noPassword},
    };
    for (const auto& c : cases) {
        // Each case runs twice, once as a run and once with -check appended, and the two must end
        // identically.
        for (const bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (check ? ", -check" : ", the run"));
            std::filesystem::remove(ResultPath());
            // The event log is read before the run so that the -check pass can show afterwards
            // that nothing was added to it.
            const std::string events = ReadText(ZRSTD::GetEventLogPath());
            auto args = c.args;
            // -rsltfile goes after the case's own options, so the result file must still be
            // written when an earlier option is refused.
            args.insert(args.end(), {"-rsltfile", ResultPath()});
            if (check) args.push_back("-check");
            auto r = Run(args);
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_NE(r.output.find("FAILED - " + c.failed + "\n"), std::string::npos) << r.output;
            EXPECT_EQ(ReadText(ResultPath()), "[result]\r\ncode=1\r\nname=COMMAND_LINE\r\ndesc=" + c.failed + "\n");
            EXPECT_FALSE(std::filesystem::exists(Backup()));
            if (check) {
                EXPECT_EQ(ReadText(ZRSTD::GetEventLogPath()), events) << "-check started a run";
            }
        }
    }
}

// The lock is held with a 300 ms wait; the run must give up with exit code 10 and the result name
// ALREADY_RUNNING.
TEST_F(ConsoleRunTest, SecondRunFailsAfterTheWaitWithMessage10) {
    auto lock = HoldRunLock(300);
    auto r = Run({"-path", Backup(), "-password", "pw", "-rsltfile", ResultPath()});
    EXPECT_EQ(r.exitCode, 10) << "scripts see the failure in the exit status";
    EXPECT_NE(r.output.find("FAILED - Backup process is already running: another zrbackup run ("), std::string::npos) << r.output;
    // rfind(prefix, 0) == 0 is a prefix check: the description goes on to describe the run that
    // holds the lock, so only its start is fixed.
    EXPECT_EQ(ReadText(ResultPath()).rfind("[result]\r\ncode=10\r\nname=ALREADY_RUNNING\r\ndesc=Backup process is "
                                          "already running: another zrbackup run (",
                                          0),
              0u)
        << ReadText(ResultPath());
    auto events = Events();
    // Exactly one event, of the backup-failed type, unlike command-line failures, which log none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], ZRSTD::kEventBackupFailed);
}

// With -logfile, the console lines are appended to the file's earlier contents, and the console
// itself keeps only the startup banner.
TEST_F(ConsoleRunTest, LogFileGetsTheConsoleLinesAppended) {
    auto lock = HoldRunLock(100);
    const std::string log = root / "zrbackup.log";
    std::ofstream(log) << "an earlier run\n";
    auto r = Run({"-logfile", log, "-path", Backup(), "-password", "pw"});
    const std::string text = ReadText(log);
    // The earlier content must be followed directly by the argument check line, so nothing is
    // written between them.
    EXPECT_EQ(text.rfind("an earlier run\nChecking arguments...OK\n", 0), 0u) << text;
    EXPECT_NE(text.find("FAILED - Backup process is already running: another zrbackup run ("), std::string::npos) << text;
    EXPECT_NE(r.output.find("Starting zrbackup utility"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Checking arguments"), std::string::npos) << r.output;
}

TEST_F(ConsoleRunTest, ProtectedPasswordFromZrsuiteIsAccepted) {
    auto sealed = zrtest::Run(kZrsuite, {"protect"}, Options("s3cret ü\n"));
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    const std::string hex = sealed.output.substr(0, sealed.output.find('\n'));
    // With the lock held, reaching "already running" proves that the password was decoded, since a
    // decoding failure stops the run earlier with "Invalid password".
    auto lock = HoldRunLock(100);
    auto r = Run({"-path", Backup(), "-pswdenc", hex});
    EXPECT_NE(r.output.find("Backup process is already running"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Invalid password"), std::string::npos) << r.output;
}

// The 5000 ms wait keeps the run alive while its /proc cmdline is read after the argument check.
// The option names may stay visible there; the values may not.
TEST_F(ConsoleRunTest, SecretsDoNotShowInTheProcessList) {
    auto lock = HoldRunLock(5000);
    zrtest::PtyRun run(kProgram, {"-path", Backup(), "-password", "TopSecret", "-savecert", "AlsoSecret"}, Env());
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.ReadUntil("Checking arguments...OK")) << run.Output();
    std::string cmdline = ReadText("/proc/" + std::to_string(run.Pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("-password"), std::string::npos);
    EXPECT_EQ(cmdline.find("TopSecret"), std::string::npos);
    EXPECT_EQ(cmdline.find("AlsoSecret"), std::string::npos);
}

// At a terminal, without any password option, the run prompts twice. The lock makes the run end at
// "already running" once it has the password.
TEST_F(ConsoleRunTest, PromptAsksTwiceWithoutEchoAndRestoresTheTerminal) {
    auto lock = HoldRunLock(100);
    zrtest::PtyRun run(kProgram, {"-path", Backup()}, Env());
    ASSERT_TRUE(run.ReadUntil("Enter password: ")) << run.Output();
    // Echo must be off while the prompt waits for input.
    EXPECT_FALSE(run.Mode().c_lflag & ECHO);
    run.Type("s3cret\r");
    ASSERT_TRUE(run.ReadUntil("Reenter password: ")) << run.Output();
    run.Type("s3cret\r");
    run.Finish();
    // Neither entry may be echoed into the terminal's output.
    EXPECT_EQ(run.Output().find("s3cret"), std::string::npos) << "the password was shown";
    // The run went on with the password: it reached the run lock.
    EXPECT_NE(run.Output().find("Backup process is already running"), std::string::npos) << run.Output();
    // Mode() reads through the master side, which is still open after the child has ended, so this
    // sees the mode the program left behind.
    EXPECT_TRUE(run.Mode().c_lflag & ECHO);
    EXPECT_TRUE(run.Mode().c_lflag & ICANON);
}

// A sealed backup's check asks for the password the run would ask for,
// and takes it as the run does.
TEST_F(ConsoleRunTest, CheckOfASealedBackupAsksForItsPassword) {
    // No lock is held here, because -check starts no run; a successful check must still leave the
    // folder uncreated.
    zrtest::PtyRun run(kProgram, {"-check", "-seal", "-path", Backup(), "-use_ts"}, Env());
    ASSERT_TRUE(run.ReadUntil("Enter password: ")) << run.Output();
    run.Type("s3cret\r");
    ASSERT_TRUE(run.ReadUntil("Reenter password: ")) << run.Output();
    run.Type("s3cret\r");
    run.Finish();
    EXPECT_NE(run.Output().find("sealed backup: OK"), std::string::npos) << run.Output();
    EXPECT_FALSE(std::filesystem::exists(Backup()));
}

// Differing entries end the program before the run lock: "already running" must not appear,
// although the lock is held.
TEST_F(ConsoleRunTest, PromptRefusesDifferentEntries) {
    auto lock = HoldRunLock(100);
    zrtest::PtyRun run(kProgram, {"-path", Backup()}, Env());
    ASSERT_TRUE(run.ReadUntil("Enter password: ")) << run.Output();
    run.Type("one\r");
    ASSERT_TRUE(run.ReadUntil("Reenter password: ")) << run.Output();
    run.Type("two\r");
    run.Finish();
    EXPECT_NE(run.Output().find("FAILED - Entered passwords differ"), std::string::npos) << run.Output();
    EXPECT_EQ(run.Output().find("already running"), std::string::npos) << "no run after a refused password";
}

TEST_F(ConsoleRunTest, InterruptedPromptRestoresTheTerminal) {
    zrtest::PtyRun run(kProgram, {"-path", Backup()}, Env());
    ASSERT_TRUE(run.ReadUntil("Enter password: ")) << run.Output();
    // With ISIG set, the terminal turns this byte into SIGINT for the program in the foreground.
    run.Type("\x03");  // Ctrl+C
    const int status = run.Finish();
    // The program must die by SIGINT itself rather than exit normally, and echo must be back on
    // afterwards.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(run.Mode().c_lflag & ECHO);
}

// A scheduled task at a terminal still never asks, and leaves its result.
TEST_F(ConsoleRunTest, TaskRunNeverPromptsAndWritesItsResultFile) {
    // The lock ends the run at ALREADY_RUNNING; -task gives no password, yet no prompt may appear.
    auto lock = HoldRunLock(100);
    zrtest::PtyRun run(kProgram, {"-task", "-path", Backup(), "-rsltfile", ResultPath()}, Env());
    run.Finish();
    EXPECT_EQ(run.Output().find("Enter password"), std::string::npos) << run.Output();
    EXPECT_EQ(ReadText(ResultPath()).rfind("[result]\r\ncode=10\r\nname=ALREADY_RUNNING\r\ndesc=Backup process is "
                                          "already running: another zrbackup run (",
                                          0),
              0u)
        << ReadText(ResultPath());
}

// setsid -w waits for the program and returns its exit status, so exitCode and output are the
// program's own. The failure is COMMAND_LINE with code 1, and it names the non-interactive
// options.
TEST_F(ConsoleRunTest, NoTerminalForThePromptIsReported) {
    // setsid: a new session without a controlling terminal.
    auto r = zrtest::Run("/usr/bin/setsid", {"-w", kProgram, "-path", Backup(), "-rsltfile", ResultPath()},
                         Options());
    EXPECT_NE(r.output.find("FAILED - There is no terminal to ask for the password on ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Give the password with -password_file FILE (a file only its owner may read) or "
                            "-password_stdin."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(ReadText(ResultPath()).rfind("[result]\r\ncode=1\r\nname=COMMAND_LINE\r\ndesc=There is no terminal", 0), 0u)
        << ReadText(ResultPath());
}

}  // namespace

namespace {

// Reads /proc/PID/cmdline of a run again and again from before its exec
// until it has ended, and gathers everything it ever showed there.
std::string EveryCommandLineOf(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env, const std::string& input) {
    // `go` holds the child back before exec until the parent is ready to watch; `in` becomes the
    // child's standard input.
    int go[2], in[2];
    if (::pipe(go) != 0 || ::pipe(in) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        ::close(go[1]);
        // The child proceeds only once the parent writes one byte; an end of file without that
        // byte exits with 126.
        if (::read(go[0], &c, 1) != 1) ::_exit(126);
        ::dup2(in[0], 0);
        // Output is discarded, since only the command line is of interest here.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Variables set in the child are inherited through execv.
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(in[0]);
    // The input is written before the child is released, so it must fit the pipe's buffer; closing
    // `in[1]` then gives the child an end of file after it.
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
    ::close(in[1]);
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string seen;
    // From this write on, the child may exec at any moment, and the loop below watches its command
    // line.
    ignored = ::write(go[1], "x", 1);
    ::close(go[1]);
    for (;;) {
        std::ifstream file(path, std::ios::binary);
        // The arguments in cmdline are separated by NUL bytes; find() on the gathered text still
        // matches any single argument.
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Empty while exec swaps the memory in, and for a zombie: only the
        // reaped process counts as gone.
        if (!text.empty() && seen.find(text) == std::string::npos) seen += text + "\n";
        int status;
        // WNOHANG reaps the child without blocking, so the loop ends only once the process is
        // truly gone.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ::waitpid(pid, nullptr, 0);
    return seen;
}

}  // namespace

// The password file is readable only by its owner, so the run accepts it.
TEST_F(ConsoleRunTest, PasswordFromAFileOrStandardInputNeverShowsInTheProcessList) {
    const std::string file = root / "password";
    std::ofstream(file) << "FileSecret\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The runs wait for the run lock a while: the probe sees them working.
    auto lock = HoldRunLock(300);
    const std::string viaFile = EveryCommandLineOf(kProgram, {"-path", Backup(), "-password_file", file}, Env(), "");
    // Without this check, the absence of the secret would prove nothing, because the probe might
    // never have seen the run.
    EXPECT_NE(viaFile.find("-password_file"), std::string::npos) << "the probe saw the run: " << viaFile;
    EXPECT_EQ(viaFile.find("FileSecret"), std::string::npos);
    const std::string viaStdin =
        EveryCommandLineOf(kProgram, {"-path", Backup(), "-password_stdin"}, Env(), "StdinSecret\n");
    EXPECT_NE(viaStdin.find("-password_stdin"), std::string::npos) << viaStdin;
    EXPECT_EQ(viaStdin.find("StdinSecret"), std::string::npos);
}

// Only owner_read is accepted. An accepted file lets the run reach the folder check, which fails
// with "must exist"; a refused file fails with "nobody else can read". Both cases exit non-zero.
TEST_F(ConsoleRunTest, APasswordFileMustBeTheOwnersAlone) {
    const std::string file = root / "password";
    struct Case {
        std::filesystem::perms perms;
        bool accepted;
    } cases[] = {
        {std::filesystem::perms::owner_read, true},
        {std::filesystem::perms::owner_read | std::filesystem::perms::group_read, false},
        {std::filesystem::perms::owner_read | std::filesystem::perms::others_read, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        std::ofstream(file) << "pw\n";
        std::filesystem::permissions(file, c.perms);
        // The run gets as far as its folder check only with a password.
        auto r = Run({"-verify", "-path", Backup(), "-password_file", file});
        EXPECT_EQ(r.output.find("must exist") != std::string::npos, c.accepted) << r.output;
        EXPECT_EQ(r.output.find("nobody else can read") != std::string::npos, !c.accepted) << r.output;
        EXPECT_NE(r.exitCode, 0);
    }
    const std::string link = root / "password-link";
    // A symbolic link to the password file must not get the run as far as the folder check.
    std::filesystem::create_symlink(file, link);
    auto r = Run({"-verify", "-path", Backup(), "-password_file", link});
    EXPECT_EQ(r.output.find("must exist"), std::string::npos) << "a link is no password file: " << r.output;
}
