// Runs of the program in the background, and the processes below them, for
// the tests that kill a run and look at what it leaves, or look at a run's
// processes while it works.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zrtest::processes {

namespace fs = std::filesystem;

// A run of the program in the background whose output can be watched.
class BackgroundRun {
public:
    // `env` is added to the run's environment.
    BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~BackgroundRun() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }

    // Reads the output until `text` shows (true) or the run ends.
    bool WaitFor(const std::string& text) {
        char buf[4096];
        while (m_output.find(text) == std::string::npos) {
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_output.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Reads the rest of the output and waits for the end; the exit status.
    int Wait() {
        WaitFor(std::string(1, '\0'));
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_output;
};

// Every process below `root`, found through the parent ids in /proc.
inline std::vector<pid_t> Descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name[0] < '1' || name[0] > '9') continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parents.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), ppid);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); ++i)
        for (auto [pid, ppid] : parents)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

inline std::string CommandOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
}

inline std::string EnvironmentOf(pid_t pid) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    return std::string((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
}

inline bool WithCommand(const std::vector<pid_t>& pids, const std::string& name) {
    return std::any_of(pids.begin(), pids.end(), [&](pid_t p) { return CommandOf(p).find(name) != std::string::npos; });
}

// Alive and not a zombie.
inline bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace zrtest::processes
