// What a test starts outside its own process (a database server, services,
// a cloud peer, a mount) is written down while it lives, one file per item
// under /tmp/zrtest-owned/<pid>-<start time>/ of the test program. A test
// program that is killed cannot end what it started: the next test program
// (and scripts/test at its end) runs scripts/reap-tests, which ends what
// the records of programs that are gone name.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run.h"

namespace zrtest {

inline const char kOwnedRoot[] = "/tmp/zrtest-owned";

// "<pid>-<start time>" of a process (empty when it is gone): the start time
// tells a reused pid from the owner.
inline std::string ProcessIdentity(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {}
    return std::to_string(pid) + "-" + field;
}

// Ends what programs that are gone left behind; runs once as a test program starts.
inline bool ReapDeadOwners() {
    bool dead = false;
    if (DIR* dir = ::opendir(kOwnedRoot)) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            const auto dash = name.find('-');
            if (dash == std::string::npos || name.find(".reaping") != std::string::npos) continue;
            if (ProcessIdentity(std::atoi(name.c_str())) != name) dead = true;
        }
        ::closedir(dir);
    }
    if (dead) {
        auto r = Run(std::string(ZR_SOURCE_DIR) + "/scripts/reap-tests", {});
        if (!r.output.empty()) std::fprintf(stderr, "%s", r.output.c_str());
    }
    return dead;
}
inline const bool kReapedAtStart = ReapDeadOwners();

// One record, removed when the object ends (after what it names has ended).
// `how` is what ends it: "stop services ROOT", "stop mariadb DIR",
// "stop cloudpeers DIR", "mount PATH", "group PID" (its process group).
class Owned {
public:
    explicit Owned(const std::string& how) {
        static std::atomic<int> next{0};
        const std::string folder = std::string(kOwnedRoot) + "/" + ProcessIdentity(::getpid());
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        m_path = folder + "/" + std::to_string(next++);
        std::ofstream(m_path) << how << "\n" << (std::getenv("ZRTEST_RUN") ? std::getenv("ZRTEST_RUN") : "") << "\n";
    }
    ~Owned() {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
        std::filesystem::remove(std::filesystem::path(m_path).parent_path(), ec);  // only when empty
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

private:
    std::string m_path;
};

}  // namespace zrtest
