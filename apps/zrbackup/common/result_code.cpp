/*
 * Holds the table of result codes with their names and meanings, looks names up in it, and
 * attaches a phase's code to a failure as the failure leaves that phase.
 */
#include "common/result_code.h"

#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {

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
    // Unknown codes are tested on their unsigned value. 0xE0070005 gives SYSTEM_ERROR; any other
    // unknown code, including a small one such as 15, gives UNCLASSIFIED.
    return (static_cast<unsigned>(code) & 0xFFFF0000u) == 0xE0070000u ? "SYSTEM_ERROR" : "UNCLASSIFIED";
}

bool IsPhaseCode(int code) noexcept {
    for (const auto& n : kNames)
        if (n.code == code) return code != kResultOk;
    return false;
}

void RethrowInPhase(int code) {
    try {
        // This must run inside a catch block: a bare throw with no active exception ends the
        // program.
        throw;
    } catch (ZRSTD::Error& err) {
        // A code already set by an inner phase is kept. The caught object is rethrown as it is,
        // dynamic type included.
        if (err.ResultCode() == 0) err.WithResultCode(code);
        throw;
    } catch (...) {
        // Anything that is not a ZRSTD::Error is converted to one so that it can carry the code.
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        throw err.WithResultCode(code);
    }
}

}  // namespace ZRBK
