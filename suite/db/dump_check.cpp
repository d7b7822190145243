#include "db/dump_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "std/error.h"
#include "std/unique_fd.h"

namespace ZRDB {
namespace {

// mariadb-dump's last line, written only when the whole dump went well.
constexpr std::string_view kCompletionLine = "-- Dump completed";

}  // namespace

void CheckDumpComplete(const std::string& path) {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("The database dump '" + path + "' is not a regular file.");
    // The completion line and its date fit in the last few hundred bytes.
    char tail[256];
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t got = ::pread(fd.Get(), tail, sizeof tail, from);
    if (got < 0) ZRSTD::ThrowSystemError(errno, path);
    std::string_view text(tail, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const size_t lineStart = text.rfind('\n');
    const std::string_view last = lineStart == std::string_view::npos ? text : text.substr(lineStart + 1);
    if (!last.starts_with(kCompletionLine))
        ZRSTD::ThrowGeneral("The database dump '" + path + "' is incomplete: it does not end with the dump tool's completion line.");
}

}  // namespace ZRDB
