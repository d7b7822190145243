// Errors of the database layer. A failure the database server reported is
// an error of module "ZRDB" carrying the server's own error number and text;
// a failure of the layer itself (bad connection settings, no driver for the
// engine) is the general database error 1192 of module "ZRSTD".
#pragma once

#include <source_location>
#include <string>

#include "std/error.h"

namespace ZRDB {

inline constexpr const char* kModule = "ZRDB";

enum DbError : int {
    kErrorDatabase = 1950,       // any other error of the server
    kErrorDeadlock = 1957,       // deadlock, lock wait time-out or update conflict: the statement may be tried again
    kErrorMemoryGrant = 1961,    // the server could not grant a query its memory in time
    kErrorCorrupt = 1962,        // the database is damaged
    kErrorConnection = 1963,     // cannot connect, or the connection broke
    kErrorNoDbAccess = 1965,     // the login may not open the database
    kErrorCannotConnect = 1966,  // the connection could not be opened
    kErrorDeviceIo = 1967,       // a backup or restore device failed
};

// Texts of module "ZRDB" that a server error may carry as its localised
// record (%1 the server's error number, %2 its text).
enum DbErrorText : int {
    kTextQueryFailed = 1,    // the server could not build or run the query
    kTextCorrupt = 2,        // the database is damaged
    kTextDeviceFailed = 4,   // a backup or restore device failed
};

// A server's error: %1 its number, %2 its SQL state, %3 its text.
ZRSTD::Error MakeDbError(int code, unsigned native, std::string sqlState, std::string text,
                         std::source_location where = std::source_location::current());
[[noreturn]] void ThrowDbError(int code, unsigned native, std::string sqlState, std::string text,
                               std::source_location where = std::source_location::current());
// Raises ZRSTD 1192 with a text that says what the layer could not do.
[[noreturn]] void ThrowLayerError(std::string text, std::source_location where = std::source_location::current());

// The server's error number and text of a "ZRDB" error (0 and "" for others).
unsigned NativeCode(const ZRSTD::Error& err);
std::string ServerText(const ZRSTD::Error& err);

// Registers the module's texts (done once when the first storage is made).
void InitDbTexts();

}  // namespace ZRDB
