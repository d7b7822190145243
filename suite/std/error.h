// The suite's error object. Every failure in the suite and in the program
// travels as a thrown ZRSTD::Error carrying its module, code, parameters and
// the place that raised it; the entry and the run driver turn it into text.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace ZRSTD {

// A localised text attached to an error: the text `code` of `module`
// formatted with `params` (used by the general error 1199 of module "ZRSTD").
struct LocRecord {
    std::string module;
    int code = 0;
    std::vector<std::string> params;
};

class Error : public std::exception {
public:
    Error(std::string module, int code, std::vector<std::string> params = {},
          std::source_location where = std::source_location::current());

    const std::string& Module() const noexcept { return m_module; }
    int Code() const noexcept { return m_code; }
    const std::vector<std::string>& Params() const noexcept { return m_params; }
    const char* File() const noexcept { return m_file; }
    int Line() const noexcept { return m_line; }

    // The operating system's error number (errno) for system errors, else 0.
    int SystemCode() const noexcept { return m_systemCode; }
    Error& WithSystemCode(int code);

    // A fixed message for errors whose module has no text for the code.
    const std::string& Message() const noexcept { return m_message; }
    Error& WithMessage(std::string message);

    const std::optional<LocRecord>& Loc() const noexcept { return m_loc; }
    Error& WithLoc(LocRecord loc);

    // The result code the program reports for this failure (the phase of the
    // run it struck in), 0 while nothing has claimed it.
    int ResultCode() const noexcept { return m_resultCode; }
    Error& WithResultCode(int code);

    // The final text of the error (localised when a text exists).
    const char* what() const noexcept override;

private:
    std::string m_module;
    int m_code;
    std::vector<std::string> m_params;
    const char* m_file;
    int m_line;
    int m_systemCode = 0;
    std::string m_message;
    std::optional<LocRecord> m_loc;
    int m_resultCode = 0;
    mutable std::string m_what;
};

// Raise an error of `module` with `code` and up to three parameters.
[[noreturn]] void ThrowError(std::string module, int code, std::vector<std::string> params = {},
                             std::source_location where = std::source_location::current());

// Convert whatever was caught into an error object (call from a catch block).
Error ConvertException(std::exception_ptr ex);
Error ConvertCurrentException();

// Where the texts of errors come from: the localisation (loc/), which sits
// above this library, hands its lookup in as the program starts. It gives
// text `code` of `module` with "%1".."%9" replaced by `params`, or nothing
// when the module has no such text. Without it an error's text is its
// message or its parameters.
using TextLookup = std::optional<std::string> (*)(std::string_view module, int code,
                                                  const std::vector<std::string>& params);
void SetTextLookup(TextLookup lookup) noexcept;

// Text of an error: the localised text when it has one, else its message.
bool IsErrorLocalized(const Error& err);
std::string LocFormatErrorString(const Error& err);
// The text plus module, code and place, for traces and "unexpected" reports.
std::string MakeUpFullErrorDescription(const Error& err, bool withPlace = true);

// Trace a caught failure at `level` in `module`; never throws. Clean-up code
// uses it so that a failure while releasing something never escapes.
void SayFailure2(int level, const Error& err, const char* module, const char* function,
                 std::source_location where = std::source_location::current()) noexcept;
// Same, from inside a catch block, for whatever was caught.
void SayCurrentFailure(int level, const char* module, const char* function,
                       std::source_location where = std::source_location::current()) noexcept;

// Error codes of module "ZRSTD" that the program and the suite rely on.
enum StdError : int {
    kErrorObjectExists = 1124,   // creating a settings section that exists
    kErrorSystem = 1181,         // carries an errno in SystemCode()
    kErrorNotFound = 1182,       // a named thing does not exist
    kErrorGeneral = 1184,        // a general failure with a text parameter
    kErrorInvalidArg = 1186,
    kErrorDbFailure = 1192,      // the database layer's general failure
    kErrorTimeout = 1196,
    kErrorAccessDenied = 1197,
    kErrorLocalized = 1199,      // carries a localised text (see LocRecord)
    kErrorServiceNotInstalled = 1205,
    kErrorRequiredModes = 1210,     // %1: the mode an operation requires
    kErrorUnsupportedModes = 1211,  // %1: the mode an operation does not support
};

// The general error 1184 with a fixed text.
[[noreturn]] void ThrowGeneral(std::string text,
                               std::source_location where = std::source_location::current());
// The system error 1181 for `errnum`, naming what failed (a path, a call).
[[noreturn]] void ThrowSystemError(int errnum, std::string what,
                                   std::source_location where = std::source_location::current());
// The general error 1199 carrying text `code` of `module`.
[[noreturn]] void ThrowLocError(std::string module, int code, std::vector<std::string> params = {},
                                std::source_location where = std::source_location::current());

}  // namespace ZRSTD
