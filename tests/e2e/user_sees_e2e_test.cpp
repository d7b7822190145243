// What a user sees of the backups in a folder: a backup killed at any moment
// is never taken for a complete one (not by its name, not by -list, not by
// the README's restore recipe), the next run removes what it left, and
// -list and -json say what the manifests say.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "common/messages.h"
#include "console/pty_run.h"
#include "driver/process.h"
#include "e2e/e2e_installation.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "support/held_tool.h"
#include "support/killed_run.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

class UserSeesE2E : public zrtest::DatabaseE2E {
protected:
    void SetUp() override {
        DatabaseE2E::SetUp();
        if (NotReady()) return;
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        PlaceToolsBesideThisProgram();
    }

    // Runs a time-stamped backup in a child of this process and kills it
    // (SIGKILL) at the first operation of kind `op` on a path that `stops`.
    void KillBackupAt(ZRSTD::IoOp op, const std::function<bool(const std::string&)>& stops) {
        const bool reached = zrtest::KillRunAt([&](ZRSTD::IoOp seen, const std::string& path) { return seen == op && stops(path); },
                                               [&] {
                                                   ZRBK::RunInput request;
                                                   request.wstrBackupPath = m_backups;
                                                   request.bUseTs = true;
                                                   request.wstrSaveCertPswd = kPassword.c_str();
                                                   ZRBK::Process(m_reporter, request);
                                               });
        ASSERT_TRUE(reached) << "the run ended before it was killed";
    }

    // The JSON document of a run with -json: the one line that is an object.
    static nlohmann::json JsonOf(const zrtest::RunResult& r) {
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("{")) return nlohmann::json::parse(line);
        ADD_FAILURE() << "no JSON document in:\n" << r.output;
        return {};
    }

    // What the manifest of `folder` says of itself.
    static std::map<std::string, std::string> ManifestFacts(const std::string& folder) {
        std::map<std::string, std::string> facts;
        std::uint64_t size = 0;
        std::ifstream in(folder + "/zrbackup.manifest");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("tool ")) facts["made_by"] = line.substr(5);
            if (line.starts_with("created ")) facts["created"] = line.substr(8);
            if (line.starts_with("f ")) size += std::stoull(line.substr(line.find(' ', 2) + 1));
        }
        facts["made_by"] = std::regex_replace(facts["made_by"], std::regex("%20"), " ");
        facts["size"] = std::to_string(size);
        return facts;
    }
};

TEST_F(UserSeesE2E, AKilledBackupIsNeverTakenForACompleteOneAndTheNextRunRemovesIt) {
    const std::string first = Backup();
    auto partialsNow = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_backups))
            if (e.path() != first) names.push_back(e.path().filename());
        return names;
    };
    // Killed while it copies its first file; the next run, killed once its
    // manifest is written, just before it would take its final name, has
    // removed what the first left.
    KillBackupAt(ZRSTD::IoOp::kCopy, [](const std::string& path) { return path.find(".partial/") != std::string::npos; });
    const std::vector<std::string> early = partialsNow();
    ASSERT_EQ(early.size(), 1u);
    sleep(1);  // time-stamped names have seconds
    KillBackupAt(ZRSTD::IoOp::kRename, [&](const std::string& path) { return path.starts_with(m_backups + "/zrbackup"); });
    const std::vector<std::string> partials = partialsNow();
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_NE(partials[0], early[0]);
    for (const auto& name : {early[0], partials[0]})
        EXPECT_TRUE(name.starts_with(".zrbackup") && name.ends_with(".partial")) << name;
    EXPECT_TRUE(fs::exists(m_backups + "/" + partials[0] + "/zrbackup.manifest")) << "killed after its manifest";

    // The README's recipe picks the complete backup.
    auto recipe = zrtest::Run("/bin/sh", {"-c", "ls -d \"$0\"/zrbackup* | tail -n 1", m_backups});
    EXPECT_EQ(recipe.output, first + "\n");

    // -list and -json: the complete one as its manifest says, the others partial.
    auto list = Zrbackup({"-list", "-path", m_backups, "-password", kPassword, "-json"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const nlohmann::json doc = JsonOf(list);
    EXPECT_EQ(doc["schema"], "zrbackup/1");
    EXPECT_EQ(doc["operation"], "list");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["code_name"], "OK");
    ASSERT_EQ(doc["backups"].size(), 2u) << doc.dump();
    const auto facts = ManifestFacts(first);
    for (const auto& b : doc["backups"]) {
        if (b["location"] == first) {
            EXPECT_EQ(b["state"], "complete");
            EXPECT_EQ(b["created"], facts.at("created"));
            EXPECT_EQ(b["made_by"], facts.at("made_by"));
            // The folder's files: those the manifest lists, and the manifest.
            EXPECT_EQ(b["size"].get<std::uint64_t>(),
                      std::stoull(facts.at("size")) + fs::file_size(first + "/zrbackup.manifest"));
            EXPECT_EQ(b["password"], "opens");
        } else {
            EXPECT_EQ(b["state"], "partial") << b.dump();
        }
    }
    auto wrong = Zrbackup({"-list", "-path", m_backups, "-password", "not it"});
    EXPECT_EQ(wrong.exitCode, 0) << wrong.output;
    EXPECT_NE(wrong.output.find(fs::path(first).filename().string() + "  " + facts.at("created")), std::string::npos)
        << wrong.output;
    EXPECT_NE(wrong.output.find("complete  the password does not open it"), std::string::npos) << wrong.output;

    // The next run into the same folder removes it, and says so.
    auto next = Zrbackup({"-path", m_backups, "-use_ts", "-password", kPassword, "-json"});
    ASSERT_TRUE(next.exitCode == 0) << next.output;
    for (const auto& name : partials) {
        EXPECT_FALSE(fs::exists(m_backups + "/" + name));
        EXPECT_NE(next.output.find("Removing the unfinished backup '" + m_backups + "/" + name), std::string::npos)
            << next.output;
    }
    const nlohmann::json run = JsonOf(next);
    EXPECT_EQ(run["operation"], "backup");
    EXPECT_EQ(run["ok"], true);
    const std::string made = run["backup"];
    EXPECT_TRUE(fs::exists(made + "/zrbackup.manifest")) << made;
    EXPECT_TRUE(fs::path(made).filename().string().starts_with("zrbackup")) << made;
}

// What a user watches. On a terminal the dump shows how far it has come on
// its step's line, in place, and the finished run then reads as the same run
// does in a pipe: one line per step, never a carriage return. A restore says
// that it starts the services before its last line, the success line.
TEST_F(UserSeesE2E, ProgressIsShownInPlaceOnATerminalAndOnceInALog) {
    m_server.AddBulkTable("zrsrv_db.bulk", 32);
    const std::vector<std::string> args{"-path", m_backups, "-use_ts", "-password", kPassword};
    zrtest::PtyRun run(Program(), args, {{"ZRSUITE_ROOT", m_root}});
    int status = 0;
    {
        // The dump held halfway for a while, so that the line shows how far
        // it has come on any machine, however fast it dumps.
        const zrtest::MidwayHold dump("zrsqldmp", [] { return false; }, std::chrono::seconds(2));
        status = run.Finish();
        EXPECT_TRUE(dump.Held()) << "the dump was never seen halfway";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Output();
    EXPECT_TRUE(std::regex_search(
        run.Output(), std::regex("\r[0-9:]+ \tBacking up database[.]{3} [0-9.]+ [KMG]B of [0-9.]+ [KMG]B [(][0-9]+ %[)][^\r\n]*\x1b\\[K")))
        << run.Output();
    sleep(1);  // time-stamped names have seconds
    const zrtest::RunResult piped = zrtest::Run(Program(), args);
    ASSERT_TRUE(Succeeded(piped)) << piped.output;
    EXPECT_EQ(piped.output.find_first_of("\r\x1b"), std::string::npos) << piped.output;
    // The same lines, times and sizes aside.
    auto shape = [](const std::string& text) {
        std::string out = std::regex_replace(text, std::regex("[0-9]+:[0-9]+:[0-9]+"), "T");
        out = std::regex_replace(out, std::regex("[(][0-9][^)]*[)]"), "(E)");
        return std::regex_replace(out, std::regex("[0-9]+[.][0-9]+ MB"), "N MB");
    };
    EXPECT_EQ(shape(zrtest::ScreenText(run.Output())), shape(piped.output));

    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(m_backups)) made.push_back(e.path());
    std::sort(made.begin(), made.end());
    ASSERT_EQ(made.size(), 2u);
    const auto restore = Zrbackup({"-restore", "-path", made.back(), "-password", kPassword});
    ASSERT_TRUE(Succeeded(restore)) << restore.output;
    const std::string& said = restore.output;
    EXPECT_EQ(said.find_first_of("\r\x1b"), std::string::npos) << said;
    EXPECT_TRUE(std::regex_search(said, std::regex("\tRestoring database[.]{3}OK [(][^)]*[)]\n"))) << said;
    const size_t services = said.find("\tStarting the Administration Server's services...OK (");
    const size_t success = said.find("\tOperation completed successfully !\n\n");
    EXPECT_LT(services, success) << said;
    EXPECT_EQ(success + std::string_view("\tOperation completed successfully !\n\n").size(), said.size()) << said;
}

// SIGINT (Ctrl+C) and SIGTERM (systemctl stop) at several moments of a
// backup and a restore: the run stops, says so, brings the services back,
// keeps nothing of a backup, rolls a restore back, and leaves its result
// file and failure event.
TEST_F(UserSeesE2E, ASignalStopsTheRunCleanlyAtSeveralMoments) {
    const std::string backup = Backup();
    const std::string before = FullDigest();
    struct Case {
        int signo;
        bool restore;
        const char* moment;  // the step line after which the signal goes
    } cases[] = {
        {SIGINT, false, "Backing up Administration Server settings..."},
        {SIGTERM, false, "Backing up database..."},
        {SIGTERM, false, "Opening SCM..."},
        {SIGINT, true, "Restoring database..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signo)) + " after " + c.moment);
        const std::string result = m_work / "result.ini";
        std::vector<std::string> args{"-password", kPassword, "-rsltfile", result};
        if (c.restore) args.insert(args.end(), {"-restore", "-path", backup});
        else args.insert(args.end(), {"-path", m_backups, "-use_ts"});
        const size_t eventsBefore = ReadText(m_root + "/log/events.jsonl").size();
        zrtest::PtyRun run(Program(), args, {{"ZRSUITE_ROOT", m_root}});
        ASSERT_TRUE(run.ReadUntil(c.moment)) << run.Output();
        ::kill(run.Pid(), c.signo);
        const int status = run.Finish();
        ASSERT_TRUE(WIFEXITED(status)) << run.Output();
        EXPECT_EQ(WEXITSTATUS(status), 16) << run.Output();
        EXPECT_NE(run.Output().find("FAILED - The run was interrupted (SIG"), std::string::npos) << run.Output();
        EXPECT_EQ(ReadText(result).rfind("[result]\r\ncode=16\r\nname=INTERRUPTED\r\ndesc=The run was interrupted", 0), 0u)
            << ReadText(result);
        const std::string events = ReadText(m_root + "/log/events.jsonl").substr(eventsBefore);
        EXPECT_NE(events.find(c.restore ? "restoring server data from a backup failed" : "backing up server data failed"),
                  std::string::npos)
            << events;
        EXPECT_TRUE(ServerRunning());
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(m_backups))
            if (e.path() != backup) left.push_back(e.path());
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    }
}

// -check runs what a run checks before it holds the services and holds
// nothing: a read-only folder, a wrong password for a restore and a folder
// that is not empty are refused with the run's codes, a sound run passes,
// and no service, event, lock or folder is touched.
TEST_F(UserSeesE2E, ThePreflightCheckRefusesWhatTheRunWouldAndHoldsNothing) {
    const std::string backup = Backup();
    const std::string readOnly = m_work / "readonly";
    fs::create_directories(readOnly);
    ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{readOnly};
    const std::string events = ReadText(m_root + "/log/events.jsonl");
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"-path", m_backups, "-use_ts", "-password", kPassword}, 0, "the run can start"},
        {{"-path", readOnly, "-use_ts"}, 6, "'" + readOnly + "' cannot be written"},
        {{"-path", m_backups}, 7, "must be empty"},
        {{"-restore", "-path", backup, "-password", "not it"}, 6, "FAILED - Invalid password"},
        {{"-restore", "-path", backup, "-password", kPassword, "-json"}, 0, "\"operation\":\"check\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-check");
        SCOPED_TRACE(args[1]);
        auto r = Zrbackup(args);
        EXPECT_EQ(r.exitCode, c.exit) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Opening SCM"), std::string::npos) << r.output;
    }
    EXPECT_EQ(ReadText(m_root + "/log/events.jsonl"), events) << "no run started";
    EXPECT_TRUE(fs::is_empty(readOnly));
    std::vector<std::string> inBackups;
    for (const auto& e : fs::directory_iterator(m_backups)) inBackups.push_back(e.path());
    EXPECT_EQ(inBackups, std::vector<std::string>{backup});
    EXPECT_TRUE(ServerRunning());
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
}

// -check asks the service manager for each service a run stops and stops
// none: one the manager does not know is left out, as the run leaves it;
// a manager that cannot be reached refuses with the run's code 4 and names
// the service, before anything is held or written.
TEST_F(UserSeesE2E, ThePreflightCheckAsksTheServiceManagerAndStopsNothing) {
    const std::string conf = m_root + "/run/supervisord.conf";
    struct PutBack {
        std::string path, text;
        ~PutBack() { std::ofstream(path) << text; }
    } putBack{conf, ReadText(conf)};
    auto rewrite = [&](const std::string& from, const std::string& upTo, const std::string& with) {
        std::string text = ReadText(conf);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, text.find(upTo, at) - at, with);
        std::ofstream(conf) << text;
    };
    // Name, state and pid of each program, from supervisord itself (its
    // socket named here, whatever the configuration says).
    auto statuses = [&] {
        auto r = zrtest::Run("/usr/bin/supervisorctl",
                             {"-c", conf, "-s", "unix://" + m_root + "/run/supervisor.sock", "status"});
        std::istringstream lines(r.output);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name, state, pidWord, pid;
            words >> name >> state >> pidWord >> pid;
            kept += name + " " + state + (pidWord == "pid" ? " " + pid : "") + "\n";
        }
        return kept;
    };
    const std::string events = ReadText(m_root + "/log/events.jsonl");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int exit;
        std::string says;
    } cases[] = {
        {"every service runs", [] {}, 0, "services: OK (supervisord: 5 services, 5 running)"},
        {"the manager does not know one",
         [&] {
             rewrite("[program:zrwebsrv]", "\n[", "");
             zrtest::Run("/usr/bin/supervisorctl", {"-c", conf, "update"});
         },
         0, "services: OK (supervisord: 5 services, 4 running, 1 not installed)"},
        {"the manager cannot be reached",
         [&] { rewrite("serverurl=", "\n", "serverurl=unix://" + m_root + "/run/gone.sock"); }, 4,
         "The service 'zradminserver' cannot be controlled through the service manager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::string before = statuses();
        ASSERT_NE(before.find("zradminserver RUNNING"), std::string::npos) << before;
        auto r = Zrbackup({"-path", m_backups, "-use_ts", "-password", kPassword, "-check"});
        EXPECT_EQ(r.exitCode, c.exit) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Opening SCM"), std::string::npos) << r.output;
        EXPECT_EQ(statuses(), before) << "no service was stopped or started";
    }
    EXPECT_EQ(ReadText(m_root + "/log/events.jsonl"), events) << "no run started";
    EXPECT_FALSE(fs::exists(m_backups) && !fs::is_empty(m_backups));
}

}  // namespace
