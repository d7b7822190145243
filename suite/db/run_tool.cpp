/*
 * Runs a tool as a child process: the parent prepares the program path, the arguments and the
 * redirected files; the child only changes folder, redirects and execs; and the parent then waits
 * for its end.
 */
#include "db/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "std/error.h"
#include "std/unique_fd.h"
#include "std/trace.h"
#include "svc/command.h"

namespace ZRDB {
namespace {

int OpenOrThrow(const std::string& path, int flags, mode_t mode = 0) {
    // O_CLOEXEC keeps these descriptors out of the tool except where dup2 copies them onto 0, 1 or
    // 2, since dup2 does not copy the flag.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, path);
    return fd;
}

}  // namespace

int RunTool(const ToolRun& run) {
    if (run.argv.empty()) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"empty command"});
    const std::string program = ZRSTDSVC::FindProgram(run.argv[0]);
    // Everything the child needs is prepared before fork: a child of a
    // threaded process may only make async-signal-safe calls until exec.
    std::vector<char*> args;
    for (const auto& a : run.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Input always comes from a file, /dev/null when none is named, so the tool never reads the
    // caller's input.
    ZRSTD::UniqueFd input{OpenOrThrow(run.input.empty() ? "/dev/null" : run.input, O_RDONLY)};
    ZRSTD::UniqueFd output;
    if (!run.output.empty()) output.Reset(OpenOrThrow(run.output, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ZRSTD::Trace(4, "ZRDB", "RunTool: {} ({} arguments)", program, run.argv.size() - 1);

    pid_t pid = ::fork();
    if (pid < 0) ZRSTD::ThrowSystemError(errno, "fork");
    if (pid == 0) {
        // A failed chdir ends the child with 127, the same as a failed exec.
        if (!run.workDir.empty() && ::chdir(run.workDir.c_str()) != 0) ::_exit(127);
        ::dup2(input.Get(), 0);
        if (output.Get() >= 0) {
            ::dup2(output.Get(), 1);
            if (run.errorsToOutput) ::dup2(output.Get(), 2);
        }
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) ZRSTD::ThrowSystemError(errno, "waitpid");
    }
    // For example, a tool killed by signal 9 gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ZRSTD::Trace(4, "ZRDB", "RunTool: {} ended with {}", program, code);
    return code;
}

}  // namespace ZRDB
