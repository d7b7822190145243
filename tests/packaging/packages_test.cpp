// The Debian packages: what they carry, and what installing, using,
// removing and purging them does to a throwaway minimal Debian
// system (scripts/test-root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "console/usage.h"
#include "packages.h"

namespace {

namespace fs = std::filesystem;
using namespace zrpkgtest;

// Path (without the leading ".") to the mode column of "dpkg-deb --contents",
// with " -> TARGET" kept for links.
std::map<std::string, std::string> Contents(const std::string& deb) {
    // Each "dpkg-deb --contents" line starts with the ten-character mode column and ends with the
    // path after " ./", so both are cut out by position and keyed by path; a path listed twice
    // keeps the mode of its last line.
    auto r = zrtest::Run("/usr/bin/dpkg-deb", {"--contents", deb});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> entries;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // Lines without " ./" carry no entry and are skipped.
        const size_t path = line.find(" ./");
        if (path == std::string::npos) continue;
        // Starting two characters past the space keeps the leading "/": " ./usr/bin/zrbackup ->
        // ../lib/zrbackup/zrbackup" gives "/usr/bin/zrbackup -> ../lib/zrbackup/zrbackup", so a
        // link's key holds its target too.
        std::string name = line.substr(path + 2);
        // Folders end in "/" and lose it, but the root entry "./" becomes "/" and keeps it,
        // because its size is 1.
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        // The first ten characters are the type letter and the nine permission letters, such as
        // "lrwxrwxrwx" for a link.
        entries[name] = line.substr(0, 10);
    }
    return entries;
}

// The raw output is returned with its trailing newline and without checking the exit code, so
// callers search it with find rather than compare it.
std::string Field(const std::string& deb, const std::string& field) {
    return zrtest::Run("/usr/bin/dpkg-deb", {"--field", deb, field}).output;
}

// Only the listed paths are checked, so extra files in a package do not fail this test; a missing
// path stops it at once.
TEST(Packages, CarryThePartsWithTheirModesAndComputedDependencies) {
    const auto program = Contents(Deb("zrbackup"));
    const std::map<std::string, std::string> expected = {
        {"/usr/lib/zrbackup/zrbackup", "-rwxr-xr-x"},
        {"/usr/lib/zrbackup/zrsqldmp", "-rwxr-xr-x"},
        {"/usr/lib/zrbackup/zrcmdbrs", "-rwxr-xr-x"},
        {"/usr/bin/zrbackup -> ../lib/zrbackup/zrbackup", "lrwxrwxrwx"},
        {"/usr/share/man/man1/zrbackup.1.gz", "-rw-r--r--"},
        {"/usr/share/bash-completion/completions/zrbackup", "-rw-r--r--"},
        {"/lib/systemd/system/zrbackup@.service", "-rw-r--r--"},
        {"/lib/systemd/system/zrbackup@.timer", "-rw-r--r--"},
        {"/etc/logrotate.d/zrbackup", "-rw-r--r--"},
        {"/etc/sudoers.d/zrbackup", "-r--r-----"},
        {"/usr/share/doc/zrbackup/copyright", "-rw-r--r--"},
        {"/usr/share/doc/zrbackup/changelog.gz", "-rw-r--r--"},
        {"/usr/share/doc/zrbackup/console.md", "-rw-r--r--"},
    };
    // The first listed path not in the package ends the test through ASSERT_NE, before its mode
    // would be read.
    for (const auto& [path, mode] : expected) {
        auto it = program.find(path);
        ASSERT_NE(it, program.end()) << path;
        EXPECT_EQ(it->second, mode) << path;
    }
    // dpkg-shlibdeps found the libraries; the tools the program starts are named.
    const std::string depends = Field(Deb("zrbackup"), "Depends");
    // Each name is matched as a substring of the whole Depends field, so version constraints and
    // alternatives are ignored.
    for (const char* package : {"adduser", "mariadb-client", "libc6", "libmariadb3", "libacl1"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    // The console has no window: neither Qt nor the window program.
    EXPECT_EQ(depends.find("qt"), std::string::npos) << depends;
    // The window program must live only in zrbackup-wizard.
    EXPECT_FALSE(program.count("/usr/lib/zrbackup/zrbackup-wizard"));
    // The conffiles member is compared exactly, so its order and the final newline both matter.
    EXPECT_EQ(zrtest::Run("/usr/bin/dpkg-deb", {"--info", Deb("zrbackup"), "conffiles"}).output,
              "/etc/logrotate.d/zrbackup\n/etc/sudoers.d/zrbackup\n");

    // zrsuite-tools is checked the same way: each listed program must be present and executable.
    const auto tools = Contents(Deb("zrsuite-tools"));
    for (const char* path : {"/usr/bin/zrsuite", "/usr/libexec/zrsuite/zrsrvd"}) {
        ASSERT_TRUE(tools.count(path)) << path;
        EXPECT_EQ(tools.at(path), "-rwxr-xr-x") << path;
    }
    // Only the presence of the manual page is checked, not its mode.
    EXPECT_TRUE(tools.count("/usr/share/man/man1/zrsuite.1.gz"));
    // The tools have no window.
    EXPECT_EQ(Field(Deb("zrsuite-tools"), "Depends").find("qt6"), std::string::npos);

    // The window: its program and help page beside the console's, Qt, and
    // the console program of the same version, which starts it.
    const auto window = Contents(Deb("zrbackup-wizard"));
    // The expected entries are a temporary map, so the paths are walked in sorted order.
    for (const auto& [path, mode] : std::map<std::string, std::string>{
             {"/usr/lib/zrbackup/zrbackup-wizard", "-rwxr-xr-x"},
             {"/usr/lib/zrbackup/zrbackup-help.html", "-rw-r--r--"},
             {"/usr/share/doc/zrbackup-wizard/copyright", "-rw-r--r--"},
             {"/usr/share/doc/zrbackup-wizard/wizard.md", "-rw-r--r--"}}) {
        ASSERT_TRUE(window.count(path)) << path;
        EXPECT_EQ(window.at(path), mode) << path;
    }
    const std::string windowDepends = Field(Deb("zrbackup-wizard"), "Depends");
    // The exact pin "zrbackup (= VERSION)" is required, not just any dependency on zrbackup.
    for (const std::string& package : {std::string("libqt6widgets6"), "zrbackup (= " + std::string(ZR_VERSION) + ")"})
        EXPECT_NE(windowDepends.find(package), std::string::npos) << package << " in " << windowDepends;
}

// What lintian still says (information only) and why is in docs/packaging.md.
TEST(Packages, LintianFindsNoErrorAndNoWarning) {
    // With --fail-on error,warning, lintian exits non-zero when any tag of either kind is found;
    // informational tags still pass.
    auto r = zrtest::Run("/usr/bin/lintian",
                         {"--fail-on", "error,warning", Deb("zrbackup"), Deb("zrbackup-wizard"), Deb("zrsuite-tools")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// How the copy differs from the system below it, path by path: a removal, or a
// file, link or folder with its type, mode, owner and content. dpkg's own
// records and caches do not count.
std::map<std::string, std::string> Differences(const zrtest::ThrowawaySystem& system) {
    // Prefixes are matched at the start of the relative path. Because "var/lib/dpkg/" ends in a
    // slash, the folder var/lib/dpkg itself is still compared; only what lies under it is skipped.
    const std::vector<std::string> bookkeeping = {"var/lib/dpkg/", "var/log/dpkg.log", "var/cache/man/",
                                                  "etc/group-", "etc/gshadow-"};
    // A path is described by its st_mode in decimal (type and permissions), its uid:gid, and its
    // whole content for a file or its target for a link. Times are left out, so a file rewritten
    // with the same bytes counts as unchanged.
    auto describe = [](const std::string& path, const struct stat& st) {
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) text += " " + zrtest::ThrowawaySystem::ReadAll(path);
        if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
        return text;
    };
    std::map<std::string, std::string> differences;
    // Every path in the changes folder is visited, and each is compared with the same path in
    // Base().
    for (const auto& entry : fs::recursive_directory_iterator(system.Changes())) {
        const std::string rel = fs::relative(entry.path(), system.Changes()).string();
        if (std::any_of(bookkeeping.begin(), bookkeeping.end(), [&](auto& p) { return rel.rfind(p, 0) == 0; })) continue;
        // Both stat buffers start zeroed; the result of the first lstat is not checked.
        struct stat copy {}, original {};
        ::lstat(entry.path().c_str(), &copy);
        // A character device with device number 0,0 in the changes folder is taken as the mark of
        // a path removed from the system below.
        if (S_ISCHR(copy.st_mode) && copy.st_rdev == makedev(0, 0)) {
            differences[rel] = "removed";
            continue;
        }
        const std::string now = describe(entry.path(), copy);
        // For a path that was not there before, the lstat below fails, and the path is recorded as
        // new.
        const std::string before = system.Base() + "/" + rel;
        // A folder that has the same mode and owner in both places is not recorded, even when
        // files inside it changed; those files show up as entries of their own.
        if (::lstat(before.c_str(), &original) != 0 || describe(before, original) != now) differences[rel] = now;
    }
    return differences;
}

// What differs between the copy now and the copy before (paths only).
std::string Leftovers(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    // Paths that are new or described differently in after are listed. Paths from before that are
    // missing in after are listed with the first 40 characters of their old description. Identical
    // maps give "", for example before {} and after {"etc/x": ...} give "/etc/x\n".
    std::string found;
    for (const auto& [path, what] : after)
        if (!before.count(path) || before.at(path) != what) found += "/" + path + "\n";
    for (const auto& [path, what] : before)
        if (!after.count(path)) found += "/" + path + " (as before: " + what.substr(0, 40) + ")\n";
    return found;
}

// This is one folder the installation must create, with its expected permission bits and group.
struct Folder {
    std::string path;
    // The value is compared with st_mode & 07777, so setuid, setgid and sticky bits count as well.
    unsigned mode;
    bool group;  // belongs to the group zradmins
};

TEST(Packages, InstallRunRemoveAndPurgeLeaveNothingBehind) {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    zrtest::ThrowawaySystem system;
    // The baseline is taken before installing, so whatever the copy already differs by is not
    // blamed on the packages.
    const auto before = Differences(system);
    auto r = Dpkg(system, {"--install", Deb("zrbackup"), Deb("zrbackup-wizard"), Deb("zrsuite-tools")});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // The group and the installation's folders.
    const std::string group = zrtest::ThrowawaySystem::ReadAll(system.Path() + "/etc/group");
    // The leading newline anchors the match at the start of a line, so a group whose name only
    // ends in "zradmins" is not taken; the entry must not be the file's first line.
    const size_t line = group.find("\nzradmins:");
    ASSERT_NE(line, std::string::npos) << group;
    // The gid starts after the second colon of the entry: for "zradmins:x:998:" the first find
    // lands on the colon after the name, the second on the colon after "x", and stoul reads 998,
    // stopping at the next colon.
    const gid_t admins = static_cast<gid_t>(std::stoul(group.substr(group.find(':', group.find(':', line + 1) + 1) + 1)));
    for (const Folder& f : std::vector<Folder>{{kRoot, 0755, false},
                                               {kRoot + "/etc", 0750, true},
                                               {kRoot + "/data", 0750, true},
                                               {kRoot + "/log", 0750, true},
                                               {kRoot + "/run", 0750, true},
                                               {"/etc/zrbackup", 0700, false}}) {
        struct stat st {};
        ASSERT_EQ(::stat((system.Path() + f.path).c_str(), &st), 0) << f.path;
        // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
        EXPECT_EQ(st.st_uid, 0u) << f.path;
        EXPECT_EQ(st.st_gid, f.group ? admins : 0u) << f.path;
    }

    // The program from the path, its manual pages from man.
    r = system.Run({"zrbackup", "-?"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The help output must contain the console's usage text somewhere, not be equal to it.
    EXPECT_NE(r.output.find(ZRBK::UsageText()), std::string::npos) << r.output;
    r = system.Run({"zrsuite"});
    // Run without a command, zrsuite exits with 2 and lists its commands, "zrsuite protect" among
    // them.
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("zrsuite protect"), std::string::npos) << r.output;
    for (const char* page : {"zrbackup", "zrsuite"}) {
        // "man -w" prints the file it would show, which proves the page is found under the
        // standard path.
        r = system.Run({"man", "-w", page});
        EXPECT_EQ(r.output, std::string("/usr/share/man/man1/") + page + ".1.gz\n");
        // A fixed MANWIDTH makes the layout independent of the terminal, and --warnings makes man
        // report markup problems.
        r = system.Run({"man", "--warnings", "-E", "UTF-8", "-l", std::string("/usr/share/man/man1/") + page + ".1.gz"},
                       {.env = {{"MANWIDTH", "80"}}});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // groff's warnings name their source as "<standard input>", so if that text is absent the
        // page was rendered without warnings.
        EXPECT_EQ(r.output.find("<standard input>"), std::string::npos) << r.output;
    }

    // Without console options zrbackup becomes the window program, which
    // finds no display here; without the window's package it says so.
    r = system.Run({"zrbackup", "-nofirstpage"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("no display is available"), std::string::npos) << r.output;
    r = Dpkg(system, {"--remove", "zrbackup"});
    // dpkg refuses to remove zrbackup while zrbackup-wizard, which depends on it, is still
    // installed.
    EXPECT_NE(r.exitCode, 0) << "the window needs the console program: " << r.output;
    r = Dpkg(system, {"--purge", "zrbackup-wizard"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(fs::exists(system.Path() + "/usr/lib/zrbackup/zrbackup-wizard"));
    EXPECT_FALSE(fs::exists(system.Path() + "/usr/lib/zrbackup/zrbackup-help.html"));
    r = system.Run({"zrbackup", "-nofirstpage"});
    // Once the window package is purged, starting the window gives exit code 255 and names the
    // missing package, while the console options below still work.
    EXPECT_EQ(r.exitCode, 255) << r.output;
    EXPECT_NE(r.output.find("is not installed (package zrbackup-wizard)"), std::string::npos) << r.output;
    r = system.Run({"zrbackup", "-?"});
    EXPECT_EQ(r.exitCode, 0) << r.output;

    // Removed: the programs go, the configuration stays.
    r = Dpkg(system, {"--remove", "zrbackup", "zrsuite-tools"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // symlink_status checks the link itself, so a dangling /usr/bin link would still count as left
    // behind.
    for (const char* path : {"/usr/bin/zrbackup", "/usr/lib/zrbackup", "/usr/bin/zrsuite", "/lib/systemd/system/zrbackup@.service"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(system.Path() + path))) << path;
    // A plain remove keeps conffiles such as the logrotate rule; only the purge below deletes
    // them.
    EXPECT_TRUE(fs::exists(system.Path() + "/etc/logrotate.d/zrbackup"));

    // Purged: nothing is left.
    r = Dpkg(system, {"--purge", "zrbackup", "zrsuite-tools"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // After the purge the copy must differ from the baseline only in dpkg's own bookkeeping.
    EXPECT_EQ(Leftovers(before, Differences(system)), "");
}

// A purge keeps an installation: its settings, data and event log are not
// the program's to remove.
TEST(Packages, APurgeKeepsTheInstallationThatUsesTheFolders) {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    zrtest::ThrowawaySystem system;
    auto r = InstallBoth(system);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string root = system.Path() + kRoot;
    // These files are written through the host path into the copy, standing for what a running
    // installation leaves in its folders.
    std::ofstream(root + "/etc/ss_srv.sqlite") << "settings";
    std::ofstream(root + "/log/events.jsonl") << "{}\n";
    std::ofstream(root + "/log/zrbackup.trace.log") << "trace\n";
    std::ofstream(root + "/run/zrbacklup-mutex.lock");
    r = Dpkg(system, {"--purge", "zrbackup", "zrsuite-tools"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(fs::exists(root + "/etc/ss_srv.sqlite"));
    EXPECT_TRUE(fs::exists(root + "/log/events.jsonl"));
    // The trace log is removed by the purge, while settings and the event log are kept.
    EXPECT_FALSE(fs::exists(root + "/log/zrbackup.trace.log"));
    EXPECT_FALSE(fs::exists(root + "/run"));  // emptied, so gone
    // The group stays after the purge, since kept files may still belong to it.
    EXPECT_NE(zrtest::ThrowawaySystem::ReadAll(system.Path() + "/etc/group").find("\nzradmins:"), std::string::npos);
}

// The program tells a member of zradmins who is not root to use sudo: the
// package's rule lets members, and no one else, run it as root.
TEST(Packages, MembersOfZradminsMayRunTheProgramThroughSudo) {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    zrtest::ThrowawaySystem system;
    auto r = InstallBoth(system);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // visudo --strict also rejects rules that are valid but ambiguous in this file.
    r = system.Run({"visudo", "--check", "--strict", "--file", "/etc/sudoers.d/zrbackup"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (const auto& [user, member] : {std::pair{"zrtest-admin", true}, std::pair{"zrtest-other", false}}) {
        std::vector<std::string> add{"useradd", "--no-create-home", user};
        // Only the member is put into zradmins; the other user stays outside the group.
        if (member) add.insert(add.end(), {"--groups", "zradmins"});
        ASSERT_EQ(system.Run(add).exitCode, 0) << user;
        for (const char* command : {"/usr/bin/zrbackup", "/usr/bin/zrsuite"}) {
            // "sudo --list --other-user USER COMMAND" exits with 0 when USER may run COMMAND
            // through sudo and with 1 when not.
            r = system.Run({"sudo", "--list", "--other-user", user, command});
            // Membership allows zrbackup alone; zrsuite must be refused to both users.
            const bool allowed = member && std::string(command) == "/usr/bin/zrbackup";
            EXPECT_EQ(r.exitCode, allowed ? 0 : 1) << user << " " << command << ": " << r.output;
        }
    }
}

TEST(Packages, LogrotateRotatesTheEventLogAndTheTraces) {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    zrtest::ThrowawaySystem system;
    auto r = InstallBoth(system);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string log = system.Path() + kRoot + "/log";
    // Each round appends a line, so logrotate finds a non-empty file, and sets the modes the
    // programs give their files: 0640 for the event log and 0600 for traces.
    auto rotate = [&] {
        for (const char* name : {"events.jsonl", "zrbackup.trace.log"}) {
            std::ofstream(log + "/" + name, std::ios::app) << "a line\n";
            fs::permissions(log + "/" + name, name[0] == 'e' ? fs::perms(0640) : fs::perms(0600));
        }
        // --force rotates regardless of schedule, and a state file of its own keeps runs apart
        // from the system's state.
        auto run = system.Run({"logrotate", "--force", "--state", "/tmp/logrotate.state", "/etc/logrotate.d/zrbackup"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // Empty output means logrotate printed no warning about the rule.
        EXPECT_EQ(run.output, "");
    };
    rotate();
    // After two rounds the test expects no current file, a plain ".1" and a compressed ".2.gz", so
    // the rule must neither recreate the file nor compress the newest rotated copy.
    rotate();
    // The programs make their files anew; the newest old one stays plain.
    for (const char* name : {"events.jsonl", "zrbackup.trace.log"}) {
        const std::string file = log + "/" + name;
        EXPECT_FALSE(fs::exists(file)) << name;
        EXPECT_TRUE(fs::exists(file + ".1")) << name;
        EXPECT_TRUE(fs::exists(file + ".2.gz")) << name;
        // Rotation must keep each file's mode through renaming and compression.
        EXPECT_EQ(fs::status(file + ".1").permissions(), fs::status(file + ".2.gz").permissions()) << name;
    }
    // Traces must stay readable by root alone after rotation.
    EXPECT_EQ(fs::status(log + "/zrbackup.trace.log.1").permissions(), fs::perms(0600));
}

TEST(Packages, UnitsPassSystemdAnalyzeVerify) {
    if (!zrtest::CanBootThrowawaySystem()) GTEST_SKIP() << "needs root, systemd-nspawn and nsenter (scripts/setup)";
    zrtest::ThrowawaySystem system;
    auto r = InstallBoth(system);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // An instance as a file of its own: verify then reads the template with
    // the instance's name put in.
    const std::string units = "/opt/zrtest-units";  // (nspawn mounts its own /run)
    fs::create_directories(system.Path() + units);
    // Both templates are copied under the instance name "var-backups-fd", so verify checks them
    // with that name filled in.
    for (const char* kind : {"service", "timer"})
        fs::copy_file(system.Path() + "/lib/systemd/system/zrbackup@." + kind,
                      system.Path() + units + "/zrbackup@var-backups-fd." + kind);
    r = system.Run({"systemd-analyze", "verify", units + "/zrbackup@var-backups-fd.service",
                    units + "/zrbackup@var-backups-fd.timer"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Empty output means verify found nothing to warn about, not just no errors.
    EXPECT_EQ(r.output, "");
}

}  // namespace
