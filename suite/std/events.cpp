#include "std/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "std/error.h"
#include "std/paths.h"
#include "std/time_text.h"
#include "std/text_escape.h"
#include "std/trace.h"

namespace ZRSTD {
namespace {

std::string UtcNow() { return FormatNowMs("%Y-%m-%dT%H:%M:%S", TimeZone::kUtc, "Z"); }

// Opens the log for appending. A new log gets mode 0640 whatever the umask:
// the group of administrators reads it, others do not.
int OpenEventLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        if (::fchmod(fd, 0640) != 0) {
            int err = errno;
            ::close(fd);
            ThrowSystemError(err, path);
        }
        return fd;
    }
    if (errno != EEXIST) ThrowSystemError(errno, path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) ThrowSystemError(errno, path);
    return fd;
}

void AppendLine(const std::string& path, const std::string& line) {
    int fd = OpenEventLog(path);
    // One write with O_APPEND: lines of processes that report at the same
    // time never interleave.
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n < 0) ThrowSystemError(err, path);
    if (static_cast<size_t>(n) != line.size()) ThrowSystemError(ENOSPC, path);
}

}  // namespace

std::string GetEventLogPath() { return JoinPath(GetLogDir(), "events.jsonl"); }

void Report(std::string_view text, std::string_view module, int type) noexcept {
    const bool failure = type == kEventBackupFailed || type == kEventRestoreFailed;
    try {
        // An event is one line in the log and in syslog, whatever the text holds.
        const std::string safe = EscapeControl(text);
        text = safe;
        ::syslog(LOG_USER | (failure ? LOG_ERR : LOG_INFO), "%.*s: %.*s", static_cast<int>(module.size()),
                 module.data(), static_cast<int>(text.size()), text.data());
        nlohmann::json event = {{"time", UtcNow()},
                                {"pid", static_cast<long>(::getpid())},
                                {"module", module},
                                {"type", type},
                                {"text", text}};
        CreateDirectories(GetLogDir(), 0750);
        AppendLine(GetEventLogPath(), event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, "ZRSTD", "ZRSTD::Report");
    }
}

}  // namespace ZRSTD
