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
constexpr ResultCodeInfo kNames[] = {
    {kResultOk, "OK", "the run succeeded"},
    {kResultCommandLine, "COMMAND_LINE",
     "the command line was wrong; also the exit status of a failure no phase claimed (result codes 0xE007xxxx, "
     "0xE0FFxxxx)"},
    {kResultPasswordDecode, "PASSWORD_DECODE", "the protected password (-pswdenc) could not be decoded"},
    {kResultInstallation, "INSTALLATION",
     "the installation refuses the run: an earlier restore did not finish (run zrbackup -rollback), or ZRSUITE_ROOT "
     "holds no installation"},
    {kResultServices, "SERVICES", "the services could not be stopped or held"},
    {kResultUnsigned, "UNSIGNED", "the backup has no manifest and -allow_unsigned was not given"},
    {kResultPaths, "BACKUP_CHECK",
     "the backup folder or the backup: missing, not a backup, damaged, unfinished, a wrong password, a folder that "
     "cannot be written"},
    {kResultFolderNotEmpty, "FOLDER_NOT_EMPTY", "the backup folder is not empty (use -use_ts)"},
    {kResultDatabase, "DATABASE", "the database step failed"},
    {kResultSnapshot, "SNAPSHOT", "the snapshot of the data folders could not be taken"},
    {kResultAlreadyRunning, "ALREADY_RUNNING", "another run held the run lock for the whole wait"},
    {kResultCorrupt, "STORAGE_CORRUPT", "a settings storage of the installation is damaged"},
    {kResultDiskFull, "DISK_FULL", "a disk was full (also in the database tools)"},
    {kResultDbFailure, "DATABASE_FAILURE", "the database layer's general failure"},
    {kResultFolders, "DATA_FOLDERS", "the data folders (for example on more than one volume for -online)"},
    {kResultInterrupted, "INTERRUPTED", "SIGINT or SIGTERM stopped the run"},
};
}  // namespace

std::span<const ResultCodeInfo> ResultCodeTable() noexcept { return kNames; }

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
