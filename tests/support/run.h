// Runs a built program as a child process and collects what it printed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zrtest {

struct RunResult {
    int exitCode = -1;   // exit status, or 128 + signal
    std::string output;  // standard output and standard error together
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    uid_t uid = 0;                                         // non-zero: run as this user
    std::vector<gid_t> groups;                             // with `uid`: its supplementary groups
    std::string input;                                     // written to standard input
};

inline std::string BinaryPath(const std::string& relative) { return std::string(ZR_BINARY_DIR) + "/" + relative; }

inline RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {}) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        for (auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        if (options.uid != 0 && (::setgroups(options.groups.size(), options.groups.data()) != 0 ||
                                 ::setgid(options.uid) != 0 || ::setuid(options.uid) != 0))
            ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (!options.input.empty()) {
        ssize_t ignored = ::write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    ::close(in[1]);
    RunResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A fresh empty folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/zrtest.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace zrtest
