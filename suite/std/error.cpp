/*
 * Builds, converts and renders the suite's error objects. Errors are built with the chained With…
 * setters and thrown by the Throw helpers, and ConvertException turns whatever was caught into an
 * Error. Text comes from one lookup function, installed through SetTextLookup and read by every
 * thread; without it, an error's text falls back to its message or its parameters. SayFailure2 and
 * SayCurrentFailure trace a failure and swallow anything raised while doing so.
 */
#include "std/error.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "std/trace.h"

namespace ZRSTD {
namespace {

// Null until SetTextLookup runs. It is atomic so that a lookup installed at start is seen by
// errors formatted on any thread.
std::atomic<TextLookup> g_textLookup{nullptr};

// Gives nothing when no lookup is installed, so every caller falls back to its own text.
std::optional<std::string> LookUpText(std::string_view module, int code, const std::vector<std::string>& params) {
    const TextLookup lookup = g_textLookup.load();
    return lookup ? lookup(module, code, params) : std::nullopt;
}

}  // namespace

void SetTextLookup(TextLookup lookup) noexcept { g_textLookup.store(lookup); }

Error::Error(std::string module, int code, std::vector<std::string> params, std::source_location where)
    : m_module(std::move(module)),
      m_code(code),
      m_params(std::move(params)),
      m_file(where.file_name()),
      m_line(static_cast<int>(where.line())) {}

Error& Error::WithSystemCode(int code) {
    m_systemCode = code;
    return *this;
}

Error& Error::WithMessage(std::string message) {
    m_message = std::move(message);
    return *this;
}

Error& Error::WithLoc(LocRecord loc) {
    m_loc = std::move(loc);
    return *this;
}

Error& Error::WithResultCode(int code) {
    m_resultCode = code;
    return *this;
}

// Rebuilds m_what on each call, so the pointer stays valid only until the next what() on the same
// object. Any failure while formatting returns a fixed literal, which keeps the noexcept promise.
const char* Error::what() const noexcept {
    try {
        m_what = LocFormatErrorString(*this);
        return m_what.c_str();
    } catch (...) {
        return "error";
    }
}

void ThrowError(std::string module, int code, std::vector<std::string> params, std::source_location where) {
    throw Error(std::move(module), code, std::move(params), where);
}

// The order of the handlers matters: std::filesystem::filesystem_error derives from
// std::system_error, and both come before the std::exception handler, which would otherwise catch
// them all. A std::exception whose what() is null or empty becomes "Unknown exception".
Error ConvertException(std::exception_ptr ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const Error& err) {
        return err;
    } catch (const std::bad_alloc&) {
        return Error("ZRSTD", ZRSTD::kErrorSystem).WithSystemCode(ENOMEM).WithMessage(std::strerror(ENOMEM));
    } catch (const std::filesystem::filesystem_error& e) {
        return Error("ZRSTD", ZRSTD::kErrorSystem).WithSystemCode(e.code().value()).WithMessage(e.what());
    } catch (const std::system_error& e) {
        return Error("ZRSTD", ZRSTD::kErrorSystem).WithSystemCode(e.code().value()).WithMessage(e.what());
    } catch (const std::exception& e) {
        const char* text = e.what();
        return Error("ZRSTD", ZRSTD::kErrorGeneral).WithMessage(text && *text ? text : "Unknown exception");
    } catch (...) {
        return Error("ZRSTD", ZRSTD::kErrorGeneral).WithMessage("Unknown exception");
    }
}

Error ConvertCurrentException() { return ConvertException(std::current_exception()); }

// Only the module and code are looked up here, with no parameters, because the question is only
// whether a text exists.
bool IsErrorLocalized(const Error& err) {
    return err.Loc().has_value() || LookUpText(err.Module(), err.Code(), {}).has_value();
}

// Precedence: an attached LocRecord (with no lookup installed this gives an empty string), then
// the text of the error's own module and code, then the message, then the parameters joined by ",
// ". For example, ThrowSystemError(2, "/x") with no lookup gives "/x, 2"; with a text T it gives
// "T (" plus strerror(2) plus ")".
std::string LocFormatErrorString(const Error& err) {
    if (err.Loc()) return LookUpText(err.Loc()->module, err.Loc()->code, err.Loc()->params).value_or("");
    if (auto localized = LookUpText(err.Module(), err.Code(), err.Params())) {
        std::string text = std::move(*localized);
        // System errors say what the operating system said.
        if (err.SystemCode() != 0 && err.Message().empty()) text += std::string(" (") + std::strerror(err.SystemCode()) + ")";
        else if (!err.Message().empty() && err.Code() == ZRSTD::kErrorSystem) text += " (" + err.Message() + ")";
        return text;
    }
    if (!err.Message().empty()) return err.Message();
    std::string text;
    for (const auto& p : err.Params()) text += (text.empty() ? "" : ", ") + p;
    return text;
}

// With withPlace this yields, for example, "text [ZRSTD 1181, system 2, file.cpp:582]"; the system
// part appears only when SystemCode() is not 0.
std::string MakeUpFullErrorDescription(const Error& err, bool withPlace) {
    std::string text = LocFormatErrorString(err) + " [" + err.Module() + " " + std::to_string(err.Code());
    if (err.SystemCode() != 0) text += ", system " + std::to_string(err.SystemCode());
    if (withPlace) text += std::string(", ") + std::filesystem::path(err.File()).filename().string() + ":" +
                           std::to_string(err.Line());
    return text + "]";
}

// Everything, including the formatting of the description, sits inside the try, so a failure to
// trace is dropped rather than escaping into the clean-up code that called this.
void SayFailure2(int level, const Error& err, const char* module, const char* function,
                 std::source_location where) noexcept {
    try {
        ZRSTD::Trace(level, module, "Failure in {} ({}:{}): {}", function,
                     std::filesystem::path(where.file_name()).filename().string(), where.line(),
                     MakeUpFullErrorDescription(err));
    } catch (...) {
    }
}

void SayCurrentFailure(int level, const char* module, const char* function, std::source_location where) noexcept {
    try {
        SayFailure2(level, ConvertCurrentException(), module, function, where);
    } catch (...) {
    }
}

// The text goes in twice: as the parameter that a localised text can use, and as the message that
// is shown when no text exists.
void ThrowGeneral(std::string text, std::source_location where) {
    throw ZRSTD::Error("ZRSTD", kErrorGeneral, {text}, where).WithMessage(text);
}

// The parameters are the failing thing and then the errno as a decimal string, in that order.
void ThrowSystemError(int errnum, std::string what, std::source_location where) {
    throw ZRSTD::Error("ZRSTD", kErrorSystem, {std::move(what), std::to_string(errnum)}, where)
        .WithSystemCode(errnum);
}

// The thrown error is always ZRSTD 1199; the module and code that the caller names travel only
// inside the LocRecord, which is where LocFormatErrorString looks first.
void ThrowLocError(std::string module, int code, std::vector<std::string> params, std::source_location where) {
    throw ZRSTD::Error("ZRSTD", kErrorLocalized, {}, where)
        .WithLoc(ZRSTD::LocRecord{std::move(module), code, std::move(params)});
}

}  // namespace ZRSTD
