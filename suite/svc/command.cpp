#include "svc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "std/error.h"
#include "std/unique_fd.h"

namespace ZRSTDSVC {
namespace {

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string FindProgram(const std::string& name) {
    if (name.empty()) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"empty program name"});
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {name});
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;  // a relative PATH entry is never trusted
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {name});
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    if (argv.empty()) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"empty command"});
    std::string program = FindProgram(argv[0]);
    // Everything the child needs is prepared before fork: a child of a
    // threaded process may only make async-signal-safe calls until exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) ZRSTD::ThrowSystemError(errno, "pipe");
    ZRSTD::UniqueFd readEnd{out[0]};
    ZRSTD::UniqueFd writeEnd{out[1]};
    ZRSTD::UniqueFd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (devNull.Get() < 0) ZRSTD::ThrowSystemError(errno, "/dev/null");

    pid_t pid = ::fork();
    if (pid < 0) ZRSTD::ThrowSystemError(errno, "fork");
    if (pid == 0) {
        ::dup2(devNull.Get(), 0);
        ::dup2(writeEnd.Get(), 1);
        ::dup2(writeEnd.Get(), 2);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    writeEnd.Reset();

    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.Get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buf, static_cast<size_t>(got));
    }
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorTimeout, {fmt::format("{} did not finish in {} s", argv[0], timeout.count())});
    }
    result.exitCode = ExitCode(status);
    return result;
}

void CheckName(std::string_view name, std::string_view what) {
    bool ok = !name.empty() && name.size() <= 200 && name.front() != '-';
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '@' || c == '-';
        ok = ok && allowed;
    }
    if (!ok) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("{} '{}'", what, name)});
}

}  // namespace ZRSTDSVC
