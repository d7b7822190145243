// A member of zradmins runs zrbackup through real sudo, as the package's rule
// allows, and gets the program's powers and nothing more: what the member
// names is reached with the member's own rights, what the member writes
// into a path cannot forge a line, and the window does not open as root.
// After each run, nothing outside what the member may write has changed,
// byte for byte and mode for mode.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "e2e/e2e_installation.h"

namespace {

namespace fs = std::filesystem;

// A user made for the test, a member of zradmins, allowed to run the built
// program through sudo by a private rule shaped like the package's; all of
// it is removed again (the group too, when the test made it).
class SudoMember {
public:
    explicit SudoMember(const std::string& program) {
        for (uid_t id = 61000 + static_cast<uid_t>(::getpid() % 900); id < 65000; ++id)
            if (!::getpwuid(id) && !::getgrgid(id)) {
                m_id = id;
                break;
            }
        m_name = "zrsudo" + std::to_string(m_id);
        if (!::getgrnam("zradmins")) m_madeAdmins = Ok("/usr/sbin/groupadd", {"-r", "zradmins"});
        const struct group* admins = ::getgrnam("zradmins");
        if (!admins || !Ok("/usr/sbin/groupadd", {"-g", std::to_string(m_id), m_name}) ||
            !Ok("/usr/sbin/useradd", {"-u", std::to_string(m_id), "-g", std::to_string(m_id), "-G", "zradmins",
                                      "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_name}))
            return;
        m_adminsGid = admins->gr_gid;
        // Checked before it is put in place: a broken rule would break sudo.
        const std::string draft = m_draft / "rule";
        std::ofstream(draft) << "Defaults!" << program << " env_keep += \"ZRSUITE_ROOT\"\n"
                             << "%zradmins ALL=(root) NOPASSWD: " << program << "\n";
        if (!Ok("/usr/sbin/visudo", {"-c", "-q", "-f", draft})) return;
        ::chmod(draft.c_str(), 0440);
        m_rule = "/etc/sudoers.d/zrtest_" + m_name;
        m_ready = Ok("/bin/cp", {"-p", draft, m_rule});
    }
    ~SudoMember() {
        if (!m_rule.empty()) ::unlink(m_rule.c_str());
        zrtest::Run("/usr/sbin/userdel", {m_name});
        zrtest::Run("/usr/sbin/groupdel", {m_name});
        if (m_madeAdmins) zrtest::Run("/usr/sbin/groupdel", {"zradmins"});
    }
    SudoMember(const SudoMember&) = delete;
    SudoMember& operator=(const SudoMember&) = delete;

    bool Ready() const { return m_ready; }
    uid_t Uid() const { return m_id; }
    // `command` run by this user through sudo.
    zrtest::RunResult Sudo(const std::vector<std::string>& command,
                           std::vector<std::pair<std::string, std::string>> env = {}) const {
        std::vector<std::string> args{"-n"};
        args.insert(args.end(), command.begin(), command.end());
        return zrtest::Run("/usr/bin/sudo", args, {.env = env, .uid = m_id, .groups = {m_id, m_adminsGid}});
    }

private:
    static bool Ok(const std::string& program, const std::vector<std::string>& args) {
        return zrtest::Run(program, args).exitCode == 0;
    }

    uid_t m_id = 0;
    gid_t m_adminsGid = 0;
    std::string m_name;
    std::string m_rule;
    bool m_madeAdmins = false;
    bool m_ready = false;
    zrtest::TempDir m_draft;
};

// Everything below the given places: kind, owner, group, mode and content.
std::map<std::string, std::string> State(const std::vector<std::string>& places) {
    std::map<std::string, std::string> state;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) value += " " + zrtest::ReadAll(p);
        state[p.string()] = value;
    };
    for (const auto& place : places) {
        add(place);
        std::error_code ec;
        for (fs::recursive_directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
    }
    return state;
}

class SudoE2E : public zrtest::DatabaseE2E {
protected:
    void SetUp() override {
        DatabaseE2E::SetUp();
        if (NotReady()) return;
        m_member = std::make_unique<SudoMember>(Program());
        if (!m_member->Ready()) GTEST_SKIP() << "no user, group or sudo rule could be made for the test";
        // The machine's folders the member may not write, played by these:
        // a root-owned folder others may read (as /etc) and one only root
        // may enter (as /root).
        ASSERT_EQ(::chmod(m_place.Path().c_str(), 0755), 0);
        fs::create_directories(m_system);
        Write(m_system + "/passwd", "root:x:0:0:root:/root:/bin/bash\n", 0644);
        fs::create_directories(m_rootHome);
        ::chmod(m_rootHome.c_str(), 0700);
        Write(m_rootHome + "/.bashrc", "# root's shell\n", 0644);
        Write(m_rootHome + "/password", kPasswordLine, 0600);
        // The member's own folder.
        fs::create_directories(m_home);
        ASSERT_EQ(::chown(m_home.c_str(), m_member->Uid(), m_member->Uid()), 0);
        ::chmod(m_home.c_str(), 0700);
        Write(m_home + "/password", kPasswordLine, 0600);
        ASSERT_EQ(::chown((m_home + "/password").c_str(), m_member->Uid(), m_member->Uid()), 0);
    }

    static void Write(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    zrtest::RunResult Member(std::vector<std::string> args) {
        args.insert(args.begin(), Program());
        return m_member->Sudo(args, {{"ZRSUITE_ROOT", m_root}});
    }

    // What the member may not write: the stand-ins of the machine's folders.
    // (The installation is compared by its digest: its services keep
    // stamping some of its files.)
    std::map<std::string, std::string> Outside() { return State({m_system, m_rootHome}); }

    const std::string kPasswordLine = "backup pass\n";
    std::unique_ptr<SudoMember> m_member;
    zrtest::TempDir m_place;
    std::string m_system = m_place / "etc";
    std::string m_rootHome = m_place / "root";
    std::string m_home = m_place / "home";
};

TEST_F(SudoE2E, WhatTheMemberNamesIsReachedWithTheMembersRights) {
    const std::string forged = m_home + "/a\nevil::0:0::/root:/bin/bash\n";
    const std::string marker = m_home + "/x";
    const std::string quoted = m_rootHome + "/b';touch " + marker + ";'\"";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;         // in the output
        std::string mustNotExist;  // a path the run must not have made
    } cases[] = {
        {"a log file the member may read but not write",
         {"-path", forged, "-password_file", m_home + "/password", "-logfile", m_system + "/passwd"},
         "cannot be opened with your own rights", forged},
        {"a trace file in root's folder",
         {"-path", m_home + "/b-trace", "-password_file", m_home + "/password", "-tl", "4", "-tf",
          m_rootHome + "/.bashrc"},
         "Permission denied", m_home + "/b-trace"},
        {"a result file in root's folder, with a path holding quotes",
         {"-path", quoted, "-password_file", m_home + "/password", "-rsltfile", m_rootHome + "/.bashrc"},
         "Permission denied", ""},
        {"a password file only root may read",
         {"-path", m_home + "/b-password", "-password_file", m_rootHome + "/password"}, "Permission denied",
         m_home + "/b-password"},
        {"a backup folder in root's folder", {"-path", m_rootHome + "/backup", "-password_file", m_home + "/password"},
         "Permission denied", m_rootHome + "/backup"},
        {"a backup folder in a folder others may read",
         {"-path", m_system + "/backup", "-password_file", m_home + "/password"}, "Permission denied",
         m_system + "/backup"},
        {"a restore from a backup only root may read",
         {"-restore", "-path", m_rootHome, "-password_file", m_home + "/password"}, "Permission denied", ""},
        {"a check of a backup only root may read",
         {"-verify", "-path", m_rootHome, "-password_file", m_home + "/password"}, "Permission denied", ""},
    };
    const std::string digest = FullDigest();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Outside();
        const auto r = Member(c.args);
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("\nevil::"), std::string::npos) << r.output;
        EXPECT_EQ(Outside(), before);
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(fs::exists(c.mustNotExist));
        }
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(DigestDifference(FullDigest(), digest), "");
}

// The member's own files: a line the member's path holds is written out,
// never a line of its own, in the log, the trace and the result file.
TEST_F(SudoE2E, APathCannotForgeALine) {
    const std::string forged = m_rootHome + "/a\nevil::0:0::/root:/bin/bash\n";
    const auto r = Member({"-path", forged, "-password_file", m_home + "/password", "-logfile", m_home + "/log",
                           "-rsltfile", m_home + "/result", "-tl", "4", "-tf", m_home + "/trace"});
    EXPECT_NE(r.exitCode, 0) << r.output;
    for (const char* file : {"/log", "/result", "/trace"}) {
        const std::string text = zrtest::ReadAll(m_home + file);
        // The error names the part of the path that could not be made.
        EXPECT_NE(text.find("a\\nevil::0:0::"), std::string::npos) << file << ":\n" << text;
        EXPECT_EQ(text.find("\nevil::"), std::string::npos) << file << ":\n" << text;
        struct stat st {};
        ASSERT_EQ(::stat((m_home + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, m_member->Uid()) << file;
    }
    const std::string result = zrtest::ReadAll(m_home + "/result");
    // "[result]", code=, name= and desc=: no line of the path's own.
    EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 4) << result;
}

// A whole backup through sudo into the member's own folder: root's while
// it fills, the member's once it is done, so the member can check it.
TEST_F(SudoE2E, ABackupGoesToTheMembersFolderAndIsTheMembers) {
    const auto before = Outside();
    auto r = Member({"-path", m_home + "/backups", "-use_ts", "-password_file", m_home + "/password", "-rsltfile",
                     m_home + "/result"});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    std::string folder;
    for (const auto& e : fs::directory_iterator(m_home + "/backups")) folder = e.path().string();
    ASSERT_FALSE(folder.empty());
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, m_member->Uid()) << e.path();
    }
    EXPECT_EQ(zrtest::ReadAll(m_home + "/result"), "[result]\r\ncode=0\r\nname=OK\r\n");
    r = Member({"-verify", "-path", folder, "-password_file", m_home + "/password"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Outside(), before);
}

// Old backups are removed with the member's rights: a folder of root's
// that only looks like one stays as it was.
TEST_F(SudoE2E, OldBackupsAreRemovedWithTheMembersRights) {
    const std::string backups = m_home + "/backups";
    const std::string planted = backups + "/zrbackup2000-01-01#00-00-00";
    fs::create_directories(planted + "/data");
    ASSERT_EQ(::chown(backups.c_str(), m_member->Uid(), m_member->Uid()), 0);
    Write(planted + "/data/file", "root's\n", 0600);
    ::chmod(planted.c_str(), 0755);
    const auto before = State({planted});
    const auto r = Member({"-path", backups, "-use_ts", "-numbackups", "1", "-password_file", m_home + "/password"});
    EXPECT_EQ(State({planted}), before) << r.output;
    int kept = 0;
    for (const auto& e : fs::directory_iterator(backups)) kept += e.path() != planted;
    EXPECT_EQ(kept, 1) << r.output;  // the run's own backup
}

// The window would be root's on the member's display: refused before the
// toolkit starts, on a real X server.
TEST_F(SudoE2E, TheWindowIsRefused) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs xvfb)";
    int display = 90 + ::getpid() % 400;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    const pid_t xvfb = ::fork();
    if (xvfb == 0) {
        ::execl("/usr/bin/Xvfb", "Xvfb", (":" + std::to_string(display)).c_str(), "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket)) << "Xvfb did not start";

    const auto before = Outside();
    const auto r = m_member->Sudo({Program()}, {{"ZRSUITE_ROOT", m_root}, {"DISPLAY", ":" + std::to_string(display)}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("the wizard does not run through sudo"), std::string::npos) << r.output;
    EXPECT_EQ(Outside(), before);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
}

}  // namespace
