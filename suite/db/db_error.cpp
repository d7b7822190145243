#include "db/db_error.h"

#include <mutex>

#include "loc/localization.h"

namespace ZRDB {
namespace {

const ZRSTD::LocEntry kTexts[] = {
    {kErrorDatabase, "Database error %1 (%2): %3"},
    {kErrorDeadlock, "Database deadlock or lock conflict, error %1 (%2): %3"},
    {kErrorMemoryGrant, "The database server could not grant the query its memory in time, error %1 (%2): %3"},
    {kErrorCorrupt, "The database is damaged, error %1 (%2): %3"},
    {kErrorConnection, "The database server cannot be reached or the connection broke, error %1 (%2): %3"},
    {kErrorNoDbAccess, "The database login may not open the database, error %1 (%2): %3"},
    {kErrorCannotConnect, "Cannot connect to the database server, error %1 (%2): %3"},
    {kErrorDeviceIo, "A backup or restore device of the database server failed, error %1 (%2): %3"},
    {kTextQueryFailed, "The database server could not process the query, error %1: %2"},
    {kTextCorrupt, "The database is damaged, error %1: %2"},
    {kTextDeviceFailed, "The database server could not read or write a backup device, error %1: %2"},
};

}  // namespace

ZRSTD::Error MakeDbError(int code, unsigned native, std::string sqlState, std::string text, std::source_location where) {
    InitDbTexts();
    std::string message = "Database error " + std::to_string(native) + " (" + sqlState + "): " + text;
    return ZRSTD::Error(kModule, code, {std::to_string(native), std::move(sqlState), std::move(text)}, where)
        .WithMessage(std::move(message));
}

void ThrowDbError(int code, unsigned native, std::string sqlState, std::string text, std::source_location where) {
    throw MakeDbError(code, native, std::move(sqlState), std::move(text), where);
}

void ThrowLayerError(std::string text, std::source_location where) {
    throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorDbFailure, {text}, where).WithMessage(text);
}

unsigned NativeCode(const ZRSTD::Error& err) {
    if (err.Module() != kModule || err.Params().empty()) return 0;
    try {
        return static_cast<unsigned>(std::stoul(err.Params()[0]));
    } catch (const std::exception&) {
        return 0;
    }
}

std::string ServerText(const ZRSTD::Error& err) {
    return err.Module() == kModule && err.Params().size() > 2 ? err.Params()[2] : std::string();
}

void InitDbTexts() {
    static std::once_flag once;
    std::call_once(once, [] { ZRSTD::InitModuleLocalizationDefaults(kModule, kTexts); });
}

}  // namespace ZRDB
