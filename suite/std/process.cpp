#include "std/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "std/io_seam.h"
#include "std/error.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRSTD {
namespace {

std::mutex g_observerMutex;
std::map<std::uint64_t, ChildGroupObserver> g_observers;
std::uint64_t g_nextObserver = 1;

void Notify(pid_t group, bool started) noexcept {
    // Called under the lock: an observer whose scope ends meanwhile waits.
    std::lock_guard lock(g_observerMutex);
    for (auto& [id, observer] : g_observers) {
        try {
            observer(group, started);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, "ZRSTD", "RunProcess");
        }
    }
}

int OpenOrThrow(const std::string& path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) ThrowSystemError(errno, path);
    return fd;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The child's side, between fork and exec: async-signal-safe calls only,
// since the parent may have other threads whose locks the child inherits.
[[noreturn]] void ChildMain(const ProcessRun& run, pid_t parent, const std::string& program, char* const* args,
                            int input, int output, int errors) {
    if (run.ownGroup) ::setpgid(0, 0);
    // Dies with the run; if the run has already gone, do not start at all.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The run ignores SIGPIPE for itself; a tool gets the usual behaviour.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!run.workDir.empty() && ::chdir(run.workDir.c_str()) != 0) ::_exit(127);
    ::dup2(input, 0);
    if (output >= 0) ::dup2(output, 1);
    if (errors >= 0) ::dup2(errors, 2);
    // dup2 onto itself would keep close-on-exec.
    if (run.streamFd == 3) ::fcntl(3, F_SETFD, 0);
    else if (run.streamFd >= 0) ::dup2(run.streamFd, 3);
    ::execv(program.c_str(), args);
    ::_exit(127);
}

// Waits for the child, collecting its captured output, until it ends or
// the deadline passes. True when it ended in time.
bool WaitFor(int pidfd, int captureFd, std::chrono::steady_clock::time_point deadline, bool limited,
             std::string& captured) {
    for (;;) {
        // A stop asked for ends the wait: the caller ends the child's group.
        if (TakeStop()) ThrowSystemError(EINTR, "the wait for a child process");
        int waitMs = 250;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            waitMs = static_cast<int>(std::min<long long>(left.count(), waitMs));
        }
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {captureFd, POLLIN, 0}};
        const nfds_t count = captureFd >= 0 ? 2 : 1;
        int n = ::poll(fds, count, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystemError(errno, "poll");
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            ssize_t got = ::read(captureFd, buf, sizeof buf);
            if (got > 0) {
                captured.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // End of output: the child may still run; wait for its end alone.
            captureFd = -1;
        }
        if (fds[0].revents & POLLIN) return true;
    }
}

// The output still in the pipe once the child has ended. Its group is gone
// by now, so the pipe ends soon; a writer outside it is not waited for long.
void Drain(int fd, std::string& captured) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) return;
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        captured.append(buf, static_cast<size_t>(got));
    }
}

}  // namespace

std::string FindProgram(const std::string& name) {
    if (name.empty()) ZRSTD::ThrowError("ZRSTD", kErrorInvalidArg, {"empty program name"});
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) ZRSTD::ThrowError("ZRSTD", kErrorNotFound, {name});
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    ZRSTD::ThrowError("ZRSTD", kErrorNotFound, {name});
}

bool ProcessGroupAlive(pid_t group) noexcept {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return ::kill(-group, 0) == 0;
    bool alive = false;
    alignas(dirent64) char entries[8192];
    while (!alive) {
        const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n && !alive;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            char path[64];
            size_t len = 0;
            for (const char* c = entry->d_name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
            for (const char* c = "/stat"; *c; ++c) path[len++] = *c;
            path[len] = 0;
            const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            // "pid (name) state ppid pgrp ...": the name may hold anything,
            // so the fields are read after its last ')'.
            ssize_t close = got - 1;
            while (close > 0 && stat[close] != ')') --close;
            if (close + 4 >= got) continue;
            const char state = stat[close + 2];
            long fields[2] = {0, 0};
            ssize_t i = close + 4;
            for (int f = 0; f < 2 && i < got; ++f) {
                while (i < got && stat[i] >= '0' && stat[i] <= '9') fields[f] = fields[f] * 10 + (stat[i++] - '0');
                ++i;
            }
            alive = fields[1] == group && state != 'Z' && state != 'X';
        }
    }
    ::close(proc);
    return alive;
}

ChildGroupObserverScope::ChildGroupObserverScope(ChildGroupObserver observer) {
    std::lock_guard lock(g_observerMutex);
    m_id = g_nextObserver++;
    g_observers.emplace(m_id, std::move(observer));
}

ChildGroupObserverScope::~ChildGroupObserverScope() {
    std::lock_guard lock(g_observerMutex);
    g_observers.erase(m_id);
}

ProcessResult RunProcess(const ProcessRun& run) {
    if (run.argv.empty()) ZRSTD::ThrowError("ZRSTD", kErrorInvalidArg, {"empty command"});
    const std::string program = FindProgram(run.argv[0]);
    CheckIo(IoOp::kLaunch, program);
    // Everything the child needs is prepared before fork.
    std::vector<char*> args;
    for (const auto& a : run.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    UniqueFd input{OpenOrThrow(run.input.empty() ? "/dev/null" : run.input, O_RDONLY)};
    UniqueFd output, readEnd;
    if (!run.output.empty()) {
        output.Reset(OpenOrThrow(run.output, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    } else if (run.capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ThrowSystemError(errno, "pipe");
        readEnd.Reset(fds[0]);
        output.Reset(fds[1]);
    }
    UniqueFd errorFile;
    if (!run.errorOutput.empty()) errorFile.Reset(OpenOrThrow(run.errorOutput, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const int errors = errorFile ? errorFile.Get()
                                 : (run.capture && run.output.empty()) || run.errorsToOutput ? output.Get() : -1;
    Trace(4, "ZRSTD", "RunProcess: {} ({} arguments)", program, run.argv.size() - 1);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) ThrowSystemError(errno, "fork");
    if (pid == 0) ChildMain(run, parent, program, args.data(), input.Get(), output.Get(), errors);
    if (run.ownGroup) ::setpgid(pid, pid);  // either side may get there first
    output.Reset();
    errorFile.Reset();
    input.Reset();
    if (run.ownGroup) Notify(pid, true);

    UniqueFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    ProcessResult result;
    bool inTime = false;
    std::exception_ptr failure;
    try {
        if (pidfd.Get() < 0) ThrowSystemError(errno, "pidfd_open");
        const bool limited = run.timeout.count() > 0;
        inTime = WaitFor(pidfd.Get(), readEnd.Get(), std::chrono::steady_clock::now() + run.timeout, limited,
                         result.output);
    } catch (...) {
        failure = std::current_exception();
    }
    // What the child left in its group goes with it; a child out of time
    // goes with its whole group.
    if (run.ownGroup) ::kill(-pid, SIGKILL);
    else if (!inTime) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (run.ownGroup) {
        // The group is gone only once its last member is: wait for that, so
        // a caller that goes on (and starts services) never overlaps it.
        for (int i = 0; i < 1000 && ProcessGroupAlive(pid); ++i) ::usleep(10000);
        Notify(pid, false);
    }
    if (readEnd) Drain(readEnd.Get(), result.output);
    if (failure) std::rethrow_exception(failure);
    if (!inTime) {
        ZRSTD::ThrowError("ZRSTD", kErrorTimeout,
                          {fmt::format("{} did not finish in {} s", run.argv[0], run.timeout.count())});
    }
    result.exitCode = ExitCode(status);
    Trace(4, "ZRSTD", "RunProcess: {} ended with {}", program, result.exitCode);
    return result;
}

}  // namespace ZRSTD
