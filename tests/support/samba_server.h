// A private Samba server for a test: smbd on 127.0.0.1 at a port of its
// own, with every folder it keeps (locks, state, user shares) in a fresh
// temporary folder, its configuration including a file there (the private
// include), stopped and removed at the end. smbclient reaches it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/run.h"

namespace zrtest {

inline bool SambaInstalled() { return ::access("/usr/sbin/smbd", X_OK) == 0 && ::access("/usr/bin/smbclient", X_OK) == 0; }

#define ZR_REQUIRE_SAMBA()                                                                              \
    do {                                                                                                \
        if (!zrtest::SambaInstalled())                                                                  \
            GTEST_SKIP() << "smbd or smbclient is not installed (scripts/setup installs samba, smbclient)"; \
        if (::geteuid() != 0) GTEST_SKIP() << "smbd needs root";                                         \
    } while (0)

inline int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class SambaServer {
public:
    // `mapToGuest`: how smbd treats a login it does not know ("Never", "Bad User");
    // `globals`: further lines of its global section (a domain member's
    // "security = ads", which smbd runs with though no domain answers here).
    explicit SambaServer(const std::string& mapToGuest, const std::string& globals = "") : m_port(FreeTcpPort()) {
        for (const char* d : {"lock", "state", "cache", "pid", "private", "ncalrpc"})
            std::filesystem::create_directories(m_dir / d);
        std::filesystem::create_directories(m_dir / "usershares");
        std::filesystem::permissions(m_dir / "usershares", std::filesystem::perms(01770));
        std::ofstream{Include()};
        const std::string dir = m_dir.Path();
        std::ofstream{Config()} << "[global]\n"
                                   "   server role = standalone server\n"
                                   "   interfaces = 127.0.0.1\n"
                                   "   bind interfaces only = yes\n"
                                   "   smb ports = " << m_port << "\n"
                                   "   lock directory = " << dir << "/lock\n"
                                   "   state directory = " << dir << "/state\n"
                                   "   cache directory = " << dir << "/cache\n"
                                   "   pid directory = " << dir << "/pid\n"
                                   "   private dir = " << dir << "/private\n"
                                   "   ncalrpc dir = " << dir << "/ncalrpc\n"
                                   "   log file = " << dir << "/log.%m\n"
                                   "   usershare path = " << dir << "/usershares\n"
                                   "   usershare max shares = 10\n"
                                   "   usershare allow guests = yes\n"
                                   "   map to guest = " << mapToGuest << "\n"
                                   "   load printers = no\n"
                                   "   printcap name = /dev/null\n"
                                   "   disable spoolss = yes\n"
                                << globals <<
                                   "   include = " << Include() << "\n";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string config = Config();
            ::execl("/usr/sbin/smbd", "smbd", "-F", "--no-process-group", "-s", config.c_str(), nullptr);
            ::_exit(127);
        }
        // smbd answers once it has set itself up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Ping() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_started = Ping();
        if (!m_started) ADD_FAILURE() << "the private smbd did not start";
    }
    ~SambaServer() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    bool Started() const { return m_started; }
    std::string Config() const { return m_dir / "smb.conf"; }
    std::string Include() const { return m_dir / "zrbackup.conf"; }

    bool Ping() const { return Run("/usr/bin/smbcontrol", {"-s", Config(), "smbd", "ping"}).exitCode == 0; }

    // smbclient on a share of this server, logged in as an account the
    // server does not know (as a database server on another computer).
    RunResult Client(const std::string& share, const std::string& commands) const {
        return Run("/usr/bin/smbclient", {"-s", Config(), "-p", std::to_string(m_port), "-U", "dbserver%anything",
                                          "//127.0.0.1/" + share, "-c", commands});
    }

    // A parameter as smbd reads its configuration now: of the global
    // section, or of a share.
    std::string Parameter(const std::string& name, const std::string& section = "") const {
        std::vector<std::string> args{"-s", "--parameter-name=" + name};
        if (!section.empty()) args.push_back("--section-name=" + section);
        args.push_back(Config());
        auto r = Run("/usr/bin/testparm", args);
        std::string value = r.output.substr(r.output.find_last_of('\n', r.output.size() - 2) + 1);
        value.erase(value.find_last_not_of(" \n") + 1);
        return value;
    }

private:
    TempDir m_dir;
    int m_port;
    pid_t m_pid = -1;
    bool m_started = false;
};

}  // namespace zrtest
