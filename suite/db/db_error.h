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
    kErrorDatabase = 1950,     // any other error of the server
    kErrorDeadlock = 1957,     // deadlock or lock wait time-out: the statement may be tried again
    kErrorConnection = 1963,   // cannot connect, or the connection broke
};

// Raises a server's error: %1 its number, %2 its SQL state, %3 its text.
[[noreturn]] void ThrowDbError(int code, unsigned native, std::string sqlState, std::string text,
                               std::source_location where = std::source_location::current());
// Raises ZRSTD 1192 with a text that says what the layer could not do.
[[noreturn]] void ThrowLayerError(std::string text, std::source_location where = std::source_location::current());

// The server's error number and text of a "ZRDB" error (0 and "" for others).
unsigned NativeCode(const ZRERR::Error& err);
std::string ServerText(const ZRERR::Error& err);

// Registers the module's texts (done once when the first storage is made).
void InitDbTexts();

}  // namespace ZRDB
