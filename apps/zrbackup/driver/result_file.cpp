#include "driver/result_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "std/file.h"
#include "std/trace.h"

namespace ZRBK {

std::int32_t FailureCode(const ZRERR::Error& err) {
    // ENOSPC is this platform's "disk full".
    if (err.Code() == ZRSTD::kErrorSystem && err.SystemCode() == ENOSPC)
        ZRBK_SetResultCode(kResultDiskFull);
    else if (err.Code() == ZRSTD::kErrorDbFailure)
        ZRBK_SetResultCode(kResultDbFailure);
    if (int code = GetResultCode(); code != 0) return code;
    const std::uint32_t derived = err.Code() == ZRSTD::kErrorSystem && err.SystemCode() != 0
                                      ? 0xE0070000u | (static_cast<std::uint32_t>(err.SystemCode()) & 0xFFFFu)
                                      : 0xE0FF0000u | (static_cast<std::uint32_t>(err.Code()) & 0xFFFFu);
    return static_cast<std::int32_t>(derived);
}

int FailureExitStatus(const ZRERR::Error& err) {
    const std::int32_t code = FailureCode(err);
    return code >= kResultCommandLine && code <= kResultFolders ? code : kResultCommandLine;
}

namespace {

// The description is one line: a line end inside it would let the text of
// an error (a path, a server's message) add lines such as "code=0".
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

std::string ResultText(const ZRERR::Error* error) {
    std::string text = "[result]\r\ncode=";
    if (!error) return text + "0\r\n";
    text += std::to_string(FailureCode(*error)) + "\r\n";
    text += "desc=" + OneLine(ZRERR::IsErrorLocalized(*error) ? ZRERR::LocFormatErrorString(*error) : "") + "\n";
    return text;
}

}  // namespace

void WriteResultFile(const std::string& path, const ZRERR::Error* error) noexcept {
    try {
        ReportMessage(TimeStampPrefix() + ZRBCKP::Text(20));
        const std::string text = ResultText(error);
        // Only a result file is ever replaced: a device node, a link or a
        // folder at that path stays as it is.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ZRSTD::ThrowGeneral("'" + path + "' is not a regular file: the result was not written there.");
        // Written beside and renamed over: the server never reads half a file.
        ZRSTD::WriteFileAtomically(path, text);
        ZRSTD::Trace(4, "ZRBACKUP", "WriteResultFile resultfile: {}", text);
        ReportMessage("OK " + ElapsedText() + "\n");
    } catch (...) {
        try {
            ZRERR::Error err = ZRERR::ConvertCurrentException();
            ZRERR::SayFailure2(1, err, "ZRBACKUP", "WriteResultFile");
            ReportMessage(ZRBCKP::FailedLine(err), true);
        } catch (...) {
        }
    }
}

}  // namespace ZRBK
