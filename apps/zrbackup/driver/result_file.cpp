#include "driver/result_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/text_escape.h"
#include "std/trace.h"

namespace ZRBK {

std::int32_t FailureCode(const ZRSTD::Error& err) {
    // ENOSPC is this platform's "disk full".
    if (err.Code() == ZRSTD::kErrorSystem && err.SystemCode() == ENOSPC) return kResultDiskFull;
    if (err.Code() == ZRSTD::kErrorDbFailure) return kResultDbFailure;
    if (err.ResultCode() != 0) return err.ResultCode();
    const std::uint32_t derived = err.Code() == ZRSTD::kErrorSystem && err.SystemCode() != 0
                                      ? 0xE0070000u | (static_cast<std::uint32_t>(err.SystemCode()) & 0xFFFFu)
                                      : 0xE0FF0000u | (static_cast<std::uint32_t>(err.Code()) & 0xFFFFu);
    return static_cast<std::int32_t>(derived);
}

int FailureExitStatus(const ZRSTD::Error& err) {
    const std::int32_t code = FailureCode(err);
    return IsPhaseCode(code) ? code : kResultCommandLine;
}

std::string FailureText(const ZRSTD::Error& err) {
    return ZRSTD::IsErrorLocalized(err) ? ZRSTD::LocFormatErrorString(err) : err.what();
}

namespace {

std::string ResultText(const ZRSTD::Error* error) {
    std::string text = "[result]\r\ncode=";
    if (!error) return text + "0\r\nname=OK\r\n";
    const std::int32_t code = FailureCode(*error);
    text += std::to_string(code) + "\r\nname=" + ResultCodeName(code) + "\r\n";
    text += "desc=" + ZRSTD::EscapeControl(ZRSTD::IsErrorLocalized(*error) ? ZRSTD::LocFormatErrorString(*error) : "") + "\n";
    return text;
}

}  // namespace

void WriteResultFile(Reporter& reporter, const std::string& path, const ZRSTD::Error* error) noexcept {
    try {
        reporter.StepStarted(ZRBK::Text(ZRBK::kTextSavingResult));
        const std::string text = ResultText(error);
        // Reached with the rights of the user who ran the program through
        // sudo, so that user replaces nothing the user could not replace alone.
        ZRSTD::ScopedInvokingUser as;
        // Only a result file is ever replaced: a device node, a link or a
        // folder at that path stays as it is.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ZRSTD::ThrowGeneral("'" + path + "' is not a regular file: the result was not written there.");
        // Written beside and renamed over: the server never reads half a
        // file. A file that was there keeps its owner and mode.
        ZRSTD::WriteFileAtomically(path, text, 0644, true);
        ZRSTD::Trace(4, "ZRBACKUP", "WriteResultFile resultfile: {}", text);
        reporter.StepOk();
    } catch (...) {
        try {
            ZRSTD::Error err = ZRSTD::ConvertCurrentException();
            ZRSTD::SayFailure2(1, err, "ZRBACKUP", "WriteResultFile");
            reporter.ReportMessage(ZRBK::FailedLine(err), true);
        } catch (...) {
        }
    }
}

}  // namespace ZRBK
