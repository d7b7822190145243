#include "common/result_code.h"

#include <atomic>

#include "std/trace.h"

namespace {
std::atomic<int> g_resultCode{0};
}

void ZRBK_SetResultCode(int code) {
    ZRSTD::Trace(4, "ZRBACKUP", "ZRBK_SetResultCode: {}", code);
    g_resultCode = code;
}

namespace ZRBK {

int GetResultCode() noexcept { return g_resultCode; }

namespace {
struct NamedCode {
    int code;
    const char* name;
};
constexpr NamedCode kNames[] = {
    {kResultOk, "OK"},
    {kResultCommandLine, "COMMAND_LINE"},
    {kResultPasswordDecode, "PASSWORD_DECODE"},
    {kResultInstallation, "INSTALLATION"},
    {kResultServices, "SERVICES"},
    {kResultUnsigned, "UNSIGNED"},
    {kResultPaths, "BACKUP_CHECK"},
    {kResultFolderNotEmpty, "FOLDER_NOT_EMPTY"},
    {kResultDatabase, "DATABASE"},
    {kResultSnapshot, "SNAPSHOT"},
    {kResultAlreadyRunning, "ALREADY_RUNNING"},
    {kResultCorrupt, "STORAGE_CORRUPT"},
    {kResultDiskFull, "DISK_FULL"},
    {kResultDbFailure, "DATABASE_FAILURE"},
    {kResultFolders, "DATA_FOLDERS"},
    {kResultInterrupted, "INTERRUPTED"},
};
}  // namespace

const char* ResultCodeName(int code) noexcept {
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    return (static_cast<unsigned>(code) & 0xFFFF0000u) == 0xE0070000u ? "SYSTEM_ERROR" : "UNCLASSIFIED";
}

bool IsPhaseCode(int code) noexcept {
    for (const auto& n : kNames)
        if (n.code == code) return code != kResultOk;
    return false;
}

ResultCodeScope::ResultCodeScope(int code) : m_saved(g_resultCode) { ZRBK_SetResultCode(code); }

ResultCodeScope::~ResultCodeScope() {
    // A phase that failed leaves its code behind: the exception is on its way
    // to the run driver, which writes that code to the result file.
    if (!m_dismissed && std::uncaught_exceptions() == 0) ZRBK_SetResultCode(m_saved);
}

}  // namespace ZRBK
