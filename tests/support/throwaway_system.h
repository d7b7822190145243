// A throwaway Debian system for tests that install packages or need systemd
// as the service manager: an overlay of the minimal system that
// scripts/test-root makes once (none of this machine's own files), whose
// changes go to a tmpfs and are dropped at the end. Commands run in it with
// systemd-nspawn; Boot() starts systemd in it as a container, and Exec()
// runs commands in the booted system.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/owned.h"
#include "support/run.h"

namespace zrtest {

// True where this process runs under systemd as the service manager.
inline bool RunsUnderSystemd() { return ::access("/run/systemd/system", F_OK) == 0; }

// systemd-nspawn and nsenter, found on the usual paths; empty when missing.
inline std::string SystemTool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

inline bool CanBootThrowawaySystem() {
    return ::geteuid() == 0 && !SystemTool("systemd-nspawn").empty() && !SystemTool("nsenter").empty();
}

// systemd-nspawn --keep-unit puts the container in "payload" below the
// caller's own cgroup, so two containers booted at once from one cgroup
// would share it: a unit stopped or failing in one would take its namesake
// in the other with it. Each container gets a cgroup of its own in every
// hierarchy systemd uses, removed once the container is gone.
class OwnCgroup {
public:
    OwnCgroup() {
        static std::atomic<int> next{0};
        const std::string name = "zrtest-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
            const std::string mount = controllers == "name=systemd" ? "/sys/fs/cgroup/systemd"
                                      : controllers.empty()         ? UnifiedMount()
                                                                    : std::string();
            if (mount.empty() || ::access(mount.c_str(), W_OK) != 0) continue;
            const std::string dir = mount + (path == "/" ? "" : path) + "/" + name;
            if (::mkdir(dir.c_str(), 0755) == 0) m_procs.push_back(dir + "/cgroup.procs");
        }
    }
    ~OwnCgroup() {
        for (const auto& procs : m_procs) RemoveTree(std::filesystem::path(procs).parent_path());
    }
    OwnCgroup(const OwnCgroup&) = delete;
    OwnCgroup& operator=(const OwnCgroup&) = delete;

    // Moves the calling process in; only async-signal-safe calls, for the
    // child between fork and exec.
    void Enter() const noexcept {
        for (const auto& procs : m_procs) {
            const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) continue;
            [[maybe_unused]] const auto written = ::write(fd, "0", 1);
            ::close(fd);
        }
    }

private:
    static std::string UnifiedMount() {
        struct statfs fs {};
        if (::statfs("/sys/fs/cgroup", &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return "/sys/fs/cgroup";
        return "/sys/fs/cgroup/unified";
    }
    // A cgroup folder goes with rmdir once its own subfolders are gone.
    static void RemoveTree(const std::filesystem::path& dir) noexcept {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) RemoveTree(it->path());
        ::rmdir(dir.c_str());
    }

    std::vector<std::string> m_procs;
};

class ThrowawaySystem {
public:
    ThrowawaySystem() : m_base(MadeSystem()) {
        const std::string base = m_temp.Path();
        for (const char* dir : {"/layers", "/root"}) std::filesystem::create_directory(base + dir);
        Mount("tmpfs", base + "/layers", "tmpfs", "mode=0755");
        m_mounts.push_back(base + "/layers");
        for (const char* dir : {"/layers/upper", "/layers/work"}) std::filesystem::create_directory(base + dir);
        try {
            Mount("overlay", Path(), "overlay",
                  "lowerdir=" + m_base + ",upperdir=" + base + "/layers/upper,workdir=" + base + "/layers/work");
        } catch (...) {
            Unmount();
            throw;
        }
        m_mounts.push_back(Path());
        // The project may sit on another file system than "/": the system
        // sees its folders as they are.
        m_binds = {"--bind-ro=" + std::string(ZR_SOURCE_DIR), "--bind-ro=" + std::string(ZR_BINARY_DIR)};
        // Their mount points are made now, so that they count as part of the
        // system as it was before a test.
        for (const char* dir : {ZR_SOURCE_DIR, ZR_BINARY_DIR}) std::filesystem::create_directories(Path() + dir);
    }
    ~ThrowawaySystem() {
        PowerOff();
        Unmount();
    }
    ThrowawaySystem(const ThrowawaySystem&) = delete;
    ThrowawaySystem& operator=(const ThrowawaySystem&) = delete;

    // The copy's root folder, the folder that holds what changed in it (a
    // removed file of the original shows there as a character device 0/0),
    // and the unchanged system below it.
    std::string Path() const { return m_temp.Path() + "/root"; }
    const std::string& Base() const { return m_base; }
    std::string Changes() const { return m_temp.Path() + "/layers/upper"; }

    // Runs a command in the copy, not booted.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const {
        std::vector<std::string> args{"-q", "--register=no", "--keep-unit", "--link-journal=no", "--pipe", "-D", Path()};
        args.insert(args.end(), m_binds.begin(), m_binds.end());
        for (const auto& [k, v] : options.env) args.push_back("--setenv=" + k + "=" + v);
        args.push_back("--");
        args.insert(args.end(), argv.begin(), argv.end());
        RunResult r = zrtest::Run(SystemTool("systemd-nspawn"), args, {.input = options.input});
        // Where the machine's /run is no tmpfs, nspawn says at its end that
        // it leaves its (empty) propagation folder there: not the command's.
        const std::string note = "Attempted to remove disk file system under \"/run/systemd/nspawn/propagate/";
        for (size_t at; (at = r.output.find(note)) != std::string::npos;)
            r.output.erase(at, r.output.find('\n', at) + 1 - at);
        return r;
    }

    // Starts systemd in the copy with only the basic system (no services
    // of this machine) and returns once it has started up.
    void Boot() {
        std::ofstream(Path() + "/etc/systemd/system/zrtest.target")
            << "[Unit]\nDescription=Test system\nRequires=basic.target\nAfter=basic.target\n";
        const std::string log = m_temp.Path() + "/boot.log";
        std::vector<std::string> args{SystemTool("systemd-nspawn"), "-q", "--register=no", "--keep-unit", "--link-journal=no", "--boot", "-D", Path(),
                                      "--machine=zrtest" + std::to_string(::getpid())};
        args.insert(args.end(), m_binds.begin(), m_binds.end());
        args.push_back("systemd.unit=zrtest.target");
        m_cgroup.emplace();
        m_nspawn = ::fork();
        if (m_nspawn > 0) m_owned.emplace_back("group " + std::to_string(m_nspawn));
        if (m_nspawn == 0) {
            ::setsid();
            m_cgroup->Enter();
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The container's first process is systemd; nspawn's child once it runs.
        for (int i = 0; i < 3000 && m_init == 0; ++i) {
            if (::waitpid(m_nspawn, nullptr, WNOHANG) == m_nspawn) {
                m_nspawn = 0;
                throw std::runtime_error("systemd-nspawn ended at start-up: " + ReadAll(log));
            }
            std::ifstream children("/proc/" + std::to_string(m_nspawn) + "/task/" + std::to_string(m_nspawn) + "/children");
            int pid = 0;
            if (children >> pid && ReadAll("/proc/" + std::to_string(pid) + "/comm") == "systemd\n") m_init = pid;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_init == 0) throw std::runtime_error("systemd did not start in the container: " + ReadAll(log));
        // Asked until it has started up: "is-system-running --wait" can miss
        // the moment and wait for ever, and the bus comes a moment after
        // systemd itself.
        RunResult up;
        for (int i = 0; i < 600; ++i) {
            up = Exec({"systemctl", "is-system-running"});
            if (up.output == "running\n" || up.output == "degraded\n") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the container's system is " + up.output + ReadAll(log));
    }

    // Runs a command in the booted system, as root, with a plain environment.
    RunResult Exec(const std::vector<std::string>& argv, const RunOptions& options = {}) const {
        std::vector<std::string> args{"-t", std::to_string(m_init), "-a", "-r", "-w", "--", "/usr/bin/env", "-i",
                                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "LANG=C.UTF-8", "HOME=/root"};
        for (const auto& [k, v] : options.env) args.push_back(k + "=" + v);
        args.insert(args.end(), argv.begin(), argv.end());
        return zrtest::Run(SystemTool("nsenter"), args, {.input = options.input});
    }

    void PowerOff() {
        if (m_nspawn == 0) return;
        ::kill(m_nspawn, SIGTERM);  // nspawn asks the container's systemd to power off
        bool ended = false;
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = ::waitpid(m_nspawn, nullptr, WNOHANG) == m_nspawn;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            ::kill(m_nspawn, SIGKILL);  // the container's processes end with its namespace
            ::waitpid(m_nspawn, nullptr, 0);
        }
        m_nspawn = 0;
        m_init = 0;
        m_cgroup.reset();
        m_owned.clear();
    }

    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // The minimal system, made on first use (scripts/test-root).
    static std::string MadeSystem() {
        RunResult r = zrtest::Run(std::string(ZR_SOURCE_DIR) + "/scripts/test-root", {ZR_BINARY_DIR});
        std::string path = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
        if (!path.empty() && path.back() == '\n') path.pop_back();
        if (r.exitCode != 0 || path.empty() || path[0] != '/')
            throw std::runtime_error("scripts/test-root could not make the test system:\n" + r.output);
        return path;
    }

    void Mount(const std::string& source, const std::string& target, const char* type, const std::string& data) {
        m_ownedMounts.emplace_back("mount " + target);
        if (::mount(source.c_str(), target.c_str(), type, 0, data.c_str()) != 0)
            throw std::runtime_error("mount " + target + ": " + std::strerror(errno));
    }
    void Unmount() noexcept {
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        m_mounts.clear();
        m_ownedMounts.clear();
    }

    std::string m_base;
    TempDir m_temp;
    std::vector<std::string> m_mounts;
    std::vector<std::string> m_binds;
    std::optional<OwnCgroup> m_cgroup;  // the booted container's, while it runs
    pid_t m_nspawn = 0;
    int m_init = 0;
    std::list<Owned> m_owned, m_ownedMounts;  // the container's process group; the mounts
};

}  // namespace zrtest
