// The program's own texts: module "ZRBCKP", 58 codes. Codes 1-15 and 39-58
// are errors, 16-38 progress lines and prompts.
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "loc/localization.h"
#include "std/error.h"

namespace ZRBCKP {

inline constexpr const char* kModule = "ZRBCKP";
inline constexpr int kModuleBase = 51000;

std::span<const ZRERR::LocEntry> MessageTable();

// The localised text of `code` with its parameters; an unknown code gives "".
std::string Text(int code, const std::vector<std::string>& params = {});

// The "FAILED" line of an error: "FAILED - <localised text>" when the error
// has a text, else "FAILED - <code> ('<message>')". Ends with a line end.
std::string FailedLine(const ZRERR::Error& err);

}  // namespace ZRBCKP

// Raises the general error 1199 of "ZRSTD" carrying message `code` of
// "ZRBCKP" with up to two parameters (empty ones are not passed).
[[noreturn]] void ThrowLocalizedError(int code, const std::string& arg1 = {}, const std::string& arg2 = {},
                                      std::source_location where = std::source_location::current());
